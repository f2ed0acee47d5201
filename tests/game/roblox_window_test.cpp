#include "game/roblox_window.h"
#include "game/client_names.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window_list.h"
#include "support/test_support.h"

namespace zentrel::roblox_window {
namespace {

using platform::WindowInfo;
constexpr platform::ClientKind kPlayer = platform::ClientKind::kPlayer;
constexpr platform::ClientKind kStudio = platform::ClientKind::kStudio;

// One window of a case; nullopt / false leave that entry out.
struct W {
  int64_t number;
  PixelRect bounds;
  std::optional<platform::ClientKind> client = platform::ClientKind::kPlayer;
  std::optional<int64_t> layer = 0;
  bool has_bounds = true;
  bool has_number = true;
  std::optional<int32_t> titlebar = std::nullopt;
  bool fullscreen = false;
  PixelInsets shadow{};
};

std::vector<WindowInfo> describe(const std::vector<W>& windows) {
  std::vector<WindowInfo> out;
  for (const W& w : windows) {
    WindowInfo info;
    if (w.has_number) info.number = w.number;
    info.client = w.client;
    info.title = "Roblox";
    info.layer = w.layer;
    if (w.has_bounds) info.bounds = w.bounds;
    info.titlebar_rows = w.titlebar;
    info.fullscreen = w.fullscreen;
    info.shadow = w.shadow;
    out.push_back(std::move(info));
  }
  return out;
}

struct PickCase {
  const char* name;
  std::vector<W> windows;
  std::optional<RobloxWindow> expected;
};

const std::vector<PickCase>& pick_cases() {
  const int32_t min = std::numeric_limits<int32_t>::min();
  static const std::vector<PickCase> cases = {
      {"larger behind",
       {{1, {0, 0, 1280, 720}}, {2, {0, 0, 1440, 900}}},
       RobloxWindow{2, 0, 0, 1440, 900}},
      {"larger in front",
       {{2, {0, 0, 1440, 900}}, {1, {0, 0, 1280, 720}}},
       RobloxWindow{2, 0, 0, 1440, 900}},
      {"equal areas keep the front-most",
       {{7, {10, 10, 1280, 720}}, {8, {0, 0, 720, 1280}}},
       RobloxWindow{7, 10, 10, 1280, 720}},
      {"the studio's window", {{3, {0, 0, 100, 100}, kStudio}}, RobloxWindow{3, 0, 0, 100, 100}},
      {"another program's window", {{3, {0, 0, 100, 100}, std::nullopt}}, std::nullopt},
      {"floating layer ignored",
       {{4, {0, 0, 1920, 1080}, kPlayer, 3}, {5, {0, 0, 800, 600}}},
       RobloxWindow{5, 0, 0, 800, 600}},
      {"layer beyond 32 bits does not disqualify",
       {{4, {0, 0, 800, 600}, kPlayer, int64_t{1} << 40}},
       RobloxWindow{4, 0, 0, 800, 600}},
      {"missing layer does not disqualify",
       {{4, {0, 0, 800, 600}, kPlayer, std::nullopt}},
       RobloxWindow{4, 0, 0, 800, 600}},
      {"odd entries disqualify only their window",
       {{1, {0, 0, 1920, 1080}, std::nullopt},
        {2, {0, 0, 1920, 1080}, kPlayer, 0, false},
        {3, {0, 0, 1920, 1080}, kPlayer, 0, true, false},
        {4, {0, 0, 640, 480}}},
       RobloxWindow{4, 0, 0, 640, 480}},
      {"odd corner and size kept exactly",
       {{9, {41, 31, 641, 481}}},
       RobloxWindow{9, 41, 31, 641, 481}},
      {"title bar and the full-screen state",
       {{9, {0, 0, 1600, 1200}, kPlayer, 0, true, true, 21, true}},
       RobloxWindow{9, 0, 0, 1600, 1200, 21, true}},
      {"its own shadow, its header bar untold",
       {{9, {0, 0, 1600, 1200}, kPlayer, 0, true, true, std::nullopt, false, {6, 8, 10, 13}}},
       RobloxWindow{9, 0, 0, 1600, 1200, std::nullopt, false, {6, 8, 10, 13}}},
      {"negative title bar and shadow read as none",
       {{9, {0, 0, 800, 600}, kPlayer, 0, true, true, -4, false, {-1, 2, -3, 4}}},
       RobloxWindow{9, 0, 0, 800, 600, 0, false, {0, 2, 0, 4}}},
      {"empty window", {{9, {0, 0, 0, 1}}}, std::nullopt},
      {"negative size", {{9, {0, 0, -5, 100}}}, std::nullopt},
      {"partly off-screen keeps its place; one row is made two",
       {{9, {-101, -3, 641, 1}}},
       RobloxWindow{9, -101, -3, 641, 2}},
      {"far corner kept", {{9, {min, 7, 100, 100}}}, RobloxWindow{9, min, 7, 100, 100}},
      {"id is the low 32 bits",
       {{(int64_t{1} << 32) + 5, {0, 0, 10, 10}}},
       RobloxWindow{5, 0, 0, 10, 10}},
      {"no windows", {}, std::nullopt},
  };
  return cases;
}

TEST(RobloxWindowTest, PicksTheGameWindow) {
  for (const PickCase& c : pick_cases()) {
    EXPECT_EQ(pick_window(describe(c.windows)), c.expected) << c.name;
  }
}

// A window naming a running client's process (inside a sandbox, by its pid
// there) beats a larger one of the same class; without such a window, size
// decides as before.
TEST(RobloxWindowTest, PrefersTheWindowOfTheRunningClient) {
  std::vector<WindowInfo> windows = describe({{1, {0, 0, 1920, 1080}}, {2, {0, 0, 1280, 720}}});
  windows[0].pid = 4000;  // a leftover of an earlier run
  windows[1].pid = 2;     // the client's pid inside its sandbox
  const std::vector<int64_t> game_pids = {31337, 2};
  EXPECT_EQ(pick_window(windows, game_pids).value().id, 2u);
  windows[0].pid.reset();  // none, as GTK sets in a sandbox (Sober's dialogs)
  EXPECT_EQ(pick_window(windows, game_pids).value().id, 2u);
  EXPECT_EQ(pick_window(windows, std::vector<int64_t>{9}).value().id, 1u);
  EXPECT_EQ(pick_window(windows).value().id, 1u);
}

// The client's own window counts on any layer: the user may have set the
// game "Always on top". Without its pid a window of the class above the
// normal layer is still taken for a floating panel.
TEST(RobloxWindowTest, TheClientsWindowCountsOnAnyLayer) {
  std::vector<WindowInfo> windows =
      describe({{1, {0, 0, 1280, 720}, kPlayer, platform::kFloatingLayer}, {2, {0, 0, 320, 200}}});
  windows[0].pid = 2;
  const std::vector<int64_t> game_pids = {2};
  EXPECT_EQ(pick_window(windows, game_pids), (RobloxWindow{1, 0, 0, 1280, 720}));
  EXPECT_EQ(pick_window({windows[0]}, game_pids), (RobloxWindow{1, 0, 0, 1280, 720}));
  EXPECT_EQ(pick_window(windows).value().id, 2u);
  EXPECT_EQ(pick_window({windows[0]}, std::vector<int64_t>{9}), std::nullopt);
}

TEST(RobloxWindowTest, LogsEachCandidate) {
  testing::LogCapture log;
  pick_window(describe({{42, {100, 50, 1280, 720}}}));
  EXPECT_TRUE(log.contains(
      "DEBUG roblox_window: candidate player id=42 1280x720 at (100, 50) area=921600"));
}

struct CropCase {
  std::string name;
  RobloxWindow window;
  bool exclude;
  std::optional<double> scale;
  std::optional<PixelSize> display;
  int32_t expected;
};

TEST(RobloxWindowTest, TopCrop) {
  const PixelSize retina{2880, 1800};
  const CropCase cases[] = {
      {"setting off", {1, 0, 50, 2880, 1800}, false, 2.0, retina, 0},
      {"full screen", {1, 0, 0, 2880, 1800}, true, 2.0, retina, 0},
      {"full screen within tolerance", {1, 2, 2, 2876, 1804}, true, 2.0, retina, 0},
      {"moved down", {1, 0, 50, 2880, 1800}, true, 2.0, retina, 56},
      {"slightly narrower", {1, 0, 0, 2874, 1800}, true, 2.0, retina, 56},
      {"scale 1", {1, 0, 50, 1280, 720}, true, 1.0, PixelSize{1920, 1080}, 28},
      {"scale 1.25 made even", {1, 0, 50, 1280, 720}, true, 1.25, std::nullopt, 34},
      {"no main screen", {1, 0, 0, 2880, 1800}, true, std::nullopt, std::nullopt, 56},
      {"title bar drawn outside by the window manager",
       {1, 0, 50, 1280, 720, 0},
       true,
       1.0,
       PixelSize{1920, 1080},
       0},
      {"title bar the window draws itself", {1, 0, 50, 1280, 720, 38}, true, 2.0, retina, 38},
      {"full screen on one of two monitors",
       {1, 1920, 0, 1920, 1080, 0, true},
       true,
       1.0,
       PixelSize{3840, 1080},
       0},
      // A window that decorates itself: its shadow always goes, then its
      // header bar, whose height no property tells.
      {"its shadow with the setting off",
       {1, 0, 50, 1280, 720, std::nullopt, false, {10, 10, 8, 12}},
       false,
       1.0,
       PixelSize{1920, 1080},
       8},
      {"its shadow and the header bar below it",
       {1, 0, 50, 1280, 720, std::nullopt, false, {10, 10, 8, 12}},
       true,
       1.0,
       PixelSize{1920, 1080},
       8 + 28},
      {"full screen although it draws a title bar",
       {1, 0, 0, 1280, 720, 38, true},
       true,
       1.0,
       PixelSize{3840, 1080},
       0},
  };
  for (const CropCase& c : cases) {
    EXPECT_EQ(top_crop(c.window, c.exclude, c.scale, c.display), c.expected) << c.name;
  }
}

TEST(RobloxWindowTest, ScreenRectStaysInsideWindowAndDisplay) {
  struct Case {
    std::string name;
    RobloxWindow window;
    int32_t top_rows;
    std::optional<PixelSize> display;
    std::optional<PixelRect> expected;
  };
  const PixelSize hd{1280, 720};
  const Case cases[] = {
      {"inside", {1, 100, 80, 640, 360}, 0, hd, PixelRect{100, 80, 640, 360}},
      {"title rows", {1, 100, 80, 640, 360}, 28, hd, PixelRect{100, 108, 640, 332}},
      {"odd title rows exact", {1, 100, 80, 640, 360}, 27, hd, PixelRect{100, 107, 640, 333}},
      {"odd position and size exact", {1, 101, 81, 641, 361}, 0, hd, PixelRect{101, 81, 641, 361}},
      {"more title rows than window", {1, 100, 80, 640, 360}, 400, hd, std::nullopt},
      {"off the left and top", {1, -100, -40, 640, 360}, 0, hd, PixelRect{0, 0, 540, 320}},
      {"past the right and bottom",
       {1, 1000, 600, 640, 360},
       0,
       hd,
       PixelRect{1000, 600, 280, 120}},
      {"odd display size",
       {1, 1000, 600, 640, 360},
       0,
       PixelSize{1279, 719},
       PixelRect{1000, 600, 279, 119}},
      {"wholly off the display", {1, 1300, 0, 640, 360}, 0, hd, std::nullopt},
      {"no display facts", {1, -100, 0, 640, 360}, 0, std::nullopt, PixelRect{0, 0, 540, 360}},
      {"a shadow is cut on every side",
       {1, 100, 80, 640, 360, std::nullopt, false, {10, 12, 8, 14}},
       8,
       hd,
       PixelRect{110, 88, 618, 338}},
      {"large window, title bar",
       {1, 200, 100, 1920, 1080},
       56,
       std::nullopt,
       PixelRect{200, 156, 1920, 1024}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(screen_rect(c.window, c.top_rows, c.display), c.expected) << c.name;
}

class NoWindowServer final : public platform::WindowList {
 public:
  Result<std::vector<WindowInfo>> on_screen_windows() override {
    return fail("opening X display \":99\"");
  }
};

TEST(RobloxWindowTest, NoWindowListFindsNothing) {
  NoWindowServer windows;
  EXPECT_EQ(find_window(windows, {}), std::nullopt);
}

Subprocess stand_in_game(const std::string& geometry) {
  auto game = Subprocess::spawn(SpawnOptions{
      .argv = {testing::tool_path("sober").string(), "--geometry", geometry, "--no-log"},
      .stdout_mode = Stdio::kNull});
  EXPECT_TRUE(game) << game.error().chain();
  return std::move(*game);
}

TEST(RobloxWindowTest, FindsTheLargerStandInOnARealDisplay) {
  testing::Xvfb display(1280, 720);
  ScreenFacts screen;
  screen.read_main_screen(*platform::make_x11_screen());
  EXPECT_EQ(screen.scale.get(), 1.0);
  EXPECT_EQ(screen.pixel_size.get(), (PixelSize{1280, 720}));

  auto list = platform::make_x11_window_list(client_names::table());
  auto small = stand_in_game("320x240+600+400");
  auto large = stand_in_game("640x360+10+20");
  std::optional<RobloxWindow> found;
  ASSERT_TRUE(testing::wait_until([&] {
    auto windows = list->on_screen_windows();
    if (!windows || windows->size() != 2) return false;
    found = find_window(*list, {});
    return true;
  }));
  ASSERT_TRUE(found);
  // No window manager: nothing draws a title bar.
  EXPECT_EQ(*found, (RobloxWindow{found->id, 10, 20, 640, 360, 0}));
  EXPECT_NE(found->id, 0u);
  EXPECT_EQ(top_crop(*found, true, screen), 0);

  // Set "Always on top" by the user: still the game's window.
  const auto pid_of_large = static_cast<int64_t>(large.pid());
  ASSERT_TRUE(run_and_capture({"xprop", "-id", std::to_string(found->id), "-f", "_NET_WM_STATE",
                               "32a", "-set", "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"}));
  ASSERT_TRUE(testing::wait_until([&] {
    auto windows = list->on_screen_windows();
    return windows && std::ranges::any_of(*windows, [](const WindowInfo& w) {
             return w.layer == platform::kFloatingLayer;
           });
  }));
  EXPECT_EQ(find_window(*list, std::vector<int64_t>{pid_of_large}), found);

  // Set once: a second reading of another screen changes nothing.
  testing::Xvfb other(800, 600);
  screen.read_main_screen(*platform::make_x11_screen());
  EXPECT_EQ(screen.pixel_size.get(), (PixelSize{1280, 720}));
}

}  // namespace
}  // namespace zentrel::roblox_window
