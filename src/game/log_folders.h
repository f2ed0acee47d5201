// Where the game clients on Linux write their logs, and the newest one.
//
// The folders, in the order searched:
//   1. Sober (the player as a flatpak):
//      ~/.var/app/org.vinegarhq.Sober/data/sober/appData/logs
//   2. Wine: the logs folder of every user of $WINEPREFIX's drive_c, then of
//      Vinegar's prefixes and its shared Local AppData folder (both for a
//      Vinegar installed natively and as a flatpak), then of ~/.wine.
// The pure parts take the environment as a value; current() reads it. Any
// thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zentrel::log_folders {

// What the search depends on, read once per pass.
struct Environment {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> data_home;    // $XDG_DATA_HOME when absolute
  std::optional<std::filesystem::path> wine_prefix;  // $WINEPREFIX when absolute
  std::optional<std::string> user;                   // $USER when valid UTF-8
};

Environment current();

// The folders to search, in order, with the Wine prefixes' user folders
// expanded by listing them. A folder may not exist.
std::vector<std::filesystem::path> candidates(const Environment& env);

// Which client's logs: the player's "*_Player_*_last.log" or the studio's
// "*_Studio_*_last.log".
enum class LogKind { kPlayer, kStudio };

// One look at the folders.
struct Search {
  // The followed log: among the files of the kind asked for in every folder
  // that lists, the one with the newest modification time; on equal times
  // the first found (folders in order, entries as listed) wins.
  std::optional<std::filesystem::path> newest;
  // The folders that could be listed, in order.
  std::vector<std::filesystem::path> listed;
  // Some folder exists but listing it was refused for lack of permission.
  bool refused = false;
};

Search search(std::span<const std::filesystem::path> folders, LogKind kind = LogKind::kPlayer);

// Whether some folder exists but cannot be listed for lack of permission
// while none lists: the search's `listed` empty and `refused` set, found
// without reading any folder's entries.
bool access_refused(std::span<const std::filesystem::path> folders);

// search(), repeated each pass at a constant cost however many old logs a
// folder holds: a folder's entries are read again only when the folder
// changed (its modification time, or it was replaced) or changed less than
// a second ago (a change within the file system's time step would not
// show); otherwise only the newest file it gave last time is looked at
// again. A file already in a folder that becomes newer than that one
// without the folder changing (another client writing an old log) is not
// noticed until the folder changes. One thread at a time.
class Watch {
 public:
  Search look(std::span<const std::filesystem::path> folders, LogKind kind);
  // How many folders' entries the last look read.
  size_t folders_read() const { return folders_read_; }

 private:
  struct Folder {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed_at{};
    LogKind kind = LogKind::kPlayer;
    std::optional<std::string> newest;  // a file name in the folder
  };
  std::map<std::filesystem::path, Folder> folders_;
  size_t folders_read_ = 0;
};

// The candidate file name rule: contains "_Player_" (or "_Studio_"), ends
// with "_last.log".
bool is_log_name(std::string_view name, LogKind kind = LogKind::kPlayer);

}  // namespace zentrel::log_folders
