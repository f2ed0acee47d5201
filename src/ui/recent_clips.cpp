#include "ui/recent_clips.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/threads.h"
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

namespace {

// The clip folders of game folder `game`, each read by `each`.
template <class Each>
void for_each_clip_folder(const fs::path& game, Each each) {
  for (const std::string& inner : list(game)) {
    const fs::path clip_folder = game / inner;
    const std::optional<struct stat> inner_entry = lstat_of(clip_folder);
    if (inner_entry && S_ISDIR(inner_entry->st_mode)) each(clip_folder);
  }
}

// Newest first, equal times in the order given; at most kMaxEntries.
std::vector<RecentClip> newest_of(std::vector<RecentClip> clips) {
  std::ranges::stable_sort(clips, std::ranges::greater{}, &RecentClip::modified);
  if (clips.size() > kMaxEntries) clips.resize(kMaxEntries);
  return clips;
}

}  // namespace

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
    for_each_clip_folder(path, [&](const fs::path& clip_folder) {
      if (auto clip = find_landscape(clip_folder)) clips.push_back(std::move(*clip));
    });
  }
  return newest_of(std::move(clips));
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

namespace {

// A file's time set alone (not with its access time) is told as IN_MODIFY.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;
// How often a missing output folder is looked for.
constexpr int kMissingFolderRetryMs = 2000;

bool within(const fs::path& path, const fs::path& folder) {
  auto [end, ignored] = std::ranges::mismatch(folder, path);
  return end == folder.end();
}

}  // namespace

// What the worker knows: the clips of each entry it read (a legacy file or
// clip folder at the top, or a clip folder of a game folder) and its
// watches. Paths compare part by part, so a folder's entries sort together.
class Tracker::Worker {
 public:
  explicit Worker(Tracker& tracker) : tracker_(tracker), root_(tracker.folder_) {}

  void run() {
    inotify_ = OwnedFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    while (!stopping()) {
      if (!root_watched_) relearn_all();
      take_saved();
      tracker_.publish(newest());
      pollfd fds[2] = {{tracker_.wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, root_watched_ ? -1 : kMissingFolderRetryMs);
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents) {
        uint64_t count = 0;
        (void)!::read(tracker_.wake_.get(), &count, sizeof count);
      }
      if (fds[1].revents) read_events();
    }
  }

 private:
  bool stopping() {
    MutexLock lock(tracker_.mu_);
    return tracker_.stopping_;
  }

  void take_saved() {
    std::vector<fs::path> saved;
    {
      MutexLock lock(tracker_.mu_);
      saved.swap(tracker_.saved_);
    }
    for (const fs::path& clip : saved) {
      const fs::path clip_folder = clip.parent_path();
      if (!within(clip_folder, root_) || clip_folder == root_) continue;
      if (clip_folder.parent_path() == root_) {
        learn_top(clip_folder);
      } else if (clip_folder.parent_path().parent_path() == root_) {
        watch(clip_folder.parent_path());
        learn_clip_folder(clip_folder);
      }
    }
  }

