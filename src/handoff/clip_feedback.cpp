#include "handoff/clip_feedback.h"

namespace zentrel {

void ClipOutcome::record(Kind kind, uint64_t at_ms) {
  // Readers tolerate a one-tick mismatch between the values, so relaxed
  // ordering is enough.
  at_ms_.store(at_ms, std::memory_order_relaxed);
  kind_.store(static_cast<uint8_t>(kind), std::memory_order_relaxed);
  epoch_.fetch_add(1, std::memory_order_relaxed);
}

ClipOutcome::Latest ClipOutcome::latest() const {
  return {.at_ms = at_ms_.load(std::memory_order_relaxed),
          .kind = static_cast<Kind>(kind_.load(std::memory_order_relaxed))};
}

}  // namespace zentrel
