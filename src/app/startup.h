// Start-up steps that belong to no other module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "notifications/banners.h"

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

// What a failed start tells the user, the same on standard error, in the
// log and on the desktop.
struct Failure {
  // The banner's summary and the message box's title.
  std::string headline;
  // What went wrong, where (the file, and its line and column when known),
  // and what to do.
  std::string text;
  // The error with its causes, as standard error always showed it.
  std::string report;
};

// The failure `error` describes. With `config_file` the error is that
// file's (it does not read): its innermost cause is named and the text
// says "Fix or delete {config_file}".
Failure describe_failure(const Error& error,
                         const std::optional<std::filesystem::path>& config_file);

// Tells `failure`: "Error: {report}" and the text on standard error, the
// text in the log at ERROR, and a banner through `banners` (waiting up to
// 3 s for the server); with no server taking it, a message box when there
// is a display (closed by itself after a minute), else nothing more.
// Returns the exit status, 1. Main thread.
int report_failure(notify::Banners& banners, const Failure& failure);

}  // namespace zentrel::startup
