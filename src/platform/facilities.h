// The desktop facilities an App reaches: each is the real implementation,
// made on first use, unless a test installed its own on that App. get() and
// install() are thread-safe.
#pragma once

#include "platform/global_keys.h"
#include "platform/opener.h"
#include "platform/running_apps.h"
#include "platform/seam.h"
#include "platform/window_capture.h"

namespace zentrel::platform {

struct Facilities {
  // Folders, files and addresses to the desktop's handlers; files revealed
  // in the file manager.
  Seam<Opener> opener{make_desktop_opener};
  // The game's X11 window, listed and streamed.
  Seam<WindowCapture> window_capture{make_x11_window_capture};
  // The running programs, and news of their launches and ends.
  Seam<RunningApps> running_apps{make_system_running_apps};
  // Keys grabbed on the X display whatever window has the focus.
  Seam<GlobalKeys> global_keys{make_x11_global_keys};
};

}  // namespace zentrel::platform
