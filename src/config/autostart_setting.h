// Starting at login: keeps the desktop's autostart entry for this program in
// line with the start_at_login setting, at start-up and from the settings
// window.
//
// Any thread; the entry is one small file replaced atomically. Nothing here
// reads or writes the configuration file.
#pragma once

#include "base/error.h"
#include "config/config.h"
#include "platform/autostart.h"

namespace zentrel::autostart_setting {

// The entry's state for the running program; only kEnabled counts as
// registered.
platform::AutostartStatus status();
bool is_enabled();

// True when the user switched the entry off in the desktop's own startup
// settings (AutostartStatus::kHidden): start-up leaves it so, and Settings
// says so.
bool is_switched_off_by_desktop();

// Registers (true) or unregisters (false) the running program; the error
// carries the reason. Logs nothing. Registering replaces an entry switched
// off in the desktop's settings: it is the user's own choice in Settings.
Result<void> set_enabled(bool enabled);

// Registers or unregisters when the entry disagrees with
// config.start_at_login, except that an entry the user switched off in the
// desktop's settings is left as it is (logged at INFO); a failure is logged
// at WARN and otherwise ignored.
void sync_with_config(const Config& config);

}  // namespace zentrel::autostart_setting
