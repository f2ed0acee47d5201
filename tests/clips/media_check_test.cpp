#include "clips/media_check.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "support/segment_fixture.h"
#include "support/test_support.h"

namespace zentrel::media_check {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// `value` in `bytes` bytes, most significant first; bytes beyond the eight a
// 64-bit value has are zero.
std::string big_endian(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i)
    out += i >= 8 ? '\0' : static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A box: 32-bit size (or 1 and a 64-bit size), type, body.
std::string box(std::string_view type, const std::string& body, bool large = false) {
  if (large) return big_endian(1, 4) + std::string(type) + big_endian(16 + body.size(), 8) + body;
  return big_endian(8 + body.size(), 4) + std::string(type) + body;
}

std::string mvhd_v0(uint32_t timescale, uint32_t duration) {
  return box("mvhd", std::string(4, '\0') + big_endian(0, 8) + big_endian(timescale, 4) +
                         big_endian(duration, 4) + std::string(80, '\0'));
}

std::string mvhd_v1(uint32_t timescale, uint64_t duration) {
  return box("mvhd", std::string(1, '\1') + std::string(3, '\0') + big_endian(0, 16) +
                         big_endian(timescale, 4) + big_endian(duration, 8) +
                         std::string(80, '\0'));
}

double probed_seconds(const fs::path& file) {
  auto run = run_and_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                              "default=nw=1:nk=1", file.string()});
  EXPECT_TRUE(run && run->status.success());
  return run ? std::stod(run->stdout_text) : -1;
}

TEST(MediaCheck, TellsSegmentsTheJoinCannotRead) {
  testing::TempDir dir;
  const std::string packet = "\x47" + std::string(187, 'p');
  std::string bad_third = packet + packet + "x" + std::string(187, 'p');
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: no file
    std::optional<std::string> fault;  // as told, or its start
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "opening "},
      {"empty", "", "empty"},
      {"shorter than a packet", std::string(100, '\x47'), "not MPEG-TS (only 100 bytes)"},
      {"garbage", std::string(4000, 'x'), "not MPEG-TS (no sync byte at offset 0)"},
      {"a damaged third packet", bad_third, "not MPEG-TS (no sync byte at offset 376)"},
      {"one packet", packet, std::nullopt},
      {"a packet and a cut-off one", packet + "\x47pp", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.name;
    if (c.bytes) testing::write_file(file, *c.bytes);
    const std::optional<std::string> fault = ts_segment_fault(file);
    ASSERT_EQ(fault.has_value(), c.fault.has_value()) << fault.value_or("");
    if (fault) {
      EXPECT_TRUE(fault->starts_with(*c.fault)) << *fault;
    }
  }
  // A folder by the segment's name is not read as one.
  fs::create_directory(dir.path() / "folder");
  EXPECT_EQ(ts_segment_fault(dir.path() / "folder"),
            (dir.path() / "folder").string() + " is not a regular file (a folder)");
  // What the recorder writes passes.
  auto segments = testing::make_segments(dir.path() / "real", {.count = 1});
  ASSERT_TRUE(segments) << segments.error().chain();
  EXPECT_EQ(ts_segment_fault(segments->front().path), std::nullopt);
}

TEST(MediaCheck, ReadsTheLengthAnMp4Declares) {
  testing::TempDir dir;
  // Real files, the movie header first (as clips are written) and last.
  for (bool header_first : {true, false}) {
    SCOPED_TRACE(header_first);
    const fs::path file = dir.path() / fmt::format("clip-{}.mp4", header_first);
    std::vector<std::string> argv = {
        "ffmpeg", "-hide_banner", "-loglevel", "error",
        "-f",     "lavfi",        "-i",        "testsrc=size=160x90:rate=30:duration=2.5",
        "-c:v",   "libx264",      "-preset",   "ultrafast"};
    if (header_first) argv.insert(argv.end(), {"-movflags", "+faststart"});
    argv.push_back(file.string());
    auto made = run_and_capture(argv);
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : "");
    auto length = mp4_duration(file);
    ASSERT_TRUE(length) << length.error().chain();
    EXPECT_NEAR(static_cast<double>(length->count()) / 1e9, probed_seconds(file), 0.001);
  }

  const std::string ftyp = box("ftyp", "isom" + big_endian(0x200, 4) + "isomiso2");
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<nanoseconds> length;  // none: an error
  };
  std::string many_boxes = ftyp;
  for (int i = 0; i < kMaxBoxesRead; ++i) many_boxes += box("free", "");
  many_boxes += box("moov", mvhd_v0(1000, 1000));
  const std::vector<Case> cases = {
      {"version 0", ftyp + box("moov", mvhd_v0(90'000, 270'000)), milliseconds(3000)},
      {"version 1, 64-bit box sizes",
       ftyp + box("free", "x", true) + box("moov", box("trak", "") + mvhd_v1(48'000, 72'000), true),
       milliseconds(1500)},
      {"a fraction of its timescale", ftyp + box("moov", mvhd_v0(3, 10)),
       nanoseconds(3'333'333'333)},
      {"no movie", ftyp + box("mdat", std::string(64, 'x')), std::nullopt},
      {"no movie header", ftyp + box("moov", box("trak", "")), std::nullopt},
      {"an unknown length", ftyp + box("moov", mvhd_v0(1000, 0xFFFF'FFFF)), std::nullopt},
      {"a zero timescale", ftyp + box("moov", mvhd_v0(0, 1000)), std::nullopt},
      {"a box larger than the file", ftyp + big_endian(1'000'000, 4) + "moov", std::nullopt},
      {"a box smaller than its header", ftyp + big_endian(4, 4) + "moov" + mvhd_v0(1, 1),
       std::nullopt},
      {"cut off in its header", ftyp + box("moov", mvhd_v0(1000, 1000)).substr(0, 20),
       std::nullopt},
      {"more boxes than are read", many_boxes, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "made.mp4";
    testing::write_file(file, c.bytes);
    auto length = mp4_duration(file);
    ASSERT_EQ(length.has_value(), c.length.has_value());
    if (length) {
      EXPECT_EQ(*length, *c.length);
    }
  }
  EXPECT_FALSE(mp4_duration(dir.path() / "missing.mp4"));
}

}  // namespace
}  // namespace zentrel::media_check
