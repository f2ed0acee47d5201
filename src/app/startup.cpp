#include "app/startup.h"

#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace zentrel::startup {
namespace fs = std::filesystem;

namespace {

// A copy beside `to` renamed onto it, then `from` removed: the move between
// file systems, where rename refuses.
std::error_code copy_across(const fs::path& from, const fs::path& to) {
  const fs::path partial = to.string() + ".tmp";
  std::error_code ec;
  fs::copy_file(from, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return ec;
  }
  fs::remove(from, ec);
  return ec;
}

}  // namespace

bool move_old_game_cache(const fs::path& old_file, const fs::path& cache_file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(old_file, ec))) return false;
  if (fs::exists(fs::symlink_status(cache_file, ec))) return false;
  fs::create_directories(cache_file.parent_path(), ec);
  if (!ec) fs::rename(old_file, cache_file, ec);
  if (ec == std::errc::cross_device_link) ec = copy_across(old_file, cache_file);
  if (ec) {
    spdlog::warn("could not move the game cache {} → {}: {}", old_file.string(),
                 cache_file.string(), ec.message());
    return false;
  }
  spdlog::info("moved the game cache {} → {}", old_file.string(), cache_file.string());
  return true;
}

std::string quoted_for_log(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace zentrel::startup
