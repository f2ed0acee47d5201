#include "game/roblox_observer.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/mutex.h"
#include "base/subprocess.h"
#include "game/client_names.h"
#include "platform/main_thread.h"
#include "platform/running_apps.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace zentrel::roblox_observer {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using platform::ClientKind;
using platform::RunningApp;
using platform::RunningApps;
using platform::ProcessEvent;
using testing::LogCapture;

class ObserverTest : public ::testing::Test {
 protected:
  GamePresence game_;
  std::shared_ptr<testing::FakeApps> apps_ = std::make_shared<testing::FakeApps>();
};

struct ScanCase {
  const char* name;
  std::vector<RunningApp> apps;
  bool running;
};

TEST_F(ObserverTest, ScanFindsAClientOfEitherKind) {
  const std::string sober = "org.vinegarhq.Sober";
  const ScanCase cases[] = {
      {"the player", {testing::player_process()}, true},
      {"the studio", {testing::studio_process()}, true},
      {"the studio among others",
       {testing::other_process("bash"),
        testing::sandboxed_process("org.mozilla.firefox", "firefox"), testing::studio_process()},
       true},
      {"the player in its sandbox",
       {testing::sandboxed_process(sober, "sober", ClientKind::kPlayer)},
       true},
      {"only the game's sandbox (its dialogs)",
       {testing::sandboxed_process(sober, "sober_services")},
       false},
      {"a program not known as the game", {testing::other_process("RobloxPlayerLauncher")}, false},
      {"a zombie of the game", {RunningApp{}}, false},
      {"other programs",
       {testing::other_process("bash"),
        testing::sandboxed_process("org.mozilla.firefox", "firefox")},
       false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    apps_->set(c.apps);
    EXPECT_EQ(scan_for_roblox(*apps_), c.running) << c.name;
  }
}

// The window search looks for windows of the clients' processes, by any of
// their pids; the other processes of a client's sandbox own none of its.
TEST_F(ObserverTest, StoresThePidsOfTheClientsOnly) {
  RunningApp player =
      testing::sandboxed_process("org.vinegarhq.Sober", "sober", ClientKind::kPlayer);
  player.pid = 4100;
  player.namespace_pids = {4100, 2};
  RunningApp dialogs = testing::sandboxed_process("org.vinegarhq.Sober", "sober_services");
  dialogs.pid = 4101;
  dialogs.namespace_pids = {4101, 3};
  RunningApp studio = testing::studio_process();
  studio.pid = 4200;
  studio.namespace_pids = {4200};
  apps_->set({dialogs, player, testing::other_process("bash"), studio});
  EXPECT_TRUE(refresh_state(game_, *apps_, "periodic"));
  EXPECT_EQ(game_.client_pids(), (std::vector<int64_t>{4100, 4100, 2, 4200, 4200}));
  EXPECT_FALSE(game_.studio_alone());
}

TEST_F(ObserverTest, ClientAlreadyRunningAtInstallSetsFlagWithoutTransition) {
  LogCapture log;
  apps_->set({testing::other_process("gnome-terminal-server"), testing::player_process()});
  (void)RobloxObserver::install(game_, *apps_);
  EXPECT_TRUE(game_.client_running());
  EXPECT_EQ(log.matching("/proc watcher installed"),
            std::vector<std::string>{
                "INFO /proc watcher installed (initial ROBLOX_RUNNING=true)"});
  EXPECT_FALSE(log.contains("transition"));
  EXPECT_TRUE(refresh_state(game_, *apps_, "periodic"));
  EXPECT_FALSE(log.contains("transition"));
}

TEST_F(ObserverTest, TransitionsFollowTheLastClientAndAreLoggedOnce) {
  LogCapture log;
  apps_->set({});
  auto observer = RobloxObserver::install(game_, *apps_);
  EXPECT_FALSE(game_.client_running());
  EXPECT_TRUE(log.contains("INFO /proc watcher installed (initial ROBLOX_RUNNING=false)"));

  // An unrelated launch: a rescan, no change.
  const RunningApp firefox = testing::sandboxed_process("org.mozilla.firefox", "firefox");
  apps_->set({firefox});
  apps_->fire(ProcessEvent::kStarted);
  EXPECT_EQ(log.matching("a program started"),
            std::vector<std::string>{"TRACE /proc watcher: a program started"});
  EXPECT_FALSE(log.contains("transition"));

  apps_->set({firefox, testing::player_process()});
  apps_->fire(ProcessEvent::kStarted);
  EXPECT_TRUE(game_.client_running());
  apps_->set({firefox, testing::player_process(), testing::studio_process()});
  observer->on_application_launched();
  EXPECT_FALSE(game_.studio_alone());

  // The player quits while the studio still runs.
  apps_->set({firefox, testing::studio_process()});
  apps_->fire(ProcessEvent::kExited);
  EXPECT_TRUE(game_.client_running());
  EXPECT_TRUE(refresh_state(game_, *apps_, "periodic"));
  EXPECT_TRUE(game_.studio_alone()) << "the studio's logs name no place";

  // The last client quits.
  apps_->set({firefox});
  apps_->fire(ProcessEvent::kExited);
  EXPECT_FALSE(game_.client_running());
  EXPECT_FALSE(refresh_state(game_, *apps_, "periodic"));
  EXPECT_FALSE(refresh_state(game_, *apps_, "periodic"));

  EXPECT_EQ(log.matching("transition"),
            (std::vector<std::string>{"INFO roblox state transition (launch): false → true",
                                      "INFO roblox state transition (terminate): true → false"}));
  EXPECT_EQ(log.matching("a program exited").size(), 2u);
}

// One process folder of a /proc-shaped tree; unset entries are left out.
struct Proc {
  std::string pid;
  std::optional<std::string> exe_target;
  std::string comm;
  std::string cmdline;
  std::optional<std::string> flatpak_info;
  std::optional<std::string> environ;
  bool unenterable_root = false;
  char state = 'S';  // of /proc/PID/stat
};

void write_proc(const fs::path& root, const Proc& p) {
  const fs::path d = root / p.pid;
  fs::create_directories(d);
  if (p.exe_target) fs::create_symlink(*p.exe_target, d / "exe");
  testing::write_file(d / "comm", p.comm + "\n");
  testing::write_file(d / "cmdline", p.cmdline.empty() ? "" : p.cmdline + '\0');
  // As the kernel writes it: pid, comm in parentheses, state, ...
  testing::write_file(d / "stat", fmt::format("{} ({}) {} 1 1 1 0 -1\n", p.pid, p.comm, p.state));
  if (p.flatpak_info) testing::write_file(d / "root" / ".flatpak-info", *p.flatpak_info);
  if (p.environ) testing::write_file(d / "environ", *p.environ);
  // A flatpak's process is pid 2 in its sandbox.
  testing::write_file(
      d / "status", "Name:\t" + p.comm + "\nNSpid:\t" + p.pid + (p.flatpak_info ? "\t2\n" : "\n"));
  // A link loop fails to open as an unenterable root does.
  if (p.unenterable_root) {
    fs::create_directories(d / "root");
    fs::create_symlink(".flatpak-info", d / "root" / ".flatpak-info");
  }
}

// What the scan tells of one process.
struct Told {
  std::optional<ClientKind> client;
  std::optional<std::string> sandbox;
  std::string executable;
  bool operator==(const Told&) const = default;
};

Told told(const RunningApp& app) { return {app.client, app.sandbox, app.executable}; }

void PrintTo(const Told& t, std::ostream* out) {
  *out << (t.client ? platform::name_of(*t.client) : "no client") << ", "
       << t.sandbox.value_or("no sandbox") << ", \"" << t.executable << '"';
}

constexpr ClientKind kPlayer = ClientKind::kPlayer;
constexpr ClientKind kStudio = ClientKind::kStudio;

// A /proc-shaped tree of real files: what each kind of process shows.
TEST(ProcScan, TellsClientsAndSandboxesFromWhatProcessesShow) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  const std::string wine_argv0 = "C:\\Program Files\\Roblox\\Versions\\v1\\RobloxPlayerBeta.exe";
  // clang-format off
  const Proc procs[] = {
      {"101", "/opt/roblox/RobloxPlayer", "RobloxPlayer", "/opt/roblox/RobloxPlayer", {}, {}},
      // Wine: the program is the loader, comm is cut at 15 characters.
      {"102", "/usr/bin/wine64-preloader", "RobloxPlayerBet", wine_argv0 + '\0' + "--app", {}, {}},
      // Another user's process: no exe link, comm still readable.
      {"103", std::nullopt, "RobloxStudio", "", {}, {}},
      {"104", "/tmp/RobloxStudioBeta (deleted)", "RobloxStudioBet", "", {}, {}},
      {"105", "/app/bin/sober", "sober", "/app/bin/sober",
       "[Application]\nname=org.vinegarhq.Sober\nruntime=runtime/x\n", {}},
      {"106", "/app/lib/firefox/firefox", "firefox", "firefox",
       "[Runtime]\nname=org.freedesktop.Platform\n[Application]\r\nname=org.mozilla.firefox\r\n", {}},
      // A root that cannot be entered: the environment tells instead.
      {"107", "/app/bin/sober", "sober", "", std::nullopt,
       "HOME=/root\0FLATPAK_ID=org.vinegarhq.Sober\0"s, true},
      {"108", "/opt/roblox/RobloxPlayerLauncher", "RobloxPlayerLau", "RobloxPlayerLauncher", {}, {}},
      {"109", "/usr/bin/bash", "bash", "bash", "[Runtime]\nname=org.freedesktop.Sdk\n", {}},
      // Not a flatpak: the environment is not consulted.
      {"110", "/usr/bin/env", "env", "env", std::nullopt, "FLATPAK_ID=org.vinegarhq.Sober"s},
      {"111", std::nullopt, "RobloxPlayerBet", "/opt/roblox/RobloxPlayerBeta", {}, {}},
      // Sober whose sandbox can be neither entered nor its environment read:
      // its executable's name alone tells.
      {"113", "/app/bin/sober", "sober", "/app/bin/sober", std::nullopt, {}, true},
      // Names are compared as the programs write them: Linux names exactly,
      // Windows names in any case.
      {"114", "/opt/games/Sober", "Sober", "/opt/games/Sober", {}, {}},
      {"115", "/usr/bin/wine64-preloader", "robloxstudiobet",
       "c:\\users\\bob\\appdata\\local\\roblox\\robloxstudiobeta.exe"s + '\0', {}, {}},
      {"116", "/usr/bin/wine64-preloader", "wine64-preloader", "C:\\x\\ROBLOXPLAYERBETA.EXE", {}, {}},
      {"117", "/usr/bin/robloxplayer", "robloxplayer", "/usr/bin/robloxplayer", {}, {}},
      // Another user's game: not one of our running applications.
      {"112", "/opt/roblox/RobloxPlayer", "RobloxPlayer", "/opt/roblox/RobloxPlayer", {}, {}},
  };
  // clang-format on
  for (const auto& p : procs) write_proc(root, p);
  fs::create_directories(root / "self");
  fs::create_directories(root / "12ab");
  const uid_t other_user = ::getuid() + 1000;
  ASSERT_EQ(::chown((root / "112").c_str(), other_user, other_user), 0) << "tests run as root";

  std::map<pid_t, Told> got;
  std::map<pid_t, std::vector<pid_t>> namespace_pids;
  for (const auto& app : platform::scan_proc(client_names::table(), root, ::getuid())) {
    got[app.pid] = told(app);
    namespace_pids[app.pid] = app.namespace_pids;
  }
  // Read only for processes with an identity: a client or a sandbox.
  EXPECT_EQ(namespace_pids[105], (std::vector<pid_t>{105, 2}));
  EXPECT_EQ(namespace_pids[106], (std::vector<pid_t>{106, 2}));
  EXPECT_EQ(namespace_pids[101], (std::vector<pid_t>{101}));
  EXPECT_EQ(namespace_pids[109], (std::vector<pid_t>{}));
  const std::string sober = "org.vinegarhq.Sober";
  // clang-format off
  const std::map<pid_t, Told> want = {
      {101, {kPlayer, {}, "RobloxPlayer"}},
      {102, {kPlayer, {}, "RobloxPlayerBeta.exe"}},
      {103, {kStudio, {}, "RobloxStudio"}},
      {104, {kStudio, {}, "RobloxStudioBeta"}},
      {105, {kPlayer, sober, "sober"}},
      {106, {{}, "org.mozilla.firefox", "firefox"}},
      {107, {kPlayer, sober, "sober"}},
      {108, {{}, {}, "RobloxPlayerLauncher"}},
      {109, {{}, {}, "bash"}},
      {110, {{}, {}, "env"}},
      {111, {kPlayer, {}, "RobloxPlayerBeta"}},
      {113, {kPlayer, {}, "sober"}},
      {114, {{}, {}, "Sober"}},
      {115, {kStudio, {}, "robloxstudiobeta.exe"}},
      {116, {kPlayer, {}, "ROBLOXPLAYERBETA.EXE"}},
      {117, {{}, {}, "robloxplayer"}},
  };
  // clang-format on
  EXPECT_EQ(got, want);
}

