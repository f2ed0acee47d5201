// Whether a Roblox client (player or studio) runs right now, kept in the
// App's GamePresence. Written only on the main thread: by
// RobloxObserver::install, by the observer's launch and terminate handlers,
// and by the tray's periodic refresh_state("periodic").
#pragma once

#include <memory>
#include <string_view>

#include "game/game_presence.h"
#include "platform/running_apps.h"

namespace zentrel::roblox_observer {

// True if any of `apps`' running applications is a game client (player or
// studio). No side effects; thread-safe.
bool scan_for_roblox(platform::RunningApps& apps);

// Reads `apps`' running applications (the watcher's latest look once it
// observes) into `game`; when the answer differs from
// game.client_running(), logs "roblox state transition ({source}): {old} →
// {new}" and stores it. Returns the new answer. Main thread only (the
// read-compare-store takes no lock).
bool refresh_state(GamePresence& game, platform::RunningApps& apps, std::string_view source);

// Follows application launches and terminations. Carries no state of its
// own: every launch or termination the watcher tells of reads the latest
// look into the GamePresence it was installed with.
class RobloxObserver {
 public:
  // Sets the first value of game.client_running() from a scan (no transition
  // line) and subscribes an observer to launches and terminations, which
  // keeps it for as long as they last. `game` and `apps` outlive the
  // subscriptions. Main thread.
  static std::shared_ptr<RobloxObserver> install(GamePresence& game, platform::RunningApps& apps);

  // Launch and termination handlers. Main thread.
  void on_application_launched();
  void on_application_terminated();

 private:
  RobloxObserver(GamePresence& game, platform::RunningApps& apps) : game_(game), apps_(apps) {}
  GamePresence& game_;
  platform::RunningApps& apps_;
};

}  // namespace zentrel::roblox_observer
