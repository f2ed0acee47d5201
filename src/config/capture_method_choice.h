// Which capture back end the configuration asks for, and its configuration
// text. Plain values; everything here is thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace zentrel {

enum class CaptureMethodChoice {
  kScreenArea,  // x11grab of the screen area under the game window
  kWindow,      // the window's own frames (XComposite or the desktop portal); the default
};

// "screen-area" or "window", as written in config.toml.
constexpr std::string_view capture_method_text(CaptureMethodChoice choice) {
  switch (choice) {
    case CaptureMethodChoice::kScreenArea:
      return "screen-area";
    case CaptureMethodChoice::kWindow:
      return "window";
  }
  return "window";
}

// The choice named by a configuration text; nullopt for any other text
// (matching is exact: no case folding, no trimming). Files written by
// earlier versions say "ffmpeg-crop" and "screen-capture-kit"; they keep
// their meaning.
constexpr std::optional<CaptureMethodChoice> capture_method_from_text(std::string_view text) {
  if (text == "screen-area" || text == "ffmpeg-crop") return CaptureMethodChoice::kScreenArea;
  if (text == "window" || text == "screen-capture-kit") return CaptureMethodChoice::kWindow;
  return std::nullopt;
}

}  // namespace zentrel