  void watch(const fs::path& folder) {
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kFolderEvents);
    // Without a watch (none left: ENOSPC), the folder is still read again
    // when the folder holding it changes.
    if (wd >= 0) watches_[wd] = folder;
  }

  void forget(const fs::path& path) {
    for (auto it = clips_.lower_bound(path); it != clips_.end() && within(it->first, path);)
      it = clips_.erase(it);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (within(it->second, path) && it->second != root_) {
        ::inotify_rm_watch(inotify_.get(), it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void learn_clip_folder(const fs::path& clip_folder) {
    watch(clip_folder);
    clips_.erase(clip_folder);
    if (auto clip = find_landscape(clip_folder)) clips_[clip_folder] = {std::move(*clip)};
  }

  // An entry of the output folder, read as scan() reads it.
  void learn_top(const fs::path& path) {
    forget(path);
    const std::string name = path.filename().native();
    if (!utf8::is_valid(name)) return;
    const std::optional<struct stat> entry = lstat_of(path);
    if (!entry) return;
    if (!S_ISDIR(entry->st_mode)) {
      if (is_legacy_clip_name(name)) clips_[path] = {{path, modified_of(*entry)}};
      return;
    }
    if (name.starts_with('.')) return;
    watch(path);
    if (auto clip = find_landscape(path)) {
      clips_[path] = {std::move(*clip)};
      return;
    }
    for_each_clip_folder(path, [&](const fs::path& folder) { learn_clip_folder(folder); });
  }

  void relearn_all() {
    for (const auto& [wd, folder] : watches_) ::inotify_rm_watch(inotify_.get(), wd);
    watches_.clear();
    clips_.clear();
    const int wd = ::inotify_add_watch(inotify_.get(), root_.c_str(), kFolderEvents);
    root_watched_ = wd >= 0;
    if (!root_watched_) return;
    watches_[wd] = root_;
    for (const std::string& name : list(root_)) learn_top(root_ / name);
  }

  void read_events() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        handle(*event);
        if (!root_watched_) return;  // every later event is of the folder gone
      }
    }
  }

  void handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      root_watched_ = false;
      return;
    }
    const auto it = watches_.find(event.wd);
    if (it == watches_.end()) return;
    const fs::path folder = it->second;
    if (event.mask & IN_IGNORED) {
      watches_.erase(it);
      if (folder == root_) root_watched_ = false;
      return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (folder == root_) root_watched_ = false;
      return;  // the folder holding it tells
    }
    const fs::path path = event.len > 0 ? folder / event.name : folder;
    if (folder == root_) {
      learn_top(path);
    } else if (folder.parent_path() == root_) {
      // In a top folder: a clip folder of a game, or the top folder's own
      // clip file, which may make it a clip folder or a game folder.
      if (event.mask & IN_ISDIR) {
        if (event.mask & (IN_DELETE | IN_MOVED_FROM))
          forget(path);
        else if (!clips_.contains(folder))
          learn_clip_folder(path);
      } else {
        learn_top(folder);
      }
    } else if (!(event.mask & IN_ISDIR) && path.filename() != clipper::kPartialLandscapeName) {
      // The join's writes are not a clip until it is renamed into place.
      learn_clip_folder(folder);
    }
  }

  std::vector<RecentClip> newest() const {
    std::vector<RecentClip> all;
    for (const auto& [entry, clips] : clips_) all.insert(all.end(), clips.begin(), clips.end());
    const size_t keep = std::min(all.size(), kMaxEntries);
    // Equal times by path, so the order does not depend on the order learnt.
    std::ranges::partial_sort(all, all.begin() + static_cast<ptrdiff_t>(keep),
                              [](const RecentClip& a, const RecentClip& b) {
                                return a.modified != b.modified ? a.modified > b.modified
                                                                : a.path < b.path;
                              });
    all.resize(keep);
    return all;
  }

  Tracker& tracker_;
  const fs::path root_;
  OwnedFd inotify_;
  bool root_watched_ = false;
  std::map<int, fs::path> watches_;
  std::map<fs::path, std::vector<RecentClip>> clips_;
};

namespace {

// Without a trailing separator, so that a clip's folders compare equal to it.
fs::path without_trailing_separator(fs::path folder) {
  while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

}  // namespace

Tracker::Tracker(fs::path output_folder)
    : folder_(without_trailing_separator(std::move(output_folder))),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  worker_ = spawn_thread([this] { Worker(*this).run(); });
}

Tracker::~Tracker() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  worker_.join();
}

std::vector<RecentClip> Tracker::newest() const {
  MutexLock lock(mu_);
  return newest_;
}

void Tracker::saved(const fs::path& clip) {
  {
    MutexLock lock(mu_);
    saved_.push_back(clip);
  }
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Tracker::publish(std::vector<RecentClip> newest) {
  {
    MutexLock lock(mu_);
    const bool same = std::ranges::equal(newest, newest_, [](const auto& a, const auto& b) {
      return a.path == b.path && a.modified == b.modified;
    });
    if (same) return;
    newest_ = std::move(newest);
  }
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

// The tracker the menu reads and the outcome it last handed on; main thread.
struct Current {
  std::unique_ptr<Tracker> tracker;
  uint64_t told_epoch = 0;
};

Current& current() {
  static Current* const held = new Current;  // used until the process ends
  return *held;
}

Tracker& tracker_for(const fs::path& folder) {
  Current& now = current();
  if (!now.tracker || now.tracker->folder() != folder)
    now.tracker = std::make_unique<Tracker>(folder);
  return *now.tracker;
}

}  // namespace

void populate_recent_clips_submenu(const App& app, platform::Menu& submenu) {
  Tracker& tracker = tracker_for(app.output_folder.effective());
  if (const uint64_t epoch = app.clip_outcome.epoch(); epoch != current().told_epoch) {
    current().told_epoch = epoch;
    const ClipOutcome::Told told = app.clip_outcome.told();
    if (told.kind == ClipOutcome::Kind::kSaved && !told.detail.empty()) tracker.saved(told.detail);
  }
  submenu.clear();
  const std::vector<RecentClip> clips = tracker.newest();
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

uint64_t changes() {
  const Current& now = current();
  return now.tracker ? now.tracker->changes() : 0;
}

std::optional<fs::file_time_type> output_dir_mtime(const OutputFolder& folder) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(folder.effective(), ec);
  if (ec) return std::nullopt;
  return time;
}

}  // namespace zentrel::recent_clips
