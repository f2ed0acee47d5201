// Another application on the test's display that takes key grabs of its own
// on the root window, as a desktop's shortcut daemon or a second program
// would. One thread uses it.
#pragma once

// Xlib last: its macros clash with names in other headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace zentrel::testing {

class OtherXClient {
 public:
  OtherXClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherXClient() {
    if (display_) XCloseDisplay(display_);
  }
  OtherXClient(const OtherXClient&) = delete;
  OtherXClient& operator=(const OtherXClient&) = delete;

  // True when `sym` with exactly `modifiers` could be grabbed on the root
  // window (the server refuses a combination another client holds).
  bool grab(KeySym sym, unsigned modifiers = 0) {
    return checked([&] {
      XGrabKey(display_, XKeysymToKeycode(display_, sym), modifiers, DefaultRootWindow(display_),
               True, GrabModeAsync, GrabModeAsync);
    });
  }
  // Lets go of that grab.
  void release(KeySym sym, unsigned modifiers = 0) {
    (void)checked([&] {
      XUngrabKey(display_, XKeysymToKeycode(display_, sym), modifiers,
                 DefaultRootWindow(display_));
    });
  }
  // A grab taken only to see whether it can be, let go at once.
  bool can_grab(KeySym sym, unsigned modifiers = 0) {
    if (!grab(sym, modifiers)) return false;
    release(sym, modifiers);
    return true;
  }

 private:
  template <class Request>
  bool checked(Request request) {
    if (!display_) return false;
    failed_ = false;
    XSync(display_, False);
    XErrorHandler previous = XSetErrorHandler(&OtherXClient::on_error);
    request();
    XSync(display_, False);
    XSetErrorHandler(previous);
    return !failed_;
  }
  static int on_error(Display*, XErrorEvent*) {
    failed_ = true;
    return 0;
  }
  static inline bool failed_ = false;
  Display* display_;
};

}  // namespace zentrel::testing
