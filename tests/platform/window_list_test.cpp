#include "platform/window_list.h"

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "game/client_names.h"
#include "platform/screen.h"
#include "support/test_support.h"
#include "support/window_manager.h"

namespace zentrel::platform {
namespace {
namespace fs = std::filesystem;

TEST(WindowListTest, ClientForClass) {
  constexpr ClientKind kPlayer = ClientKind::kPlayer;
  constexpr ClientKind kStudio = ClientKind::kStudio;
  struct Case {
    std::string instance, klass;
    std::optional<ClientKind> client;
  };
  const Case cases[] = {
      {"RobloxPlayer", "Roblox", kPlayer},
      {"ROBLOXPLAYERBETA", "roblox", kPlayer},
      {"robloxplayerbeta.exe", "robloxplayerbeta.exe", kPlayer},
      {"sober", "org.vinegarhq.Sober", kPlayer},
      {"Sober", "Sober", kPlayer},
      {"RobloxStudioBeta", "RobloxStudioBeta", kStudio},
      // Wine: older ones set class "Wine", upstream sets both parts to the
      // lower-cased program name; either part names the studio.
      {"robloxstudiobeta.exe", "Wine", kStudio},
      {"robloxstudiobeta.exe", "robloxstudiobeta.exe", kStudio},
      {"", "robloxstudiobeta.exe", kStudio},
      // Sober's GTK dialogs: GTK's class is the program name, capitalised.
      {"sober_services", "Sober_services", std::nullopt},
      {"RobloxPlayerLauncher", "RobloxPlayerLauncher", std::nullopt},
      {"roblox", "Roblox", std::nullopt},
      {"navigator", "firefox", std::nullopt},
      {"xterm", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(client_for_class(client_names::table(), c.instance, c.klass), c.client)
        << c.instance << "/" << c.klass;
}

TEST(WindowListTest, ScaleFromResources) {
  const std::pair<std::string, double> cases[] = {
      {"", 1.0},
      {"Xft.dpi:\t192\n", 2.0},
      {"Xcursor.size:\t24\nXft.dpi:\t144\nXft.antialias:\t1\n", 1.5},
      {"Xft.dpi: 120", 1.25},
      {"Xft.dpi:\t0\n", 1.0},
      {"Xft.dpi:\t-96\n", 1.0},
      {"Xft.dpi:\tlarge\n", 1.0},
      {"Xft.dpis:\t192\n", 1.0},
  };
  for (const auto& [resources, scale] : cases)
    EXPECT_DOUBLE_EQ(scale_from_resources(resources), scale) << resources;
}

void run(const std::vector<std::string>& argv) {
  auto result = run_and_capture(argv);
  ASSERT_TRUE(result) << result.error().chain();
  ASSERT_TRUE(result->status.success()) << argv[0] << ": " << result->stderr_text;
}

// The stand-in game; without a log unless the test names its folder.
Subprocess stand_in_game(std::vector<std::string> args) {
  if (std::ranges::find(args, "--log-dir") == args.end()) args.push_back("--no-log");
  args.insert(args.begin(), testing::tool_path("sober").string());
  auto game = Subprocess::spawn(SpawnOptions{.argv = args, .stdout_mode = Stdio::kNull});
  EXPECT_TRUE(game) << game.error().chain();
  return std::move(*game);
}

std::vector<WindowInfo> windows_now() {
  auto windows = make_x11_window_list(client_names::table())->on_screen_windows();
  EXPECT_TRUE(windows) << windows.error().chain();
  return windows ? *windows : std::vector<WindowInfo>{};
}

// Waits until `count` windows are on screen; returns them front to back.
std::vector<WindowInfo> wait_for_windows(size_t count) {
  std::vector<WindowInfo> windows;
  EXPECT_TRUE(testing::wait_until([&] {
    windows = windows_now();
    return windows.size() == count;
  })) << "windows on screen: "
      << windows.size();
  return windows;
}

std::string hex_id(const WindowInfo& w) { return fmt::format("{:#x}", w.number.value_or(0)); }

// Two stand-in games on a private display: "first" mapped before "second".
class StandInWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    first_game_.emplace(stand_in_game({"--geometry", "640x360+10+20"}));
    first_ = wait_for_windows(1).at(0);
    second_game_.emplace(stand_in_game({"--geometry", "320x240+700+400"}));
    auto both = wait_for_windows(2);
    ASSERT_EQ(both.size(), 2u);
    second_ = both[0];
  }
  testing::Xvfb display_{1280, 720};
  std::optional<Subprocess> first_game_, second_game_;
  WindowInfo first_, second_;
};

TEST_F(StandInWindows, ListsMappedWindowsFrontToBack) {
  auto windows = windows_now();
  ASSERT_EQ(windows.size(), 2u);
  // The later window was mapped on top.
  EXPECT_EQ(windows[0].bounds, (PixelRect{700, 400, 320, 240}));
  EXPECT_EQ(windows[1].bounds, (PixelRect{10, 20, 640, 360}));
  for (const WindowInfo& w : windows) {
    EXPECT_EQ(w.client, ClientKind::kPlayer);
    EXPECT_EQ(w.title, "Sober");
    EXPECT_EQ(w.layer, 0);
    EXPECT_GT(w.number.value_or(0), 0);
  }

  run({"xdotool", "windowraise", hex_id(first_)});
  windows = windows_now();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].number, first_.number);

