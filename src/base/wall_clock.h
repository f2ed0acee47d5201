// The wall clock as whole units since the UNIX epoch, for file names and
// timestamps that people and other processes read. Durations and time-outs
// use the monotonic clock instead. A clock set before 1970 reads as 0.
#pragma once

#include <chrono>
#include <cstdint>

namespace zentrel {

inline uint64_t wall_clock_since_epoch(std::chrono::nanoseconds unit) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns / unit.count());
}
inline uint64_t wall_clock_ms() { return wall_clock_since_epoch(std::chrono::milliseconds(1)); }
inline uint64_t wall_clock_ns() { return wall_clock_since_epoch(std::chrono::nanoseconds(1)); }

}  // namespace zentrel
