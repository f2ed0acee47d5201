#include "handoff/requests.h"

namespace zentrel {

namespace settings_window {

constinit std::atomic<bool> OPEN_REQUESTED{false};

void request_open() { OPEN_REQUESTED.exchange(true); }
bool take_open_request() { return OPEN_REQUESTED.exchange(false); }

}  // namespace settings_window

namespace updater {

constinit std::atomic<bool> CHECK_REQUESTED{false};

void request_check() { CHECK_REQUESTED.store(true); }
bool take_check_request() {
  bool expected = true;
  return CHECK_REQUESTED.compare_exchange_strong(expected, false);
}

}  // namespace updater

}  // namespace zentrel
