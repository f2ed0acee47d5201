// The "Recent Clips" submenu: the five newest clips in the output folder,
// each labelled "{game} · {age}", kept by a Tracker that follows the folder
// from a thread of its own, so the menu is built from what is known and the
// main thread never lists the folder.
//
// The scan, names and ages are pure functions of the file system and a
// clock (any thread); populate_recent_clips_submenu() changes a menu and,
// like changes(), is main-thread only. Every file-system error is absorbed:
// unreadable entries are skipped, nothing is logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/output_folder.h"
#include "base/fd.h"
#include "base/mutex.h"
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

// The newest clips of one output folder, kept up to date by a worker thread
// that owns an inotify descriptor on the folder, its game folders and their
// clip folders: a change re-reads only the entry it names (a whole listing
// only at the start, when the folder appears, or when the kernel dropped
// events), and a folder that is missing is looked for every few seconds.
// Equal times are ordered by path. Thread-safe; the destructor stops and
// joins the worker.
class Tracker {
 public:
  explicit Tracker(std::filesystem::path output_folder);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // At most kMaxEntries, newest first; empty until the first listing ends.
  std::vector<RecentClip> newest() const EXCLUDES(mu_);
  // Raised by one whenever newest() changed.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  // A clip just saved at `clip` (its landscape.mp4): its folder is read at
  // once, whatever the kernel has told yet.
  void saved(const std::filesystem::path& clip) EXCLUDES(mu_);

 private:
  class Worker;
  void publish(std::vector<RecentClip> newest) EXCLUDES(mu_);

  const std::filesystem::path folder_;
  OwnedFd wake_;  // an eventfd: a saved clip or the end
  mutable Mutex mu_;
  std::vector<RecentClip> newest_ GUARDED_BY(mu_);
  std::vector<std::filesystem::path> saved_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> changes_{0};
  std::thread worker_;
};

// Rebuilds `submenu` from what the tracker of `app`'s output folder knows
// (started here on first use, and again when the folder changes): one entry
// per clip, with the clip's thumbnail as its icon where that file exists, or
// the disabled empty-list entry. A clip saved since the last call is handed
// to the tracker. Main thread.
void populate_recent_clips_submenu(const App& app, platform::Menu& submenu);

// Raised by one whenever the tracker in use knows other clips; 0 before
// the first populate_recent_clips_submenu(). Main thread.
uint64_t changes();

// The output folder's modification time (links followed); none when it
// cannot be read. Any thread.
std::optional<std::filesystem::file_time_type> output_dir_mtime(const OutputFolder& folder);

}  // namespace zentrel::recent_clips
