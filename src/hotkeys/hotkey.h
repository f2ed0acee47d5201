// The two global hotkeys: the short-clip and the long-clip key, each a key
// combination (F10, Alt+F10, Ctrl+Shift+K). A press sends the Controller
// Action::Clip with the configured length.
//
// The keys belong to this program only while a game client runs: they are
// grabbed when the game comes (as the observer's launch publishes it in the
// App's GamePresence) and released when it goes, so the rest of the time
// the keys reach other programs. A key another program holds is tried again
// when the game starts and every retry period while it runs; what each try
// found goes to the App's ClipKeys, which the texts that name the key read.
//
// register_hotkeys starts two threads: the listener, which turns key
// presses into actions until the Controller's channel closes or the display
// goes away (never joined), and the keeper, which follows the game and makes
// the grabs (stopped and joined when the Hotkeys go). The settings window
// registers the keys again through Hotkeys::apply_config after changing them
// and asks check_free before taking a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "app/action.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "context/app.h"
#include "platform/global_keys.h"

namespace zentrel::hotkey {

using Key = KeyCombo;

// The configuration the hotkeys use; read afresh on every registration and
// every press, so a changed length applies from the next press on.
struct Settings {
  Key short_clip_hotkey = Key::function_key(10);
  Key long_clip_hotkey = Key::function_key(9);
  uint32_t short_clip_seconds = 0;
  uint32_t long_clip_seconds = 0;
};

// Returns the current settings; called on the main thread, the keeper and
// the listener thread, so it must be thread-safe.
using SettingsSource = std::function<Settings()>;

struct Options {
  // How often a key another program holds is tried again while the game runs.
  std::chrono::milliseconds retry_period = std::chrono::seconds(30);
};

// The registered keys, the manager that delivers their presses and the
// keeper thread. Destroying it stops the keeper and releases the keys.
class Hotkeys {
 public:
  // `game` and `clip_keys` outlive the Hotkeys.
  Hotkeys(std::shared_ptr<platform::HotkeyManager> manager, SettingsSource settings,
          const GamePresence& game, ClipKeys& clip_keys, Options options);
  ~Hotkeys();
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Releases both keys and, while the game runs, registers the ones the
  // settings name now, logging INFO "registered hotkeys (…)"; without a game,
  // only tries whether another program holds them. Any thread.
  void apply_config() EXCLUDES(shared_->mu);
  // Succeeds when `key` can be had: it is ours, or no other program holds
  // it. The error says why not. Any thread.
  Result<void> check_free(Key key);

 private:
  friend std::shared_ptr<Hotkeys> register_hotkeys(platform::GlobalKeys& keys,
                                                   Sender<Action> actions, SettingsSource settings,
                                                   const GamePresence& game, ClipKeys& clip_keys,
                                                   Options options);

  struct Registered {
    Key key;
    platform::HotkeyId id;
  };
  // One clip's key: held, or refused (and said so once) until it is had.
  struct Slot {
    std::optional<Registered> held;
    bool refusal_told = false;
  };
  // What the listener shares with the Hotkeys: it outlives them when the
  // display is still there.
  struct Shared {
    Shared(std::shared_ptr<platform::HotkeyManager> m, SettingsSource s)
        : manager(std::move(m)), settings(std::move(s)) {}
    const std::shared_ptr<platform::HotkeyManager> manager;
    const SettingsSource settings;
    Mutex mu;
    Slot short_key GUARDED_BY(mu);
    Slot long_key GUARDED_BY(mu);
    // The game state the grabs were last made for.
    std::optional<bool> synced_for GUARDED_BY(mu);
  };

  // Turns presses into Action::Clip on `actions` until the channel closes or
  // the manager's events end. The listener thread's body.
  static void listen(const std::shared_ptr<Shared>& shared, Sender<Action> actions);
  // Follows the game until `stop`. The keeper thread's body.
  void keep(std::stop_token stop) EXCLUDES(shared_->mu);
  // Makes the grabs match the game and the settings; false while a key the
  // game should have is refused.
  bool sync(bool game_running) REQUIRES(shared_->mu);
  void release_all() REQUIRES(shared_->mu);
  // Grabs `key` into `slot` unless it is there already; true when held.
  bool take(Slot& slot, Key key, ClipKeys::Clip clip, bool& changed) REQUIRES(shared_->mu);

  // Constant after construction.
  const std::shared_ptr<Shared> shared_;
  const GamePresence& game_;
  ClipKeys& clip_keys_;
  const Options options_;
  // Last: started once the rest is made, stopped first.
  std::jthread keeper_;
};

// Named so because `register` is a keyword. Creates the hotkey manager of
// `keys`, registers both keys (when the game runs) and starts the listener
// and keeper threads. Without a manager (no display) it logs a WARN line and
// returns null: there are no hotkeys for the rest of the run. Main thread.
std::shared_ptr<Hotkeys> register_hotkeys(platform::GlobalKeys& keys, Sender<Action> actions,
                                          SettingsSource settings, const GamePresence& game,
                                          ClipKeys& clip_keys, Options options = {});

// register_hotkeys over `app`'s configuration and game; `app` outlives the
// hotkeys.
std::shared_ptr<Hotkeys> register_hotkeys(App& app, Sender<Action> actions);

// On a Wayland session: binds "clip-short" and "clip-long" through the
// desktop portal's global shortcuts, the configured keys as preferred
// triggers; an activation sends Action::Clip with the configured length.
// Where the portal has none, logs how else to bind a key. Main thread, once.
// `app` outlives the shortcuts.
void bind_portal_shortcuts(const App& app, Sender<Action> actions);

// The hotkey fields of `config`.
Settings settings_from_config(const Config& config);

}  // namespace zentrel::hotkey
