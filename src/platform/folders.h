// The user's folders as a Linux desktop names them.
//
// All functions read the environment on every call (cheap) and are
// thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zentrel::platform {

// $HOME when set and non-empty.
std::optional<std::filesystem::path> home_dir();
// The home folder, or "/tmp" standing in for it when there is none.
std::filesystem::path home_or_tmp();
// $XDG_CONFIG_HOME when absolute, else ~/.config; none without a home.
std::optional<std::filesystem::path> config_dir();
// $XDG_STATE_HOME when absolute, else ~/.local/state; none without a home.
std::optional<std::filesystem::path> state_dir();
// $XDG_CACHE_HOME when absolute, else ~/.cache; none without a home.
std::optional<std::filesystem::path> cache_dir();
// $XDG_RUNTIME_DIR when absolute (the session's private folder, which the
// session manager makes and removes); none otherwise.
std::optional<std::filesystem::path> runtime_dir();
// The XDG videos folder from user-dirs.dirs, else ~/Videos; without a home
// only one user-dirs.dirs names absolutely, else none.
std::optional<std::filesystem::path> videos_dir();
// The per-user temporary folder: $TMPDIR when set, else /tmp/zentrel-{uid},
// created with mode 0700. When that name is taken by a link, something that
// is not a folder, or another user's folder (others could read or plant our
// files there), a fresh private folder with an unpredictable name beside it
// ("zentrel-{uid}-XXXXXX"; under $TMPDIR, when its "zentrel" is taken,
// "zentrel-XXXXXX") stands in, with a WARN naming the owner: another user
// never stops a start. Fails only when no folder can be made at all.
Result<std::filesystem::path> temp_dir();
// temp_dir() without $TMPDIR, with the shared root given (tests).
Result<std::filesystem::path> private_temp_dir_under(const std::filesystem::path& root);
// temp_dir() with $TMPDIR = `chosen` (tests).
Result<std::filesystem::path> temp_dir_in(const std::filesystem::path& chosen);
// This process's mark in the names of the folders it owns, "{pid}.{start}",
// start being the kernel's start time of the process (clock ticks after
// boot): a pid used again later never passes for the owner. Pids are those
// of our pid namespace; a copy in another one sharing the folder is not
// told apart.
std::string own_process_tag();
// Whether the process that `tag` (own_process_tag() of some process) names
// still runs. Reads /proc; a garbled tag names none.
bool process_tag_alive(std::string_view tag);
// Whether a process `pid` exists, whoever it belongs to.
bool process_exists(pid_t pid);
// Whether process `pid` exists and may have made something at `wall_ns`
// (wall-clock nanoseconds since the epoch): it started no later than ten
// minutes after that (room for a clock set forward). A process that started
// later reuses a dead owner's pid.
bool process_started_by(pid_t pid, int64_t wall_ns);
// An open folder that passed the private checks: a real folder (never a
// link), owned by us, mode 0700 (a looser one of ours is tightened). Work
// inside it goes through fd() with the *at() calls, so a folder swapped
// for a link after the check is never followed. Move-only; closes its
// descriptor. Not shared between threads.
class PrivateDir {
 public:
  PrivateDir(PrivateDir&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Creates (mode 0700) or opens the folder `name` inside this one, never
  // through a link, with the same checks.
  Result<PrivateDir> sub(std::string_view name) const;
  // Deletes every entry that is not a folder (links themselves, never what
  // they point at). Returns how many could not be deleted.
  size_t remove_files() const;

 private:
  friend Result<PrivateDir> open_private_dir(const std::filesystem::path&,
                                             std::initializer_list<std::string_view>);
  PrivateDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Opens `base` (followed when it is a link: the user or temp_dir() chose it)
// and then each of `names` below it as a PrivateDir, creating what is
// missing. Errors name the offending folder: "private temporary folder
// {path} is not a real folder" / "... belongs to another user (uid {n})".
Result<PrivateDir> open_private_dir(const std::filesystem::path& base,
                                    std::initializer_list<std::string_view> names);
// The per-user temporary folder of this run (temp_dir() in the program) and
// the folders of ours in it: "zentrel", which holds the pid file's
// neighbours, the concat lists, "segments" and "clip-staging". Constant
// after construction; thread-safe.
class TempFolder {
 public:
  explicit TempFolder(Result<std::filesystem::path> root) : root_(std::move(root)) {}

  // The temporary folder, or why there is none.
  const Result<std::filesystem::path>& root() const { return root_; }
  // {root}/zentrel, and `name` inside it when given; nothing is created.
  Result<std::filesystem::path> path_of(std::string_view name = {}) const;
  // The same folders, made where missing and opened with the private checks.
  Result<PrivateDir> open(std::string_view name = {}) const;

 private:
  const Result<std::filesystem::path> root_;
};

// Path of the running executable.
std::optional<std::filesystem::path> current_exe();

}  // namespace zentrel::platform
