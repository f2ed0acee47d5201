// What the window-capture back end records: the game's X11 window (XWayland
// included) when there is one, otherwise, in a Wayland session, the source
// the user chose through the desktop portal.
//
// The portal is asked on a thread of its own, so a dialog the user leaves
// open never holds the recorder: locate_target waits for it only briefly and
// otherwise fails with "waiting for ..." until the answer is there (the
// Controller retries starts). The dialog is shown at most once per choice:
// after the user cancelled it or the portal refused the kept choice, starts
// fail at once with that reason until choose_again() (the tray's "Choose what
// to record…"). Each outcome worth telling the user is reported once through
// the installed reporter. Thread-safe.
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
  uint64_t choice = 0;  // the portal choice it records (see choice_changed); 0 for X11
  uint32_t width = 0;   // pixels
  uint32_t height = 0;
  int32_t top_crop = 0;
};

// What the user is told about the portal, once per occurrence.
enum class PortalNews {
  kNoPortal,     // no portal or no ScreenCast: name what to install
  kDeclined,     // dialog cancelled or kept choice refused: how to choose again
  kMonitorOnly,  // the portal offers only monitors: the chosen monitor is recorded
};
using PortalReporter = std::function<void(PortalNews news, const std::string& detail)>;

// Installed once at start-up; called on the portal's thread.
void set_portal_reporter(PortalReporter reporter);

// How long locate_target waits for the portal before saying it waits.
inline constexpr auto kPortalWait = std::chrono::seconds(3);

// The game's window is looked for among `app`'s clients on its screen.
Result<CaptureTarget> locate_target(const App& app,
                                    const platform::StreamConfiguration& configuration,
                                    bool exclude_window_titlebar);

// The next portal start shows the dialog again (a kept choice is forgotten),
// and a capture of the previous choice reports itself failed, so that the
// recorder restarts now.
void choose_again();

// Whether choose_again() was called since a target with `choice` was made.
bool choice_changed(uint64_t choice);

}  // namespace zentrel::capture
