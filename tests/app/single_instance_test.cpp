// One running copy per session: the pid file's lock in-process, and the real
// program launched twice: one after the other, at the same instant, from
// another install, with and without a session bus.
#include "app/single_instance.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dbus_fixtures.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class PidFile : public ::testing::Test {
 protected:
  fs::path pid_file() const { return dir_.path() / "zentrel.pid"; }
  TempDir dir_;
};

// Whatever an earlier run left in the file, the lock is free and the file
// ends up holding our pid.
TEST_F(PidFile, StaleOrForeignContentDoesNotBlockAndIsReplaced) {
  auto dead = Subprocess::spawn({.argv = {"true"}});
  ASSERT_TRUE(dead);
  const pid_t dead_pid = dead->pid();
  ASSERT_TRUE(dead->wait());
  // Another live program: the id a stale file may name after a reboot.
  auto other = Subprocess::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(other);
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"missing", std::nullopt},
      {"own pid", std::to_string(::getpid())},
      {"dead pid", std::to_string(dead_pid)},
      {"garbage", "not a pid longer than ours"},
      {"trailing junk", "123x"},
      {"process group", "-1"},
      {"zero", "0"},
      {"another program", " " + std::to_string(other->pid()) + "\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    fs::remove(pid_file());
    if (content) testing::write_file(pid_file(), *content);
    auto lock = single_instance::lock_pid_file(pid_file());
    ASSERT_TRUE(lock) << lock.error().chain();
    ASSERT_TRUE(lock->has_value());
    EXPECT_EQ(testing::read_file(pid_file()), std::to_string(::getpid()));
    EXPECT_EQ(single_instance::recorded_pid(pid_file()), ::getpid());
    if (!content) {
      EXPECT_EQ(fs::status(pid_file()).permissions(),
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  (void)other->kill(SIGKILL);
  (void)other->wait();
}

// The lock belongs to the process that holds it, not to what the file
// says: refused while another process holds it, free the moment it ends
// (however it ends).
TEST_F(PidFile, ALockHeldElsewhereRefusesUntilItsHolderEnds) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = single_instance::lock_pid_file(pid_file());
    const char said = lock && lock->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &said, 1);
    for (;;) ::pause();
  }
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(said, 'y');
  EXPECT_EQ(single_instance::recorded_pid(pid_file()), holder);
  auto refused = single_instance::lock_pid_file(pid_file());
  ASSERT_TRUE(refused) << refused.error().chain();
  EXPECT_FALSE(refused->has_value());
  EXPECT_EQ(single_instance::recorded_pid(pid_file()), holder) << "the holder's pid stays";

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto taken = single_instance::lock_pid_file(pid_file());
  ASSERT_TRUE(taken) << taken.error().chain();
  EXPECT_TRUE(taken->has_value());
}

// What others could plant as the pid file is never written through.
TEST_F(PidFile, RefusesALinkOrAFifo) {
  const fs::path target = dir_.path() / "elsewhere";
  testing::write_file(target, "keep");
  fs::create_symlink(target, pid_file());
  EXPECT_FALSE(single_instance::lock_pid_file(pid_file()));
  EXPECT_EQ(testing::read_file(target), "keep");
  fs::remove(pid_file());
  ASSERT_EQ(::mkfifo(pid_file().c_str(), 0600), 0);
  EXPECT_FALSE(single_instance::lock_pid_file(pid_file()));
}

