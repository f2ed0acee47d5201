// One running copy per user: the pid file in-process, and the real program
// launched twice.
#include "app/single_instance.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/dbus_fixtures.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A child that runs this very program, idle until killed.
class TwinProcess {
 public:
  TwinProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~TwinProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

class PidFile : public ::testing::Test {
 protected:
  fs::path pid_file() const { return dir_.path() / "zentrel.pid"; }
  TempDir dir_;
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", std::nullopt};  // the temporary folder's pid file
};

TEST_F(PidFile, StaleOrForeignContentDoesNotBlockAndIsReplaced) {
  auto dead = Subprocess::spawn({.argv = {"true"}});
  ASSERT_TRUE(dead);
  const pid_t dead_pid = dead->pid();
  ASSERT_TRUE(dead->wait());
  // Another live program of ours: the id a stale file may name after a
  // reboot.
  auto other = Subprocess::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(other);
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"missing", std::nullopt},
      {"own pid", std::to_string(::getpid())},
      {"dead pid", std::to_string(dead_pid)},
      {"garbage", "not a pid"},
      {"trailing junk", "123x"},
      {"process group", "-1"},
      {"zero", "0"},
      {"another program", " " + std::to_string(other->pid()) + "\n"},
  };
  notify::Banners banners;  // posted to only when another copy runs
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    fs::remove(pid_file());
    if (content) testing::write_file(pid_file(), *content);
    EXPECT_FALSE(single_instance::other_instance(pid_file()));
    single_instance::ensure_only_one_or_exit(platform::TempFolder(dir_.path()),
                                             banners);  // returns
    EXPECT_EQ(testing::read_file(pid_file()), std::to_string(::getpid()));
  }
  (void)other->kill(SIGKILL);
  (void)other->wait();
}

TEST_F(PidFile, ALiveCopyOfThisProgramCounts) {
  TwinProcess twin;
  testing::write_file(pid_file(), "+" + std::to_string(twin.pid()));
  EXPECT_TRUE(single_instance::runs_this_program(twin.pid()));
  EXPECT_EQ(single_instance::other_instance(pid_file()), twin.pid());
}

// The session's runtime folder holds the pid file when there is one, in a
// folder of ours that passes the same checks as the temporary folder's.
TEST(PidPlace, RuntimeFolderWhenSetElseTheTemporaryFolder) {
  struct Case {
    const char* name;
    bool runtime;                                     // XDG_RUNTIME_DIR set
    std::function<void(const fs::path& ours)> plant;  // done to {runtime}/zentrel first
    const char* refusal;                              // empty: accepted
  };
  const Case cases[] = {
      {"no runtime folder", false, nullptr, ""},
      {"runtime folder", true, nullptr, ""},
      {"loose folder of ours", true,
       [](const fs::path& ours) {
         fs::create_directory(ours);
         fs::permissions(ours, fs::perms::all);
       },
       ""},
      {"link", true,
       [](const fs::path& ours) {
         fs::create_directory_symlink(ours.parent_path().parent_path(), ours);
       },
       "is not a real folder"},
      {"file", true, [](const fs::path& ours) { testing::write_file(ours, "x"); },
       "is not a real folder"},
      {"someone else's", true,
       [](const fs::path& ours) {
         fs::create_directory(ours);
         // Only root can hand a folder to another user; CI runs as root.
         if (::chown(ours.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to chown";
       },
       "belongs to another user"},
  };
  notify::Banners banners;  // posted to only when another copy runs
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path temp = root.path() / "tmp";
    const fs::path runtime = root.path() / "run";
    fs::create_directories(temp);
    testing::private_folder(runtime);
    ScopedEnv runtime_env("XDG_RUNTIME_DIR",
                          c.runtime ? std::optional(runtime.string()) : std::nullopt);
    if (c.plant) c.plant(runtime / "zentrel");
    if (::testing::Test::IsSkipped()) return;
    const platform::TempFolder folder(temp);

    auto place = single_instance::pid_file_of(folder);
    single_instance::ensure_only_one_or_exit(folder, banners);  // returns
    if (*c.refusal) {
      ASSERT_FALSE(place);
      EXPECT_NE(place.error().message().find(c.refusal), std::string::npos)
          << place.error().chain();
      EXPECT_FALSE(fs::exists(root.path() / "zentrel.pid")) << "nothing written through a link";
      EXPECT_FALSE(fs::exists(temp / "zentrel.pid")) << "no second place";
      continue;
    }
    const fs::path want = c.runtime ? runtime / "zentrel" / "zentrel.pid" : temp / "zentrel.pid";
    ASSERT_TRUE(place) << place.error().chain();
    EXPECT_EQ(*place, want);
    EXPECT_EQ(testing::read_file(want), std::to_string(::getpid()));
    if (c.runtime) {
      EXPECT_EQ(fs::status(want.parent_path()).permissions(), fs::perms::owner_all);
      EXPECT_FALSE(fs::exists(temp / "zentrel.pid"));
    }
    single_instance::remove_own_pid_file(folder);
    EXPECT_FALSE(fs::exists(want));
  }
}

class SecondLaunch : public ::testing::Test {
 protected:
  fs::path program() const { return testing::program_path(); }
  fs::path log() const { return home_.path() / ".local" / "state" / "zentrel" / "zentrel.log"; }

  TempDir home_;
  const fs::path runtime_ = testing::private_folder(home_.path() / "run");
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv state_env_{"XDG_STATE_HOME", std::nullopt};
  ScopedEnv cache_env_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv tmp_env_{"TMPDIR", home_.path().string()};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.string()};
  ScopedEnv display_env_{"DISPLAY", std::nullopt};
  testing::PrivateBus bus_{home_.path()};
  testing::NotifyServer server_{home_.path()};
};

TEST_F(SecondLaunch, ExitsWithTheBannerAndLeavesTheFirstRunning) {
  auto first = Subprocess::spawn(
      {.argv = {program().string()}, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  ASSERT_TRUE(first);
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::read_file(log()).find("tray ready") != std::string::npos; },
      std::chrono::seconds(20)))
      << testing::read_file(log());

  const auto started = std::chrono::steady_clock::now();
  auto second = run_and_capture({program().string()});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->status.code, 0);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(testing::read_file(log()).find("another instance is running (pid " +
                                           std::to_string(first->pid()) + "); exiting"),
            std::string::npos);
  // The banner may reach the server after the second launch has ended.
  auto already = [&] {
    int n = 0;
    for (const auto& call : server_.calls())
      if (call["call"] == "Notify" && call["summary"] == "Already running") ++n;
    return n;
  };
  EXPECT_TRUE(testing::wait_until([&] { return already() >= 1; }));
  EXPECT_EQ(already(), 1);

  auto still = first->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the first instance keeps running";
  EXPECT_EQ(testing::read_file(runtime_ / "zentrel" / "zentrel.pid"), std::to_string(first->pid()));
  (void)first->kill(SIGTERM);
  (void)first->wait();
}

}  // namespace
}  // namespace zentrel
