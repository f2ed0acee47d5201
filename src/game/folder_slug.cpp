#include "game/folder_slug.h"

#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace zentrel::folder_slug {
namespace {

// What one character becomes.
struct Mapped {
  enum Kind { kText, kSeparator, kDropped } kind = kSeparator;
  std::string text;  // kText: the UTF-8 to append
};

// Latin-1 Supplement and Latin Extended-A letters to their base letters,
// U+00C0..U+017F; "" marks the two signs among them (× ÷).
// clang-format off
constexpr const char* kLatinBase[] = {
    // U+00C0
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    // U+00D0
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "ss",
    // U+00E0
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    // U+00F0
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "y",
    // U+0100
    "a", "a", "a", "a", "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",
    // U+0110
    "d", "d", "e", "e", "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",
    // U+0120
    "g", "g", "g", "g", "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",
    // U+0130
    "i", "i", "ij", "ij", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l",
    // U+0140
    "l", "l", "l", "n", "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",
    // U+0150
    "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",
    // U+0160
    "s", "s", "t", "t", "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",
    // U+0170
    "u", "u", "u", "u", "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s",
};
// clang-format on
static_assert(std::size(kLatinBase) == 0x180 - 0xC0);

struct Range {
  uint32_t first, last;
};

// Punctuation, symbols, spaces and emoji outside ASCII: they separate words.
constexpr Range kSeparators[] = {
    {0x0080, 0x00BF},    // C1 controls, no-break space, Latin-1 signs
    {0x037E, 0x037E},    // Greek question mark
    {0x0387, 0x0387},    // Greek ano teleia
    {0x055A, 0x055F},    // Armenian punctuation
    {0x0589, 0x058A},    // Armenian full stop, hyphen
    {0x05BE, 0x05BE},    // Hebrew maqaf
    {0x05C0, 0x05C0},    // Hebrew paseq
    {0x05C3, 0x05C3},    // Hebrew sof pasuq
    {0x060C, 0x060D},    // Arabic comma, date separator
    {0x061B, 0x061F},    // Arabic semicolon .. question mark
    {0x066A, 0x066D},    // Arabic percent sign .. five-pointed star
    {0x06D4, 0x06D4},    // Arabic full stop
    {0x0964, 0x0965},    // Devanagari danda
    {0x0E3F, 0x0E3F},    // Thai baht sign
    {0x2000, 0x2BFF},    // general punctuation .. arrows, symbols, dingbats
    {0x2E00, 0x2E7F},    // supplemental punctuation
    {0x3000, 0x3004},    // ideographic space and punctuation
    {0x3008, 0x3020},    // CJK brackets and marks
    {0x3030, 0x3030},    // wavy dash
    {0x30FB, 0x30FB},    // katakana middle dot
    {0xE000, 0xF8FF},    // private use
    {0xFE10, 0xFE1F},    // vertical forms
    {0xFE30, 0xFE6F},    // CJK compatibility and small forms
    {0xFF01, 0xFF0F},    // fullwidth punctuation
    {0xFF1A, 0xFF20},    // fullwidth ":" .. "@"
    {0xFF3B, 0xFF40},    // fullwidth "[" .. "`"
    {0xFF5B, 0xFF65},    // fullwidth "{" .. halfwidth middle dot
    {0xFFE0, 0xFFFF},    // fullwidth signs, specials
    {0x1F000, 0x1FBFF},  // tiles, cards, emoji, pictographs
};

// Marks that ride on a letter and add nothing to a folder name.
constexpr Range kDropped[] = {
    {0x02B0, 0x036F},    // modifier letters, combining accents (as after "e" in "é" decomposed)
    {0xFE00, 0xFE0F},    // variation selectors
    {0xE0000, 0xE01EF},  // tags, variation selectors supplement
};

bool in(const Range* begin, const Range* end, uint32_t cp) {
  for (const Range* r = begin; r != end; ++r)
    if (cp >= r->first && cp <= r->last) return true;
  return false;
}

// The lower-case letter of `cp` in the scripts with case beyond ASCII.
uint32_t to_lower(uint32_t cp) {
  if (cp >= 0x0391 && cp <= 0x03AB && cp != 0x03A2) return cp + 0x20;  // Greek
  if (cp >= 0x0410 && cp <= 0x042F) return cp + 0x20;                  // Cyrillic А..Я
  if (cp >= 0x0400 && cp <= 0x040F) return cp + 0x50;                  // Ѐ..Џ
  if (((cp >= 0x0460 && cp <= 0x0481) || (cp >= 0x048A && cp <= 0x04BF) ||
       (cp >= 0x04D0 && cp <= 0x052F)) &&
      cp % 2 == 0)
    return cp + 1;
  if (cp >= 0x04C1 && cp <= 0x04CE && cp % 2 == 1) return cp + 1;
  if (cp == 0x04C0) return 0x04CF;
  if (cp >= 0x0531 && cp <= 0x0556) return cp + 0x30;  // Armenian
  if (((cp >= 0x1E00 && cp <= 0x1E95) || (cp >= 0x1EA0 && cp <= 0x1EFF)) && cp % 2 == 0)
    return cp + 1;  // Latin Extended Additional (Vietnamese and others)
  return cp;
}

std::string encode(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

uint32_t decode(std::string_view text, size_t pos, size_t len) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (len == 1) return lead;
  uint32_t cp = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  return cp;
}

Mapped map(uint32_t cp) {
  if (cp < 0x80) {
    if (cp >= 'A' && cp <= 'Z')
      return {Mapped::kText, std::string(1, static_cast<char>(cp - 'A' + 'a'))};
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'))
      return {Mapped::kText, std::string(1, static_cast<char>(cp))};
    return {};
  }
  if (cp == 0xAA) return {Mapped::kText, "a"};  // ª
  if (cp == 0xBA) return {Mapped::kText, "o"};  // º
  if (cp >= 0xC0 && cp < 0x180) {
    const std::string_view base = kLatinBase[cp - 0xC0];
    if (base.empty()) return {};
    return {Mapped::kText, std::string(base)};
  }
  if (cp >= 0xFF10 && cp <= 0xFF19)
    return {Mapped::kText, std::string(1, static_cast<char>('0' + cp - 0xFF10))};
  if (cp >= 0xFF21 && cp <= 0xFF3A)
    return {Mapped::kText, std::string(1, static_cast<char>('a' + cp - 0xFF21))};
  if (cp >= 0xFF41 && cp <= 0xFF5A)
    return {Mapped::kText, std::string(1, static_cast<char>('a' + cp - 0xFF41))};
  if (in(std::begin(kDropped), std::end(kDropped), cp)) return {Mapped::kDropped, {}};
  if (in(std::begin(kSeparators), std::end(kSeparators), cp)) return {};
  return {Mapped::kText, encode(to_lower(cp))};
}

}  // namespace

