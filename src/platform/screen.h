// Facts about the main screen (X11: the default screen's root window).
#pragma once

#include <optional>
#include <string_view>

#include "base/pixels.h"
#include "platform/seam.h"

namespace zentrel::platform {

struct ScreenInfo {
  double scale = 1.0;  // the desktop's pixels per point, for guessed sizes
  PixelSize size;      // the whole screen
};

class Screen {
 public:
  virtual ~Screen() = default;
  // The main screen, or nullopt when no display answers. Thread-safe.
  virtual std::optional<ScreenInfo> main_screen() = 0;
};

// The real screen: reads the X display named by $DISPLAY.
std::shared_ptr<Screen> make_x11_screen();

// The scale a desktop asks for through the X resources (the root window's
// RESOURCE_MANAGER text): Xft.dpi ÷ 96, or 1.0 when Xft.dpi is absent or not
// a positive number.
double scale_from_resources(std::string_view resources);

}  // namespace zentrel::platform
