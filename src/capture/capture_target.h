// What the window-capture back end records: the game's X11 window (XWayland
// included) when there is one, otherwise, in a Wayland session, the source
// the user chose through the desktop portal (the App's PortalChoice, which
// says how the portal is asked). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "context/app.h"
#include "platform/window_capture.h"

namespace zentrel::capture {

struct CaptureTarget {
  uint32_t window_id = 0;  // the X11 window; 0 with a portal stream
  std::unique_ptr<platform::CaptureStream> portal_stream;
  uint64_t choice = 0;  // the portal choice it records (PortalChoice::changed); 0 for X11
  uint32_t width = 0;   // pixels
  uint32_t height = 0;
  int32_t top_crop = 0;
};

// The game's window is looked for among `app`'s clients on its screen.
Result<CaptureTarget> locate_target(const App& app,
                                    const platform::StreamConfiguration& configuration,
                                    bool exclude_window_titlebar);

}  // namespace zentrel::capture
