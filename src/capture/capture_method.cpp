#include "capture/capture_method.h"

#include "capture/screen_area_method.h"
#include "capture/window_method.h"
#include "config/config.h"

namespace zentrel::capture {

std::unique_ptr<CaptureMethod> make(const App& app, const Config& config) {
  switch (config.capture_method) {
    case CaptureMethodChoice::kScreenArea:
      return std::make_unique<ScreenAreaMethod>(app, config.crop_to_roblox_window,
                                          config.exclude_window_titlebar);
    case CaptureMethodChoice::kWindow:
      break;
  }
  return std::make_unique<WindowCaptureMethod>(app, config.exclude_window_titlebar,
                                               config.record_audio);
}

std::string options_text(const Config& config) {
  switch (config.capture_method) {
    case CaptureMethodChoice::kScreenArea:
      return ScreenAreaMethod::options_text_for(config.crop_to_roblox_window,
                                          config.exclude_window_titlebar);
    case CaptureMethodChoice::kWindow:
      break;
  }
  return WindowCaptureMethod::options_text_for(config.exclude_window_titlebar, config.record_audio);
}

}  // namespace zentrel::capture
