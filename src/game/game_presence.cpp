#include "game/game_presence.h"

#include <cstdlib>

#include "base/utf8.h"

namespace zentrel {

void GamePresence::set_client_running(bool running) {
  MutexLock lock(change_mu_);
  client_running_.store(running);
  changed_.notify_all();
}

bool GamePresence::wait_for_change(bool seen, std::stop_token stop,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A stop wakes the waiter as a change would.
  const std::stop_callback wake(stop, [this] {
    MutexLock lock(change_mu_);
    changed_.notify_all();
  });
  MutexLock lock(change_mu_);
  while (wants_recording() == seen && !stop.stop_requested())
    if (!changed_.wait_until(change_mu_, deadline)) break;
  return wants_recording();
}

std::vector<int64_t> GamePresence::client_pids() const {
  MutexLock lock(pids_mu_);
  return pids_;
}

void GamePresence::store_scan(bool studio_alone, std::vector<int64_t> pids) {
  studio_alone_.store(studio_alone);
  MutexLock lock(pids_mu_);
  pids_ = std::move(pids);
}

bool capture_forced_by_environment() {
  const char* value = std::getenv("ZENTREL_FORCE_CAPTURE");
  return value != nullptr && utf8::is_valid(value);
}

}  // namespace zentrel
