#include "platform/ffbin.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/subprocess.h"

namespace zentrel::ffbin {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTool = "ffmpeg";

// Empty when `program -version` succeeds, else why not.
std::optional<std::string> version_fault(const fs::path& program) {
  auto probe = run_and_capture({program.string(), "-hide_banner", "-version"});
  if (probe && probe->status.success()) return std::nullopt;
  return probe ? probe->status.describe() : probe.error().chain();
}

// `folder` joined with the tool's name, trailing slashes dropped; none for
// a relative or empty folder, which would depend on where we were started.
std::optional<fs::path> tool_in(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return fs::path(folder) / kTool;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

SearchRoots SearchRoots::system() {
  SearchRoots roots{.search_path = env_or_empty("PATH"),
                    .fixed_dirs = {"/usr/bin", "/usr/local/bin"}};
  if (std::string chosen = env_or_empty("ZENTREL_FFMPEG"); !chosen.empty())
    roots.chosen = std::move(chosen);
  return roots;
}

std::vector<fs::path> candidates(const SearchRoots& roots) {
  std::vector<fs::path> found;
  const auto add = [&found](std::optional<fs::path> candidate) {
    if (candidate && std::find(found.begin(), found.end(), *candidate) == found.end())
      found.push_back(std::move(*candidate));
  };
  if (roots.chosen) add(*roots.chosen);
  const std::string_view search_path = roots.search_path;
  for (size_t start = 0; start <= search_path.size();) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    add(tool_in(search_path.substr(start, end - start)));
    start = end + 1;
  }
  for (const fs::path& dir : roots.fixed_dirs) add(tool_in(dir.native()));
  return found;
}

bool is_executable(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Search search_with(const SearchRoots& roots) {
  Search search;
  for (const fs::path& candidate : candidates(roots)) {
    if (!is_executable(candidate)) continue;
    if (std::optional<std::string> fault = version_fault(candidate)) {
      spdlog::warn("{} at {} does not run ({}); looking further", kTool, candidate.string(),
                   *fault);
      search.broken.push_back({candidate, std::move(*fault)});
      continue;
    }
    spdlog::info("resolved {} → {}", kTool, candidate.string());
    search.found = candidate;
    return search;
  }
  spdlog::warn("could not resolve {} to an absolute path — `sudo apt install ffmpeg` if missing",
               kTool);
  return search;
}

std::optional<fs::path> find_with(const SearchRoots& roots) { return search_with(roots).found; }

std::string missing_text(const Search& search) {
  std::string text =
      "ffmpeg not found. Install it with `sudo apt install ffmpeg` (or your distribution's "
      "ffmpeg package) and relaunch.";
  for (const Broken& broken : search.broken)
    text +=
        fmt::format(" {} is there but does not run ({}).", broken.program.string(), broken.fault);
  return text;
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

void Locator::reset(SearchRoots roots) {
  MutexLock lock(mu_);
  roots_ = std::move(roots);
  cached_.reset();
  last_ = Search{};
}

std::string Locator::missing_text() const { return ffbin::missing_text(last_search()); }

}  // namespace zentrel::ffbin