std::string slugify(std::string_view name) {
  std::string slug;
  bool pending_separator = false;
  for (size_t pos = 0; pos < name.size();) {
    const size_t len = utf8::sequence_length(name, pos);
    const Mapped mapped = len == 0 ? Mapped{} : map(decode(name, pos, len));
    pos += len == 0 ? 1 : len;
    if (mapped.kind == Mapped::kDropped) continue;
    if (mapped.kind == Mapped::kSeparator) {
      pending_separator = !slug.empty();
      continue;
    }
    const size_t needed = mapped.text.size() + (pending_separator ? 1 : 0);
    if (slug.size() + needed > kMaxSlugBytes) break;
    if (pending_separator) slug += '-';
    pending_separator = false;
    slug += mapped.text;
  }
  return slug;
}

bool is_slug(std::string_view slug) {
  if (slug.size() > kMaxSlugBytes || !utf8::is_valid(slug)) return false;
  if (slug.starts_with('-') || slug.ends_with('-') || slug.find("--") != std::string_view::npos)
    return false;
  for (size_t pos = 0; pos < slug.size();) {
    const size_t len = utf8::sequence_length(slug, pos);
    const uint32_t cp = decode(slug, pos, len);
    pos += len;
    if (cp == '-') continue;
    const Mapped mapped = map(cp);
    // Each character is one slugify keeps as it is.
    if (mapped.kind != Mapped::kText || mapped.text != encode(cp)) return false;
  }
  return true;
}

}  // namespace zentrel::folder_slug
