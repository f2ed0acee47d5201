// Request flags through which any thread asks the main thread to open the
// settings window or to check for updates.
//
// Any thread sets them; the tray's one-second timer on the main thread takes
// them. Setters never block.
#pragma once

#include <atomic>

namespace zentrel {

namespace settings_window {

// Set by the Controller when the settings window is asked for.
extern std::atomic<bool> OPEN_REQUESTED;

// Sets the request. Any thread.
void request_open();
// Reads and clears the request in one step: true at most once per request,
// however often it was set before. Main thread (tray timer).
bool take_open_request();

}  // namespace settings_window

namespace updater {

// Set by the menu's "Check for Updates…" and by a click on the update banner.
extern std::atomic<bool> CHECK_REQUESTED;

// Sets the request. Any thread.
void request_check();
// Clears the request if set, in one compare-and-exchange; true when this call
// cleared it. A request made while the check runs stays for the next call.
// Main thread (tray timer).
bool take_check_request();

}  // namespace updater

}  // namespace zentrel
