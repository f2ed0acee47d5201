#include "capture/capture_method.h"

#include <fmt/format.h>

#include "capture/screen_area_method.h"
#include "capture/window_method.h"
#include "config/config.h"

namespace zentrel::capture {

std::unique_ptr<CaptureMethod> make(const App& app, const Config& config) {
  switch (config.capture_method) {
    case CaptureMethodChoice::kScreenArea:
      return std::make_unique<ScreenAreaMethod>(
          app, config.crop_to_roblox_window, config.exclude_window_titlebar, video_options(config));
    case CaptureMethodChoice::kWindow:
      break;
  }
  return std::make_unique<WindowCaptureMethod>(app, config.exclude_window_titlebar,
                                               config.record_audio, video_options(config));
}

std::string options_text(const Config& config) {
  switch (config.capture_method) {
    case CaptureMethodChoice::kScreenArea:
      return ScreenAreaMethod::options_text_for(
          config.crop_to_roblox_window, config.exclude_window_titlebar, video_options(config));
    case CaptureMethodChoice::kWindow:
      break;
  }
  return WindowCaptureMethod::options_text_for(config.exclude_window_titlebar, config.record_audio,
                                               video_options(config));
}

VideoOptions video_options(const Config& config) {
  return {.encoder = config.encoder,
          .bitrate_kbps = config.video_bitrate_kbps,
          .fps = config.frame_rate,
          .max_height = config.max_height};
}

std::string video_options_text(const VideoOptions& video) {
  return fmt::format("encoder={} video_bitrate_kbps={} frame_rate={} max_height={}",
                     encoder_preference_text(video.encoder), video.bitrate_kbps, video.fps,
                     video.max_height);
}

}  // namespace zentrel::capture
