// The replay buffer in memory: the finished segment files, oldest first.
//
// The segment watcher appends each finished file, stamped with where the
// player was and when it finished; the ring evicts (and deletes) the oldest
// files so that the held segments cover no more than the buffer length. A
// clip request takes a snapshot of the newest segments, never reaching back
// across a pause in recording.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "base/mutex.h"

#include "base/thread_annotations.h"

namespace zentrel {

// Where the player was while footage was recorded: the place joined or
// played and, while in it, its server.
struct Whereabouts {
  std::uint64_t place_id = 0;
  std::string job_id;          // empty unless in the place (or unknown)
  std::string server_address;  // empty unless in the place (or unknown)

  bool operator==(const Whereabouts&) const = default;
};

// Where the player is now; none while in no place (or when unknown). Asked
// on a watcher thread, so it must be thread-safe and quick.
using WhereNow = std::function<std::optional<Whereabouts>()>;

// A pause in recording longer than this (beyond the newer segment's own
// length) ends the footage a clip reaches back to: a teleport, a moved window
// or a restarted encoder pause for seconds only, the menu for far longer.
inline constexpr std::chrono::seconds kLongestBridgedPause{10};

// One finished segment file. A plain value: copies share nothing and own no
// file; only the ring owns the files of the segments it holds.
struct Segment {
  std::filesystem::path path;         // absolute, inside the segment folder
  std::chrono::nanoseconds duration;  // play length it adds to the buffer
  std::optional<Whereabouts> where;   // none: in no place, or not known
  // When it finished (steady clock), as the watcher reckons it.
  std::chrono::steady_clock::time_point finished_at{};

  bool operator==(const Segment&) const = default;
};

// The whereabouts of the newest of `segments` that has any; none when none
// has.
std::optional<Whereabouts> newest_whereabouts(const std::vector<Segment>& segments);

// The newest segments a clip takes, oldest first, and the pause in
// recording that stopped the walk back, if one did (how long recording
// rested, the newer segment's own length left out).
struct Snapshot {
  std::vector<Segment> segments;
  std::optional<std::chrono::nanoseconds> stopped_at_pause;
};

// The exact sum of the durations (zero for none). The ring's own queue must
// be read under its lock: see SegmentRing::with_segments.
std::chrono::nanoseconds total_duration(const std::deque<Segment>& segments);

// The rolling list of segments. Created once at start-up and shared by
// std::shared_ptr (recorder, watcher threads, controller, tray). All methods
// are thread-safe; each holds the ring's lock for one operation only and
// takes no other lock meanwhile.
class SegmentRing {
 public:
  explicit SegmentRing(std::uint32_t limit_seconds) : limit_seconds_(limit_seconds) {}
  SegmentRing(const SegmentRing&) = delete;
  SegmentRing& operator=(const SegmentRing&) = delete;

  // The buffer length now in force.
  std::uint32_t limit_seconds() const { return limit_seconds_.load(); }
  // Changes the buffer length at once: a longer one fills up from now on, a
  // shorter one evicts (and deletes) the oldest segments beyond it now.
  void set_limit(std::uint32_t limit_seconds);

  // Appends `segment` as the newest, then deletes the files of the oldest
  // segments while the total exceeds the limit. The newest segment is never
  // evicted, so after a push the total is within the limit or one segment
  // is held. A failed deletion is logged at WARN; the segment leaves anyway.
  void push(Segment segment);

  // Copies of the newest segments, oldest first: walking back from the
  // newest until their sum reaches `seconds` (the crossing one included), or
  // all when the ring holds less, but never past a pause in recording: the
  // walk stops before an older segment that finished more than
  // kLongestBridgedPause plus the newer one's duration before the newer one.
  // Never empty unless the ring is. The ring still owns the files: callers
  // secure them (hard links) at once.
  Snapshot snapshot_for_clip(std::uint32_t seconds) const;
  // The segments of snapshot_for_clip(seconds).
  std::vector<Segment> snapshot(std::uint32_t seconds) const {
    return snapshot_for_clip(seconds).segments;
  }

  // Removes every segment, oldest first, deleting its file; failed
  // deletions are ignored. Leaves the ring empty.
  void drain_to_disk();

  // Whether a held segment has this path.
  bool holds(const std::filesystem::path& path) const;

  // Takes the held segments with these paths out of the ring without
  // touching any file: their files are gone (a temporary-folder cleaner, the
  // user), and a clip reaching back to them would fail. Logged at WARN when
  // any was held; returns how many were.
  size_t forget(const std::vector<std::filesystem::path>& gone);

  // Runs fn(const std::deque<Segment>&) on the held segments (oldest first)
  // under the ring's lock and returns its result, e.g. with total_duration.
  // `fn` must be short and must not call back into the ring.
  template <class Fn>
  auto with_segments(Fn&& fn) const {
    MutexLock lock(mu_);
    return std::forward<Fn>(fn)(std::as_const(segments_));
  }

 private:
  // Evicts while over the limit, never the newest.
  void evict_locked() REQUIRES(mu_);

  // Written by set_limit; read without the lock (a push racing a change
  // evicts by either value, and the change evicts again itself).
  std::atomic<std::uint32_t> limit_seconds_;

  mutable Mutex mu_;
  std::deque<Segment> segments_ GUARDED_BY(mu_);
};

}  // namespace zentrel
