#include "base/duration_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace zentrel {
namespace {

// ".5" for a remainder of 500 in a unit of three digits; empty for none.
std::string fraction(int64_t remainder, int digits) {
  if (remainder == 0) return "";
  std::string text = fmt::format("{:0{}}", remainder, digits);
  while (text.back() == '0') text.pop_back();
  return "." + text;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  const int64_t ns = duration.count() > 0 ? duration.count() : 0;
  struct Unit {
    int64_t size;
    int digits;
    const char* suffix;
  };
  for (const Unit unit :
       {Unit{1'000'000'000, 9, "s"}, Unit{1'000'000, 6, "ms"}, Unit{1'000, 3, "µs"}}) {
    if (ns >= unit.size)
      return fmt::format("{}{}{}", ns / unit.size, fraction(ns % unit.size, unit.digits),
                         unit.suffix);
  }
  return fmt::format("{}ns", ns);
}

}  // namespace zentrel
