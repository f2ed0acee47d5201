// The real program, started as a user would start it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class Program : public ::testing::Test {
 protected:
  fs::path config_file() const { return home_.path() / ".config" / "Zentrel" / "config.toml"; }
  fs::path program() const { return testing::bundle_dir() / "MacOS" / "zentrel"; }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv tmp_env_{"TMPDIR", home_.path().string()};
  ScopedEnv display_env_{"DISPLAY", std::nullopt};
  ScopedEnv bus_env_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};
};

TEST_F(Program, BrokenConfigurationEndsWithStatusOneAndTheCause) {
  const std::string broken = "output_dir = \"/tmp/clips\"\nbuffer_seconds = \n";
  testing::write_file(config_file(), broken);
  auto run = run_and_capture({program().string(), "--any", "arguments"});
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->status.code, 1);
  EXPECT_TRUE(run->stderr_text.starts_with("Error: parsing config\n\nCaused by:\n    "))
      << run->stderr_text;
  EXPECT_EQ(testing::read_file(config_file()), broken) << "a broken file is never overwritten";
}

TEST_F(Program, FirstLaunchWritesDefaultsAndKeepsRunning) {
  auto child = Subprocess::spawn(
      {.argv = {program().string()}, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  ASSERT_TRUE(child);
  const fs::path log = home_.path() / "Library" / "Logs" / "zentrel.log";
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::read_file(log).find("running — press F10") != std::string::npos; },
      std::chrono::seconds(20)))
      << testing::read_file(log);
  EXPECT_TRUE(fs::exists(config_file()));
  EXPECT_NE(testing::read_file(log).find("INFO loaded config: clips will save to \""),
            std::string::npos);
  auto still = child->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  (void)child->kill(SIGTERM);
  (void)child->wait();
}

class Termination : public Program, public ::testing::WithParamInterface<int> {};

// Killing the program politely ends it like Quit: recording stopped, status 0.
TEST_P(Termination, EndsLikeQuit) {
  auto child = Subprocess::spawn(
      {.argv = {program().string()}, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  ASSERT_TRUE(child);
  const fs::path log = home_.path() / "Library" / "Logs" / "zentrel.log";
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::read_file(log).find("running — press F10") != std::string::npos; },
      std::chrono::seconds(20)))
      << testing::read_file(log);
  ASSERT_TRUE(child->kill(GetParam()));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status: 0");
  const std::string text = testing::read_file(log);
  EXPECT_NE(text.find("controller: action Quit"), std::string::npos) << text;
  EXPECT_NE(text.find("recorder stopped"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Program, Termination, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

// With its standard output closed (the terminal gone), user signals and a
// broken pipe change nothing: the program logs on and still ends like Quit.
TEST_F(Program, ShrugsOffUserSignalsAndAClosedStandardOutput) {
  auto child = Subprocess::spawn(
      {.argv = {program().string()}, .stdout_mode = Stdio::kPipe, .stderr_mode = Stdio::kNull});
  ASSERT_TRUE(child);
  {
    // The only reader goes: our end of the pipe now reads /dev/null.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(::dup3(null_fd, child->stdout_fd(), O_CLOEXEC), 0);
    ::close(null_fd);
  }
  const fs::path log = home_.path() / "Library" / "Logs" / "zentrel.log";
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::read_file(log).find("running — press F10") != std::string::npos; },
      std::chrono::seconds(20)))
      << testing::read_file(log);
  for (int signal : {SIGUSR1, SIGUSR2, SIGPIPE}) ASSERT_TRUE(child->kill(signal));
  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status: 0");
  const std::string text = testing::read_file(log);
  EXPECT_NE(text.find("received SIGTERM — quitting"), std::string::npos) << text;
  EXPECT_NE(text.find("recorder stopped"), std::string::npos) << text;
}

}  // namespace
}  // namespace zentrel
