// A game's name as a folder name ("Pokémon Brick Bronze" →
// "pokemon-brick-bronze", "Доктор Кто" → "доктор-кто"): letters and digits
// of every script are kept, Latin letters with accents reduced to their base
// letter (Latin-1 Supplement and Latin Extended-A), letters of scripts with
// case lower-cased (Latin, Greek, Cyrillic, Armenian), every run of
// anything else (spaces, punctuation, symbols, emoji, bytes that are not
// UTF-8) one "-", none at either end, at most kMaxSlugBytes bytes cut at a
// character boundary. Without any letter or digit the slug is empty; it is
// never "." or "..", and never holds "/" or a control character.
//
// Pure functions, thread-safe; no locale and no Unicode library: the few
// tables below are what a folder name needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zentrel::folder_slug {

// Room for 26 characters of a three-byte script (Japanese) or 80 of Latin,
// well inside a file name's 255 bytes with the clip path around it.
inline constexpr size_t kMaxSlugBytes = 80;

std::string slugify(std::string_view name);

// Whether `slug` is one slugify could have made: a folder name that stays
// inside its parent. Guards slugs read back from files.
bool is_slug(std::string_view slug);

}  // namespace zentrel::folder_slug
