// The screen-recording permission: the one place that asks for it.
//
// Everything else only checks it with the App's ScreenAccess::available.
#pragma once

#include <optional>
#include <string>

#include "platform/screen_access.h"

namespace zentrel::permissions {

// Checks the permission and, when missing, asks for it, logging the outcome.
// Returns true if capture is allowed now; a refusal is not an error. Any
// thread.
bool ensure_or_prompt(platform::ScreenAccess& access);

// The page of the desktop's settings where the user grants screen capture,
// for the tray's settings item. X11 has no such setting (access follows from
// reaching the display), so there is none and the item only logs.
std::optional<std::string> settings_pane_url();

}  // namespace zentrel::permissions
