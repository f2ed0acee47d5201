#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace zentrel::platform {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Reads XDG_VIDEOS_DIR="$HOME/..." from user-dirs.dirs; a value under the
// home counts only when there is one.
std::optional<fs::path> xdg_videos_from(const fs::path& user_dirs,
                                        const std::optional<fs::path>& home) {
  std::ifstream in(user_dirs);
  std::string line;
  const std::string key = "XDG_VIDEOS_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      if (!home) return std::nullopt;
      return *home / fs::path(value.substr(5)).relative_path();
    }
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  return std::nullopt;
}

Error not_real_folder(const fs::path& dir) {
  return Error(fmt::format("private temporary folder {} is not a real folder", dir.string()));
}

// The checks on an open folder; tightens a loose mode of ours.
Result<void> check_private(int fd, const fs::path& dir) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno_error("inspecting private temporary folder", dir));
  if (!S_ISDIR(st.st_mode)) return fail(not_real_folder(dir));
  if (st.st_uid != ::getuid())
    return fail(fmt::format("private temporary folder {} belongs to another user (uid {})",
                            dir.string(), st.st_uid));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    return fail(errno_error("restricting private temporary folder", dir));
  return {};
}

// Creates or opens `name` in the folder `parent_fd` without following a link.
Result<int> open_private_at(int parent_fd, std::string_view name_view, const fs::path& dir) {
  const std::string name(name_view);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return fail(fmt::format("private temporary folder {}: bad name", dir.string()));
  if (::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_error("creating private temporary folder", dir));
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_real_folder(dir));
    return fail(errno_error("opening private temporary folder", dir));
  }
  if (auto ok = check_private(fd, dir); !ok) {
    ::close(fd);
    return fail(std::move(ok.error()));
  }
  return fd;
}

}  // namespace

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PrivateDir> PrivateDir::sub(std::string_view name) const {
  const fs::path dir = path_ / fs::path(std::string(name));
  auto fd = open_private_at(fd_, name, dir);
  if (!fd) return fail(std::move(fd.error()));
  return PrivateDir(*fd, dir);
}

size_t PrivateDir::remove_files() const {
  // A listing of its own: the DIR takes ownership of the descriptor.
  const int list_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return 0;
  DIR* listing = ::fdopendir(list_fd);
  if (!listing) {
    ::close(list_fd);
    return 0;
  }
  size_t failed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      continue;
    if (::unlinkat(fd_, entry->d_name, 0) != 0 && errno != ENOENT) ++failed;
  }
  ::closedir(listing);
  return failed;
}

Result<PrivateDir> open_private_dir(const fs::path& base,
                                    std::initializer_list<std::string_view> names) {
  const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return fail(errno_error("opening temporary folder", base));
  PrivateDir dir(base_fd, base);
  for (std::string_view name : names) {
    auto next = dir.sub(name);
    if (!next) return fail(std::move(next.error()));
    dir = std::move(*next);
  }
  return dir;
}

Result<fs::path> TempFolder::path_of(std::string_view name) const {
  if (!root_) return fail(root_.error());
  const fs::path ours = *root_ / "zentrel";
  return name.empty() ? ours : ours / name;
}

Result<PrivateDir> TempFolder::open(std::string_view name) const {
  if (!root_) return fail(root_.error());
  if (name.empty()) return open_private_dir(*root_, {"zentrel"});
  return open_private_dir(*root_, {"zentrel", name});
}

std::optional<fs::path> home_dir() {
  auto h = env("HOME");
  if (!h) return std::nullopt;
  return fs::path(*h);
}

fs::path home_or_tmp() { return home_dir().value_or("/tmp"); }

namespace {

// An XDG base folder: the variable when it holds an absolute path (relative
// ones are invalid and ignored), else `below_home` under the home folder.
std::optional<fs::path> xdg_base(const char* variable, std::string_view below_home) {
  if (auto x = env(variable); x && fs::path(*x).is_absolute()) return fs::path(*x);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / below_home;
}

}  // namespace

