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
  for (const auto& game : *entries) {
    // Old slugs and the slugs of names become folder names: nothing unsafe
    // may pass the reader.
    if (game.old_folder.size() > zentrel::game_resolver::kMaxOldSlugChars) abort();
    for (char c : game.old_folder)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) abort();
    if (game.name && !zentrel::folder_slug::is_slug(zentrel::game_resolver::slugify(*game.name)))
      abort();
  }
  return 0;
}
