#include "clips/request_file.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel::request_file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A request as the Controller stages it, its links in `folder`.
ClipRequest staged_request(const fs::path& folder) {
  ClipRequest request{.place_id = 1818,
                      .job_id = "57274c8e-5cea-475a-abc1-10b70ffad4ef",
                      .server_address = "10.26.0.137",
                      .requested_at = {.utc = std::chrono::system_clock::time_point(
                                           std::chrono::nanoseconds(1'741'962'612'123'456'789)),
                                       .utc_offset = -5h - 30min},
                      .seconds = 30,
                      .stopped_at_pause = 14'500ms,
                      .vanished = 2};
  for (const char* name : {"000000-seg-000004.ts", "000002-seg 6.ts"}) {
    testing::write_file(folder / name, "ts");
    request.segments.push_back(Segment{folder / name, 1s});
  }
  request.segments.back().duration = 700ms;
  return request;
}

TEST(RequestFile, ReadsBackWhatWasRecorded) {
  testing::TempDir dir;
  const ClipRequest written = staged_request(dir.path());
  ASSERT_TRUE(record(written, dir.path()));
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read_back = read(dir.path());
  ASSERT_TRUE(read_back) << read_back.error().chain();
  EXPECT_EQ(read_back->place_id, written.place_id);
  EXPECT_EQ(read_back->job_id, written.job_id);
  EXPECT_EQ(read_back->server_address, written.server_address);
  EXPECT_EQ(read_back->requested_at.utc, written.requested_at.utc);
  EXPECT_EQ(read_back->requested_at.utc_offset, written.requested_at.utc_offset);
  EXPECT_EQ(read_back->seconds, 30u);
  EXPECT_EQ(read_back->stopped_at_pause, written.stopped_at_pause);
  EXPECT_EQ(read_back->vanished, 2u);
  EXPECT_EQ(read_back->segments, written.segments);
  EXPECT_TRUE(read_back->footage.empty());

  // Without a place or server, and with nothing cut short.
  ClipRequest plain{.segments = {written.segments.front()}, .seconds = 10};
  ASSERT_TRUE(record(plain, dir.path()));
  EXPECT_EQ(testing::read_file(dir.path() / kFileName),
            "zentrel clip request 1\nrequested_at_ns 0\nutc_offset_s 0\nseconds 10\n"
            "segment 1000000000 000000-seg-000004.ts\n");
  read_back = read(dir.path());
  ASSERT_TRUE(read_back) << read_back.error().chain();
  EXPECT_EQ(read_back->place_id, std::nullopt);
  EXPECT_EQ(read_back->job_id, "");
  EXPECT_EQ(read_back->stopped_at_pause, std::nullopt);
}

TEST(RequestFile, RefusesAnythingButWhatItWrites) {
  const std::string head =
      "zentrel clip request 1\nrequested_at_ns 5\nutc_offset_s 3600\nseconds 30\n";
  const std::string one = "segment 1000000000 000000-seg-000001.ts\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "the request does not end with a whole line"},
      {"zentrel clip request 2\n" + one, "line 1: not a clip request"},
      {head + one.substr(0, one.size() - 1), "the request does not end with a whole line"},
      {head, "no segment"},
      {"zentrel clip request 1\nrequested_at_ns 5\nutc_offset_s 0\n" + one,
       "requested_at_ns, utc_offset_s and seconds are all needed"},
      {head + "seconds 30\n" + one, "line 5: a second 'seconds'"},
      {head + "colour red\n" + one, "line 5: unknown key 'colour'"},
      {head + "\n" + one, "line 5: no value"},
      {head + "place\n" + one, "line 5: no value"},
      {head + "place -3\n" + one, "line 5: '-3' is not a number in range"},
      {head + "place 18446744073709551616\n" + one, "line 5: '18446744073709551616' is not"},
      {head + "vanished 1x\n" + one, "line 5: '1x' is not a number in range"},
      {head + "pause_ns 0\n" + one, "line 5: pause out of range"},
      {head + "job a\tb\n" + one, "line 5: not one line of plain text"},
      {head + "address " + std::string(300, 'a') + "\n" + one, "line 5: not one line of plain"},
      {"zentrel clip request 1\nrequested_at_ns 5\nutc_offset_s 90000\nseconds 30\n" + one,
       "line 3: utc offset out of range"},
      {"zentrel clip request 1\nrequested_at_ns 5\nutc_offset_s 0\nseconds 0\n" + one,
       "line 4: seconds out of range"},
      {head + "segment 0 a.ts\n", "line 5: a segment length out of range"},
      {head + "segment 1e9 a.ts\n", "line 5: a segment length out of range"},
      {head + "segment 1000000000\n", "line 5: a segment without a name"},
      {head + "segment 1000000000 ../seg.ts\n", "line 5: a segment name that is not a plain"},
      {head + "segment 1000000000 ..\n", "line 5: a segment name that is not a plain"},
      {head + "segment 1000000000 request.txt\n", "line 5: a segment name that is not a plain"},
      {head + one + one, "line 6: a segment named twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_request_text(c.text, "/staging/1-2");
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().chain().starts_with(c.error)) << parsed.error().chain();
  }
  auto parsed = parse_request_text(head + one, "/staging/1-2");
  ASSERT_TRUE(parsed) << parsed.error().chain();
  EXPECT_EQ(parsed->segments.front().path, "/staging/1-2/000000-seg-000001.ts");
}

// Read from the folder: never through a link, never large, and only with
// every segment it names there.
TEST(RequestFile, ReadsOnlyAWholeRequestOfItsOwnFolder) {
  testing::TempDir dir;
  const ClipRequest written = staged_request(dir.path());
  const fs::path file = dir.path() / kFileName;
  ASSERT_TRUE(record(written, dir.path()));
  ASSERT_TRUE(read(dir.path()));

  fs::remove(written.segments.back().path);
  auto missing = read(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            fmt::format("reading {}: its segment 000002-seg 6.ts is not there", file.string()));
  fs::create_symlink(written.segments.front().path, written.segments.back().path);
  EXPECT_FALSE(read(dir.path())) << "a segment that is a link";

  fs::rename(file, dir.path() / "elsewhere.txt");
  fs::create_symlink(dir.path() / "elsewhere.txt", file);
  auto linked = read(dir.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().chain(), file.string() + " is not a regular file (a symbolic link)");

  fs::remove(file);
  testing::write_file(file, std::string(kMaxBytes + 1, '\n'));
  auto large = read(dir.path());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().chain(), file.string() + " is too large");
  EXPECT_FALSE(read(dir.path() / "missing"));
}

}  // namespace
}  // namespace zentrel::request_file
