// What this desktop offers a program that lives in the background: a tray
// that shows status items, keys that reach us while another window has the
// focus, and the desktop's name (for texts that point at its own settings).
// The welcome window and banners are worded from this value, never from a
// fixed guess.
//
// detect_desktop_offers: main thread, once the application object exists
// (it asks the session bus and the X server, each briefly). The value type
// and desktop_name_of: any thread.
#pragma once

#include <string>
#include <string_view>

namespace zentrel::platform {

struct DesktopOffers {
  bool tray = false;              // a panel shows our status item
  bool global_shortcuts = false;  // X11 key grabs, or the GlobalShortcuts portal on Wayland
  bool wayland = false;           // the portal chooses what we record
  std::string desktop_name;       // "GNOME", "KDE", ...; empty when the session does not say

  bool operator==(const DesktopOffers&) const = default;
};

// The desktop's name from $XDG_CURRENT_DESKTOP's value (a colon-separated
// list, most specific first, e.g. "ubuntu:GNOME"): "GNOME" or "KDE" when the
// list names one of them, otherwise its first entry; empty for an empty list.
std::string desktop_name_of(std::string_view current_desktop);

// The offers as they are now; `tray` as the caller found it (the tray host
// may come late, so the caller decides how long to wait for it).
DesktopOffers detect_desktop_offers(bool tray);

}  // namespace zentrel::platform
