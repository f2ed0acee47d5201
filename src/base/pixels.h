// Places and sizes on the display in whole pixels: what the window server,
// the capture and the encoder all speak. The desktop's scale matters only
// where a Qt window is laid out and where a title bar's height is guessed.
// Plain values; any thread.
#pragma once

#include <cstdint>

namespace zentrel {

// A rectangle, origin at the top left of the screen.
struct PixelRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

struct PixelSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Pixels on each side of a rectangle.
struct PixelInsets {
  int32_t left = 0;
  int32_t right = 0;
  int32_t top = 0;
  int32_t bottom = 0;
  bool operator==(const PixelInsets&) const = default;
};

}  // namespace zentrel
