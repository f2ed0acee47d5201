// The clocks the system reads: the monotonic clock for intervals, pauses and
// time-outs, and the wall clock for what people and other processes see.
// Reached through the App context so that tests can script time.
// Thread-safe: implementations keep no state, or atomic state only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace zentrel {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  // Milliseconds since the UNIX epoch; 0 for a clock set before 1970.
  virtual uint64_t wall_ms() const = 0;
};

// The machine's clocks. One stateless instance, shared.
std::shared_ptr<const Clock> system_clock();

}  // namespace zentrel
