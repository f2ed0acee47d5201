// The "Recent Clips" submenu: the five newest clips in the output folder,
// each labelled "{game} · {age}", and the cheap change test the tray's timer
// uses to decide when to rebuild it.
//
// The scan, names and ages are pure functions of the file system and a
// clock (any thread); populate_recent_clips_submenu() changes a menu and is
// main-thread only. Every file-system error is absorbed: unreadable entries
// are skipped, nothing is logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/output_folder.h"
#include "context/app.h"
#include "platform/status_item.h"

namespace zentrel::recent_clips {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

inline constexpr std::string_view kIdPrefix = "recent:";
// "Press {key} in Roblox to clip", with the short clip's configured key; when
// `keys` says another program holds it, how else to clip.
std::string empty_text(const Config& config, const ClipKeys* keys = nullptr);
inline constexpr size_t kMaxEntries = 5;

// One found clip: its video file and that file's modification time.
struct RecentClip {
  std::filesystem::path path;
  WallTime modified;
};

// One submenu entry: "recent:{path}" and "{name} · {age}".
struct Entry {
  std::string id;
  std::string text;
};

// "roblox-clip-*.mp4" of the older flat naming, not a "-vertical.mp4".
bool is_legacy_clip_name(std::string_view name);

// The clip `folder` holds: its landscape.mp4 (links followed), else its first
// legacy clip file in listing order.
std::optional<RecentClip> find_landscape(const std::filesystem::path& folder);

// Clips under `output_folder` (game folders and their clip folders, a
// landscape.mp4 one level down, legacy files at the top), newest first with
// equal times in listing order, at most kMaxEntries.
std::vector<RecentClip> scan(const std::filesystem::path& output_folder);

// "59s ago", "1m ago", "23h ago", "1d ago"; a time in the future is "0s ago".
std::string age_text(WallTime modified, WallTime now);

// The game folder's name for a landscape.mp4 ("clip" for "_unsorted"), the
// legacy file name without its decorations, or "clip".
std::string clip_name(const std::filesystem::path& path);

// The entries for `clips` at `now`.
std::vector<Entry> entries(const std::vector<RecentClip>& clips, WallTime now);

// Rebuilds `submenu` from a scan of `app`'s output folder: one entry per
// clip, with the clip's thumbnail as its icon where that file exists, or the
// disabled empty-list entry. Main thread.
void populate_recent_clips_submenu(const App& app, platform::Menu& submenu);

// The output folder's modification time (links followed); none when it
// cannot be read. Any thread.
std::optional<std::filesystem::file_time_type> output_dir_mtime(const OutputFolder& folder);

}  // namespace zentrel::recent_clips
