#include "ui/settings_deps.h"

#include <spdlog/spdlog.h>

#include "config/config.h"
#include "hotkeys/hotkey.h"

namespace zentrel::settings_window {

namespace fs = std::filesystem;

// The login item and logo modules are joined here; until they are, these
// stand-ins keep the window usable and say so in the log.
SettingsDeps default_settings_deps() {
  SettingsDeps deps;
  deps.login_enabled = [] {
    spdlog::debug("settings: login item status not available in this build");
    return false;
  };
  deps.set_login_enabled = [](bool enabled) -> Result<void> {
    spdlog::info("settings: login item not available in this build (wanted {})", enabled);
    return {};
  };
  // The logo sits beside config.toml.
  deps.logo_path = []() -> std::optional<fs::path> {
    auto config = config_path();
    if (!config) return std::nullopt;
    return config->parent_path() / "custom_watermark.png";
  };
  deps.validate_logo = [](const fs::path& path) -> Result<void> {
    spdlog::info("settings: logo check not available in this build ({})", path.string());
    return {};
  };
  deps.reload_logo = [] { spdlog::info("settings: logo reload not available in this build"); };
  deps.apply_hotkeys = [] { hotkey::apply_config(); };
  return deps;
}

}  // namespace zentrel::settings_window
