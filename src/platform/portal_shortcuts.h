// Global shortcuts through the desktop portal
// (org.freedesktop.portal.GlobalShortcuts: KDE Plasma, GNOME 48+, Hyprland),
// for Wayland sessions where no program sees keys pressed in another's
// window. The shortcuts are offered with the session (one fixed session
// token, so the desktop keeps one set for the program and the keys the user
// gave it), with the configured keys as the preferred triggers; what the
// desktop really bound is logged with its keys. BindShortcuts, which some
// desktops answer by opening their shortcut settings, is called only when
// nothing was bound. Each activation calls the handler with the shortcut's id.
//
// Main thread: bind_portal_shortcuts returns at once and talks to the portal
// through the event loop; the handler runs on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/key_combo.h"

namespace zentrel::platform {

struct PortalShortcut {
  std::string id;                 // "clip-short"
  std::string description;        // shown by the desktop
  std::string preferred_trigger;  // "F10", "CTRL+ALT+F10": see portal_trigger
};

// `key` as the shortcuts' text for desktops writes it: the modifiers CTRL,
// ALT, SHIFT and LOGO, then the key's symbol name ("F10", "k", "7"), joined
// by "+": "CTRL+ALT+F10", "LOGO+k".
std::string portal_trigger(KeyCombo key);

// Fails at once when the portal lacks the interface; later failures (the
// user refused, the portal answered an error) are logged.
Result<void> bind_portal_shortcuts(std::vector<PortalShortcut> shortcuts,
                                   std::function<void(const std::string& id)> on_activated);

}  // namespace zentrel::platform
