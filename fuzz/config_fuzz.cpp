// Feeds arbitrary text to the configuration reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = zentrel::parse_config(text);
  if (config) {
    zentrel::clamp_to_sane_ranges(*config);
    (void)zentrel::config_to_toml(*config);
  }
  return 0;
}
