// The window server's list of on-screen windows (X11).
//
// The list holds mapped top-level windows, front-most first, without desktop
// backgrounds. Each entry describes one window the way the locator reads it;
// a value the server did not give stays empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/pixels.h"
#include "platform/known_programs.h"
#include "platform/seam.h"

namespace zentrel::platform {

// Layers of windows that float over normal ones (0).
inline constexpr int64_t kFloatingLayer = 3;  // keep-above windows
inline constexpr int64_t kDockLayer = 20;     // docks and panels

struct WindowInfo {
  std::optional<int64_t> number;     // the X window id
  std::optional<ClientKind> client;  // the game's window, see client_for_class
  std::optional<std::string> title;  // UTF-8
  std::optional<int64_t> layer;      // 0 for normal windows
  std::optional<PixelRect> bounds;
  // Rows at the top of the window's picture (below its shadow) that its
  // title bar takes: 0 when the window manager draws the title bar in a
  // frame outside the window (or nothing draws one); unknown for a window
  // that decorates itself, whose header bar no property tells.
  std::optional<int32_t> titlebar_rows;
  // The transparent margin a window that decorates itself keeps for its
  // shadow, inside `bounds` (_GTK_FRAME_EXTENTS); none for other windows.
  PixelInsets shadow;
  // The window manager shows the window full-screen (on one monitor).
  bool fullscreen = false;
  // _NET_WM_PID: the owning process as the client sees itself, which for a
  // sandboxed client is its pid inside the sandbox's pid namespace.
  std::optional<int64_t> pid;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // Mapped top-level windows, front to back: the clients a window manager
  // lists (_NET_CLIENT_LIST_STACKING, else _NET_CLIENT_LIST in the stacking
  // order of their frames), else the root's children, each frame replaced by
  // the client inside it. An error when the window server cannot be asked.
  // Thread-safe.
  virtual Result<std::vector<WindowInfo>> on_screen_windows() = 0;
};

// The real list: reads the X display named by $DISPLAY, over a connection of
// its own per call.
// A window is the game's when `programs` names its class (client_for_class).
std::shared_ptr<WindowList> make_x11_window_list(KnownPrograms programs);

// The kind of client of the row of `programs` named by a window's WM_CLASS
// instance or, failing that, its class, letter case ignored (window classes
// are written in many cases); nullopt when neither names one.
std::optional<ClientKind> client_for_class(KnownPrograms programs, std::string_view instance,
                                           std::string_view klass);

}  // namespace zentrel::platform
