#include "platform/x_connect.h"

#include "base/mutex.h"

#include <xcb/xcb.h>
// Xlib last: its macros (Status, Bool) clash with names in other headers.
#include <X11/Xlib.h>

namespace zentrel::platform {
namespace {

Mutex& connect_mu() {
  static auto* mu = new Mutex;  // never destroyed: detached threads connect too
  return *mu;
}

}  // namespace

xcb_connection_t* connect_to_x(const char* display_name, int* screen) {
  MutexLock lock(connect_mu());
  return xcb_connect(display_name, screen);
}

Display* open_x_display(const char* display_name) {
  MutexLock lock(connect_mu());
  return XOpenDisplay(display_name);
}

}  // namespace zentrel::platform
