#include "capture/capture_method.h"

#include "capture/ffmpeg_crop.h"
#include "capture/sck.h"
#include "config/config.h"

namespace zentrel::capture {

std::unique_ptr<CaptureMethod> make(const App& app, const Config& config) {
  switch (config.capture_method) {
    case CaptureMethodChoice::kFfmpegCrop:
      return std::make_unique<FfmpegCrop>(app, config.crop_to_roblox_window,
                                          config.exclude_window_titlebar);
    case CaptureMethodChoice::kScreenCaptureKit:
      break;
  }
  return std::make_unique<WindowCaptureMethod>(app, config.exclude_window_titlebar,
                                               config.record_audio);
}

std::string options_text(const Config& config) {
  switch (config.capture_method) {
    case CaptureMethodChoice::kFfmpegCrop:
      return FfmpegCrop::options_text_for(config.crop_to_roblox_window,
                                          config.exclude_window_titlebar);
    case CaptureMethodChoice::kScreenCaptureKit:
      break;
  }
  return WindowCaptureMethod::options_text_for(config.exclude_window_titlebar, config.record_audio);
}

}  // namespace zentrel::capture
