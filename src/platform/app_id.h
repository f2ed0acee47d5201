// The name the desktop knows Zentrel by: the installed desktop entry is
// "<id>.desktop", the icon in the icon theme is "<id>", and the AppStream
// metadata's id is "<id>". Banners and the autostart entry name the icon by
// it. Set by the build (ZENTREL_APP_ID); constant, any thread.
#pragma once

#include <string_view>

namespace zentrel::platform {

inline constexpr std::string_view kAppId = ZENTREL_APP_ID;

}  // namespace zentrel::platform
