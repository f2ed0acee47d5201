// Feeds arbitrary text to the reader of pgrep's output (the orphaned
// encoders of an earlier run).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capture/screen_area_method.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zentrel::capture::parse_pids(text, 1);
  return 0;
}
