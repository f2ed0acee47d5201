// A clip key: F1–F12, a letter or a digit, with any of Ctrl, Alt, Shift and
// Super held, and its text as config.toml and the program's texts write it
// ("F10", "Alt+F10", "Ctrl+Shift+K"). One reading of that text for the
// whole program. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"

namespace zentrel {

class KeyCombo {
 public:
  // The modifiers, as bits of modifiers().
  enum Modifier : uint8_t { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

  // F`number` (1 to 12) with `modifiers`.
  static constexpr KeyCombo function_key(int number, uint8_t modifiers = 0) {
    return KeyCombo(static_cast<uint8_t>(number), modifiers);
  }
  // The letter 'A'…'Z' (upper case) or digit '0'…'9' with `modifiers`.
  static constexpr KeyCombo character(char c, uint8_t modifiers = 0) {
    return KeyCombo(static_cast<uint8_t>(c), modifiers);
  }

  constexpr uint8_t modifiers() const { return modifiers_; }
  constexpr bool has(Modifier m) const { return (modifiers_ & m) != 0; }
  constexpr bool is_function_key() const { return key_ >= 1 && key_ <= 12; }
  // 1…12 for a function key, else 0.
  constexpr int function_number() const { return is_function_key() ? key_ : 0; }
  // 'A'…'Z' or '0'…'9' for a letter or digit, else '\0'.
  constexpr char character() const { return is_function_key() ? '\0' : static_cast<char>(key_); }

  constexpr bool operator==(const KeyCombo&) const = default;

 private:
  constexpr KeyCombo(uint8_t key, uint8_t modifiers) : key_(key), modifiers_(modifiers & 15) {}
  uint8_t key_;
  uint8_t modifiers_;
};

// The modifiers in the order every text names them.
inline constexpr KeyCombo::Modifier kKeyModifiers[] = {KeyCombo::kCtrl, KeyCombo::kAlt,
                                                       KeyCombo::kShift, KeyCombo::kSuper};

inline std::string_view modifier_name(KeyCombo::Modifier m) {
  switch (m) {
    case KeyCombo::kCtrl:
      return "Ctrl";
    case KeyCombo::kAlt:
      return "Alt";
    case KeyCombo::kShift:
      return "Shift";
    case KeyCombo::kSuper:
      return "Super";
  }
  return "";
}

// The key alone: "F10", "K", "7".
inline std::string key_name(KeyCombo combo) {
  if (combo.is_function_key()) return "F" + std::to_string(combo.function_number());
  return std::string(1, combo.character());
}

// "Ctrl+Alt+F10": the modifiers in the order Ctrl, Alt, Shift, Super, then
// the key. parse_key_combo reads it back.
inline std::string key_combo_text(KeyCombo combo) {
  std::string text;
  for (KeyCombo::Modifier m : kKeyModifiers)
    if (combo.has(m)) (text += modifier_name(m)) += '+';
  return text + key_name(combo);
}

namespace key_combo_detail {

inline bool same_ascii_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii::to_lower(a[i]) != ascii::to_lower(b[i])) return false;
  return true;
}

inline std::optional<KeyCombo::Modifier> modifier_of(std::string_view part) {
  for (KeyCombo::Modifier m : kKeyModifiers)
    if (same_ascii_text(part, modifier_name(m))) return m;
  // The other names desktops give them.
  if (same_ascii_text(part, "Control")) return KeyCombo::kCtrl;
  if (same_ascii_text(part, "Logo") || same_ascii_text(part, "Meta") ||
      same_ascii_text(part, "Win"))
    return KeyCombo::kSuper;
  return std::nullopt;
}

inline std::optional<KeyCombo> key_of(std::string_view part, uint8_t modifiers) {
  if (part.size() == 1) {
    const char c = ascii::to_upper(part[0]);
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return KeyCombo::character(c, modifiers);
    return std::nullopt;
  }
  if (part.size() > 3 || ascii::to_upper(part[0]) != 'F' || part[1] < '1' || part[1] > '9')
    return std::nullopt;
  int number = part[1] - '0';
  if (part.size() == 3) {
    if (part[2] < '0' || part[2] > '9') return std::nullopt;
    number = number * 10 + (part[2] - '0');
  }
  if (number > 12) return std::nullopt;
  return KeyCombo::function_key(number, modifiers);
}

}  // namespace key_combo_detail

// Reads "F10", " alt+f10 ", "Ctrl + Shift + K", "Super+7": parts joined by
// "+", each trimmed and of any case, the modifiers (Ctrl or Control, Alt,
// Shift, Super, Logo, Meta or Win) in any order, the key last. A letter or
// digit needs Ctrl, Alt or Super: alone or with Shift it would take the key
// from every program's typing. The error says what is wrong with `text`.
inline Result<KeyCombo> parse_key_combo(std::string_view text) {
  namespace d = key_combo_detail;
  const std::string shown(ascii::trim(text));
  if (shown.empty()) return fail("no key named");
  uint8_t modifiers = 0;
  std::string_view rest = shown;
  for (;;) {
    const size_t plus = rest.find('+');
    const std::string_view part = ascii::trim(rest.substr(0, plus));
    if (part.empty()) return fail(fmt::format("'{}' has an empty part", shown));
    if (plus != std::string_view::npos) {
      const auto modifier = d::modifier_of(part);
      if (!modifier) {
        if (d::key_of(part, 0))
          return fail(fmt::format("'{}' names a key before its last part", shown));
        return fail(fmt::format("unknown modifier '{}' in '{}'", part, shown));
      }
      if ((modifiers & *modifier) != 0)
        return fail(fmt::format("'{}' names {} twice", shown, modifier_name(*modifier)));
      modifiers |= *modifier;
      rest.remove_prefix(plus + 1);
      continue;
    }
    const auto combo = d::key_of(part, modifiers);
    if (!combo) {
      if (d::modifier_of(part)) return fail(fmt::format("'{}' names no key after {}", shown, part));
      return fail(fmt::format("unknown key '{}'", part));
    }
    if (!combo->is_function_key() &&
        (modifiers & (KeyCombo::kCtrl | KeyCombo::kAlt | KeyCombo::kSuper)) == 0)
      return fail(fmt::format(
          "'{}' would take a typing key: a letter or digit needs Ctrl, Alt or Super", shown));
    return *combo;
  }
}

}  // namespace zentrel
