#include "game/game_presence.h"

#include <cstdlib>

#include "base/utf8.h"

namespace zentrel {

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
