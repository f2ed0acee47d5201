// The two global hotkeys: the short-clip and the long-clip key, each a bare
// function key F1 to F12. A press sends the Controller Action::Clip with the
// configured length.
//
// The keys are registered once at start-up (register_hotkeys) and again after
// the settings window changes them (apply_config). A listener thread, started
// by register_hotkeys and never joined, turns key presses into actions until
// the Controller's channel closes or the display goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/action.h"
#include "base/channel.h"
#include "context/app.h"
#include "platform/global_keys.h"

namespace zentrel::hotkey {

using Key = platform::FunctionKey;

// The configuration the hotkeys use; read afresh on every registration and
// every press, so a changed length applies from the next press on.
struct Settings {
  Key short_clip_hotkey = Key::kF10;
  Key long_clip_hotkey = Key::kF9;
  uint32_t short_clip_seconds = 0;
  uint32_t long_clip_seconds = 0;
};

// Returns the current settings; called on the main thread and on the listener
// thread, so it must be thread-safe.
using SettingsSource = std::function<Settings()>;

// Named so because `register` is a keyword. Creates the hotkey manager of `keys`,
// stores the process-wide hotkey state (once: a second call logs and drops
// its arguments), registers both keys and starts the listener thread, which
// keeps `actions`. Without a manager (no display) it logs a WARN line and
// there are no hotkeys for the rest of the run. Main thread.
void register_hotkeys(platform::GlobalKeys& keys, Sender<Action> actions, SettingsSource settings);

// register_hotkeys over `app`'s configuration; `app` outlives the hotkeys.
void register_hotkeys(const App& app, Sender<Action> actions);

// On a Wayland session: binds "clip-short" and "clip-long" through the
// desktop portal's global shortcuts, the configured keys as preferred
// triggers; an activation sends Action::Clip with the configured length.
// Where the portal has none, logs how else to bind a key. Main thread, once.
// `app` outlives the shortcuts.
void bind_portal_shortcuts(const App& app, Sender<Action> actions);

// The hotkey fields of `config`.
Settings settings_from_config(const Config& config);

// Releases both keys and registers the ones the settings name now. Does
// nothing before a successful register_hotkeys. Main thread.
void apply_config();

}  // namespace zentrel::hotkey