// The session's runtime folder holds the pid file when there is one, in a
// folder of ours that passes the same checks as the temporary folder's;
// what refuses them falls back to the temporary folder's, never to no
// guard at all.
TEST(PidPlace, RuntimeFolderWhenUsableElseTheTemporaryFolder) {
  struct Case {
    const char* name;
    bool runtime;                                     // XDG_RUNTIME_DIR set
    std::function<void(const fs::path& ours)> plant;  // done to {runtime}/zentrel first
    bool in_runtime;                                  // the runtime folder's is used
  };
  const Case cases[] = {
      {"no runtime folder", false, nullptr, false},
      {"runtime folder", true, nullptr, true},
      {"loose folder of ours", true,
       [](const fs::path& ours) {
         fs::create_directory(ours);
         fs::permissions(ours, fs::perms::all);
       },
       true},
      {"link", true,
       [](const fs::path& ours) {
         fs::create_directory_symlink(ours.parent_path().parent_path(), ours);
       },
       false},
      {"file", true, [](const fs::path& ours) { testing::write_file(ours, "x"); }, false},
      {"someone else's", true,
       [](const fs::path& ours) {
         fs::create_directory(ours);
         // Only root can hand a folder to another user; CI runs as root.
         if (::chown(ours.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to chown";
       },
       false},
  };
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
    ASSERT_TRUE(place) << place.error().chain();
    const fs::path want =
        c.in_runtime ? runtime / "zentrel" / "zentrel.pid" : temp / "zentrel" / "zentrel.pid";
    EXPECT_EQ(*place, want);
    EXPECT_EQ(fs::status(want.parent_path()).permissions(), fs::perms::owner_all);
    auto lock = single_instance::lock_pid_file(*place);
    ASSERT_TRUE(lock && lock->has_value());
    EXPECT_FALSE(fs::exists(root.path() / "zentrel.pid")) << "nothing written through a link";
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

// Two launches at the same instant, again and again: exactly one runs and
// the other ends with status 0, whichever guard stops it (the bus name, or
// without a bus the pid file's lock), and the same for a second install of
// the program at another path.
TEST_F(SecondLaunch, OfTwoLaunchesAtTheSameInstantExactlyOneRuns) {
  const fs::path other_install = home_.path() / "opt" / "zentrel";
  fs::create_directories(other_install.parent_path());
  fs::copy_file(program(), other_install);
  struct Case {
    const char* name;
    fs::path second;
    bool bus;
  };
  const Case cases[] = {
      {"same program", program(), true},
      {"another install", other_install, true},
      {"no session bus", program(), false},
      {"another install, no session bus", other_install, false},
  };
  constexpr int kTrials = 3;
  for (const Case& c : cases) {
    std::optional<ScopedEnv> no_bus;
    if (!c.bus) no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    for (int trial = 0; trial < kTrials; ++trial) {
      SCOPED_TRACE(std::string(c.name) + ", trial " + std::to_string(trial));
      fs::remove(log());
      std::vector<Subprocess> copies;
      for (const fs::path& binary : {program(), c.second}) {
        auto copy = Subprocess::spawn(
            {.argv = {binary.string()}, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
        ASSERT_TRUE(copy) << copy.error().chain();
        copies.push_back(std::move(*copy));
      }
      std::optional<ExitStatus> ended[2];
      const auto one_ended = [&] {
        for (int i = 0; i < 2; ++i)
          if (auto done = copies[i].try_wait(); done && *done) ended[i] = **done;
        return ended[0] || ended[1];
      };
      ASSERT_TRUE(testing::wait_until(one_ended, std::chrono::seconds(20)))
          << testing::read_file(log());
      ASSERT_TRUE(testing::wait_until(
          [&] { return testing::read_file(log()).find("tray ready") != std::string::npos; },
          std::chrono::seconds(20)))
          << testing::read_file(log());
      (void)one_ended();
      ASSERT_NE(ended[0].has_value(), ended[1].has_value()) << testing::read_file(log());
      const int loser = ended[0] ? 0 : 1;
      EXPECT_EQ(ended[loser]->describe(), "exit status: 0");
      Subprocess& survivor = copies[1 - loser];
      EXPECT_NE(testing::read_file(log()).find("another instance is running"), std::string::npos);
      EXPECT_EQ(testing::read_file(runtime_ / "zentrel" / "zentrel.pid"),
                std::to_string(survivor.pid()));
      ASSERT_TRUE(survivor.kill(SIGTERM));
      auto status = survivor.wait();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->describe(), "exit status: 0");
    }
  }
}

}  // namespace
}  // namespace zentrel
