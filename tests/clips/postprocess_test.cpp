#include "clips/postprocess.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/ffbin.h"
#include "clips/clipper.h"
#include "config/config.h"
#include "support/segment_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::LogCapture;

void write_script(const fs::path& path, const std::string& text) {
  testing::write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool postprocess_thread_exists() {
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    if (testing::read_file(task.path() / "comm") == "postprocess\n") return true;
  return false;
}

class PostprocessTest : public ::testing::Test {
 protected:
  fs::path root() const { return root_.path(); }
  // Makes {root}/bin/ffmpeg the encoder the system finds.
  fs::path fake_ffmpeg(const std::string& text) const {
    const fs::path bin = root() / "bin";
    write_script(bin / "ffmpeg", text);
    ffbin::process_locator().reset({.fixed_dirs = {bin}});
    return bin;
  }

  testing::TempDir root_;
};

TEST_F(PostprocessTest, EncodesWithTheFixedCommand) {
  const fs::path bin = fake_ffmpeg("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
  ASSERT_TRUE(postprocess::encode_vertical("/c/it's/landscape.mp4", "/c/it's/vertical.mp4"));
  EXPECT_EQ(lines_of(testing::read_file(bin / "ffmpeg.args")),
            (std::vector<std::string>{"-hide_banner", "-loglevel",
                                      "error",        "-re",
                                      "-i",           "/c/it's/landscape.mp4",
                                      "-vf",          "crop=ih*9/16:ih,scale=1080:1920",
                                      "-r",           "30",
                                      "-c:v",         "h264_videotoolbox",
                                      "-b:v",         "8M",
                                      "-realtime",    "1",
                                      "-allow_sw",    "0",
                                      "-c:a",         "copy",
                                      "-movflags",    "+faststart",
                                      "-y",           "/c/it's/vertical.mp4"}));
}

TEST_F(PostprocessTest, EncodeFailuresNameTheirCause) {
  struct Case {
    std::optional<std::string> script;  // none: no ffmpeg anywhere
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "ffmpeg not found"},
      {"#!/nonexistent/sh\n", "running vertical re-encode"},
      {"#!/bin/sh\nexit 3\n", "ffmpeg vertical exited with status exit status: 3"},
      {"#!/bin/sh\nkill -9 $$\n", "ffmpeg vertical exited with status signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.script)
      fake_ffmpeg(*c.script);
    else
      ffbin::process_locator().reset({});
    auto encoded = postprocess::encode_vertical(root() / "in.mp4", root() / "out.mp4");
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().message(), c.message);
  }
}

// A saved clip with also_vertical on gets its portrait copy from the worker
// thread, after a failed job queued before it, with ffmpeg at priority 19.
TEST_F(PostprocessTest, WorkerExportsQueuedClipsInOrderAtLowestPriority) {
  testing::ScopedEnv home("HOME", (root() / "home").string());
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", (root() / "config").string());
  testing::ScopedEnv tmpdir("TMPDIR", (root() / "tmp").string());
  Config config;
  config.output_dir = root() / "out";
  config.also_vertical = true;
  ASSERT_TRUE(Config::save(config));
  ffbin::process_locator().reset({.exe_path = testing::bundle_dir() / "MacOS" / "zentrel"});
  // The bundled encoder runs this in place of the system ffmpeg: it notes the
  // niceness it runs at and the file it writes, then becomes ffmpeg.
  const fs::path priorities = root() / "priorities.txt";
  write_script(root() / "real-ffmpeg",
               fmt::format("#!/bin/sh\nfor a; do last=$a; done\n"
                           "echo \"$(ps -o ni= -p $$ | tr -d ' ') $last\" >> '{}'\n"
                           "exec /usr/bin/ffmpeg \"$@\"\n",
                           priorities.string()));
  testing::ScopedEnv real_ffmpeg("ZENTREL_REAL_FFMPEG", (root() / "real-ffmpeg").string());
  const fs::path staged = root() / "tmp" / "zentrel" / "clip-staging" / "1-1";
  auto segments = testing::make_segments(staged, {.count = 2});
  ASSERT_TRUE(segments) << segments.error().chain();
  LogCapture logs;
  EXPECT_FALSE(postprocess_thread_exists());

  const fs::path gone = root() / "gone" / "vertical.mp4";
  postprocess::enqueue({root() / "gone" / "landscape.mp4", gone});
  auto landscape = clipper::handle_request(ClipRequest{.segments = *segments, .seconds = 2});
  ASSERT_TRUE(landscape) << landscape.error().chain();
  const fs::path vertical = landscape->parent_path() / "vertical.mp4";
  const std::string done =
      fmt::format("INFO postprocess: vertical encoded → {} (", vertical.string());
  ASSERT_TRUE(testing::wait_until([&] { return logs.contains(done); }, seconds{60}));

  EXPECT_TRUE(postprocess_thread_exists());
  const auto lines = logs.lines();
  const std::string failed = fmt::format(
      "ERROR postprocess: vertical encode failed for {}: ffmpeg vertical exited with "
      "status exit status: ",
      gone.string());
  const auto failed_at = std::find_if(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return l.starts_with(failed); });
  const auto done_at = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& l) { return l.starts_with(done); });
  EXPECT_LT(failed_at, done_at);
  EXPECT_TRUE(done_at->ends_with("s)")) << *done_at;

  auto probe = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0", vertical.string()});
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->stdout_text, "1080,1920\n");
  const auto noted = lines_of(testing::read_file(priorities));
  EXPECT_NE(std::find(noted.begin(), noted.end(), "19 " + gone.string()), noted.end());
  EXPECT_NE(std::find(noted.begin(), noted.end(), "19 " + vertical.string()), noted.end());
}

}  // namespace
}  // namespace zentrel
