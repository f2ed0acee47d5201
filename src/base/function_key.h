// The function keys F1–F12, the only keys the clip hotkeys use, and the one
// reading of a key's name as settings store it ("F10", " f9 "). Pure;
// thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ascii.h"

namespace zentrel {

enum class FunctionKey : uint8_t {
  kF1 = 1,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12
};

// "F1" to "F12".
inline std::string_view function_key_name(FunctionKey key) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
  return kNames[static_cast<size_t>(key) - 1];
}

// 1 for F1 … 12 for F12.
inline int function_key_number(FunctionKey key) { return static_cast<int>(key); }

// The key `text` names once trimmed and upper-cased; none for anything else.
inline std::optional<FunctionKey> parse_function_key(std::string_view text) {
  const std::string name = ascii::to_upper(ascii::trim(text));
  for (uint8_t n = 1; n <= 12; ++n) {
    const auto key = static_cast<FunctionKey>(n);
    if (name == function_key_name(key)) return key;
  }
  return std::nullopt;
}

}  // namespace zentrel
