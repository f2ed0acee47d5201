// Feeds arbitrary text to both name-lookup answer readers and the slug maker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "game/game_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  (void)zentrel::game_resolver::universe_id_from(body);
  auto name = zentrel::game_resolver::first_game_name_from(body);
  const std::string slug = zentrel::game_resolver::slugify(name ? *name : body);
  // The slug becomes a folder name.
  if (!zentrel::folder_slug::is_slug(slug)) abort();
  return 0;
}