  run({"xdotool", "windowunmap", "--sync", hex_id(first_)});
  windows = windows_now();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].number, second_.number);
}

TEST_F(StandInWindows, FollowsTheWindowManagersStackingOrder) {
  // A window manager lists its clients bottom to top: here "second" below
  // "first", the opposite of the X stacking order.
  run({"xprop", "-root", "-f", "_NET_CLIENT_LIST_STACKING", "32c", "-set",
       "_NET_CLIENT_LIST_STACKING", fmt::format("{},{}", *second_.number, *first_.number)});
  auto windows = windows_now();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].number, first_.number);
  EXPECT_EQ(windows[1].number, second_.number);
}

TEST_F(StandInWindows, LayersStatesAndDesktopWindows) {
  struct Case {
    std::string property, format, value;
    std::optional<int64_t> layer;  // nullopt: not listed
    bool fullscreen = false;
    std::optional<int32_t> titlebar_rows = 0;
    PixelInsets shadow{};
  };
  const Case cases[] = {
      {"_NET_WM_STATE", "32a", "_NET_WM_STATE_ABOVE", kFloatingLayer},
      {"_NET_WM_STATE", "32a", "_NET_WM_STATE_FULLSCREEN", 0, true},
      {"_NET_WM_WINDOW_TYPE", "32a", "_NET_WM_WINDOW_TYPE_DOCK", kDockLayer},
      {"_NET_WM_WINDOW_TYPE", "32a", "_NET_WM_WINDOW_TYPE_NORMAL", 0},
      {"_NET_WM_WINDOW_TYPE", "32a", "_NET_WM_WINDOW_TYPE_DESKTOP", std::nullopt},
      // A window that draws its own decorations: its shadow's left, right,
      // top and bottom; the header bar below it is not told.
      {"_GTK_FRAME_EXTENTS", "32c", "6,8,12,20", 0, false, std::nullopt, {6, 8, 12, 20}},
  };
  for (const Case& c : cases) {
    run({"xprop", "-id", hex_id(first_), "-f", c.property, c.format, "-set", c.property, c.value});
    std::optional<WindowInfo> found;
    for (const WindowInfo& w : windows_now())
      if (w.number == first_.number) found = w;
    EXPECT_EQ(found ? found->layer : std::nullopt, c.layer) << c.value;
    if (found) {
      EXPECT_EQ(found->fullscreen, c.fullscreen) << c.value;
      EXPECT_EQ(found->titlebar_rows, c.titlebar_rows) << c.value;
      EXPECT_EQ(found->shadow, c.shadow) << c.value;
    }
    run({"xprop", "-id", hex_id(first_), "-remove", c.property});
  }
}

// The window's place on the root, as xwininfo reports it.
PixelRect root_bounds(const WindowInfo& w) {
  auto info = run_and_capture({"xwininfo", "-id", hex_id(w)});
  EXPECT_TRUE(info && info->status.success());
  auto value = [&](const std::string& key) {
    const std::string text = info ? info->stdout_text : "";
    const auto at = text.find(key);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size()));
  };
  return PixelRect{value("Absolute upper-left X:"), value("Absolute upper-left Y:"),
                   value("Width:"), value("Height:")};
}

