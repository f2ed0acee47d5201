// What the settings window needs from modules outside the interface layer:
// the login item, the user's logo and the global hotkeys. Tests hand in
// their own; the program uses default_settings_deps(its hotkeys).
//
// Every function is called on the main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/error.h"
#include "base/key_combo.h"
#include "context/app.h"

namespace zentrel::hotkey {
class Hotkeys;
}

namespace zentrel::settings_window {

struct SettingsDeps {
  // Whether the login item is enabled in the system right now.
  std::function<bool()> login_enabled;
  // Registers (true) or unregisters (false) the login item.
  std::function<Result<void>(bool)> set_login_enabled;
  // Whether the user switched the login item off in the desktop's own
  // startup settings; unset: never.
  std::function<bool()> login_switched_off;
  // Where the user's logo file lives; none when there is no config folder.
  std::function<std::optional<std::filesystem::path>()> logo_path;
  // Succeeds when the file decodes as a usable logo; the error text is shown.
  std::function<Result<void>(const std::filesystem::path&)> validate_logo;
  // Makes recording pick up the logo file as it is now (or its absence).
  std::function<void()> reload_logo;
  // Registers the hotkeys the configuration names now.
  std::function<void()> apply_hotkeys;
  // Succeeds when `key` can be a clip key: no other program holds it; the
  // error says why not. Unset: every key is free.
  std::function<Result<void>(KeyCombo key)> check_hotkey;
  // Asks the user for a folder (kFolder) or a file (kLogo), modally; none
  // when cancelled. Unset: the window's own file dialog.
  enum class Choose { kFolder, kLogo };
  std::function<std::optional<std::filesystem::path>(Choose)> choose_path;
};

// The program's implementations: the logo is `app`'s, and apply_hotkeys
// registers the keys of `hotkeys` again (nothing when null: there are none
// this run). `app` and `hotkeys` outlive the window.
SettingsDeps default_settings_deps(const App& app, hotkey::Hotkeys* hotkeys);

}  // namespace zentrel::settings_window
