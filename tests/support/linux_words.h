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

}  // namespace zentrel::testing
