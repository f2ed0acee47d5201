#include "platform/ffbin.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/ascii.h"
#include "base/subprocess.h"
#include "base/utf8.h"
#include "platform/folders.h"
#include "platform/sandbox.h"

namespace zentrel::ffbin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTool = "ffmpeg";

// The parent folder, or none for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (p.relative_path().empty()) return std::nullopt;
  return p.parent_path();
}

// The bundle copy's place, when `exe` sits in a bundle's MacOS folder.
std::optional<fs::path> bundle_copy(const fs::path& exe) {
  auto exe_dir = parent_of(exe);
  if (!exe_dir) return std::nullopt;
  auto contents = parent_of(*exe_dir);
  if (!contents) return std::nullopt;
  return *contents / "Resources" / kTool;
}

// Empty when `program -version` succeeds, else why not.
std::optional<std::string> version_fault(const fs::path& program) {
  auto probe = run_and_capture({program.string(), "-hide_banner", "-version"});
  if (probe && probe->status.success()) return std::nullopt;
  return probe ? probe->status.describe() : probe.error().chain();
}

std::optional<fs::path> via_login_shell(const fs::path& shell) {
  auto run = run_and_capture({shell.string(), "-lc", fmt::format("command -v {}", kTool)});
  if (!run || !run->status.success()) return std::nullopt;
  std::string answer(ascii::trim(utf8::lossy(run->stdout_text)));
  if (answer.empty() || !is_executable(answer)) return std::nullopt;
  return fs::path(answer);
}

// The user's shell, whose login profile may add ffmpeg's folder to PATH.
fs::path users_shell() {
  const char* shell = std::getenv("SHELL");
  if (shell && *shell == '/' && is_executable(shell)) return shell;
  return "/bin/sh";
}

}  // namespace

SearchRoots SearchRoots::system() {
  return SearchRoots{
      .exe_path = platform::current_exe(),
      .fixed_dirs = {"/usr/local/bin", "/usr/bin", "/bin"},
      .login_shell = users_shell(),
  };
}

bool is_executable(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

namespace {

// The fixed folders, then the login shell: the system's own ffmpeg.
std::optional<fs::path> system_ffmpeg(const SearchRoots& roots, bool log) {
  for (const auto& dir : roots.fixed_dirs) {
    fs::path candidate = dir / kTool;
    if (is_executable(candidate)) {
      if (log) spdlog::info("resolved {} → {}", kTool, candidate.string());
      return candidate;
    }
  }
  if (roots.login_shell && !platform::in_app_sandbox()) {
    if (auto found = via_login_shell(*roots.login_shell)) {
      if (log) spdlog::info("resolved {} via login shell → {}", kTool, found->string());
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace

Search search_with(const SearchRoots& roots) {
  Search search;
  if (const std::optional<fs::path> bundled =
          roots.exe_path ? bundle_copy(*roots.exe_path) : std::nullopt;
      bundled && is_executable(*bundled)) {
    // The bundled copy hands the work to the system's encoder: it counts only
    // when that one runs too. Without it the system's ffmpeg would get
    // command lines it cannot take, so the search ends here either way.
    const std::optional<std::string> fault = version_fault(*bundled);
    if (!fault) {
      spdlog::info("resolved {} (bundled) → {}", kTool, bundled->string());
      search.found = bundled;
      return search;
    }
    spdlog::warn("bundled {} at {} cannot run its encoder ({})", kTool, bundled->string(), *fault);
    std::optional<fs::path> system = system_ffmpeg(roots, false);
    if (system && !version_fault(*system)) {
      spdlog::warn(
          "{} at {} runs, but cannot take our command lines; Zentrel's encoder needs "
          "reinstalling",
          kTool, system->string());
      search.broken_bundle = bundled;
      search.system_encoder = std::move(system);
      return search;
    }
  } else {
    search.found = system_ffmpeg(roots, true);
    if (search.found) return search;
  }
  spdlog::warn("could not resolve {} to an absolute path — `sudo apt install ffmpeg` if missing",
               kTool);
  return search;
}

std::optional<fs::path> find_with(const SearchRoots& roots) { return search_with(roots).found; }

std::string missing_text(const Search& search) {
  if (search.broken_bundle)
    return fmt::format(
        "Zentrel's encoder at {} does not start, though ffmpeg is installed at {}. Reinstall "
        "Zentrel.",
        search.broken_bundle->string(), search.system_encoder->string());
  return "ffmpeg not found. Install it with `sudo apt install ffmpeg` (or your distribution's "
         "ffmpeg package) and relaunch.";
}

std::optional<fs::path> Locator::get() const {
  MutexLock lock(mu_);
  if (!cached_) {
    last_ = search_with(roots_);
    cached_ = last_.found;
  }
  return cached_;
}

Search Locator::last_search() const {
  MutexLock lock(mu_);
  return last_;
}

std::optional<fs::path> Locator::broken_bundle() const {
  MutexLock lock(mu_);
  return last_.broken_bundle;
}

void Locator::reset(SearchRoots roots) {
  MutexLock lock(mu_);
  roots_ = std::move(roots);
  cached_.reset();
  last_ = Search{};
}

std::string Locator::missing_text() const { return ffbin::missing_text(last_search()); }

}  // namespace zentrel::ffbin
