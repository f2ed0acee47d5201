// Feeds arbitrary text to the key-name reading config.toml's hotkeys use.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/key_combo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zentrel::parse_key_combo(text);
  return 0;
}
