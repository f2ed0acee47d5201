// The stand-in game as the other tests use it: the lines each command writes
// and their order, the services companion beside it, the sandbox's marker
// file, and the studio's window class and place line.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zentrel {
namespace {
namespace fs = std::filesystem;

Subprocess start(std::vector<std::string> argv) {
  auto game = Subprocess::spawn(SpawnOptions{.argv = std::move(argv), .stdout_mode = Stdio::kNull});
  EXPECT_TRUE(game) << game.error().chain();
  return std::move(*game);
}

void stop(Subprocess& game) {
  ASSERT_TRUE(game.kill(SIGTERM));
  auto status = game.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
}

std::string exe_name(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).filename();
}

// The live processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        state != 'Z')
      out.push_back(std::stoi(name));
  }
  return out;
}

std::optional<fs::path> only_file(const fs::path& dir) {
  std::error_code ec;
  std::optional<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_directory()) continue;
    if (found) return std::nullopt;
    found = entry.path();
  }
  return found;
}

// The class parts (instance, class) of the top-level windows on the display.
std::vector<std::pair<std::string, std::string>> window_classes() {
  std::vector<std::pair<std::string, std::string>> out;
  Display* x = XOpenDisplay(nullptr);
  if (!x) return out;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XClassHint hint = {};
    if (!XGetClassHint(x, children[i], &hint)) continue;
    out.emplace_back(hint.res_name, hint.res_class);
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  if (children) XFree(children);
  XCloseDisplay(x);
  return out;
}

// Where each `needle` of `wanted` first appears in `text` after `from`, in
// order; an empty string when all are there in that order, else what is not.
std::string in_order(const std::string& text, size_t from, const std::vector<std::string>& wanted) {
  size_t at = from;
  for (const std::string& needle : wanted) {
    const size_t found = text.find(needle, at);
    if (found == std::string::npos) return needle;
    at = found + needle.size();
  }
  return {};
}

class StandInCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(commands_).flush();
    game_.emplace(start({testing::tool_path("sober").string(), "--geometry", "320x240", "--log-dir",
                         (logs_.path() / "logs").string(), "--place", "1818", "--commands",
                         commands_.string()}));
    ASSERT_TRUE(
        testing::wait_until([&] { return text().find("serverId: ") != std::string::npos; }));
  }
  void TearDown() override {
    if (game_) stop(*game_);
  }
  std::string text() const {
    const auto log = only_file(logs_.path() / "logs");
    return log ? testing::read_file(*log) : std::string();
  }

  testing::Xvfb display_;
  testing::TempDir logs_;
  fs::path commands_ = logs_.path() / "commands";
  std::optional<Subprocess> game_;
};

TEST_F(StandInCommands, EachCommandWritesTodaysLinesInOrder) {
  struct Case {
    std::string command;
    std::vector<std::string> lines;     // in this order after the command
    std::vector<std::string> absent{};  // not written by the command
  };
  const Case cases[] = {
      {"teleport 4242",
       {"doTeleport: joinScriptUrl ", "\"PlaceId\"%3a4242%2c",
        "[FLog::SessionTransitionFSM] Teleported.", "finishTeleportWithJoinScriptPayload: begin",
        "! Joining game '", "' place 4242 at ", "placeid:4242, userid:1, universeid:4243, ",
        "Time to disconnect replication data: ", "Sending disconnect with reason: 285",
        "Connecting to UDMUX server", "serverId: "},
       {"Connection lost"}},
      {"teleport-url 5 9",
       {"doTeleport: url \n", "doTeleport: ticket \n", "finishTeleportWithJoinScriptPayload: begin",
        "' place 5 at ", "universeid:9, ", "Time to disconnect replication data: ", "serverId: "}},
      {"teleport-disconnect-first 6",
       {"doTeleport: joinScriptUrl ", "Time to disconnect replication data: ",
        "Sending disconnect with reason: 285", "' place 6 at ", "serverId: "}},
      {"leave",
       {"returnToLuaApp: (stage:UGCGame).", "leaveUGCGameInternal", "Client:Disconnect",
        "Time to disconnect replication data: ", "Sending disconnect with reason: 285",
        "Connection lost: connectMode: Disconnect ASAP, ",
        "Disconnection Notification. Reason: 285",
        "Disconnected from server for reason: Player: 285"}},
      {"join 7 70",
       {"' place 7 at ", "universeid:70, ", "serverId: ", "Replicator created for player "}},
      {"disconnect",
       {"Connection lost - Cannot contact server/client", "Lost connection with reason : ",
        "Time to disconnect replication data: ", "Sending disconnect with reason: 277"}},
      // After a drop, leaving writes the menu lines only.
      {"leave",
       {"returnToLuaApp: (stage:UGCGame).", "leaveUGCGameInternal", "stop: begin"},
       {"Sending disconnect", "Client:Disconnect"}},
      {"join 8", {"' place 8 at ", "serverId: "}},
      {"kick",
       {"Disconnect reason received: 267", "Connection lost: connectMode: Peer Disconnected",
        "Disconnection Notification. Reason: 267"}},
      {"join 9", {"serverId: "}},
      {"shutdown", {"Disconnect reason received: 274", "Disconnection Notification. Reason: 274"}},
      {"join 10", {"serverId: "}},
      {"disconnect 262",
       {"Disconnect reason received: 262", "Disconnection Notification. Reason: 262"}},
      {"join 11", {"serverId: "}},
      {"disconnect 279", {"Connection attempt failed", "but handshake failed"}},
      {"join 12", {"serverId: "}},
      {"drop-rbxtransport",
       {"[DFLog::NetworkClient] Client:Disconnect",
        "Disconnected from server for reason: Player: 285"},
       {"Time to disconnect"}},
  };
  for (const Case& c : cases) {
    const size_t from = text().size();
    std::ofstream(commands_, std::ios::app) << c.command << "\n";
    std::string missing;
    EXPECT_TRUE(testing::wait_until([&] {
      return (missing = in_order(text(), from, c.lines)).empty();
    })) << c.command
        << ": missing or out of order: " << missing << "\n"
        << text().substr(from);
    const std::string written = text().substr(from);
    for (const std::string& line : c.absent)
      EXPECT_EQ(written.find(line), std::string::npos) << c.command << " wrote " << line;
  }
}