// Real window managers frame the client: the list shows the client itself
// (never the frame, whose title bar lies outside it), front-most first, also
// where the manager keeps no stacking list (xfwm4 with few windows).
TEST(WindowManagers, ListTheFramedClientsWithoutTheirTitleBars) {
  for (const std::string manager : {"openbox", "xfwm4"}) {
    SCOPED_TRACE(manager);
    testing::Xvfb display(1280, 720);
    auto back = stand_in_game({"--geometry", "320x240+700+400"});
    auto front = stand_in_game({"--geometry", "640x360+100+80"});
    // Mapped first: a manager adopts the windows it finds when it starts.
    wait_for_windows(2);
    testing::WindowManager wm(manager);
    std::vector<WindowInfo> games;
    size_t listed = 0;
    ASSERT_TRUE(testing::wait_until([&] {
      games.clear();
      const auto windows = windows_now();
      listed = windows.size();
      for (const WindowInfo& w : windows) {
        if (w.client != ClientKind::kPlayer) continue;
        // Managed once the manager has told the client its frame.
        auto extents = run_and_capture({"xprop", "-id", hex_id(w), "_NET_FRAME_EXTENTS"});
        if (!extents || extents->stdout_text.find('=') == std::string::npos) return false;
        // The client's own place, not its frame's (once reparenting is done).
        if (w.bounds != root_bounds(w)) return false;
        games.push_back(w);
      }
      return games.size() == 2;
    })) << "windows listed: "
        << listed << ", framed games: " << games.size();
    for (const WindowInfo& w : games) {
      EXPECT_EQ(w.titlebar_rows, 0);
      EXPECT_EQ(w.layer, 0);
    }
  }
}

TEST(ScreenTest, RootGeometryAndDesktopScale) {
  testing::Xvfb display(1920, 1080);
  auto screen = make_x11_screen()->main_screen();
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->scale, 1.0);
  EXPECT_EQ(screen->size, (PixelSize{1920, 1080}));

  run({"xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
       "Xft.dpi:\t192\n"});
  screen = make_x11_screen()->main_screen();
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->scale, 2.0);
  EXPECT_EQ(screen->size, (PixelSize{1920, 1080})) << "the scale changes no pixel";

  // Window bounds stay in the server's pixels.
  auto game = stand_in_game({"--geometry", "800x450+100+50"});
  auto windows = wait_for_windows(1);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].bounds, (PixelRect{100, 50, 800, 450}));
}

TEST(ScreenTest, NoDisplay) {
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(make_x11_screen()->main_screen(), std::nullopt);
  EXPECT_FALSE(make_x11_window_list(client_names::table())->on_screen_windows());
}

std::optional<fs::path> only_file(const fs::path& dir) {
  std::error_code ec;
  std::optional<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (found) return std::nullopt;
    found = entry.path();
  }
  return found;
}

TEST(StandInGameTest, WritesTheClientLogAndStopsOnTerm) {
  testing::Xvfb display;
  testing::TempDir logs;
  auto game = stand_in_game(
      {"--log-dir", logs.path().string(), "--place", "1818", "--disconnect-after", "0.2"});
  std::optional<fs::path> log;
  ASSERT_TRUE(testing::wait_until([&] {
    log = only_file(logs.path());
    return log && testing::read_file(*log).find("Sending disconnect with reason: 277") !=
                      std::string::npos;
  }));
  const std::string name = log->filename().string();
  EXPECT_NE(name.find("_Player_"), std::string::npos) << name;
  EXPECT_TRUE(name.ends_with("_last.log")) << name;

  // The lines in the order current clients write them, each whole.
  const std::string text = testing::read_file(*log);
  const auto in_place = text.find("[FLog::Output] ! Joining game '");
  const auto in_place_id = text.find("' place 1818 at ");
  const auto server = text.find("[FLog::Network] serverId: ");
  const auto lost = text.find("[FLog::Network] Lost connection with reason : ");
  ASSERT_NE(in_place, std::string::npos) << text;
  EXPECT_LT(in_place, in_place_id);
  EXPECT_LT(in_place_id, server);
  EXPECT_LT(server, lost);
  EXPECT_NE(lost, std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("joinGamePostStandard"), std::string::npos) << "gone from current clients";

  ASSERT_TRUE(game.kill(SIGTERM));
  auto status = game.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
}

}  // namespace
}  // namespace zentrel::platform
