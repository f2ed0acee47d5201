// The two global hotkeys: the short-clip and the long-clip key, each a bare
// function key F1 to F12. A press sends the Controller Action::Clip with the
// configured length.
//
// register_hotkeys registers the keys and starts the listener thread, which
// turns key presses into actions until the Controller's channel closes or the
// display goes away; it is never joined. The Hotkeys it returns are owned
// jointly by the caller and that thread. The settings window registers the
// keys again through Hotkeys::apply_config after changing them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/action.h"
#include "base/channel.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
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

// The registered keys and the manager that delivers their presses.
class Hotkeys {
 public:
  Hotkeys(std::shared_ptr<platform::HotkeyManager> manager, SettingsSource settings);
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Releases both keys and registers the ones the settings name now, logging
  // INFO "registered hotkeys (…)". Main thread.
  void apply_config() EXCLUDES(mu_);

 private:
  friend std::shared_ptr<Hotkeys> register_hotkeys(platform::GlobalKeys& keys,
                                                   Sender<Action> actions, SettingsSource settings);

  // Turns presses into Action::Clip on `actions` until the channel closes or
  // the manager's events end. The listener thread's body.
  void listen(Sender<Action> actions) EXCLUDES(mu_);

  struct Registered {
    Key key;
    platform::HotkeyId id;
  };

  // Constant after construction.
  const std::shared_ptr<platform::HotkeyManager> manager_;
  const SettingsSource settings_;

  Mutex mu_;
  std::optional<Registered> short_key_ GUARDED_BY(mu_);
  std::optional<Registered> long_key_ GUARDED_BY(mu_);
};

// Named so because `register` is a keyword. Creates the hotkey manager of
// `keys`, registers both keys and starts the listener thread, which keeps
// `actions` and a share of the returned Hotkeys. Without a manager (no
// display) it logs a WARN line and returns null: there are no hotkeys for the
// rest of the run. Main thread.
std::shared_ptr<Hotkeys> register_hotkeys(platform::GlobalKeys& keys, Sender<Action> actions,
                                          SettingsSource settings);

// register_hotkeys over `app`'s configuration; `app` outlives the hotkeys.
std::shared_ptr<Hotkeys> register_hotkeys(const App& app, Sender<Action> actions);

// On a Wayland session: binds "clip-short" and "clip-long" through the
// desktop portal's global shortcuts, the configured keys as preferred
// triggers; an activation sends Action::Clip with the configured length.
// Where the portal has none, logs how else to bind a key. Main thread, once.
// `app` outlives the shortcuts.
void bind_portal_shortcuts(const App& app, Sender<Action> actions);

// The hotkey fields of `config`.
Settings settings_from_config(const Config& config);

}  // namespace zentrel::hotkey
