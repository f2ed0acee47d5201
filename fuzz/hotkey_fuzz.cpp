// Feeds arbitrary text to the key-name parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hotkeys/hotkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zentrel::hotkey::parse_key(text);
  return 0;
}
