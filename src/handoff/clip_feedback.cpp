#include "handoff/clip_feedback.h"

namespace zentrel {

void ClipOutcome::record(Kind kind, uint64_t at_ms, std::string detail, uint64_t request_id) {
  // Readers tolerate a one-tick mismatch between the values, so relaxed
  // ordering is enough.
  at_ms_.store(at_ms, std::memory_order_relaxed);
  kind_.store(static_cast<uint8_t>(kind), std::memory_order_relaxed);
  const uint64_t epoch = epoch_.fetch_add(1, std::memory_order_relaxed) + 1;
  MutexLock lock(mu_);
  told_ = {epoch, kind, std::move(detail), request_id};
  if (request_id != 0) {
    answers_[next_answer_] = told_;
    next_answer_ = (next_answer_ + 1) % answers_.size();
  }
}

std::optional<ClipOutcome::Told> ClipOutcome::told_for(uint64_t request_id) const {
  if (request_id == 0) return std::nullopt;
  MutexLock lock(mu_);
  for (const Told& answer : answers_)
    if (answer.request_id == request_id) return answer;
  return std::nullopt;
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