// Every process of the Sober sandbox shows its flatpak id, and comm "sober"
// outlives the game in a zombie: only the sandbox's own "sober" executable
// is the player. The other clients are told by their programs as before.
TEST(ProcScan, OnlyTheSoberExecutableOfItsSandboxIsThePlayer) {
  testing::TempDir dir;
  const std::string sober = "[Application]\nname=org.vinegarhq.Sober\n";
  const std::string sandbox = "org.vinegarhq.Sober";
  struct Case {
    Proc proc;
    Told want;
  };
  // clang-format off
  const Case cases[] = {
      {{"201", "/app/bin/sober", "sober", "/app/bin/sober", sober}, {kPlayer, sandbox, "sober"}},
      {{"202", "/app/bin/sober_services", "sober_services", "/app/bin/sober_services", sober},
       {{}, sandbox, "sober_services"}},
      // Started under the game's name, in a sandbox that cannot be entered:
      // the executable still decides.
      {{"203", "/app/bin/sober_services", "sober_services", "sober", std::nullopt, {}, true},
       {{}, {}, "sober_services"}},
      {{"204", "/usr/bin/bwrap", "bwrap", "bwrap\0--args\0sober"s, sober}, {{}, sandbox, "bwrap"}},
      {{"205", "/usr/bin/xdg-dbus-proxy", "xdg-dbus-proxy", "xdg-dbus-proxy\0--args=43"s, sober},
       {{}, sandbox, "xdg-dbus-proxy"}},
      // A zombie: no exe link, no argv, no root; comm still "sober".
      {{"206", std::nullopt, "sober", "", std::nullopt, {}, false, 'Z'}, {}},
      // A child of the game running another program.
      {{"207", "/usr/bin/xdg-open", "xdg-open", "/usr/bin/xdg-open\0roblox://x"s, sober},
       {{}, sandbox, "xdg-open"}},
      {{"208", "/opt/roblox/RobloxPlayerBeta", "RobloxPlayerBet", "/opt/roblox/RobloxPlayerBeta"},
       {kPlayer, {}, "RobloxPlayerBeta"}},
      {{"209", "/usr/bin/wine64-preloader", "RobloxPlayerBet",
        "C:\\Roblox\\Versions\\v1\\RobloxPlayerBeta.exe"}, {kPlayer, {}, "RobloxPlayerBeta.exe"}},
      {{"210", "/usr/bin/wine64-preloader", "robloxstudiobet",
        "C:\\users\\bob\\AppData\\Local\\Roblox\\Versions\\v2\\RobloxStudioBeta.exe"},
       {kStudio, {}, "RobloxStudioBeta.exe"}},
      {{"211", "/opt/roblox/RobloxStudio", "RobloxStudio", "/opt/roblox/RobloxStudio"},
       {kStudio, {}, "RobloxStudio"}},
  };
  // clang-format on
  for (const Case& c : cases) write_proc(dir.path(), c.proc);
  std::map<std::string, Told> got;
  for (const auto& app : platform::scan_proc(client_names::table(), dir.path(), ::getuid()))
    got[std::to_string(app.pid)] = told(app);
  for (const Case& c : cases) {
    const auto it = got.find(c.proc.pid);
    ASSERT_NE(it, got.end()) << c.proc.pid;
    EXPECT_EQ(it->second, c.want) << c.proc.pid << " " << c.proc.comm;
  }
}

