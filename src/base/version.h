// The program's version, as the command line, the tray's support mail and
// the package show it.
#pragma once

#include <string_view>

namespace zentrel {

inline constexpr std::string_view kVersion = "1.0.1";

}  // namespace zentrel
