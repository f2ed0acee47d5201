// Locates the game client's window and says how much of its top to hide.
//
// find_window reads the platform's window list on every call and keeps no
// state. The display facts are set once at start-up on the main thread
// (read_main_screen) and read here without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/pixels.h"
#include "base/set_once.h"
#include "platform/screen.h"
#include "platform/window_list.h"

namespace zentrel::roblox_window {

// The located window, in display pixels, origin at the top left (odd sizes
// too: making sizes even is the encoder's business); width and height are at
// least 2. A window partly above or left
// of the display has a negative x or y (see screen_rect).
struct RobloxWindow {
  uint32_t id = 0;  // window number (X window id)
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  // Rows at the top that the window's own title bar takes, when the window
  // list says; see top_crop.
  std::optional<int32_t> titlebar_rows;
  bool fullscreen = false;  // shown full-screen by the window manager
  // The window's own shadow inside x, y, width and height: not the game's
  // picture, so never recorded.
  PixelInsets shadow;
  bool operator==(const RobloxWindow&) const = default;
};

// The main screen's facts, read once at start-up on the main thread and by
// any thread after. Each is set at most once.
struct ScreenFacts {
  // The desktop's pixels per point, for the title bar's guessed height.
  // Unset: the title bar is taken as 56 rows.
  SetOnce<double> scale;
  // The size in pixels. Unset: no window counts as full-screen.
  SetOnce<PixelSize> pixel_size;

  // Reads the main screen into the facts not set yet; nothing when there is
  // no main screen. Main thread.
  void read_main_screen(platform::Screen& screen);
};

// The game client's main window: the largest on-screen window owned by the
// game, front-most on equal areas; among them only those whose _NET_WM_PID
// is one of `game_pids` (the running clients'), when any is. Windows on
// another layer than the normal one count only with such a pid. nullopt
// when there is none or no window list. Any thread.
std::optional<RobloxWindow> find_window(platform::WindowList& windows,
                                        std::span<const int64_t> game_pids);

// Pixel rows to drop from the top of `window`: its shadow, and below it its
// title bar unless `exclude_window_titlebar` is off or the window is
// full-screen (by the window manager's word, or covering the display). The
// title bar is the window's own as the window list gave it, which is 0 when
// the window manager draws the title bar outside the window; only without
// that answer (a window that decorates itself) 28 points at `screen`'s
// scale (made even). Any thread.
int32_t top_crop(const RobloxWindow& window, bool exclude_window_titlebar,
                 const ScreenFacts& screen);

// The part of the display that shows `window` below its top `top_rows` and
// inside its shadow's other sides: clipped to the display (to x, y >= 0 when its size is unknown),
// to the pixel. nullopt when less than 2×2 pixels of it are on the display. Pure.
std::optional<PixelRect> screen_rect(const RobloxWindow& window, int32_t top_rows,
                                     std::optional<PixelSize> display);

// The two steps above with the display facts passed in rather than read from
// the process-wide values.
std::optional<RobloxWindow> pick_window(const std::vector<platform::WindowInfo>& windows,
                                        std::span<const int64_t> game_pids = {});
int32_t top_crop(const RobloxWindow& window, bool exclude_window_titlebar,
                 std::optional<double> scale, std::optional<PixelSize> display);

}  // namespace zentrel::roblox_window
