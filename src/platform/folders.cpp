#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace zentrel::platform {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Reads XDG_VIDEOS_DIR="$HOME/..." from user-dirs.dirs.
std::optional<fs::path> xdg_videos_from(const fs::path& user_dirs, const fs::path& home) {
  std::ifstream in(user_dirs);
  std::string line;
  const std::string key = "XDG_VIDEOS_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) return home / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
  auto h = env("HOME");
  if (!h) return std::nullopt;
  return fs::path(*h);
}

fs::path home_or_tmp() { return home_dir().value_or("/tmp"); }

std::optional<fs::path> config_dir() {
  if (auto x = env("XDG_CONFIG_HOME"); x && fs::path(*x).is_absolute()) return fs::path(*x);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<fs::path> videos_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto cfg = config_dir()) {
    if (auto v = xdg_videos_from(*cfg / "user-dirs.dirs", *home); v && *v != *home) return v;
  }
  return *home / "Videos";
}

Result<fs::path> private_temp_dir_under(const fs::path& root) {
  const fs::path dir = root / fmt::format("zentrel-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_error("creating private temporary folder", dir));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(errno_error("inspecting private temporary folder", dir));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    return fail(fmt::format("private temporary folder {} is not a real folder", dir.string()));
  if (st.st_uid != ::getuid())
    return fail(fmt::format("private temporary folder {} belongs to another user (uid {})",
                            dir.string(), st.st_uid));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(errno_error("restricting private temporary folder", dir));
  return dir;
}

Result<fs::path> temp_dir() {
  if (auto t = env("TMPDIR")) return fs::path(*t);
  return private_temp_dir_under("/tmp");
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace zentrel::platform
