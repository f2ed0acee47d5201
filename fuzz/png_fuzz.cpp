// Feeds arbitrary bytes to the PNG logo decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/png_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  auto image = zentrel::platform::decode_rgba_png_bytes(bytes);
  if (image && image->pixels.size() != size_t{image->width} * image->height * 4) abort();
  return 0;
}
