// Where the ffmpeg program is: the system's own, run directly with the
// command lines the capture and clip code build.
//
// The search tries, in order: $ZENTREL_FFMPEG when set, then "ffmpeg" in
// each absolute folder of $PATH, in /usr/bin and in /usr/local/bin, each
// place once. A candidate counts when it is an executable file that answers
// "-version"; one that is there but does not run is passed over (and named
// in the text the user gets when nothing else answers). A found path is
// remembered for the rest of the process; a failed search is not, so
// installing ffmpeg later needs no relaunch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zentrel::ffbin {

// Where one search looks.
struct SearchRoots {
  // Tried first ($ZENTREL_FFMPEG).
  std::optional<std::filesystem::path> chosen;
  // A search path in $PATH's form: each absolute folder in it, in order,
  // joined with "ffmpeg" (empty and relative entries are skipped).
  std::string search_path;
  // Then these folders, each joined with "ffmpeg".
  std::vector<std::filesystem::path> fixed_dirs;

  // The machine's: $ZENTREL_FFMPEG (when not empty), $PATH, "/usr/bin" and
  // "/usr/local/bin".
  static SearchRoots system();
};

// The programs a search of `roots` tries, in order, each once.
std::vector<std::filesystem::path> candidates(const SearchRoots& roots);

// A candidate that is there but did not answer "-version".
struct Broken {
  std::filesystem::path program;
  std::string fault;  // how it ended, or why it did not start
  bool operator==(const Broken&) const = default;
};

// What one search found.
struct Search {
  std::optional<std::filesystem::path> found;
  // The candidates passed over before `found` (all of them when none was).
  std::vector<Broken> broken;
};

// True when `path` names a regular file (links followed) with any execute bit.
bool is_executable(const std::filesystem::path& path);

// One uncached search of `roots`, logging the INFO line of the program that
// answered, a WARN line for each one passed over and a WARN line when none
// answered. Thread-safe; blocks while the candidates answer.
Search search_with(const SearchRoots& roots);
// The program that search found.
std::optional<std::filesystem::path> find_with(const SearchRoots& roots);

// The text a failed start shows the user: how to install ffmpeg, and which
// ffmpeg that is there does not run.
std::string missing_text(const Search& search);

// A lock-guarded cache over search_with. Thread-safe: the whole search runs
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
  // missing_text() of the latest search.
  std::string missing_text() const EXCLUDES(mu_);

  // Forgets the cached path and searches `roots` from now on. For tests
  // that need the encoder found in a folder of their own.
  void reset(SearchRoots roots) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  SearchRoots roots_ GUARDED_BY(mu_);
  mutable std::optional<std::filesystem::path> cached_ GUARDED_BY(mu_);
  mutable Search last_ GUARDED_BY(mu_);
};

}  // namespace zentrel::ffbin
