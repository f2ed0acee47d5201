// The desktop facilities an App reaches: each is the real implementation,
// made on first use, unless a test installed its own on that App. get() and
// install() are thread-safe.
#pragma once

#include "platform/opener.h"
#include "platform/seam.h"
#include "platform/window_capture.h"

namespace zentrel::platform {

struct Facilities {
  // Folders, files and addresses to the desktop's handlers; files revealed
  // in the file manager.
  Seam<Opener> opener{make_desktop_opener};
  // The game's X11 window, listed and streamed.
  Seam<WindowCapture> window_capture{make_x11_window_capture};
};

}  // namespace zentrel::platform
