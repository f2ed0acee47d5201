// The real program killed (SIGKILL) while it joins a clip: the next start
// saves that clip, in the folder the killed join had begun, and no hidden
// partial file stays behind.
#include <signal.h>
#include <sys/stat.h>

#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "clips/clipper.h"
#include "clips/request_file.h"
#include "support/program_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

// The files named `name` anywhere under `folder`.
std::vector<fs::path> files_named(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == name) found.push_back(it->path());
  return found;
}

// The first join writes its file and then hangs, so the program can be
// killed in the middle of it; later joins, and everything else, are the
// system's ffmpeg.
class CrashDuringJoinProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path wrapper = program_.root() / "join-hangs-once-ffmpeg";
    testing::write_file(
        wrapper,
        "#!/bin/sh\nfor a; do [ \"$a\" = concat ] && joining=1; done\n"
        "[ -n \"$joining\" ] && mkdir \"$0.hung\" 2>/dev/null || exec /usr/bin/ffmpeg \"$@\"\n"
        "/usr/bin/ffmpeg \"$@\"\nexec sleep 600\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    real_ffmpeg_.emplace("ZENTREL_FFMPEG", wrapper.string());
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 30\nshort_clip_seconds = 30\n"
                          "long_clip_seconds = 60\nalso_vertical = false\n"
                          "capture_method = \"screen-area\"\nstart_at_login = false\n"
                          "seen_onboarding = true\n");
    ASSERT_TRUE(program_.start_game("640x360+0+0"));
    ASSERT_TRUE(program_.start_program());
  }

  fs::path clips() const { return program_.home() / "Videos" / "Roblox Clips"; }
  fs::path staging() const { return program_.root() / "tmp" / "zentrel" / "clip-staging"; }

  testing::ProgramFixture program_{{.notification_server = true}};
  std::optional<testing::ScopedEnv> real_ffmpeg_;
};

TEST_F(CrashDuringJoinProgram, TheNextStartSavesTheClipAndLeavesNoPartialFile) {
  ASSERT_TRUE(program_.wait_for_log("recorder started", seconds(40))) << program_.log();
  ASSERT_TRUE(testing::wait_until([&] { return program_.segments_on_disk() >= 4; }, seconds(40)));
  auto run = run_and_capture({"xdotool", "key", "F10"});
  ASSERT_TRUE(run && run->status.success());
  std::vector<fs::path> partials;
  ASSERT_TRUE(testing::wait_until(
      [&] { return !(partials = files_named(clips(), clipper::kPartialLandscapeName)).empty(); },
      seconds(60)))
      << program_.log();
  const fs::path clip_dir = partials.front().parent_path();
  // The request lies recorded beside its staged segments.
  EXPECT_EQ(files_named(staging(), request_file::kFileName).size(), 1u);

  ASSERT_EQ(::kill(program_.program_pid(), SIGKILL), 0);
  ASSERT_TRUE(program_.program().wait());
  program_.stop_program();
  EXPECT_TRUE(fs::exists(partials.front()));
  const size_t saved_before = program_.log_count("INFO saved ");

  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(program_.wait_for_log("INFO saved ", seconds(60), saved_before + 1))
      << program_.log();
  std::smatch m;
  const std::string text = program_.log();
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(INFO saved 30s \(([0-9.]+)s actual, \d+ segments\) → (.*))")));
  EXPECT_EQ(fs::path(m[2].str()), clip_dir / clipper::kLandscapeName);
  EXPECT_GE(std::stod(m[1]), 2.0);
  EXPECT_TRUE(fs::is_regular_file(clip_dir / clipper::kLandscapeName));
  EXPECT_EQ(files_named(clips(), clipper::kPartialLandscapeName), std::vector<fs::path>{});
  EXPECT_EQ(files_named(staging(), request_file::kFileName), std::vector<fs::path>{});
  EXPECT_EQ(program_.log_count("clip save failed"), 0u) << program_.log();
}

}  // namespace
}  // namespace zentrel
