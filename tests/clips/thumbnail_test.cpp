// Thumbnails made by the system ffmpeg from real clips, in a cache folder of
// the test's own.
#include "clips/thumbnail.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "support/test_support.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// A clip of `seconds` test pattern at `size` ("WxH").
fs::path make_clip(const fs::path& path, const std::string& size, int seconds) {
  fs::create_directories(path.parent_path());
  auto run =
      run_and_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                       "testsrc=size=" + size + ":rate=30:duration=" + std::to_string(seconds),
                       "-pix_fmt", "yuv420p", "-y", path.string()});
  EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_text : run.error().chain());
  return path;
}

std::pair<int, int> picture_size(const fs::path& file) {
  auto run = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height", "-of", "csv=s=x:p=0", file.string()});
  if (!run || !run->status.success()) return {0, 0};
  const std::string& text = run->stdout_text;
  const size_t x = text.find('x');
  return {std::stoi(text.substr(0, x)), std::stoi(text.substr(x + 1))};
}

size_t files_in(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class ThumbnailTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv cache_{"XDG_CACHE_HOME", (dir_.path() / "cache").string()};
  const fs::path folder_ = dir_.path() / "cache" / "zentrel" / "thumbnails";
};

TEST_F(ThumbnailTest, NamedFromTheClipsPathInTheCache) {
  const fs::path a = dir_.path() / "clips" / "obby" / "2024-05-01-100000" / "landscape.mp4";
  const fs::path b = dir_.path() / "clips" / "obby" / "2024-05-01-100001" / "landscape.mp4";
  ASSERT_TRUE(thumbnail::path_for(a));
  EXPECT_EQ(thumbnail::path_for(a)->parent_path(), folder_);
  EXPECT_EQ(thumbnail::path_for(a)->extension(), ".jpg");
  EXPECT_EQ(thumbnail::path_for(a), thumbnail::path_for(a.parent_path() / "." / "landscape.mp4"))
      << "the same file by another spelling";
  EXPECT_NE(thumbnail::path_for(a), thumbnail::path_for(b));
  EXPECT_EQ(thumbnail::existing_for(a), std::nullopt);

  ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(thumbnail::path_for(a), std::nullopt);
}

// A frame from the middle, 320 pixels wide, in the clip's shape.
TEST_F(ThumbnailTest, AFrameOfTheClipInItsShape) {
  struct Case {
    std::string size;
    std::pair<int, int> want;
  };
  const Case cases[] = {{"1280x720", {320, 180}}, {"800x600", {320, 240}}, {"360x640", {320, 568}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path clip = make_clip(dir_.path() / c.size / "landscape.mp4", c.size, 2);
    auto made = thumbnail::make("ffmpeg", clip, 2s);
    ASSERT_TRUE(made) << made.error().chain();
    EXPECT_EQ(*made, thumbnail::path_for(clip));
    EXPECT_EQ(thumbnail::existing_for(clip), *made);
    EXPECT_TRUE(testing::read_file(*made).starts_with("\xFF\xD8\xFF")) << "a JPEG";
    EXPECT_EQ(picture_size(*made), c.want);
  }
  EXPECT_EQ(files_in(folder_), 3u) << "nothing half-written left beside them";
}

TEST_F(ThumbnailTest, AFileThatIsNoVideoGivesNoThumbnailAndLeavesNothing) {
  const fs::path clip = dir_.path() / "broken" / "landscape.mp4";
  testing::write_file(clip, "not a video");
  auto made = thumbnail::make("ffmpeg", clip, 30s);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().chain().find("making the thumbnail of " + clip.string()),
            std::string::npos)
      << made.error().chain();
  EXPECT_EQ(thumbnail::existing_for(clip), std::nullopt);
  EXPECT_EQ(files_in(folder_), 0u);
  EXPECT_FALSE(thumbnail::make(dir_.path() / "no-ffmpeg", clip, 30s));
}

// The folder keeps the newest kMaxThumbnails: making one trims the oldest.
TEST_F(ThumbnailTest, TheFolderKeepsOnlyTheNewest) {
  fs::create_directories(folder_);
  const auto now = fs::file_time_type::clock::now();
  for (size_t i = 0; i < thumbnail::kMaxThumbnails + 5; ++i) {
    const fs::path old = folder_ / ("old-" + std::to_string(i) + ".jpg");
    testing::write_file(old, "x");
    fs::last_write_time(old, now - std::chrono::hours(1000 - i));
  }
  const fs::path clip = make_clip(dir_.path() / "new" / "landscape.mp4", "640x360", 1);
  ASSERT_TRUE(thumbnail::make("ffmpeg", clip, 1s));
  EXPECT_EQ(files_in(folder_), thumbnail::kMaxThumbnails);
  EXPECT_TRUE(thumbnail::existing_for(clip));
  for (size_t i = 0; i < 6; ++i)
    EXPECT_FALSE(fs::exists(folder_ / ("old-" + std::to_string(i) + ".jpg"))) << i;
  EXPECT_TRUE(fs::exists(folder_ / "old-6.jpg"));
}

}  // namespace
}  // namespace zentrel
