#include "support/window_manager.h"

#include <signal.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

// X headers last: their macros (None) clash with names in other headers.
#include <X11/Xlib.h>

namespace zentrel::testing {
namespace {

// Managers announce themselves on the root once they redirect its children:
// a window mapped earlier could be left alone, or mapped unframed.
bool manager_owns_screen() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const std::string selection = "WM_S" + std::to_string(DefaultScreen(display));
  const bool owned =
      XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != 0;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool announced =
      XGetWindowProperty(display, DefaultRootWindow(display),
                         XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                         AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
      items == 1;
  if (data) XFree(data);
  XCloseDisplay(display);
  return owned && announced;
}

}  // namespace

WindowManager::WindowManager(const std::string& program) {
  // A session bus of its own: xfwm4 reads its settings from xfconfd, which
  // the bus starts on demand. The whole group (bus, manager, settings
  // daemon) goes at the end.
  std::vector<std::string> argv = {
      "env", "-u", "SESSION_MANAGER", "NO_AT_BRIDGE=1", "dbus-run-session", "--", program};
  // Compositing would draw shadows and redirect windows: not what is tested.
  if (program == "xfwm4") argv.push_back("--compositor=off");
  auto started = Subprocess::spawn({.argv = argv,
                                    .stdin_mode = Stdio::kNull,
                                    .stdout_mode = Stdio::kNull,
                                    .stderr_mode = Stdio::kNull,
                                    .before_exec = [] { ::setpgid(0, 0); }});
  if (!started) {
    ADD_FAILURE() << program << ": " << started.error().chain();
    return;
  }
  process_.emplace(std::move(*started));
  EXPECT_TRUE(wait_until(manager_owns_screen, std::chrono::seconds(20)))
      << program << " did not take the screen";
}

WindowManager::~WindowManager() {
  if (!process_) return;
  ::kill(-process_->pid(), SIGKILL);
  (void)process_->wait();
}

}  // namespace zentrel::testing
