#include "recording/segment.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <spdlog/spdlog.h>

#include "base/error.h"

namespace zentrel {
namespace {

// unlink rather than std::filesystem::remove: remove() reports success for a
// file that is already gone, and a vanished segment must be noticed.
int unlink_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::chrono::nanoseconds total_duration(const std::deque<Segment>& segments) {
  std::chrono::nanoseconds total{0};
  for (const Segment& s : segments) total += s.duration;
  return total;
}

void SegmentRing::push(Segment segment) {
  MutexLock lock(mu_);
  segments_.push_back(std::move(segment));
  evict_locked();
}

void SegmentRing::set_limit(std::uint32_t limit_seconds) {
  if (limit_seconds_.exchange(limit_seconds) == limit_seconds) return;
  spdlog::info("segment ring: buffer length now {}s", limit_seconds);
  MutexLock lock(mu_);
  evict_locked();
}

bool SegmentRing::holds(const std::filesystem::path& path) const {
  MutexLock lock(mu_);
  return std::any_of(segments_.begin(), segments_.end(),
                     [&](const Segment& s) { return s.path == path; });
}

size_t SegmentRing::forget(const std::vector<std::filesystem::path>& gone) {
  if (gone.empty()) return 0;
  const std::set<std::filesystem::path> doomed(gone.begin(), gone.end());
  size_t forgotten = 0;
  {
    MutexLock lock(mu_);
    forgotten = std::erase_if(segments_, [&](const Segment& s) { return doomed.contains(s.path); });
  }
  if (forgotten > 0)
    spdlog::warn(
        "segment ring: {} buffered segment files are gone (the first: {}); the buffer "
        "goes on without them",
        forgotten, gone.front().string());
  return forgotten;
}

void SegmentRing::evict_locked() {
  const std::chrono::seconds limit{limit_seconds_.load()};
  // Recomputed over the whole (small) queue each round so the total stays
  // exact as segments leave.
  while (total_duration(segments_) > limit && segments_.size() >= 2) {
    Segment oldest = std::move(segments_.front());
    segments_.pop_front();
    if (int err = unlink_file(oldest.path))
      spdlog::warn("could not delete evicted segment {}: {}", oldest.path.string(),
                   os_error_text(err));
  }
}

std::optional<Whereabouts> newest_whereabouts(const std::vector<Segment>& segments) {
  for (auto it = segments.rbegin(); it != segments.rend(); ++it)
    if (it->where) return it->where;
  return std::nullopt;
}

Snapshot SegmentRing::snapshot_for_clip(std::uint32_t seconds) const {
  const std::chrono::seconds wanted{seconds};
  Snapshot result;
  std::vector<Segment>& taken = result.segments;
  std::chrono::nanoseconds sum{0};
  MutexLock lock(mu_);
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    if (!taken.empty()) {
      // Recording rested between the two for whatever the newer one's own
      // length does not account for.
      const Segment& newer = taken.back();
      const std::chrono::nanoseconds rest = newer.finished_at - it->finished_at - newer.duration;
      if (rest > kLongestBridgedPause) {
        result.stopped_at_pause = rest;
        break;
      }
    }
    taken.push_back(*it);
    sum += it->duration;
    if (sum >= wanted) break;
  }
  std::reverse(taken.begin(), taken.end());
  return result;
}

void SegmentRing::drain_to_disk() {
  MutexLock lock(mu_);
  while (!segments_.empty()) {
    // unlink_file logs its own failure; draining goes on regardless.
    (void)unlink_file(segments_.front().path);
    segments_.pop_front();
  }
}

}  // namespace zentrel
