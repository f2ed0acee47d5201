// Durations in the compact form log lines use: the largest unit of s, ms, µs
// and ns with a whole part, then every significant fractional digit
// ("412.5ms", "1s", "31.207s", "0ns"). Negative durations print as zero.
#pragma once

#include <chrono>
#include <string>

namespace zentrel {

std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace zentrel
