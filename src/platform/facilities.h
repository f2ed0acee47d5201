// The desktop facilities an App reaches: each is the real implementation,
// made on first use, unless a test installed its own on that App. get() and
// install() are thread-safe.
#pragma once

#include "platform/global_keys.h"
#include "platform/opener.h"
#include "platform/running_apps.h"
#include "platform/screen.h"
#include "platform/screen_access.h"
#include "platform/seam.h"
#include "platform/window_capture.h"
#include "platform/window_list.h"

namespace zentrel::platform {

struct Facilities {
  // The running programs and windows are named by the rows of `programs`.
  explicit Facilities(KnownPrograms programs) : programs(programs) {}
  Facilities(const Facilities&) = delete;  // the window capture is made over this one's list
  Facilities& operator=(const Facilities&) = delete;

  // The programs the facilities name (constant after construction).
  const KnownPrograms programs;

  // Folders, files and addresses to the desktop's handlers; files revealed
  // in the file manager.
  Seam<Opener> opener{make_desktop_opener};
  // The windows on the X display, front-most last.
  Seam<WindowList> window_list{[this] { return make_x11_window_list(programs); }};
  // The system's sound, recorded beside the picture.
  Seam<SystemAudio> system_audio{make_pulse_system_audio};
  // The game's X11 window, listed and streamed; made over the window list
  // and the system's sound.
  Seam<WindowCapture> window_capture{
      [this] { return make_x11_window_capture(window_list.get(), system_audio.get()); }};
  // The running programs, and news of their launches and ends.
  Seam<RunningApps> running_apps{[this] { return make_system_running_apps(programs); }};
  // The main screen's size and scale.
  Seam<Screen> screen{make_x11_screen};
  // Whether the screen may be captured.
  Seam<ScreenAccess> screen_access{make_x11_screen_access};
  // Keys grabbed on the X display whatever window has the focus.
  Seam<GlobalKeys> global_keys{make_x11_global_keys};
};

}  // namespace zentrel::platform
