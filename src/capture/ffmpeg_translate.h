// Argument translation for the bundled encoder program.
//
// The program is handed command lines written for macOS's ffmpeg: screens
// from the avfoundation input, the VideoToolbox H.264 encoder and the
// AudioToolbox AAC encoder. On Linux it runs the system ffmpeg instead, with
// avfoundation screens mapped to x11grab screens of the X display and the
// Apple encoders mapped to libx264 and ffmpeg's own AAC encoder. Everything
// else passes through unchanged. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zentrel::ffmpeg_translate {

// The command asks for avfoundation's device listing; the program answers it
// itself (device_listing) instead of running ffmpeg.
struct ListDevices {};

// The arguments to run the system ffmpeg with (program name excluded).
using Arguments = std::vector<std::string>;

// Translates `args` (program name excluded). `display` is the X display the
// screens belong to ($DISPLAY, may be empty). Fails on an avfoundation input
// this program cannot map (a named device or an audio device).
Result<std::variant<Arguments, ListDevices>> translate(const std::vector<std::string>& args,
                                                       std::string_view display);

// The x11grab input naming screen `screen` of `display`: ":1" → ":1.{screen}",
// "host:1.0" → "host:1.{screen}". An empty display stays empty, so ffmpeg
// reports the missing display itself.
std::string x11_input(std::string_view display, unsigned screen);

// avfoundation's listing as ffmpeg prints it on standard error: one
// "Capture screen N" video device per X screen (device index N), then the
// (empty) audio device section and the error ffmpeg ends such a run with.
// `context` fills the "@ 0x..." part of each line.
std::string device_listing(unsigned screen_count, const void* context);

// Where the system's encoder is looked for, in order: `chosen`
// ($ZENTREL_REAL_FFMPEG) alone when it is not empty; else "ffmpeg" in each
// absolute folder of `search_path` ($PATH), then in /usr/local/bin and
// /usr/bin, each folder once.
std::vector<std::string> encoder_candidates(std::string_view chosen, std::string_view search_path);

}  // namespace zentrel::ffmpeg_translate
