// The tray: the status-bar item with its menu, the one-second refresh on the
// main thread and the listener thread that turns menu choices into Actions.
//
// Tray objects and run() belong to the main thread; listen() runs
// on its own thread and touches no menu item. Other threads reach the main
// thread only through the request flags and the clip-feedback record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/action.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/key_combo.h"
#include "base/version.h"
#include "config/config.h"
#include "context/app.h"
#include "platform/desktop_offers.h"
#include "platform/status_item.h"
#include "ui/updater.h"

namespace zentrel {

class Notifier;
class Recorder;
class SessionLog;

namespace tray {

inline constexpr std::string_view kVersion = zentrel::kVersion;

// The windows and menus the rest of the interface plugs into the tray, given
// to it when it is built. Main thread.
struct Windows {
  // Opens the settings window. Unset: the request is logged and dropped.
  std::function<void(App&, Sender<Action>)> open_settings;
  // Rebuilds the recent-clips submenu. Unset: the empty-list entry.
  std::function<void(const App&, platform::Menu&)> populate_recent_clips_submenu;
  // Shows the welcome window on first launch, worded for what the desktop
  // offers. Unset: nothing.
  std::function<void(App&, const platform::DesktopOffers&)> show_onboarding_if_needed;
  // Given the tray once it is known whether a panel shows it: `open` when
  // none answered in time (the Zentrel window opens then). Unset: nothing.
  std::function<void(class Tray&, bool open)> home_window;
};

// How long a tray host has after start to show that it is there, before the
// Zentrel window opens instead, and how often it is asked meanwhile.
inline constexpr int kTrayHostWaitMs = 3000;
inline constexpr int kTrayHostPollMs = 250;

// The empty-list entry of the recent-clips submenu, alone in `submenu`.
void populate_empty_recent_clips(const Config& config, platform::Menu& submenu);

// The ids of the items a choice acts on.
struct MenuIds {
  std::string short_clip, long_clip, folder, settings, support, quit;
  std::string perm_settings;  // "Choose what to record…"; empty when there is none
  std::string check_updates;  // "Check for Updates…"; empty without an update framework
};

// The menu, the status item and what the refresh last wrote.
class Tray {
 public:
  // Builds the entries (fourteen on X11; one more on Wayland, "Choose what
  // to record…", and one more where an update framework is installed,
  // "Check for Updates…": only when `updater` has a controller at this
  // moment) and the status item (title "○") and logs the item ids.
  // `app` and `updater` outlive the tray.
  static std::unique_ptr<Tray> build(App& app, updater::Updater& updater, const Config& config,
                                     std::shared_ptr<Recorder> recorder,
                                     std::shared_ptr<SessionLog> session, Sender<Action> actions,
                                     Windows windows = {});
  ~Tray();

  // The periodic refresh with the wall clock.
  void tick();
  // The periodic refresh at `now_ms` (milliseconds since the UNIX epoch).
  void tick_at(uint64_t now_ms);

  const MenuIds& ids() const { return ids_; }
  // The menu, for the Zentrel window that mirrors it.
  platform::Menu& menu() { return menu_; }
  platform::Menu& recent_menu() { return *recent_; }
  const std::string& status_id() const { return status_id_; }
  // What the tray opens; replaceable between ticks.
  Windows& windows() { return windows_; }
  const platform::StatusItem& status_item() const { return *item_; }

 private:
  Tray(App& app, updater::Updater& updater, std::shared_ptr<Recorder> recorder,
       std::shared_ptr<SessionLog> session, Sender<Action> actions, Windows windows);
  void populate_recent();

  App& app_;
  updater::Updater& updater_;
  Windows windows_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<SessionLog> session_;
  Sender<Action> actions_;  // handed to the settings window

  platform::Menu menu_;               // outlives item_
  platform::Menu* recent_ = nullptr;  // owned by menu_
  std::unique_ptr<platform::StatusItem> item_;
  MenuIds ids_;
  std::string status_id_;

  std::string last_status_;
  std::string last_glyph_;  // empty: nothing written yet
  uint32_t last_short_seconds_ = 0;
  uint32_t last_long_seconds_ = 0;
  std::optional<KeyCombo> last_short_key_;
  std::optional<KeyCombo> last_long_key_;
  uint64_t last_clip_changes_ = 0;
  uint64_t last_epoch_ = 0;
};

// The menu-event listener: for each chosen id, sends the Action or does the
// work itself (revealing a recent clip, the permission item, support mail,
// requesting an update check). Returns when `events` closes or the
// Controller's channel is gone. `app` outlives the listener.
void listen(App& app, Receiver<std::string> events, Sender<Action> actions, MenuIds ids);

// "mailto:{address}?subject=Zentrel%20{version}%20support".
std::string support_mailto();

// Starts `updater` (its finds told through `notifier`), builds the tray,
// starts the one-second refresh and the listener, sends the Welcome
// notification and runs the event loop until it ends. Main thread only:
// elsewhere it fails at once. `updater` outlives the run.
Result<void> run(App& app, updater::Updater& updater, Config config,
                 std::shared_ptr<Notifier> notifier, std::shared_ptr<Recorder> recorder,
                 std::shared_ptr<SessionLog> session, Sender<Action> actions, Windows windows = {});

}  // namespace tray
}  // namespace zentrel
