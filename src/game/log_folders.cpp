#include "game/log_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include <spdlog/spdlog.h>

#include "base/utf8.h"
#include "platform/folders.h"

namespace zentrel::log_folders {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSoberLogs = ".var/app/org.vinegarhq.Sober/data/sober/appData/logs";
constexpr const char* kVinegarFlatpakData = ".var/app/org.vinegarhq.Vinegar/data/vinegar";
constexpr const char* kWineLocalLogs = "AppData/Local/Roblox/logs";

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The names of the sub-folders of `folder`, sorted so the order is the same
// on every pass; none when it cannot be listed.
std::vector<std::string> sub_folders(const fs::path& folder) {
  std::set<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
      names.emplace(name);
  }
  ::closedir(dir);
  return {names.begin(), names.end()};
}

// Wine gives each user of a prefix a profile under drive_c/users; the user
// is not always ours (Proton-based runners use "steamuser").
void add_prefix(const fs::path& prefix, std::vector<fs::path>& out) {
  const fs::path users = prefix / "drive_c" / "users";
  for (const std::string& user : sub_folders(users)) out.push_back(users / user / kWineLocalLogs);
}

// Vinegar keeps its prefixes under {data}/prefixes and, in newer versions,
// points every prefix's Local AppData at {data}/appdata.
void add_vinegar(const fs::path& data, std::vector<fs::path>& out) {
  for (const std::string& name : sub_folders(data / "prefixes"))
    add_prefix(data / "prefixes" / name, out);
  out.push_back(data / "appdata" / "Roblox" / "logs");
}

// A link named like a log is followed only to a file in the same folder:
// one pointing elsewhere (a huge or endless file) is skipped, with one line
// per path.
bool inside_or_reported(const fs::path& folder, const char* name) {
  std::error_code ec;
  const fs::path entry = folder / name;
  if (!fs::is_symlink(fs::symlink_status(entry, ec))) return true;
  const fs::path target = fs::canonical(entry, ec);
  const fs::path real_folder = fs::canonical(folder, ec);
  if (!ec && target.parent_path() == real_folder) return true;
  thread_local std::set<std::string> reported;
  if (reported.insert(entry.native()).second)
    spdlog::warn("session-log: skipping {}: a link out of the log folder", entry.string());
  return false;
}

bool newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Whether the entry (a link judged by its target) is a regular file. A FIFO
// or device named like a log would block the follower in open() for good and
// hide newer logs; it is skipped, with one line per path.
bool regular_or_reported(int dir_fd, const fs::path& path) {
  struct stat st;
  if (::fstatat(dir_fd, path.filename().c_str(), &st, 0) != 0 || S_ISREG(st.st_mode)) return true;
  thread_local std::set<std::string> reported;
  if (reported.insert(path.native()).second)
    spdlog::warn("session-log: skipping {}: not a regular file", path.string());
  return false;
}

}  // namespace

Environment current() {
  Environment env;
  env.home = platform::home_dir();
  env.data_home = absolute_env("XDG_DATA_HOME");
  env.wine_prefix = absolute_env("WINEPREFIX");
  if (const char* user = std::getenv("USER"); user && utf8::is_valid(user)) env.user = user;
  return env;
}

std::vector<fs::path> candidates(const Environment& env) {
  std::vector<fs::path> out;
  if (env.home) out.push_back(*env.home / kSoberLogs);
  if (env.wine_prefix) add_prefix(*env.wine_prefix, out);
  std::optional<fs::path> data_home = env.data_home;
  if (!data_home && env.home) data_home = *env.home / ".local" / "share";
  if (data_home) add_vinegar(*data_home / "vinegar", out);
  if (env.home) {
    add_vinegar(*env.home / kVinegarFlatpakData, out);
    add_prefix(*env.home / ".wine", out);
  }
  return out;
}

bool is_log_name(std::string_view name, LogKind kind) {
  const std::string_view part = kind == LogKind::kPlayer ? "_Player_" : "_Studio_";
  return name.find(part) != std::string_view::npos && name.ends_with("_last.log");
}

namespace {

// The newest file of `kind` in the open folder `dir`, with its time.
struct Newest {
  std::optional<std::string> name;
  timespec changed_at{};
};

Newest newest_in(DIR* dir, const fs::path& folder, LogKind kind) {
  Newest found;
  while (dirent* entry = ::readdir(dir)) {
    // Names are matched on their bytes: replacing invalid UTF-8 could not
    // change whether these ASCII pieces are present.
    if (!is_log_name(entry->d_name, kind)) continue;
    if (!inside_or_reported(folder, entry->d_name)) continue;
    if (!regular_or_reported(::dirfd(dir), folder / entry->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!found.name || newer(st.st_mtim, found.changed_at)) {
      found.name = entry->d_name;
      found.changed_at = st.st_mtim;
    }
  }
  return found;
}

// Folders in order, entries as listed: a later one wins only when newer.
void offer(Search& found, timespec& best_time, const fs::path& folder, const Newest& newest) {
  if (!newest.name) return;
  if (!found.newest || newer(newest.changed_at, best_time)) {
    found.newest = folder / *newest.name;
    best_time = newest.changed_at;
  }
}

void note_refusal(Search& found) {
  if (errno == EACCES || errno == EPERM) found.refused = true;
}

}  // namespace

Search search(std::span<const fs::path> folders, LogKind kind) {
  Search found;
  timespec best_time{};
  for (const fs::path& folder : folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      note_refusal(found);
      continue;
    }
    found.listed.push_back(folder);
    offer(found, best_time, folder, newest_in(dir, folder, kind));
    ::closedir(dir);
  }
  return found;
}

bool access_refused(std::span<const fs::path> folders) {
  Search found;
  for (const fs::path& folder : folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      note_refusal(found);
      continue;
    }
    ::closedir(dir);
    return false;
  }
  return found.refused;
}

Search Watch::look(std::span<const fs::path> folders, LogKind kind) {
  Search found;
  timespec best_time{};
  folders_read_ = 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::map<fs::path, Folder> seen;
  for (const fs::path& folder : folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
      note_refusal(found);
      continue;
    }
    found.listed.push_back(folder);
    struct stat st;
    const bool stated = ::fstat(::dirfd(dir), &st) == 0;
    Folder entry{stated ? st.st_dev : 0, stated ? st.st_ino : 0,
                 stated ? st.st_mtim : timespec{}, kind, std::nullopt};
    Newest newest;
    const auto known = folders_.find(folder);
    const bool settled = stated && now.tv_sec - st.st_mtim.tv_sec > 1;
    const bool same = known != folders_.end() && settled && known->second.kind == kind &&
                      known->second.device == entry.device && known->second.inode == entry.inode &&
                      !newer(entry.changed_at, known->second.changed_at) &&
                      !newer(known->second.changed_at, entry.changed_at);
    struct stat file;
    if (same && known->second.newest &&
        ::fstatat(::dirfd(dir), known->second.newest->c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0) {
      newest = {known->second.newest, file.st_mtim};
    } else if (!same || known->second.newest) {
      // Changed, new to us, or its newest file went: read it.
      newest = newest_in(dir, folder, kind);
      ++folders_read_;
    }
    ::closedir(dir);
    entry.newest = newest.name;
    offer(found, best_time, folder, newest);
    seen.emplace(folder, std::move(entry));
  }
  folders_ = std::move(seen);
  return found;
}

}  // namespace zentrel::log_folders
