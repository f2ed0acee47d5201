// The settings window: one per process. Closing hides it; opening again shows
// the same window with its controls and configuration copy as they were
// left.
//
// Main thread only. The window lives until the process ends.
#pragma once

#include <memory>

#include "app/action.h"
#include "base/channel.h"
#include "context/app.h"
#include "ui/settings_deps.h"

namespace zentrel {

class Recorder;

namespace hotkey {
class Hotkeys;
}

namespace settings_window {

class SettingsWindow;

// The window of this process, or null before the first open.
SettingsWindow* current();

// Shows the settings window, creating it on the first call from `app`'s
// config.toml (the defaults when it cannot be read) with
// default_settings_deps(hotkeys). Later calls drop their arguments and show
// the same window. `app` and `hotkeys` (null: none this run) outlive the
// window.
void open(App& app, Sender<Action> actions, std::shared_ptr<Recorder> recorder,
          hotkey::Hotkeys* hotkeys);
// open() with the given dependencies (used only by the first call).
void open_with(App& app, Sender<Action> actions, std::shared_ptr<Recorder> recorder,
               SettingsDeps deps);

}  // namespace settings_window
}  // namespace zentrel
