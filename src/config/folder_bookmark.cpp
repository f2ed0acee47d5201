#include "config/folder_bookmark.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/utf8.h"
#include "config/config.h"

namespace zentrel::folder_bookmark {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kNotInAlphabet = -1;

constexpr std::array<int, 256> make_decode_table() {
  std::array<int, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}
constexpr std::array<int, 256> kDecode = make_decode_table();

// The record: magic, version, then little-endian device (8 bytes), inode
// (8 bytes), path length (4 bytes) and the path's bytes. The version lets a
// later release change the layout and still recognise old bookmarks.
constexpr std::string_view kMagic = "ZTBM";
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderBytes = kMagic.size() + 1 + 8 + 8 + 4;

struct Record {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string path;
};

void put_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t get_le(std::string_view in, size_t pos, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= static_cast<uint64_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
  return value;
}

std::string encode_record(const Record& r) {
  std::string out(kMagic);
  out += static_cast<char>(kVersion);
  put_le(out, r.device, 8);
  put_le(out, r.inode, 8);
  put_le(out, r.path.size(), 4);
  out += r.path;
  return out;
}

Result<Record> decode_record(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes || bytes.substr(0, kMagic.size()) != kMagic)
    return fail("not a folder bookmark");
  const auto version = static_cast<uint8_t>(bytes[kMagic.size()]);
  if (version != kVersion) return fail(fmt::format("unsupported bookmark version {}", version));
  size_t pos = kMagic.size() + 1;
  Record r;
  r.device = get_le(bytes, pos, 8);
  r.inode = get_le(bytes, pos + 8, 8);
  const uint64_t length = get_le(bytes, pos + 16, 4);
  pos += 20;
  if (bytes.size() - pos != length) return fail("bookmark record has the wrong length");
  r.path = std::string(bytes.substr(pos));
  if (r.path.empty() || r.path.front() != '/' || r.path.find('\0') != std::string::npos)
    return fail("bookmark record holds no absolute path");
  return r;
}

Result<struct stat> stat_folder(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno_error("reading folder", path));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", path.string()));
  return st;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail(fmt::format("invalid length {}: not a multiple of 4", text.size()));
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t symbols = text.size() - padding;
  for (size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') return fail(fmt::format("invalid padding at offset {}", i));
    if (kDecode[c] == kNotInAlphabet)
      return fail(fmt::format("invalid byte 0x{:02X} at offset {}", c, i));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t kept = last ? 4 - padding : 4;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k)
      n = n << 6 |
          (k < kept ? static_cast<uint32_t>(kDecode[static_cast<unsigned char>(text[i + k])]) : 0u);
    // Padding leaves 4 or 2 bits of the last symbol unused; an encoder
    // writes them as zero, so anything else is not a canonical encoding.
    const uint32_t spare_mask = kept == 2 ? 0xFFFF : kept == 3 ? 0xFF : 0;
    if (n & spare_mask)
      return fail(fmt::format("invalid last symbol at offset {}: stray bits", i + kept - 1));
    out += static_cast<char>((n >> 16) & 0xFF);
    if (kept >= 3) out += static_cast<char>((n >> 8) & 0xFF);
    if (kept == 4) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::optional<std::string> make_bookmark(const fs::path& folder) {
  if (!utf8::is_valid(folder.native())) return std::nullopt;
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  Result<struct stat> st = ec ? fail(errno_error("resolving", folder, ec)) : stat_folder(absolute);
  if (!st) {
    spdlog::warn("bookmark generation failed for {}: {}", folder.string(), st.error().chain());
    return std::nullopt;
  }
  Record record{.device = static_cast<uint64_t>(st->st_dev),
                .inode = static_cast<uint64_t>(st->st_ino),
                .path = absolute.native()};
  return base64_encode(encode_record(record));
}

std::optional<fs::path> resolve_bookmark(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) {
    spdlog::warn("bookmark base64 decode failed: {}", bytes.error().chain());
    return std::nullopt;
  }
  auto record = decode_record(*bytes);
  // The device and inode are not compared: a folder replaced at the same
  // path is still the folder the user chose by that path.
  Result<struct stat> st = record ? stat_folder(record->path) : fail(record.error());
  if (!st) {
    spdlog::warn("bookmark resolve failed: {}", st.error().chain());
    return std::nullopt;
  }
  fs::path path = record->path;
  spdlog::debug("bookmark resolved → {}", path.string());
  return path;
}

}  // namespace zentrel::folder_bookmark
