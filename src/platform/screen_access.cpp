#include "platform/screen_access.h"
#include "platform/screencast_portal.h"
#include "platform/x_connect.h"

#include <cstdlib>
#include <memory>

// Xlib last: its macros (Status, Bool) clash with names in other headers.
#include <X11/Xlib.h>

namespace zentrel::platform {
namespace {

class X11ScreenAccess final : public ScreenAccess {
 public:
  // On Wayland the desktop portal asks the user when capture starts.
  bool available() override { return wayland_session() || x_display_opens(); }
  bool request() override { return wayland_session() || x_display_opens(); }
};

}  // namespace

// A fresh connection each time: the answer must follow the display coming and
// going, and the check is rare (about once a second).
bool x_display_opens() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  Display* display = open_x_display(name);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

std::shared_ptr<ScreenAccess> make_x11_screen_access() {
  return std::make_shared<X11ScreenAccess>();
}

}  // namespace zentrel::platform
