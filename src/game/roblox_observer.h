// Whether a Roblox client (player or studio) runs right now.
//
// ROBLOX_RUNNING holds the answer for every thread. It is written only on the
// main thread: by RobloxObserver::install, by the observer's launch and
// terminate handlers, and by the tray's periodic refresh_state("periodic").
// Other threads only load it and may see a change up to one timer tick late.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zentrel::roblox_observer {

// True while a game client runs. Plain loads and stores only.
extern std::atomic<bool> ROBLOX_RUNNING;
// True while the studio runs and the player does not. Written with
// ROBLOX_RUNNING on every scan of the main thread; any thread may load it.
extern std::atomic<bool> STUDIO_ALONE;

// The pids of the game clients found by the last scan, in every pid
// namespace they are in (a window of a sandboxed client names the inner
// one). Thread-safe.
std::vector<int64_t> game_pids();

// True if any running application's bundle identifier, lower-cased, is
// exactly "com.roblox.robloxplayer" or "com.roblox.robloxstudio". No side
// effects; thread-safe.
bool scan_for_roblox();

// Rescans; when the answer differs from ROBLOX_RUNNING, logs
// "roblox state transition ({source}): {old} → {new}" and stores it. Returns
// the new answer. Main thread only (the read-compare-store takes no lock).
bool refresh_state(std::string_view source);

// Follows application launches and terminations. Carries no state: every
// launch or termination, of any application, rescans.
class RobloxObserver {
 public:
  // Sets the first value of ROBLOX_RUNNING from a scan (no transition line),
  // subscribes one observer to launches and terminations and returns it. The
  // observer is never released and stays subscribed. Main thread, once.
  static RobloxObserver* install();

  // Launch and termination handlers; the event's application is not looked
  // at. Main thread.
  void on_application_launched();
  void on_application_terminated();

 private:
  RobloxObserver() = default;
};

}  // namespace zentrel::roblox_observer
