// Where the ffmpeg program is.
//
// The lookup tries, in order: the copy inside our application bundle (when it
// runs: it answers "-version", which needs the encoder it hands work to), the
// fixed folders, and the user's login shell (not inside the App Sandbox). A
// bundle copy that is there but cannot run ends the search: the system's
// ffmpeg cannot take the command lines the bundle copy translates, so it is
// never used in its place. A found path is remembered for the rest of the
// process; a failed lookup is not, so installing ffmpeg later needs no
// relaunch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "base/mutex.h"

#include "base/thread_annotations.h"

namespace zentrel::ffbin {

// Where one lookup searches.
struct SearchRoots {
  // The running executable; the bundle copy is at ../../Resources/ffmpeg
  // from it. None skips the bundle.
  std::optional<std::filesystem::path> exe_path;
  // Searched in this order, each joined with "ffmpeg".
  std::vector<std::filesystem::path> fixed_dirs;
  // Run as `{shell} -lc "command -v ffmpeg"` unless APP_SANDBOX_CONTAINER_ID
  // is set. None never runs a shell.
  std::optional<std::filesystem::path> login_shell;

  // The machine's roots: the current executable, "/usr/local/bin",
  // "/usr/bin", "/bin" and the user's shell ($SHELL, else "/bin/sh").
  static SearchRoots system();
};

// What one search found.
struct Search {
  std::optional<std::filesystem::path> found;
  // The bundle copy that is there but does not run; set only with `found`
  // empty.
  std::optional<std::filesystem::path> broken_bundle;
  // With broken_bundle: a system ffmpeg that answers "-version", so the
  // fault is ours, not a missing ffmpeg.
  std::optional<std::filesystem::path> system_encoder;
};

// True when `path` names a regular file (links followed) with any execute bit.
bool is_executable(const std::filesystem::path& path);

// One uncached search of `roots` for the tool "ffmpeg", logging the INFO line
// of the source that answered or the WARN line when none did. Thread-safe;
// blocks while the login shell runs.
std::optional<std::filesystem::path> find_with(const SearchRoots& roots);
// The same search, with what it found wrong.
Search search_with(const SearchRoots& roots);

// The text a failed start shows the user: how to install ffmpeg, or, when
// `search` found our bundle copy broken beside a working system ffmpeg,
// that Zentrel's own encoder needs reinstalling.
std::string missing_text(const Search& search);

// A lock-guarded cache over find_with. Thread-safe: the whole search runs
// under the lock, so concurrent callers wait and then share its answer.
class Locator {
 public:
  explicit Locator(SearchRoots roots) : roots_(std::move(roots)) {}
  Locator(const Locator&) = delete;
  Locator& operator=(const Locator&) = delete;

  // The ffmpeg program: the cached path, else a new search whose success is
  // cached. Empty when it cannot be found.
  std::optional<std::filesystem::path> get() const EXCLUDES(mu_);
  // The latest search's outcome (empty before the first).
  Search last_search() const EXCLUDES(mu_);
  // The latest search's broken bundle copy, if that search found one
  // beside a working system ffmpeg.
  std::optional<std::filesystem::path> broken_bundle() const EXCLUDES(mu_);
  // missing_text() of the latest search.
  std::string missing_text() const EXCLUDES(mu_);

  // Forgets the cached path and searches `roots` from now on. For tests that
  // need ffmpeg() to answer from a chosen tree (e.g. the built bundle).
  void reset(SearchRoots roots) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  SearchRoots roots_ GUARDED_BY(mu_);
  mutable std::optional<std::filesystem::path> cached_ GUARDED_BY(mu_);
  mutable Search last_ GUARDED_BY(mu_);
};

}  // namespace zentrel::ffbin
