// Words of another desktop that must never reach a Linux user's screen.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zentrel::testing {

// The first word of another desktop found in `text`, or empty.
inline std::string_view foreign_word(std::string_view text) {
  static constexpr std::array<std::string_view, 14> kWords = {"menu bar",
                                                              "Screen Recording",
                                                              "brew",
                                                              "System Settings",
                                                              "Privacy",
                                                              "Finder",
                                                              "Mac ",
                                                              "macOS",
                                                              "n/a under",
                                                              "SCK",
                                                              "screen-capture-kit",
                                                              "Dock",
                                                              "fn+",
                                                              "ScreenCaptureKit"};
  for (std::string_view word : kWords)
    if (text.find(word) != std::string_view::npos) return word;
  return {};
}

// The first word of another system's facilities found in a log a user
// attaches to a report, or empty.
inline std::string_view foreign_log_word(std::string_view log) {
  static constexpr std::array<std::string_view, 15> kWords = {
      "NSApp",   "nsworkspace",  "Finder",      "SCK",         "ScreenCaptureKit",
      "login item", "Sparkle",   "NSBundle",    "DMG",         "hdiutil",
      "avfoundation", "videotoolbox", "/usr/bin/open", "System Settings", "Library/Logs"};
  for (std::string_view word : kWords)
    if (log.find(word) != std::string_view::npos) return word;
  return {};
}

}  // namespace zentrel::testing
