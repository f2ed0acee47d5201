// Opening connections to the X server from any thread. libXau, which both
// Xlib and XCB use to find the display's credentials, keeps its answer in a
// static buffer, so two threads connecting at once can read each other's
// half-written file name; these open one connection at a time.
#pragma once

// The libraries' own declarations, so this header needs neither (Xlib's
// macros clash with names in other headers).
typedef struct _XDisplay Display;
typedef struct xcb_connection_t xcb_connection_t;

namespace zentrel::platform {

// xcb_connect(display_name, screen); the caller owns the connection.
xcb_connection_t* connect_to_x(const char* display_name, int* screen);

// XOpenDisplay(display_name); the caller owns the display.
Display* open_x_display(const char* display_name);

}  // namespace zentrel::platform
