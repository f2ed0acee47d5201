// Which capture back end the configuration asks for, and its configuration
// text. Plain values; everything here is thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace zentrel {

enum class CaptureMethodChoice {
  kScreenArea,        // ffmpeg's own screen capture, cropped to the game window
  kWindow,  // window frames and system audio piped into ffmpeg (the default)
};

// "ffmpeg-crop" or "screen-capture-kit", as written in config.toml.
constexpr std::string_view capture_method_text(CaptureMethodChoice choice) {
  switch (choice) {
    case CaptureMethodChoice::kScreenArea:
      return "ffmpeg-crop";
    case CaptureMethodChoice::kWindow:
      return "screen-capture-kit";
  }
  return "screen-capture-kit";
}

// The choice named by a configuration text; nullopt for any other text
// (matching is exact: no case folding, no trimming).
constexpr std::optional<CaptureMethodChoice> capture_method_from_text(std::string_view text) {
  if (text == "ffmpeg-crop") return CaptureMethodChoice::kScreenArea;
  if (text == "screen-capture-kit") return CaptureMethodChoice::kWindow;
  return std::nullopt;
}

}  // namespace zentrel
