#include "capture/capture_method.h"

#include "capture/ffmpeg_crop.h"
#include "capture/sck.h"
#include "config/config.h"

namespace zentrel::capture {

std::unique_ptr<CaptureMethod> make(const Config& config) {
  switch (config.capture_method) {
    case CaptureMethodChoice::kFfmpegCrop:
      return std::make_unique<FfmpegCrop>(config.crop_to_roblox_window,
                                          config.exclude_window_titlebar);
    case CaptureMethodChoice::kScreenCaptureKit:
      break;
  }
  return std::make_unique<WindowCaptureMethod>(config.exclude_window_titlebar, config.record_audio);
}

std::string options_text(const Config& config) { return make(config)->options_text(); }

}  // namespace zentrel::capture
