#include "config/autostart_setting.h"

#include <spdlog/spdlog.h>

#include "platform/folders.h"

namespace zentrel::autostart_setting {

platform::AutostartStatus status() {
  const std::optional<std::filesystem::path> program = platform::current_exe();
  if (!program) return platform::AutostartStatus::kAbsent;
  return platform::autostart_status(*program);
}

bool is_enabled() { return status() == platform::AutostartStatus::kEnabled; }

bool is_switched_off_by_desktop() { return status() == platform::AutostartStatus::kHidden; }

Result<void> set_enabled(bool enabled) {
  if (!enabled) return platform::unregister_autostart();
  const std::optional<std::filesystem::path> program = platform::current_exe();
  if (!program) return fail("the running program's path cannot be read");
  return platform::register_autostart(*program);
}

void sync_with_config(const Config& config) {
  const bool wanted = config.start_at_login;
  const platform::AutostartStatus now = status();
  if (wanted && now == platform::AutostartStatus::kHidden) {
    spdlog::info("login item switched off in the desktop's startup settings; left as it is");
    return;
  }
  if ((now == platform::AutostartStatus::kEnabled) == wanted) {
    spdlog::info("autostart entry already matches config (start_at_login={})", wanted);
    return;
  }
  if (wanted)
    spdlog::info("writing the autostart entry");
  else
    spdlog::info("removing the autostart entry");
  if (auto done = set_enabled(wanted); !done)
    spdlog::warn("login-item sync failed (start_at_login={}): {}", wanted, done.error().chain());
}

}  // namespace zentrel::autostart_setting
