// Start-up steps that belong to no other module.
#pragma once

#include <filesystem>
#include <string>

namespace zentrel::startup {

// Moves the game-name cache an earlier version kept in the settings folder
// (`old_file`) to its place in the cache folder (`cache_file`), once: only
// a regular file moves (never a link), only while `cache_file` is not there,
// across file systems too. Failures are logged at WARN and leave the old
// file where it is. Returns whether it moved.
bool move_old_game_cache(const std::filesystem::path& old_file,
                         const std::filesystem::path& cache_file);

// `text` in double quotes with quotes, backslashes and control characters
// escaped, so odd folder names read unambiguously in the log.
std::string quoted_for_log(const std::string& text);

}  // namespace zentrel::startup
