#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "game/client_names.h"
#include "platform/running_apps.h"
#include "support/fake_proc.h"
#include "support/test_support.h"

namespace zentrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeProcess;
using testing::write_fake_process;

using Answer = std::vector<std::tuple<pid_t, std::optional<ClientKind>, std::optional<std::string>,
                                      std::string, std::vector<pid_t>>>;

Answer answer_of(const std::vector<RunningApp>& apps) {
  Answer out;
  for (const auto& app : apps)
    out.emplace_back(app.pid, app.client, app.sandbox, app.executable, app.namespace_pids);
  return out;
}

const std::string kSober = "[Application]\nname=org.vinegarhq.Sober\n";

// A scanner that remembers gives, after every change of the tree, what a
// scan from nothing gives, and reads only the processes that are new to it.
TEST(ProcScanner, RemembersWhatItReadAndAnswersAsAFullScan) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  const uint64_t young = testing::boot_ticks_now();
  auto put = [&](FakeProcess p) { write_fake_process(root, p); };
  auto drop = [&](pid_t pid) { fs::remove_all(root / std::to_string(pid)); };
  // A new folder for the pid, as the kernel makes for a new process (or
  // when it dropped the old entry from its cache): made before the old one
  // goes, so it cannot get the old one's inode.
  auto renew = [&](FakeProcess p) {
    const fs::path spare = dir.path().parent_path() / (dir.path().filename().string() + "-new");
    write_fake_process(spare, p);
    drop(p.pid);
    fs::rename(spare / std::to_string(p.pid), root / std::to_string(p.pid));
    fs::remove_all(spare);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    size_t reads;  // processes the remembering scan reads in full
  };
  // clang-format off
  const Step steps[] = {
      {"first look", [&] {
         put({101, "/usr/bin/bash", "bash", "bash"});
         put({102, "/opt/roblox/RobloxPlayer", "RobloxPlayer", "/opt/roblox/RobloxPlayer"});
         put({103, "/usr/bin/bash", "RobloxPlayer", "/bin/sh\0/opt/bin/RobloxPlayer"});
         put({104, "/app/bin/sober", "sober", "/app/bin/sober", kSober});
         put({105, "/usr/bin/wine64-preloader", "wine64-preloader", "wine64-preloader",
              {}, 'S', young});
       }, 5},
      {"nothing changed: only the young process is read again", [] {}, 1},
      {"a process ends, another starts", [&] {
         drop(102);
         put({106, "/opt/roblox/RobloxStudio", "RobloxStudio", "/opt/roblox/RobloxStudio"});
       }, 2},
      {"a pid is reused with the same program and name", [&] {
         renew({101, "/usr/bin/bash", "bash", "bash", kSober, 'S', 200});
       }, 2},
      {"a wrapper script becomes the game (exec, same comm)", [&] {
         put({103, "/opt/roblox/RobloxPlayer", "RobloxPlayer", "/opt/roblox/RobloxPlayer"});
       }, 2},
      {"Wine renames its argv[0] before its comm, while young", [&] {
         put({105, "/usr/bin/wine64-preloader", "wine64-preloader",
              "C:\\Roblox\\RobloxPlayerBeta.exe", {}, 'S', young});
       }, 1},
      {"Wine renames its comm", [&] {
         put({105, "/usr/bin/wine64-preloader", "RobloxPlayerBet",
              "C:\\Roblox\\RobloxPlayerBeta.exe", {}, 'S', young});
       }, 1},
      {"the game becomes a zombie", [&] {
         put({104, std::nullopt, "sober", "", {}, 'Z'});
       }, 2},
      {"a young process turns into another user's", [&] {
         ASSERT_EQ(::chown((root / "105").c_str(), ::getuid() + 1000, ::getgid()), 0)
             << "tests run as root";
       }, 0},
      {"the kernel makes a new entry for a process it had", [&] {
         renew({106, "/opt/roblox/RobloxStudio", "RobloxStudio", "/opt/roblox/RobloxStudio"});
       }, 0},
      {"everything ends", [&] { for (pid_t pid : {101, 103, 104, 105, 106}) drop(pid); }, 0},
  };
  // clang-format on
  ProcScanner remembering(client_names::table(), root, ::getuid());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const Answer want = answer_of(scan_proc(client_names::table(), root, ::getuid()));
    EXPECT_EQ(answer_of(remembering.scan()), want);
    EXPECT_EQ(remembering.last_read_count(), step.reads);
  }
}

// Looking at a share of the exe links each time, a program that runs
// another is seen within that many looks.
TEST(ProcScanner, AnExecIsSeenWithinTheLooksOfItsTurn) {
  testing::TempDir dir;
  write_fake_process(dir.path(), {401, "/usr/bin/bash", "RobloxPlayer", "/bin/sh"});
  ProcScanner remembering(client_names::table(), dir.path(), ::getuid(), 3);
  (void)remembering.scan();
  write_fake_process(dir.path(), {401, "/opt/roblox/RobloxPlayer", "RobloxPlayer", "x"});
  const Answer want = answer_of(scan_proc(client_names::table(), dir.path(), ::getuid()));
  int looks = 1;
  while (answer_of(remembering.scan()) != want && looks < 10) ++looks;
  EXPECT_LE(looks, 3);
}

// Once observed, readers get the watcher's latest look and do not look
// themselves: a process that started since shows at the next look.
TEST(ProcRunningApps, ReadersGetTheLatestLook) {
  testing::TempDir dir;
  write_fake_process(dir.path(), {301, "/usr/bin/bash", "bash", "bash"});
  auto slow = make_proc_running_apps(client_names::table(), dir.path(), std::chrono::hours(1));
  slow->add_observer(ProcessEvent::kStarted, [] {});
  write_fake_process(dir.path(), {302, "/opt/roblox/RobloxPlayer", "RobloxPlayer", "x"});
  EXPECT_EQ(slow->running_applications().size(), 1u) << "read the published look";

  auto quick =
      make_proc_running_apps(client_names::table(), dir.path(), std::chrono::milliseconds(20));
  EXPECT_EQ(quick->running_applications().size(), 2u) << "not observed: a look now";
  quick->add_observer(ProcessEvent::kStarted, [] {});
  write_fake_process(dir.path(), {303, "/usr/bin/cat", "cat", "cat"});
  EXPECT_TRUE(testing::wait_until([&] { return quick->running_applications().size() == 3u; }));
}

}  // namespace
}  // namespace zentrel::platform
