// Strict decimal numbers in text that comes from outside (logs, listings,
// file names).
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>

namespace zentrel {

// The whole of `text` as a decimal number: digits with one optional leading
// "+" (and "-" for signed types), nothing else, within the type's range.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  static_assert(std::is_integral_v<T>);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  } else if (std::is_unsigned_v<T> && text.starts_with('-')) {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace zentrel
