#include "recording/segment_place.h"

#include <gtest/gtest.h>

#include "recording/recorder.h"
#include "support/fake_capture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(SegmentPlace, TheBufferAtItsBitRateWithHalfAgainAndAMargin) {
  // 60 s of 16 Mbit/s video and 192 kbit/s sound: 121.4 MB, ×1.5, + 64 MiB.
  EXPECT_EQ(segment_place::needed_bytes(60, 16000), uint64_t{182'160'000} + 64 * kMiB);
  EXPECT_LT(segment_place::needed_bytes(60, 8000), segment_place::needed_bytes(60, 16000));
}

TEST(SegmentPlace, RuntimeFolderWithRoomWithoutRoomOrMissing) {
  TempDir runtime;
  const uint64_t needed = segment_place::needed_bytes(60, 16000);
  struct Case {
    const char* name;
    std::optional<fs::path> root;
    std::optional<uint64_t> free;
    bool in_memory;
    const char* why;
  };
  const Case cases[] = {
      {"room", runtime.path(), needed, true, "MiB free, the buffer needs"},
      {"no room", runtime.path(), needed - 1, false, "MiB free, the buffer needs"},
      {"free space unknown", runtime.path(), std::nullopt, false, "free space"},
      {"folder missing", runtime.path() / "gone", needed * 4, false, "is missing"},
      {"no runtime folder", std::nullopt, needed * 4, false, "no runtime folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fs::path> asked;
    const segment_place::Place place =
        segment_place::choose(c.root, needed, [&](const fs::path& folder) {
          asked = folder;
          return c.free;
        });
    EXPECT_EQ(place.runtime_root.has_value(), c.in_memory);
    if (c.in_memory) {
      EXPECT_EQ(*place.runtime_root, runtime.path());
      EXPECT_EQ(asked, runtime.path());
    }
    EXPECT_NE(place.why.find(c.why), std::string::npos) << place.why;
  }
}

// The recorder's folder, as the program makes it: in the runtime folder when
// it is there (a real file system with room for a minute), else in the
// temporary folder; the log says which.
TEST(SegmentPlace, RecorderPutsSegmentsWhereTheChoiceSays) {
  TempDir tmp;
  TempDir runtime;
  struct Case {
    const char* name;
    std::optional<fs::path> runtime_root;
    fs::path want;
    const char* log;
  };
  const Case cases[] = {
      {"runtime folder", runtime.path(), runtime.path() / "zentrel" / "segments",
       "INFO segments: in memory in "},
      {"runtime folder missing", runtime.path() / "gone", tmp.path() / "zentrel" / "segments",
       "INFO segments: in the temporary folder "},
      {"no runtime folder", std::nullopt, tmp.path() / "zentrel" / "segments",
       "INFO segments: in the temporary folder "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const App app({.temp_root = tmp.path(), .runtime_root = c.runtime_root});
    LogCapture log;
    auto recorder = Recorder::create(app, Config::defaults(), std::make_shared<SegmentRing>(60));
    ASSERT_TRUE(recorder) << recorder.error().chain();
    EXPECT_EQ((*recorder)->segment_dir(), c.want);
    EXPECT_TRUE(fs::is_directory(c.want));
    EXPECT_TRUE(log.contains(c.log + c.want.string()));
  }
}

}  // namespace
}  // namespace zentrel
