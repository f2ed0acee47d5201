// Feeds arbitrary text to the bookmark decoder; decodable text must
// re-encode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/folder_bookmark.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bm = zentrel::folder_bookmark;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = bm::base64_decode(text);
  if (bytes && bm::base64_encode(*bytes) != text) abort();
  (void)bm::resolve_bookmark(text);
  // Also the record itself, as any bytes behind valid Base64.
  (void)bm::resolve_bookmark(bm::base64_encode(text));
  return 0;
}
