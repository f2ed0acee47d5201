// Two copies of the real program sharing one temporary folder, as two
// sessions of one user do (each with its own bus and runtime folder, so
// neither guard keeps the other out; each records into its own runtime
// folder, which has room): whichever quits, the other records and clips on.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/dbus_fixtures.h"
#include "support/program_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

class TwoCopiesProgram : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 30\nshort_clip_seconds = 5\n"
                          "long_clip_seconds = 8\nalso_vertical = false\n"
                          "capture_method = \"screen-area\"\nstart_at_login = false\n"
                          "seen_onboarding = true\n");
    ASSERT_TRUE(program_.start_game("640x360+0+0"));
    ASSERT_TRUE(program_.start_program());
    ASSERT_TRUE(program_.wait_for_log("recorder started", seconds(40))) << program_.log();
    ASSERT_TRUE(testing::wait_until([&] { return program_.segments_on_disk() >= 3; }, seconds(40)));
    // The other session: its own bus and runtime folder, the same home and
    // temporary folder.
    fs::create_directories(program_.root() / "bus2");
    {
      testing::ScopedEnv keep("DBUS_SESSION_BUS_ADDRESS", first_bus_);
      other_bus_holder_.emplace(program_.root() / "bus2");
      other_bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    }
    other_runtime_ = testing::private_folder(program_.root() / "run2");
    ASSERT_TRUE(program_.start_helper({"env", "DBUS_SESSION_BUS_ADDRESS=" + other_bus_,
                                       "XDG_RUNTIME_DIR=" + other_runtime_.string(),
                                       testing::program_path().string()}));
    ASSERT_TRUE(program_.wait_for_log("recorder started", seconds(40), 2)) << program_.log();
  }

  fs::path clips() const { return program_.home() / "Videos" / "Roblox Clips"; }

  // Both copies' segments.
  std::set<fs::path> segment_files() const {
    std::set<fs::path> files = program_.segment_files();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(other_runtime_ / "zentrel" / "segments", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".ts") files.insert(it->path());
    return files;
  }

  // A short clip asked of the copy on `bus` once it takes one (asked again
  // while it has no footage yet, or its last clip was under a second ago):
  // its path, or the last reason.
  Result<fs::path> clip_on(const std::string& bus) {
    testing::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus);
    Result<fs::path> clip = fail("not asked");
    testing::wait_until(
        [&] {
          auto run = run_and_capture({testing::program_path().string(), "--clip", "short"});
          if (!run) {
            clip = fail(run.error());
          } else if (run->status.code != 0) {
            clip = fail(run->stderr_text);
            return run->stderr_text.find("nothing recorded yet") == std::string::npos &&
                   run->stderr_text.find("Slow down") == std::string::npos;
          } else {
            clip = fs::path(run->stdout_text.substr(0, run->stdout_text.find('\n')));
          }
          return true;
        },
        seconds(20));
    return clip;
  }

  testing::ProgramFixture program_;
  const std::string first_bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  fs::path other_runtime_;
  // The other session's bus; the variable keeps naming the first one.
  std::optional<testing::PrivateBus> other_bus_holder_;
  std::string other_bus_;
};

// GetParam(): the first copy quits (else the other one does).
TEST_P(TwoCopiesProgram, TheSurvivorRecordsAndClipsOn) {
  const bool first_quits = GetParam();
  // Both clip before either quits.
  for (const std::string& bus : {first_bus_, other_bus_}) {
    auto clip = clip_on(bus);
    ASSERT_TRUE(clip) << clip.error().chain() << program_.log();
  }
  const pid_t quitting = first_quits ? program_.program_pid() : program_.helper_pid(0);
  Subprocess& handle = first_quits ? program_.program() : program_.helper(0);
  ASSERT_EQ(::kill(quitting, SIGTERM), 0);
  auto status = handle.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();

  // The survivor's encoder still writes: new segments come.
  const std::set<fs::path> before = segment_files();
  EXPECT_TRUE(testing::wait_until(
      [&] {
        for (const fs::path& file : segment_files())
          if (!before.contains(file)) return true;
        return false;
      },
      seconds(20)))
      << program_.log();
  auto clip = clip_on(first_quits ? other_bus_ : first_bus_);
  ASSERT_TRUE(clip) << clip.error().chain() << program_.log();
  EXPECT_TRUE(fs::is_regular_file(*clip)) << *clip;
  const std::string log = program_.log();
  EXPECT_EQ(log.find("could not stage clip"), std::string::npos) << log;
  EXPECT_EQ(log.find("reaping orphan ffmpeg"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Program, TwoCopiesProgram, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FirstQuits" : "OtherQuits"; });

}  // namespace
}  // namespace zentrel
