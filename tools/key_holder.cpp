// Another program holding a key on the root window, as a desktop's shortcut
// daemon would: "key_holder F10" grabs the key (with and without the lock
// keys), prints "held", and keeps it until its standard input closes or it
// is killed. Exit status 1 when the key cannot be had.
#include <unistd.h>

#include <cstdio>

// Xlib last: its macros clash with names in other headers.
#include <X11/Xlib.h>

namespace {

bool g_refused = false;

int on_error(Display*, XErrorEvent*) {
  g_refused = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: key_holder KEYSYM\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "key_holder: cannot open the display\n");
    return 1;
  }
  const KeySym sym = XStringToKeysym(argv[1]);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
  if (code == 0) {
    std::fprintf(stderr, "key_holder: no key %s\n", argv[1]);
    return 2;
  }
  XSetErrorHandler(&on_error);
  constexpr unsigned kLocks[] = {0u, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (unsigned modifiers : kLocks)
    XGrabKey(display, code, modifiers, DefaultRootWindow(display), True, GrabModeAsync,
             GrabModeAsync);
  XSync(display, False);
  if (g_refused) {
    std::fprintf(stderr, "key_holder: %s is held by another program\n", argv[1]);
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  XCloseDisplay(display);
  return 0;
}
