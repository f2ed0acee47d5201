#include "capture/sck.h"

namespace zentrel::capture {

Result<void> ScreenCaptureKit::start(const std::filesystem::path&) {
  return fail(
      "the screen-capture-kit capture method is not available in this build; "
      "choose ffmpeg-crop in the settings");
}

}  // namespace zentrel::capture
