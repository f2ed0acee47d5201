// The desktop's permission to capture the screen.
//
// On X11 any client that reaches the display may read its pixels, so access
// is granted exactly when the X display ($DISPLAY) can be opened, and asking
// shows no prompt: it only checks again.
#pragma once

#include <memory>

namespace zentrel::platform {

class ScreenAccess {
 public:
  virtual ~ScreenAccess() = default;
  // Whether capture is allowed now, without asking the user. Thread-safe.
  virtual bool available() = 0;
  // Asks for access (where the desktop can prompt) and answers whether
  // capture is allowed now. Thread-safe.
  virtual bool request() = 0;
};

// The real one: access follows from reaching the X display.
std::shared_ptr<ScreenAccess> make_x11_screen_access();

// Whether the X display named by $DISPLAY accepts a connection now (a fresh
// one, closed again). The real answer, whatever fake an App holds.
bool x_display_opens();

}  // namespace zentrel::platform
