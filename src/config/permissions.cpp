#include "config/permissions.h"

#include <spdlog/spdlog.h>

#include "platform/screen_access.h"

namespace zentrel::permissions {

bool ensure_or_prompt(platform::ScreenAccess& access) {
  if (access.available()) {
    spdlog::info("Screen Recording permission already granted");
    return true;
  }
  spdlog::warn(
      "Screen Recording permission not yet granted; the X display cannot be opened (is DISPLAY "
      "set?). Recording starts once it opens.");
  if (access.request()) {
    spdlog::info("Screen Recording permission granted in-session");
    return true;
  }
  spdlog::warn("Screen Recording permission still not granted; capture will produce no frames.");
  return false;
}

}  // namespace zentrel::permissions
