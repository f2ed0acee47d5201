// Feeds arbitrary text to the games-cache.json reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "game/game_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto entries = zentrel::game_resolver::parse_cache(text);
  if (!entries) return 0;
  for (const auto& [place_id, slug] : *entries) {
    // Slugs become folder names: nothing unsafe may pass the reader.
    if (slug.size() > zentrel::game_resolver::kMaxSlugChars) abort();
    for (char c : slug)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) abort();
    (void)place_id;
  }
  return 0;
}
