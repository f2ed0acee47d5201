// A plain message box for what must reach a user who has no notification
// server: a start-up that failed. Main thread, after the application object
// exists.
#pragma once

#include <string>

namespace zentrel::platform {

// Whether the application object shows windows on a real display (not the
// offscreen or minimal platform that stands in without one).
bool windows_reach_a_display();

// Shows a critical message box with `title` and `text` and returns once the
// user closed it or after `close_after_ms`, so nothing waits on it forever.
// Returns at once without a display.
void show_message_box(const std::string& title, const std::string& text, int close_after_ms);

}  // namespace zentrel::platform
