// The real program, started as a user would start it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/dbus_fixtures.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class Program : public ::testing::Test {
 protected:
  fs::path config_file() const { return home_.path() / ".config" / "Zentrel" / "config.toml"; }
  fs::path program() const { return testing::program_path(); }

  TempDir home_;
  const fs::path runtime_ = testing::private_folder(home_.path() / "run");
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv state_env_{"XDG_STATE_HOME", std::nullopt};
  ScopedEnv cache_env_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv tmp_env_{"TMPDIR", home_.path().string()};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.string()};
  ScopedEnv display_env_{"DISPLAY", std::nullopt};
  ScopedEnv bus_env_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"};
};

TEST_F(Program, BrokenConfigurationEndsWithStatusOneAndTheCause) {
  const std::string broken = "output_dir = \"/tmp/clips\"\nbuffer_seconds = \n";
  testing::write_file(config_file(), broken);
  auto run = run_and_capture({program().string()});
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->status.code, 1) << run->status.describe() << "\n" << run->stderr_text;
  EXPECT_TRUE(run->stderr_text.starts_with("Error: parsing config\n\nCaused by:\n    "))
      << run->stderr_text;
  EXPECT_EQ(testing::read_file(config_file()), broken) << "a broken file is never overwritten";
}

// A start that fails on its settings is told the same way on standard
// error, in the log and in a banner: the file, the line and column where the
// parser knows them, and what to do; the exit status stays 1.
TEST_F(Program, BrokenConfigurationIsToldOnTheDesktopAndInTheLog) {
  testing::PrivateBus bus(home_.path());
  testing::NotifyServer server(home_.path());
  const std::string required =
      "output_dir = \"/tmp/clips\"\nbuffer_seconds = 60\nshort_clip_seconds = 30\n"
      "long_clip_seconds = 60\n";
  struct Case {
    const char* name;
    std::string text;
    std::string says;  // in the text, after the file's name
  };
  const Case cases[] = {
      {"syntax", "output_dir = \"/tmp/clips\"\nbuffer_seconds = \n",
       "expected value, saw '\\n' at line 2, column 18"},
      {"missing key", required, "missing field `also_vertical`"},
      {"wrong type", required + "also_vertical = \"yes\"\n",
       "invalid type for `also_vertical`: expected a boolean, found a string at line 5, column 17"},
      {"bad value", required + "also_vertical = false\ncapture_method = \"magic\"\n",
       "unknown variant `magic` for `capture_method`, expected `screen-area` or "
       "`window` at line 6, column 18"},
  };
  const fs::path log = home_.path() / ".local" / "state" / "zentrel" / "zentrel.log";
  const std::string advice = "Fix or delete " + config_file().string();
  size_t banners = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(config_file(), c.text);
    auto run = run_and_capture({program().string()});
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_EQ(run->status.code, 1) << run->status.describe() << "\n" << run->stderr_text;
    const std::string where = config_file().string() + ": ";
    EXPECT_NE(run->stderr_text.find(where), std::string::npos) << run->stderr_text;
    EXPECT_NE(run->stderr_text.find(c.says), std::string::npos) << run->stderr_text;
    EXPECT_NE(run->stderr_text.find(advice), std::string::npos) << run->stderr_text;
    const std::string logged = testing::read_file(log);
    EXPECT_NE(logged.find("ERROR Zentrel could not start: " + where), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.says), std::string::npos) << logged;
    EXPECT_NE(logged.find(advice), std::string::npos) << logged;
    ASSERT_TRUE(testing::wait_until([&] {
      size_t n = 0;
      for (const auto& call : server.calls()) n += call["call"] == "Notify";
      return n > banners;
    }));
    const auto calls = server.calls();
    const nlohmann::json& banner = calls.back();
    ++banners;
    EXPECT_EQ(banner["summary"], "Zentrel could not start");
    const std::string body = banner["body"];
    EXPECT_NE(body.find(where), std::string::npos) << body;
    EXPECT_NE(body.find(c.says), std::string::npos) << body;
    EXPECT_NE(body.find(advice), std::string::npos) << body;
    EXPECT_EQ(testing::read_file(config_file()), c.text) << "a broken file is never overwritten";
  }
}

// With a display and no notification server the same text comes in a
// message box; closing it ends the start with status 1.
TEST_F(Program, BrokenConfigurationWithoutANotificationServerShowsAMessageBox) {
  testing::Xvfb display;
  ScopedEnv qpa("QT_QPA_PLATFORM", std::nullopt);
  testing::write_file(config_file(), "output_dir = \"/tmp/clips\"\nbuffer_seconds = \n");
  auto child = Subprocess::spawn(
      {.argv = {program().string()}, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  ASSERT_TRUE(child);
  std::string window;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto found = run_and_capture({"xdotool", "search", "--name", "Zentrel could not start"});
        if (!found || !found->status.success()) return false;
        window = found->stdout_text.substr(0, found->stdout_text.find('\n'));
        return !window.empty();
      },
      std::chrono::seconds(20)));
  auto still = child->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the box waits for the user";
  auto closed = run_and_capture({"xdotool", "windowfocus", "--sync", window, "key", "Escape"});
  ASSERT_TRUE(closed && closed->status.success());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status: 1");
}