TEST_F(StandInCommands, LinesCarryTheLevelWordsRealLogsShow) {
  std::ofstream(commands_, std::ios::app) << "teleport 4242\ndisconnect\n";
  ASSERT_TRUE(testing::wait_until(
      [&] { return text().find("Sending disconnect with reason: 277") != std::string::npos; }));
  const std::string log = text();
  for (const char* line :
       {",6 [FLog::Output] ! Joining game '",
        ",6 [FLog::GameJoinLoadTime] Report game_join_loadtime:", ",7 [FLog::Network] serverId: ",
        ",7 [FLog::Network] Time to disconnect replication data:",
        ",6,Info [FLog::UgcExperienceController] UgcExperienceController: doTeleport: "
        "joinScriptUrl ",
        ",6,Info [DFLog::NetworkClient] Connection accepted from ",
        ",7,Warning [FLog::Network] Lost connection with reason : "})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(StandInServices, RunsBesideTheGameAndEndsWithIt) {
  testing::Xvfb display;
  Subprocess game = start({testing::tool_path("sober").string(), "--no-log", "--services"});
  std::vector<pid_t> children;
  ASSERT_TRUE(testing::wait_until([&] {
    children = children_of(game.pid());
    return children.size() == 1 && exe_name(children[0]) == "sober_services";
  }));
  EXPECT_EQ(exe_name(game.pid()), "sober");
  stop(game);
  EXPECT_TRUE(testing::wait_until(
      [&] { return !fs::exists(fs::path("/proc") / std::to_string(children[0])); }));
}

TEST(StandInServices, SettingsAloneAreOnlyTheServices) {
  testing::Xvfb display;
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  Subprocess services =
      start({testing::tool_path("sober").string(), "--services-only", "--services-window"});
  // Its own window, of GTK's class for the program, and no game window.
  const std::pair<std::string, std::string> names = {"sober_services", "Sober_services"};
  ASSERT_TRUE(testing::wait_until([&] { return window_classes() == std::vector{names}; }));
  EXPECT_EQ(exe_name(services.pid()), "sober_services");
  EXPECT_TRUE(children_of(services.pid()).empty());
  stop(services);
  EXPECT_FALSE(fs::exists(home.path() / ".var")) << "no client log";
}

TEST(StandInSandbox, EveryProcessSeesTheFlatpakInfo) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  ASSERT_FALSE(fs::exists("/.flatpak-info")) << "the machine itself is a sandbox";
  testing::Xvfb display;
  Subprocess game =
      start({testing::tool_path("sober").string(), "--no-log", "--services", "--flatpak-root"});
  std::vector<pid_t> children;
  ASSERT_TRUE(testing::wait_until([&] {
    children = children_of(game.pid());
    return children.size() == 1 && exe_name(children[0]) == "sober_services";
  }));
  for (pid_t pid : {game.pid(), children[0]}) {
    const std::string info =
        testing::read_file(fs::path("/proc") / std::to_string(pid) / "root" / ".flatpak-info");
    EXPECT_NE(info.find("[Application]\nname=org.vinegarhq.Sober\n"), std::string::npos) << info;
  }
  EXPECT_EQ(exe_name(game.pid()), "sober");
  stop(game);
}

TEST(StandInStudio, WineNamesTheWindowAfterTheProgramAndTheLogNamesThePlace) {
  testing::Xvfb display;
  testing::TempDir prefix;
  testing::ScopedEnv wine_prefix("WINEPREFIX", prefix.path().string());
  testing::ScopedEnv user("USER", "player");
  Subprocess studio = start(
      {(testing::build_dir() / "tools" / "wine" / "wine64-preloader").string(), "--place", "4242"});
  const fs::path logs = prefix.path() / "drive_c/users/player/AppData/Local/Roblox/logs";
  std::optional<fs::path> log;
  ASSERT_TRUE(testing::wait_until([&] {
    log = only_file(logs);
    return log && testing::read_file(*log).find("Setting current doc") != std::string::npos;
  }));
  EXPECT_NE(log->filename().string().find("_Studio_"), std::string::npos);
  EXPECT_NE(testing::read_file(*log).find(",6 [FLog::CloseDataModel] Setting place ID 4242\n"),
            std::string::npos);

  const std::pair<std::string, std::string> wine_names = {"robloxstudiobeta.exe",
                                                          "robloxstudiobeta.exe"};
  EXPECT_TRUE(testing::wait_until([&] { return window_classes() == std::vector{wine_names}; }));
  stop(studio);
}

}  // namespace
}  // namespace zentrel
