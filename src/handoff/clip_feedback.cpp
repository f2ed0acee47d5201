#include "handoff/clip_feedback.h"

namespace zentrel {

void ClipOutcome::record(Kind kind, uint64_t at_ms, std::string detail) {
  // Readers tolerate a one-tick mismatch between the values, so relaxed
  // ordering is enough.
  at_ms_.store(at_ms, std::memory_order_relaxed);
  kind_.store(static_cast<uint8_t>(kind), std::memory_order_relaxed);
  const uint64_t epoch = epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
  MutexLock lock(mu_);
  told_ = {epoch, kind, std::move(detail)};
}

ClipOutcome::Told ClipOutcome::told() const {
  MutexLock lock(mu_);
  return told_;
}

ClipOutcome::Latest ClipOutcome::latest() const {
  return {.at_ms = at_ms_.load(std::memory_order_relaxed),
          .kind = static_cast<Kind>(kind_.load(std::memory_order_relaxed))};
}

}  // namespace zentrel
