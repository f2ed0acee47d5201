// A plain window of one colour, for tests that cover another window.
//
//   solid_window WxH+X+Y RRGGBB
//
// Maps a window of class "SolidWindow" above the others and keeps it painted
// until SIGTERM or SIGINT. Prints "window=0x{id}" once it is mapped.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  int width = 0, height = 0, x = 0, y = 0;
  unsigned color = 0;
  if (argc != 3 || std::sscanf(argv[1], "%dx%d+%d+%d", &width, &height, &x, &y) != 4 ||
      std::sscanf(argv[2], "%06x", &color) != 1 || width <= 0 || height <= 0) {
    std::fprintf(stderr, "usage: solid_window WxH+X+Y RRGGBB\n");
    return 2;
  }
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  const int screen = DefaultScreen(display);
  const Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, color, color);
  char instance[] = "solid_window";
  char klass[] = "SolidWindow";
  XClassHint class_hint = {instance, klass};
  XSetClassHint(display, window, &class_hint);
  XSizeHints hints = {};
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = width;
  hints.height = height;
  XSetWMNormalHints(display, window, &hints);
  XSelectInput(display, window, ExposureMask);
  XMapRaised(display, window);
  XSync(display, False);
  std::printf("window=0x%lx\n", window);
  std::fflush(stdout);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, gc, color);
  while (!g_stop) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    XFillRectangle(display, window, gc, 0, 0, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XFlush(display);
    usleep(50'000);
  }
  XCloseDisplay(display);
  return 0;
}
