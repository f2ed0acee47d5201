#include "ui/recent_clips.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "clips/clipper.h"
#include "clips/thumbnail.h"
#include "config/config.h"
#include "notifications/queue.h"

namespace zentrel::recent_clips {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLandscape = clipper::kLandscapeName;
constexpr std::string_view kLegacyPrefix = "roblox-clip-";
constexpr std::string_view kUnsorted = clipper::kUnsortedFolder;
constexpr std::string_view kFallbackName = "clip";
// "-" and a date and time written in digits and hyphens, ending legacy names.
constexpr size_t kLegacyTimeSuffixBytes = 19;

WallTime modified_of(const struct stat& st) {
  return WallTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                  std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The names in `folder` in the order the file system lists them; empty when
// it cannot be listed.
std::vector<std::string> list(const fs::path& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool only_digits_and_hyphens(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A legacy file name without ".mp4", "roblox-clip-" and a time suffix.
std::string legacy_name(std::string_view name) {
  if (name.ends_with(".mp4")) name.remove_suffix(4);
  if (name.starts_with(kLegacyPrefix)) name.remove_prefix(kLegacyPrefix.size());
  if (name.size() < kLegacyTimeSuffixBytes) return std::string(name);
  const size_t cut = name.size() - kLegacyTimeSuffixBytes;
  const std::string_view suffix = name.substr(cut);
  if (is_continuation_byte(name[cut]) || !suffix.starts_with('-') ||
      !only_digits_and_hyphens(suffix))
    return std::string(name);
  std::string_view stem = name.substr(0, cut);
  if (stem.ends_with('-')) stem.remove_suffix(1);
  return std::string(stem.empty() ? name : stem);
}

}  // namespace

bool is_legacy_clip_name(std::string_view name) {
  return name.size() >= 12 && name.starts_with(kLegacyPrefix) && name.ends_with(".mp4") &&
         !name.ends_with("-vertical.mp4");
}

std::optional<RecentClip> find_landscape(const fs::path& folder) {
  const fs::path landscape = folder / kLandscape;
  struct stat st {};
  if (::stat(landscape.c_str(), &st) == 0) return RecentClip{landscape, modified_of(st)};
  for (const std::string& name : list(folder)) {
    if (!utf8::is_valid(name) || !is_legacy_clip_name(name)) continue;
    const fs::path path = folder / name;
    if (auto entry = lstat_of(path)) return RecentClip{path, modified_of(*entry)};
  }
  return std::nullopt;
}

std::vector<RecentClip> scan(const fs::path& output_folder) {
  std::vector<RecentClip> clips;
  for (const std::string& name : list(output_folder)) {
    if (!utf8::is_valid(name)) continue;
    const fs::path path = output_folder / name;
    const std::optional<struct stat> entry = lstat_of(path);
    if (!entry) continue;
    if (!S_ISDIR(entry->st_mode)) {
      if (is_legacy_clip_name(name)) clips.push_back({path, modified_of(*entry)});
      continue;
    }
    if (name.starts_with('.')) continue;
    if (auto clip = find_landscape(path)) {
      clips.push_back(std::move(*clip));
      continue;
    }
    // A game folder: one clip per clip folder, and no deeper.
    for (const std::string& inner : list(path)) {
      const fs::path clip_folder = path / inner;
      const std::optional<struct stat> inner_entry = lstat_of(clip_folder);
      if (!inner_entry || !S_ISDIR(inner_entry->st_mode)) continue;
      if (auto clip = find_landscape(clip_folder)) clips.push_back(std::move(*clip));
    }
  }
  std::ranges::stable_sort(clips, std::ranges::greater{}, &RecentClip::modified);
  if (clips.size() > kMaxEntries) clips.resize(kMaxEntries);
  return clips;
}

std::string age_text(WallTime modified, WallTime now) {
  const int64_t seconds = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
  if (seconds < 60) return fmt::format("{}s ago", seconds);
  if (seconds < 3600) return fmt::format("{}m ago", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h ago", seconds / 3600);
  return fmt::format("{}d ago", seconds / 86400);
}

std::string clip_name(const fs::path& path) {
  const std::string file = path.filename().native();
  if (file.empty() || !utf8::is_valid(file)) return std::string(kFallbackName);
  if (file != kLandscape) return legacy_name(file);
  const std::string game = path.parent_path().parent_path().filename().native();
  if (game.empty() || game == kUnsorted || !utf8::is_valid(game)) return std::string(kFallbackName);
  return game;
}

std::vector<Entry> entries(const std::vector<RecentClip>& clips, WallTime now) {
  std::vector<Entry> out;
  out.reserve(clips.size());
  for (const RecentClip& clip : clips) {
    out.push_back({std::string(kIdPrefix) + utf8::lossy(clip.path.native()),
                   fmt::format("{} · {}", clip_name(clip.path), age_text(clip.modified, now))});
  }
  return out;
}

std::string empty_text(const Config& config, const ClipKeys* keys) {
  const std::string key = key_combo_text(config.short_clip_hotkey);
  if (keys && keys->taken(ClipKeys::Clip::kShort, config.short_clip_hotkey))
    return notify::how_to_clip(key, true) + " to clip";
  return fmt::format("Press {} in Roblox to clip", key);
}

void populate_recent_clips_submenu(const App& app, platform::Menu& submenu) {
  submenu.clear();
  const std::vector<RecentClip> clips = scan(app.output_folder.effective());
  if (clips.empty()) {
    submenu.add_item(empty_text(*app.config.cached(), &app.clip_keys), false);
    return;
  }
  const WallTime now{std::chrono::milliseconds(app.clock->wall_ms())};
  std::vector<Entry> shown = entries(clips, now);
  for (size_t i = 0; i < shown.size(); ++i)
    submenu.add_item_with_id(std::move(shown[i].id), shown[i].text, true,
                             thumbnail::existing_for(clips[i].path));
}

std::optional<fs::file_time_type> output_dir_mtime(const OutputFolder& folder) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(folder.effective(), ec);
  if (ec) return std::nullopt;
  return time;
}

}  // namespace zentrel::recent_clips
