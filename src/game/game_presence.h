// Whether the game client runs, as every thread sees it: the game-process
// observer writes it on the main thread on each scan; the Controller, the
// session-log follower, the window locator and the tray read it, and may see
// a change up to one timer tick late. Recording may also be forced without a
// client (ZENTREL_FORCE_CAPTURE, for trying the program without the game),
// fixed at construction. Thread-safe; reads never wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <vector>

#include "base/mutex.h"

namespace zentrel {

class GamePresence {
 public:
  explicit GamePresence(bool capture_forced = false) : capture_forced_(capture_forced) {}
  GamePresence(const GamePresence&) = delete;
  GamePresence& operator=(const GamePresence&) = delete;

  // True while a game client (player or studio) runs.
  bool client_running() const { return client_running_.load(); }
  void set_client_running(bool running) EXCLUDES(change_mu_);
  // Waits until wants_recording() differs from `seen`, a stop is requested
  // on `stop`, or `timeout` passes; returns wants_recording() then. For a
  // worker that follows the game without polling.
  bool wait_for_change(bool seen, std::stop_token stop, std::chrono::milliseconds timeout) const
      EXCLUDES(change_mu_);
  // True while the studio runs and the player does not.
  bool studio_alone() const { return studio_alone_.load(); }
  // Recording goes on without a client.
  bool capture_forced() const { return capture_forced_; }
  // Whether, as far as the game goes, the recorder should run.
  bool wants_recording() const { return capture_forced_ || client_running(); }

  // The pids of the game clients found by the last scan, in every pid
  // namespace they are in (a window of a sandboxed client names the inner one).
  std::vector<int64_t> client_pids() const;
  // What a scan found; client_running is stored by its caller, which logs changes.
  void store_scan(bool studio_alone, std::vector<int64_t> pids);

 private:
  // Constant after construction.
  const bool capture_forced_;

  std::atomic<bool> client_running_{false};
  std::atomic<bool> studio_alone_{false};
  // Wakes wait_for_change; taken only to change client_running_.
  mutable Mutex change_mu_;
  mutable CondVar changed_;
  mutable Mutex pids_mu_;
  std::vector<int64_t> pids_ GUARDED_BY(pids_mu_);
};

// Whether ZENTREL_FORCE_CAPTURE is set (any valid text, the empty one
// included). Read once, when the App is made.
bool capture_forced_by_environment();

}  // namespace zentrel
