// Locale-independent ASCII case folding: bytes outside A–Z pass unchanged, so
// UTF-8 text stays valid.
#pragma once

#include <string>
#include <string_view>

namespace zentrel::ascii {

inline char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

}  // namespace zentrel::ascii
