// The names the desktop knows Zentrel by. Set by the build (ZENTREL_APP_ID,
// ZENTREL_APP_NAME, the same values the desktop entry is made from);
// constant, any thread.
#pragma once

#include <string_view>

namespace zentrel::platform {

// The installed desktop entry is "<id>.desktop", the icon in the icon theme
// is "<id>", the AppStream metadata's id is "<id>", and Qt tells the desktop
// the entry by it (the Wayland app id). Banners and the autostart entry name
// the icon by it.
inline constexpr std::string_view kAppId = ZENTREL_APP_ID;
// The program's name as people read it: the windows' class (the second part
// of WM_CLASS, which the entry's StartupWMClass names), the tray item's title.
inline constexpr std::string_view kAppName = ZENTREL_APP_NAME;
// The one-colour icon panels draw in their own text colour ("-symbolic" is
// the icon theme's convention); installed beside the full-colour one.
inline constexpr std::string_view kPanelIconName = ZENTREL_APP_ID "-symbolic";

}  // namespace zentrel::platform
