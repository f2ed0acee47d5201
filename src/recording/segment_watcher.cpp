#include "recording/segment_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/error.h"
#include "base/utf8.h"

namespace zentrel::segment_watcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Numbered {
  std::uint64_t number;
  fs::path path;
};

// The numbered entries of `folder`, or the listing error. `complete` tells
// whether the listing reached the end.
std::optional<std::error_code> list_numbered(const fs::path& folder, std::vector<Numbered>& out,
                                             bool& complete) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  complete = false;
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;  // the rest cannot be read: take what was listed
    const fs::path& path = it->path();
    if (auto number = segment_number(path.filename().native())) out.push_back({*number, path});
  }
  complete = true;
  return std::nullopt;
}

// The ring's segments whose files are gone. In `folder`: those missing from
// `listed` (when `listed` is complete), or all of them (`folder_gone`). In
// other folders (earlier runs): all of those folders that no longer exist.
// Only paths are compared under the ring's lock; folders are looked at
// after it.
std::vector<fs::path> vanished(const SegmentRing& ring, const fs::path& folder,
                               const std::vector<Numbered>& listed, bool complete,
                               bool folder_gone) {
  std::set<fs::path> present;
  if (complete)
    for (const Numbered& entry : listed) present.insert(entry.path);
  std::vector<fs::path> gone;
  std::map<fs::path, std::vector<fs::path>> elsewhere;
  ring.with_segments([&](const std::deque<Segment>& segments) {
    for (const Segment& s : segments) {
      fs::path parent = s.path.parent_path();
      if (parent != folder)
        elsewhere[std::move(parent)].push_back(s.path);
      else if (folder_gone || (complete && !present.contains(s.path)))
        gone.push_back(s.path);
    }
  });
  for (auto& [other, paths] : elsewhere) {
    struct stat st;
    if (::stat(other.c_str(), &st) != 0 && errno == ENOENT)
      gone.insert(gone.end(), paths.begin(), paths.end());
  }
  return gone;
}

// The encoder creates files under the umask; footage is ours alone. Never
// through a link, and a FIFO is not waited on.
void make_private(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace

std::optional<std::uint64_t> segment_number(std::string_view file_name) {
  if (!utf8::is_valid(file_name)) return std::nullopt;
  std::string_view stem;
  if (file_name.ends_with(".ts"))
    stem = file_name.substr(0, file_name.size() - 3);
  else if (file_name.ends_with(".mp4"))
    stem = file_name.substr(0, file_name.size() - 4);
  else
    return std::nullopt;
  if (auto dash = stem.rfind('-'); dash != std::string_view::npos) stem.remove_prefix(dash + 1);
  if (stem.starts_with('+')) stem.remove_prefix(1);
  // from_chars takes no sign for unsigned types and rejects overflow.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
  if (stem.empty() || ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return value;
}

size_t scan_once(const fs::path& folder, SegmentRing& ring,
                 std::optional<std::uint64_t>& last_pushed, const WhereNow& where) {
  std::vector<Numbered> entries;
  bool complete = false;
  const std::optional<std::error_code> failed = list_numbered(folder, entries, complete);
  if (failed)
    spdlog::warn("segment watcher: read_dir({}) failed: {}", folder.string(),
                 os_error_text(failed->value()));
  const bool folder_gone = failed && *failed == std::errc::no_such_file_or_directory;
  (void)ring.forget(vanished(ring, folder, entries, complete, folder_gone));
  if (failed || entries.empty()) return 0;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Numbered& a, const Numbered& b) { return a.number < b.number; });
  // The highest number is the file the encoder is still writing.
  const std::uint64_t newest = entries.back().number;
  std::erase_if(entries, [&](const Numbered& entry) {
    return entry.number >= newest || (last_pushed && entry.number <= *last_pushed);
  });
  if (entries.empty()) return 0;
  // Asked only when there is something to stamp: the answer may take a lock.
  const std::optional<Whereabouts> at = where ? where() : std::nullopt;
  // The encoder wrote them back to back, however late they are found (our
  // process held, a slow pass): the newest finished about now, each older
  // one a segment length before the next.
  constexpr std::chrono::seconds kLength{1};
  Clock::time_point finished = Clock::now() - kLength * static_cast<int>(entries.size() - 1);
  for (Numbered& entry : entries) {
    spdlog::debug("segment finalized: {}", entry.path.string());
    make_private(entry.path);
    ring.push(Segment{
        .path = std::move(entry.path), .duration = kLength, .where = at, .finished_at = finished});
    finished += kLength;
    last_pushed = entry.number;
  }
  return entries.size();
}

void run(fs::path folder, std::shared_ptr<SegmentRing> ring,
         std::shared_ptr<std::atomic<bool>> stop,
         std::shared_ptr<std::atomic<std::int64_t>> last_arrival, WhereNow where) {
  std::optional<std::uint64_t> last_pushed;
  if (stop->load()) return;
  for (;;) {
    if (scan_once(folder, *ring, last_pushed, where) > 0)
      last_arrival->store(Clock::now().time_since_epoch().count());
    const auto deadline = Clock::now() + kPassInterval;
    while (Clock::now() < deadline) {
      if (stop->load()) return;
      std::this_thread::sleep_for(kStopCheckInterval);
    }
    if (stop->load()) return;
  }
}

}  // namespace zentrel::segment_watcher
