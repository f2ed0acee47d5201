// A real window manager (openbox, xfwm4) on the current private display,
// for tests of how windows look once a manager frames them.
#pragma once

#include <optional>
#include <string>

#include "base/subprocess.h"

namespace zentrel::testing {

class WindowManager {
 public:
  // Starts `program` ("openbox" or "xfwm4") on $DISPLAY and waits until it
  // owns the screen's window-manager selection.
  explicit WindowManager(const std::string& program);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  std::optional<Subprocess> process_;
};

}  // namespace zentrel::testing
