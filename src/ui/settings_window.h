// The settings window: one per program. Closing hides it; opening again
// shows the same window with its controls and configuration copy as they
// were left.
//
// Main thread only.
#pragma once

#include <memory>

#include "app/action.h"
#include "base/channel.h"
#include "context/app.h"
#include "ui/settings_deps.h"

namespace zentrel {

namespace hotkey {
class Hotkeys;
}

namespace settings_window {

class SettingsWindow;

// The settings window of the program: made on the first open() from `app`'s
// config.toml (the defaults when it cannot be read) and shown again by later
// ones, which drop their arguments. The tray holds the program's. Main
// thread only; destroying it destroys the window.
class Keeper {
 public:
  Keeper();
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // The window, or null before the first open.
  SettingsWindow* current() const { return window_.get(); }

  // Shows the window, made with default_settings_deps(app, hotkeys). `app`
  // and `hotkeys` (null: none this run) outlive it.
  void open(App& app, Sender<Action> actions, hotkey::Hotkeys* hotkeys);
  // open() with the given dependencies (used only when the window is made).
  void open_with(App& app, Sender<Action> actions, SettingsDeps deps);

 private:
  std::unique_ptr<SettingsWindow> window_;
};

}  // namespace settings_window
}  // namespace zentrel
