// The process-wide logger: standard output plus the log file.
//
// Records are one line each: a UTC time stamp, the level (ERROR, WARN, INFO,
// DEBUG, TRACE) and the message. Everything logs through spdlog's default
// logger (spdlog::info(...)); init() installs it once at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <spdlog/common.h>

#include "base/error.h"

namespace zentrel::logging {

// Files grow until a launch finds them past this size.
inline constexpr std::uintmax_t kRotateAboveBytes = 5'242'880;

// "{state}/zentrel": $XDG_STATE_HOME, else ~/.local/state, with "/tmp"
// standing in for a missing home.
std::filesystem::path log_dir();

// Colours on standard output only on a terminal, and there unless NO_COLOR
// is non-empty or TERM is "dumb". `no_color` and `term` may be null (unset).
spdlog::color_mode console_colours(bool terminal, const char* no_color, const char* term);

// Moves `log` to "{log}.1" when it is larger than kRotateAboveBytes.
// Failures are ignored: the existing log is then appended to.
void rotate_if_large(const std::filesystem::path& log);

// The level filter for the directives of SPDLOG_LEVEL: a comma-separated list
// of "level" or "target=level" items. nullopt when any item is invalid.
std::optional<spdlog::level::level_enum> parse_filter(std::string_view directives);

// Creates the log folder, rotates, opens the log file and installs the logger
// with its filter and the forwarding of Qt's messages. Colours go to
// standard output as console_colours() says, never to the file. A log path
// that is not a regular file (a FIFO, a device) is never written: standard
// output is then the only output. Call once, on the main thread, before
// anything logs; ends the process with "failed to set global default
// subscriber" if the logger cannot be installed.
void init();

}  // namespace zentrel::logging
