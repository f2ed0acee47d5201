#include "ui/settings_deps.h"

#include "config/autostart_setting.h"
#include "config/watermark.h"
#include "hotkeys/hotkey.h"

namespace zentrel::settings_window {

namespace fs = std::filesystem;

SettingsDeps default_settings_deps(const App& app, hotkey::Hotkeys* hotkeys) {
  SettingsDeps deps;
  deps.login_enabled = [] { return autostart_setting::is_enabled(); };
  deps.set_login_enabled = [](bool enabled) { return autostart_setting::set_enabled(enabled); };
  deps.login_switched_off = [] { return autostart_setting::is_switched_off_by_desktop(); };
  deps.logo_path = [&app] { return app.logo.file(); };
  // A logo is accepted only when it decodes as the overlay will use it.
  deps.validate_logo = [](const fs::path& path) -> Result<void> {
    auto logo = Watermark::load_from(path);
    if (!logo) return fail(std::move(logo.error()));
    return {};
  };
  deps.reload_logo = [&app] { app.logo.reload(); };
  deps.apply_hotkeys = [hotkeys] {
    if (hotkeys) hotkeys->apply_config();
  };
  deps.check_hotkey = [hotkeys](KeyCombo key) -> Result<void> {
    if (!hotkeys) return {};
    return hotkeys->check_free(key);
  };
  return deps;
}

}  // namespace zentrel::settings_window