std::optional<fs::path> config_dir() { return xdg_base("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> state_dir() { return xdg_base("XDG_STATE_HOME", ".local/state"); }
std::optional<fs::path> cache_dir() { return xdg_base("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> runtime_dir() {
  auto x = env("XDG_RUNTIME_DIR");
  if (!x || !fs::path(*x).is_absolute()) return std::nullopt;
  return fs::path(*x);
}

std::optional<fs::path> videos_dir() {
  auto home = home_dir();
  if (auto cfg = config_dir()) {
    if (auto v = xdg_videos_from(*cfg / "user-dirs.dirs", home); v && v != home) return v;
  }
  if (!home) return std::nullopt;
  return *home / "Videos";
}

namespace {

// "uid {n}", with the user's name when the system knows it.
std::string owner_text(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return fmt::format("{} (uid {})", found->pw_name, uid);
  return fmt::format("uid {}", uid);
}

// Why `dir` cannot be ours: none when it is missing or a real folder of ours.
std::optional<std::string> taken_because(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return fmt::format("is a link owned by {}", owner_text(st.st_uid));
  if (!S_ISDIR(st.st_mode)) return fmt::format("is not a folder (owner {})", owner_text(st.st_uid));
  if (st.st_uid != ::getuid()) return fmt::format("belongs to {}", owner_text(st.st_uid));
  return std::nullopt;
}

// A fresh private folder "{parent}/{prefix}-XXXXXX" with an unpredictable
// name, for when the usual one is taken.
Result<fs::path> fresh_private_dir(const fs::path& parent, const std::string& prefix,
                                   const fs::path& usual, const std::string& why) {
  std::string pattern = (parent / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return fail(errno_error("creating a private temporary folder beside", usual));
  spdlog::warn("temporary folder {} {}: using {} instead", usual.string(), why, pattern);
  return fs::path(pattern);
}

}  // namespace

Result<fs::path> private_temp_dir_under(const fs::path& root) {
  const std::string name = fmt::format("zentrel-{}", ::getuid());
  const fs::path dir = root / name;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_error("creating private temporary folder", dir));
  // Another user who made the usual name first must not stop a start.
  if (auto why = taken_because(dir)) return fresh_private_dir(root, name, dir, *why);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(errno_error("inspecting private temporary folder", dir));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(errno_error("restricting private temporary folder", dir));
  return dir;
}

Result<fs::path> temp_dir_in(const fs::path& chosen) {
  // The user's own choice is used as it is; only our folder in it is
  // checked, since others may share it (TMPDIR=/tmp).
  const fs::path ours = chosen / "zentrel";
  if (auto why = taken_because(ours)) return fresh_private_dir(chosen, "zentrel", ours, *why);
  return chosen;
}

Result<fs::path> temp_dir() {
  if (auto t = env("TMPDIR")) return temp_dir_in(fs::path(*t));
  return private_temp_dir_under("/tmp");
}

namespace {

// Field 22 of /proc/{pid}/stat: the process's start in clock ticks after
// boot. The name field before it may hold spaces and parentheses.
std::optional<std::string> start_ticks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  // After the name: state is field 3, so start time is the 20th from here.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  return field;
}

}  // namespace

std::string own_process_tag() {
  static const std::string tag =
      fmt::format("{}.{}", ::getpid(), start_ticks(::getpid()).value_or("0"));
  return tag;
}

bool process_tag_alive(std::string_view tag) {
  const size_t dot = tag.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  pid_t pid = 0;
  for (char c : tag.substr(0, dot)) {
    if (c < '0' || c > '9' || pid > 100'000'000) return false;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return false;
  const std::optional<std::string> started = start_ticks(pid);
  return started && *started == tag.substr(dot + 1);
}

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// The boot's wall-clock time in seconds ("btime" of /proc/stat).
std::optional<int64_t> boot_seconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  int64_t value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

bool process_started_by(pid_t pid, int64_t wall_ns) {
  if (!process_exists(pid)) return false;
  const std::optional<std::string> ticks = start_ticks(pid);
  const std::optional<int64_t> boot = boot_seconds();
  const long per_second = ::sysconf(_SC_CLK_TCK);
  // Unreadable: the process may well be the owner.
  if (!ticks || !boot || per_second <= 0) return true;
  const int64_t started_s = *boot + std::strtoll(ticks->c_str(), nullptr, 10) / per_second;
  // The wall clock may have been set forward since: a generous margin keeps
  // a live owner from passing for a dead one.
  constexpr int64_t kMarginS = 600;
  return started_s <= wall_ns / 1'000'000'000 + kMarginS;
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace zentrel::platform