// A real game stand-in seen through the real /proc while it runs and, killed
// but not yet reaped, as the zombie it then is.
TEST(ProcScan, AZombieOfTheGameIsNotThePlayer) {
  testing::TempDir dir;
  const fs::path client = dir.path() / "sober";
  fs::copy_file("/bin/sleep", client);
  fs::permissions(client, fs::perms::owner_all);
  auto child = Subprocess::spawn(SpawnOptions{.argv = {client.string(), "30"}});
  ASSERT_TRUE(child) << child.error().chain();
  const pid_t pid = child->pid();
  auto identity = [&]() -> std::optional<Told> {
    for (const auto& app : platform::scan_proc(client_names::table(), "/proc", ::getuid()))
      if (app.pid == pid) return told(app);
    return std::nullopt;
  };
  const Told player{kPlayer, {}, "sober"};
  EXPECT_TRUE(testing::wait_until([&] { return identity() == player; }, std::chrono::seconds(10)));
  ASSERT_TRUE(child->kill(SIGKILL));
  const auto zombie = [&] {
    std::string fields = testing::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    return fields.find(") Z ") != std::string::npos;
  };
  ASSERT_TRUE(testing::wait_until(zombie, std::chrono::seconds(10)));
  const auto listed = identity();
  ASSERT_TRUE(listed) << "a zombie is still one of our processes";
  EXPECT_EQ(*listed, Told{});
  ASSERT_TRUE(child->wait());
}

