// The user's folders as a Linux desktop names them.
//
// All functions read the environment on every call (cheap) and are
// thread-safe.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace zentrel::platform {

// $HOME when set and non-empty.
std::optional<std::filesystem::path> home_dir();
// The home folder, or "/tmp" standing in for it when there is none.
std::filesystem::path home_or_tmp();
// $XDG_CONFIG_HOME when absolute, else ~/.config; none without a home.
std::optional<std::filesystem::path> config_dir();
// The XDG videos folder from user-dirs.dirs, else ~/Videos; none without a home.
std::optional<std::filesystem::path> videos_dir();
// The per-user temporary folder: $TMPDIR when set, else /tmp/zentrel-{uid},
// created with mode 0700. Refused when that path is a link, not a folder, or
// owned by another user, since others could then read or plant our files.
Result<std::filesystem::path> temp_dir();
// temp_dir() with the private root given (tests).
Result<std::filesystem::path> private_temp_dir_under(const std::filesystem::path& root);
// Path of the running executable.
std::optional<std::filesystem::path> current_exe();

}  // namespace zentrel::platform
