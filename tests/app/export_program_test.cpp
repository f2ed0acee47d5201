// The real program quit while a clip is being finished: during its 9:16
// copy, no broken file stays in the clip folder, nothing of ours in the
// temporary folder, and the next start makes the copy whole; during a join
// that does not end, the join is abandoned and leaves nothing behind.
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "clips/clipper.h"
#include "clips/postprocess.h"
#include "support/program_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

size_t files_under(const fs::path& folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

class ExportProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 30\nshort_clip_seconds = 30\n"
                          "long_clip_seconds = 60\nalso_vertical = true\n"
                          "capture_method = \"screen-area\"\nstart_at_login = false\n"
                          "seen_onboarding = true\n");
    ASSERT_TRUE(program_.start_game("640x360+0+0"));
    ASSERT_TRUE(program_.start_program());
  }

  fs::path clips() const { return program_.home() / "Videos" / "Roblox Clips"; }
  fs::path temp() const { return program_.root() / "tmp"; }
  fs::path queue_file() const { return state_home() / "zentrel" / postprocess::kQueueFileName; }
  fs::path state_home() const { return program_.home() / ".local" / "state"; }
  std::vector<postprocess::Job> queued() const {
    return postprocess::parse_queue_text(testing::read_file(queue_file()))
        .value_or(std::vector<postprocess::Job>{});
  }

  testing::ProgramFixture program_{{.notification_server = true}};
  testing::ScopedEnv state_env_{"XDG_STATE_HOME", std::nullopt};
};

TEST_F(ExportProgram, QuitDuringAnExportLeavesNoBrokenFileAndTheNextStartMakesIt) {
  ASSERT_TRUE(program_.wait_for_log("recorder started", seconds(40))) << program_.log();
  // A few seconds in the buffer, so the export runs for as long.
  ASSERT_TRUE(testing::wait_until(
      [&] { return files_under(program_.root() / "run" / "zentrel" / "segments") >= 6; },
      seconds(40)));
  auto run = run_and_capture({"xdotool", "key", "F10"});
  ASSERT_TRUE(run && run->status.success());
  ASSERT_TRUE(program_.wait_for_log("INFO saved 30s", seconds(40))) << program_.log();
  std::smatch m;
  const std::string text = program_.log();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(INFO saved 30s .* → (.*))")));
  const fs::path clip = fs::path(m[1].str()).parent_path();
  const postprocess::Job job{clip / "landscape.mp4", clip / "vertical.mp4"};
  const fs::path partial = clip / postprocess::kPartialName;
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(partial); }, seconds(60)))
      << program_.log();
  EXPECT_EQ(queued(), std::vector<postprocess::Job>{job});

  ASSERT_EQ(::kill(program_.program_pid(), SIGTERM), 0);
  auto status = program_.program().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status: 0") << program_.log();
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(job.output));
  EXPECT_EQ(queued(), std::vector<postprocess::Job>{job});
  EXPECT_TRUE(fs::is_regular_file(job.input));
  for (const fs::path& left :
       {program_.root() / "run" / "zentrel" / "segments", temp() / "zentrel" / "clip-staging",
        program_.root() / "run" / "zentrel" / "zentrel.pid"})
    EXPECT_FALSE(fs::exists(left)) << left;

  // The next start makes the copy, whole, and forgets it.
  program_.stop_program();
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(program_.wait_for_log("INFO postprocess: vertical encoded → " + job.output.string(),
                                    seconds(240)))
      << program_.log();
  auto probe = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0", job.output.string()});
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->stdout_text, "1080,1920\n");
  EXPECT_FALSE(fs::exists(queue_file()));
}

// Joins (the concat reader) write their file and then hang, as on a network
// folder that stopped answering; everything else is the system's ffmpeg.
class StuckJoinProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path wrapper = program_.root() / "stuck-join-ffmpeg";
    testing::write_file(wrapper,
                        "#!/bin/sh\nfor a; do [ \"$a\" = concat ] && joining=1; done\n"
                        "[ -n \"$joining\" ] || exec /usr/bin/ffmpeg \"$@\"\n"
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
  fs::path temp() const { return program_.root() / "tmp"; }

  // The unfinished join's file anywhere under the clips folder.
  std::optional<fs::path> partial_join() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(clips(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == clipper::kPartialLandscapeName) return it->path();
    return std::nullopt;
  }

  testing::ProgramFixture program_{{.notification_server = true}};
  std::optional<testing::ScopedEnv> real_ffmpeg_;
};

TEST_F(StuckJoinProgram, QuitDuringAJoinAbandonsItAndLeavesNothingBehind) {
  ASSERT_TRUE(program_.wait_for_log("recorder started", seconds(40))) << program_.log();
  ASSERT_TRUE(testing::wait_until(
      [&] { return files_under(program_.root() / "run" / "zentrel" / "segments") >= 3; },
      seconds(40)));
  auto run = run_and_capture({"xdotool", "key", "F10"});
  ASSERT_TRUE(run && run->status.success());
  std::optional<fs::path> partial;
  ASSERT_TRUE(
      testing::wait_until([&] { return (partial = partial_join()).has_value(); }, seconds(60)))
      << program_.log();
  const fs::path clip = partial->parent_path();

  ASSERT_EQ(::kill(program_.program_pid(), SIGTERM), 0);
  auto status = program_.program().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status: 0") << program_.log();
  EXPECT_FALSE(fs::exists(*partial));
  EXPECT_FALSE(fs::exists(clip)) << "the abandoned clip's folder stays";
  EXPECT_EQ(files_under(clips()), 0u);
  EXPECT_EQ(program_.log_count("clip save failed"), 0u) << program_.log();
  for (const fs::path& left :
       {program_.root() / "run" / "zentrel" / "segments", temp() / "zentrel" / "clip-staging",
        program_.root() / "run" / "zentrel" / "zentrel.pid"})
    EXPECT_FALSE(fs::exists(left)) << left;
}

}  // namespace
}  // namespace zentrel