// The real /proc scanner and watcher, showing only the processes the test
// allows: other Roblox stand-ins may run on the same machine.
class OnlyAllowedPids : public RunningApps {
 public:
  explicit OnlyAllowedPids(std::shared_ptr<RunningApps> real) : real_(std::move(real)) {}
  std::vector<RunningApp> running_applications() override {
    std::vector<RunningApp> apps = real_->running_applications();
    std::erase_if(apps, [&](const RunningApp& app) { return app.pid != allowed.load(); });
    return apps;
  }
  // Passes on a real launch or terminate only when the allowed process is
  // what came or went: another test's stand-in ending at the same moment
  // must not reach the observer.
  void add_observer(ProcessEvent event, Handler handler) override {
    real_->add_observer(event, [this, event, handler = std::move(handler)] {
      const bool present = !running_applications().empty();
      if (present != (event == ProcessEvent::kStarted)) return;
      if (present == allowed_seen_) return;
      allowed_seen_ = present;
      handler();
    });
  }
  std::atomic<pid_t> allowed{-1};

 private:
  std::shared_ptr<RunningApps> real_;
  bool allowed_seen_ = false;  // main thread only, like the handlers
};

// A real process named like the game client, seen through /proc and the
// launch/terminate notifications delivered on the main thread.
TEST(ObserverLive, StartingAndEndingAClientFlipsTheFlag) {
  testing::ScopedEnv qpa("QT_QPA_PLATFORM", "offscreen");
  GamePresence game;  // outlives the subscriptions
  auto apps = std::make_shared<OnlyAllowedPids>(platform::make_proc_running_apps(
      client_names::table(), "/proc", std::chrono::milliseconds(200)));
  LogCapture log;
  testing::TempDir dir;
  const fs::path client = dir.path() / "RobloxPlayer";
  fs::copy_file("/bin/sleep", client);
  fs::permissions(client, fs::perms::owner_all);

  (void)RobloxObserver::install(game, *apps);
  EXPECT_FALSE(game.client_running());
  auto child = Subprocess::spawn(SpawnOptions{.argv = {client.string(), "30"}});
  ASSERT_TRUE(child) << child.error().chain();
  apps->allowed = child->pid();
  auto settles = [&](bool want) {
    return testing::wait_until(
        [&] {
          platform::process_events(50);
          return game.client_running() == want;
        },
        std::chrono::seconds(10));
  };
  EXPECT_TRUE(settles(true));
  ASSERT_TRUE(child->kill(SIGKILL));
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(settles(false));
  EXPECT_EQ(log.matching("transition"),
            (std::vector<std::string>{"INFO roblox state transition (launch): false → true",
                                      "INFO roblox state transition (terminate): true → false"}));
}

}  // namespace
}  // namespace zentrel::roblox_observer
