// Feeds arbitrary text to the encoder's device-listing and pgrep readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capture/ffmpeg_crop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zentrel::capture::parse_screen_index(text);
  (void)zentrel::capture::parse_pids(text, 1);
  return 0;
}
