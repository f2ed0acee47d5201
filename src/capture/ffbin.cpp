#include "capture/ffbin.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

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

std::optional<fs::path> in_bundle(const fs::path& exe) {
  auto exe_dir = parent_of(exe);
  if (!exe_dir) return std::nullopt;
  auto contents = parent_of(*exe_dir);
  if (!contents) return std::nullopt;
  fs::path candidate = *contents / "Resources" / kTool;
  if (!is_executable(candidate)) return std::nullopt;
  // The bundled copy hands the work to the system's encoder: it counts only
  // when that one runs too, so a missing encoder is reported as missing
  // instead of failing every recording start.
  auto probe = run_and_capture({candidate.string(), "-hide_banner", "-version"});
  if (!probe || !probe->status.success()) {
    spdlog::warn("bundled {} at {} cannot run its encoder ({}); looking elsewhere", kTool,
                 candidate.string(), probe ? probe->status.describe() : probe.error().chain());
    return std::nullopt;
  }
  return candidate;
}

std::string trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

std::optional<fs::path> via_login_shell(const fs::path& shell) {
  auto run = run_and_capture({shell.string(), "-lc", fmt::format("command -v {}", kTool)});
  if (!run || !run->status.success()) return std::nullopt;
  std::string answer = trim(utf8::lossy(run->stdout_text));
  if (answer.empty() || !is_executable(answer)) return std::nullopt;
  return fs::path(answer);
}

}  // namespace

SearchRoots SearchRoots::system() {
  return SearchRoots{
      .exe_path = platform::current_exe(),
      .fixed_dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin", "/bin"},
      .login_shell = fs::path("/bin/zsh"),
  };
}

bool is_executable(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<fs::path> find_with(const SearchRoots& roots) {
  if (roots.exe_path) {
    if (auto found = in_bundle(*roots.exe_path)) {
      spdlog::info("resolved {} (bundled) → {}", kTool, found->string());
      return found;
    }
  }
  for (const auto& dir : roots.fixed_dirs) {
    fs::path candidate = dir / kTool;
    if (is_executable(candidate)) {
      spdlog::info("resolved {} → {}", kTool, candidate.string());
      return candidate;
    }
  }
  if (roots.login_shell && !platform::in_app_sandbox()) {
    if (auto found = via_login_shell(*roots.login_shell)) {
      spdlog::info("resolved {} via login shell → {}", kTool, found->string());
      return found;
    }
  }
  spdlog::warn("could not resolve {} to an absolute path — `brew install ffmpeg` if missing",
               kTool);
  return std::nullopt;
}

std::optional<fs::path> Locator::get() {
  MutexLock lock(mu_);
  if (!cached_) cached_ = find_with(roots_);
  return cached_;
}

void Locator::reset(SearchRoots roots) {
  MutexLock lock(mu_);
  roots_ = std::move(roots);
  cached_.reset();
}

Locator& process_locator() {
  static auto* locator = new Locator(SearchRoots::system());
  return *locator;
}

std::optional<fs::path> ffmpeg() { return process_locator().get(); }

}  // namespace zentrel::ffbin
