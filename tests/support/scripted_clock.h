// A clock a test moves by hand: the monotonic time and the wall time stay
// where they are set. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>

#include "base/clock.h"

namespace zentrel::testing {

class ScriptedClock final : public Clock {
 public:
  explicit ScriptedClock(SteadyTime start = SteadyTime{} + std::chrono::hours(1),
                         uint64_t wall_ms = 1'700'000'000'000)
      : steady_(start), wall_ms_(wall_ms) {}

  SteadyTime steady_now() const override { return steady_.load(); }
  uint64_t wall_ms() const override { return wall_ms_.load(); }

  void set(SteadyTime at) { steady_.store(at); }
  // Moves both clocks on by `by`.
  void advance(std::chrono::nanoseconds by) {
    steady_.store(steady_.load() + by);
    wall_ms_.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(by).count()));
  }

 private:
  std::atomic<SteadyTime> steady_;
  std::atomic<uint64_t> wall_ms_;
};

}  // namespace zentrel::testing