// GNU conventions: --help and --version print and succeed without starting
// anything; a usage error says so on standard error with status 2.
TEST_F(Program, AnswersHelpAndVersionAndRefusesUnknownOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start;  // start of standard output
    std::string err;        // standard error, whole
  };
  const std::string try_help = "Try 'zentrel --help' for more information.\n";
  const Case cases[] = {
      {{"--version"}, 0, "zentrel 1.0.1\n", ""},
      {{"--vers"}, 0, "zentrel 1.0.1\n", ""},
      {{"--help"}, 0, "Usage: zentrel [OPTION]\n", ""},
      {{"--bogus"}, 2, "", "zentrel: unrecognized option '--bogus'\n" + try_help},
      {{"-x"}, 2, "", "zentrel: invalid option -- 'x'\n" + try_help},
      {{"stray"}, 2, "", "zentrel: unexpected argument 'stray'\n" + try_help},
      {{"--help=me"}, 2, "", "zentrel: option '--help' doesn't allow an argument\n" + try_help},
      {{"--clip"}, 2, "", "zentrel: --clip needs a length: short or long\n" + try_help},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    auto run = run_and_capture(argv);
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_EQ(run->status.code, c.status) << run->status.describe();
    if (c.out_start.empty()) {
      EXPECT_EQ(run->stdout_text, "");
    } else {
      EXPECT_TRUE(run->stdout_text.starts_with(c.out_start)) << run->stdout_text;
    }
    EXPECT_EQ(run->stderr_text, c.err);
  }
  EXPECT_FALSE(fs::exists(config_file())) << "nothing started";
}

TEST_F(Program, FirstLaunchWritesDefaultsAndKeepsRunning) {
  auto child = Subprocess::spawn(
      {.argv = {program().string()}, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  ASSERT_TRUE(child);
  const fs::path log = home_.path() / ".local" / "state" / "zentrel" / "zentrel.log";
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::read_file(log).find("running — press F10") != std::string::npos; },
      std::chrono::seconds(20)))
      << testing::read_file(log);
  EXPECT_TRUE(fs::exists(config_file()));
  EXPECT_NE(testing::read_file(log).find("INFO loaded config: clips will save to \""),
            std::string::npos);
  EXPECT_FALSE(fs::exists(home_.path() / "Library")) << "a Linux home has no ~/Library";
  auto still = child->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());
  (void)child->kill(SIGTERM);
  (void)child->wait();
}

// The game names an earlier version kept beside config.toml are moved to
// the cache folder at the first start, and known from there.
TEST_F(Program, TheOldGameCacheMovesToTheCacheFolder) {
  const fs::path old_file = config_file().parent_path() / "games-cache.json";
  const fs::path cache_file = home_.path() / ".cache" / "zentrel" / "games-cache.json";
  testing::write_file(old_file, R"({"1818": "crossroads"})");
  auto child = Subprocess::spawn(
      {.argv = {program().string()}, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  ASSERT_TRUE(child);
  const fs::path log = home_.path() / ".local" / "state" / "zentrel" / "zentrel.log";
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::read_file(log).find("running — press F10") != std::string::npos; },
      std::chrono::seconds(20)))
      << testing::read_file(log);
  const std::string text = testing::read_file(log);
  EXPECT_NE(
      text.find("INFO moved the game cache " + old_file.string() + " → " + cache_file.string()),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO loaded 1 persisted game name(s) from " + cache_file.string()),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_EQ(testing::read_file(cache_file), R"({"1818": "crossroads"})");
  (void)child->kill(SIGTERM);
  (void)child->wait();
}

class Termination : public Program, public ::testing::WithParamInterface<int> {};

// Killing the program politely ends it like Quit: recording stopped, status 0,
// and nothing of ours left in the temporary folder (staging a crashed run
// left goes at the start already).
TEST_P(Termination, EndsLikeQuit) {
  const fs::path ours = home_.path() / "zentrel";
  const fs::path stale = ours / "clip-staging" / "999-1";
  testing::write_file(stale / "000000-seg-000001.ts", "a crashed run's segment");
  fs::permissions(ours, fs::perms::owner_all);
  fs::permissions(ours / "clip-staging", fs::perms::owner_all);
  auto child = Subprocess::spawn(
      {.argv = {program().string()}, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  ASSERT_TRUE(child);
  const fs::path log = home_.path() / ".local" / "state" / "zentrel" / "zentrel.log";
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::read_file(log).find("running — press F10") != std::string::npos; },
      std::chrono::seconds(20)))
      << testing::read_file(log);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::is_directory(runtime_ / "zentrel" / "segments"));
  EXPECT_TRUE(fs::exists(runtime_ / "zentrel" / "zentrel.pid"));
  ASSERT_TRUE(child->kill(GetParam()));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status: 0");
  const std::string text = testing::read_file(log);
  EXPECT_NE(text.find("controller: action Quit"), std::string::npos) << text;
  EXPECT_NE(text.find("recorder stopped"), std::string::npos) << text;
  for (const fs::path& left : {runtime_ / "zentrel" / "segments", ours / "clip-staging",
                               runtime_ / "zentrel" / "zentrel.pid"})
    EXPECT_FALSE(fs::exists(left)) << left;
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
  const fs::path log = home_.path() / ".local" / "state" / "zentrel" / "zentrel.log";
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
