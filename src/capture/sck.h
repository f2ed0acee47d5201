// The window-capture back end (frames and system audio piped into ffmpeg).
#pragma once

#include "capture/capture_method.h"

namespace zentrel::capture {

// Not yet available in this build: start fails with a clear error, so
// recording needs the "ffmpeg-crop" method for now.
class ScreenCaptureKit : public CaptureMethod {
 public:
  ScreenCaptureKit(bool exclude_window_titlebar, bool record_audio)
      : exclude_window_titlebar_(exclude_window_titlebar), record_audio_(record_audio) {}

  std::string_view name() const override { return "screen-capture-kit"; }
  Result<void> start(const std::filesystem::path& segment_dir) override;
  void stop() override {}
  CaptureStatus check() override { return CaptureStatus::kIdle; }

 private:
  // Constant after construction.
  [[maybe_unused]] const bool exclude_window_titlebar_;
  [[maybe_unused]] const bool record_audio_;
};

}  // namespace zentrel::capture
