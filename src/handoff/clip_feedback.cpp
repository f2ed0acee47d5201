#include "handoff/clip_feedback.h"

#include <chrono>
#include "base/wall_clock.h"

namespace zentrel {

namespace clip_feedback {

constinit std::atomic<uint64_t> LAST_AT_MS{0};
constinit std::atomic<uint8_t> LAST_STATUS{0};
constinit std::atomic<uint64_t> EPOCH{0};

void record(Outcome outcome) {
  // Readers tolerate a one-tick mismatch between the values, so relaxed
  // ordering is enough.
  LAST_AT_MS.store(wall_clock_ms(), std::memory_order_relaxed);
  LAST_STATUS.store(static_cast<uint8_t>(outcome), std::memory_order_relaxed);
  EPOCH.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace clip_feedback

}  // namespace zentrel
