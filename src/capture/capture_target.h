// What the window-capture back end records: the game's X11 window (XWayland
// included) when there is one, otherwise, in a Wayland session, the source
// the user chose through the desktop portal.
//
// The portal's dialog is shown at most once per choice: after the user
// cancelled it or the portal refused the kept choice, later starts fail at
// once with the same reason until choose_again() is called (the tray's
// "Choose what to record…"). Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/window_capture.h"

namespace zentrel::capture {

struct CaptureTarget {
  uint32_t window_id = 0;  // the X11 window; 0 with a portal stream
  std::unique_ptr<platform::CaptureStream> portal_stream;
  uint64_t choice = 0;  // the portal choice it records (see choice_changed)
  uint32_t width = 0;   // pixels
  uint32_t height = 0;
  int32_t top_crop = 0;
};

// Why the portal gave nothing, when it did not; what the banner says.
enum class PortalProblem { kNone, kNoPortal, kDeclined, kFailed };

Result<CaptureTarget> locate_target(const platform::StreamConfiguration& configuration,
                                    bool exclude_window_titlebar);

// The next portal start shows the dialog again (a kept choice is forgotten),
// and a capture of the previous choice reports itself failed, so that the
// recorder restarts now.
void choose_again();

// Whether choose_again() was called since a target with `choice` was made.
bool choice_changed(uint64_t choice);

// The last portal outcome, for the banner, and whether it was a monitor
// chosen because the portal offers no windows (told once).
PortalProblem last_portal_problem();

}  // namespace zentrel::capture
