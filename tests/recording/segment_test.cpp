#include "recording/segment.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

// Real segment files in a temporary folder, named by index.
class SegmentFiles {
 public:
  fs::path path_of(int index) const { return dir_.path() / fmt::format("seg-{:06d}.ts", index); }
  Segment make(int index, nanoseconds duration = seconds(1),
               std::chrono::steady_clock::time_point finished_at = {}) const {
    testing::write_file(path_of(index), "ts");
    return Segment{.path = path_of(index), .duration = duration, .finished_at = finished_at};
  }
  // The indices of `held`, in order.
  std::vector<int> indices(const std::vector<Segment>& held) const {
    std::vector<int> out;
    for (const Segment& s : held) out.push_back(std::stoi(s.path.stem().string().substr(4)));
    return out;
  }
  std::vector<int> held(const SegmentRing& ring) const {
    return indices(ring.with_segments(
        [](const std::deque<Segment>& q) { return std::vector<Segment>(q.begin(), q.end()); }));
  }
  std::vector<int> on_disk(int count) const {
    std::vector<int> out;
    for (int i = 0; i < count; ++i)
      if (fs::exists(path_of(i))) out.push_back(i);
    return out;
  }

 private:
  testing::TempDir dir_;
};

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(TotalDuration, SumsExactlyCarryingNanoseconds) {
  EXPECT_EQ(total_duration({}), nanoseconds(0));
  std::deque<Segment> three(3, Segment{"x", milliseconds(600)});
  EXPECT_EQ(total_duration(three), milliseconds(1800));
}

struct PushCase {
  const char* name;
  std::uint32_t limit_seconds;
  nanoseconds duration;
  int pushes;
  std::vector<int> held;  // also exactly the files left on disk
};

TEST(SegmentRing, PushEvictsOldestAndDeletesTheirFiles) {
  const PushCase cases[] = {
      {"steady state at 60 s", 60, seconds(1), 61, range(1, 61)},
      {"limit 0 keeps only the newest", 0, seconds(1), 3, {2}},
      {"1.2 s exceeds a 1 s limit", 1, milliseconds(600), 3, {2}},
      {"a total equal to the limit is kept", 2, milliseconds(500), 5, range(1, 5)},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentFiles files;
    SegmentRing ring(c.limit_seconds);
    for (int i = 0; i < c.pushes; ++i) ring.push(files.make(i, c.duration));
    EXPECT_EQ(files.held(ring), c.held);
    EXPECT_EQ(files.on_disk(c.pushes), c.held);
    EXPECT_EQ(ring.with_segments(total_duration), c.duration * c.held.size());
  }
}

struct SnapshotCase {
  int held;
  nanoseconds duration;
  std::uint32_t seconds;
  std::vector<int> expected;  // oldest first
};

TEST(SegmentRing, SnapshotTakesNewestUntilTheLengthIsReached) {
  const SnapshotCase cases[] = {
      {10, seconds(1), 30, range(0, 10)},
      {10, seconds(1), 10, range(0, 10)},
      {10, seconds(1), 3, {7, 8, 9}},
      {10, seconds(1), 1, {9}},
      {10, seconds(1), 0, {9}},
      {10, milliseconds(600), 1, {8, 9}},
      {10, milliseconds(600), 2, {6, 7, 8, 9}},
      {0, seconds(1), 0, {}},
      {0, seconds(1), 30, {}},
  };
  for (const SnapshotCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} x {} ms, snapshot {} s", c.held,
                             std::chrono::duration_cast<milliseconds>(c.duration).count(),
                             c.seconds));
    SegmentFiles files;
    SegmentRing ring(60);
    for (int i = 0; i < c.held; ++i) ring.push(files.make(i, c.duration));
    std::vector<Segment> snap = ring.snapshot(c.seconds);
    EXPECT_EQ(files.indices(snap), c.expected);
    for (const Segment& s : snap) EXPECT_EQ(s.duration, c.duration);
    EXPECT_EQ(files.held(ring), range(0, c.held));  // a snapshot takes nothing out
  }
}

struct PauseCase {
  const char* name;
  std::vector<milliseconds> finished;  // per segment, oldest first
  nanoseconds duration;
  std::uint32_t seconds;
  std::vector<int> expected;                 // oldest first
  std::optional<nanoseconds> pause_stopped;  // the rest the walk stopped at
};

// A clip never reaches back across a pause in recording: the walk from the
// newest stops at the first rest (finish gap less the newer one's length)
// over 10 s.
TEST(SegmentRing, SnapshotStopsAtAPauseInRecording) {
  const auto every_second = [](int count, milliseconds first) {
    std::vector<milliseconds> out;
    for (int i = 0; i < count; ++i) out.push_back(first + seconds(i));
    return out;
  };
  const auto joined = [](std::vector<milliseconds> a, const std::vector<milliseconds>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const PauseCase cases[] = {
      {"recording without a pause", every_second(6, 1s), seconds(1), 30, range(0, 6), std::nullopt},
      {"a window moved: 4 s pause", {1s, 2s, 7s, 8s}, seconds(1), 30, range(0, 4), std::nullopt},
      {"exactly 10 s is bridged", {1s, 2s, 13s, 14s}, seconds(1), 30, range(0, 4), std::nullopt},
      {"just over 10 s is not",
       {1s, 2s, 13001ms, 14001ms},
       seconds(1),
       30,
       {2, 3},
       milliseconds(10'001)},
      {"an hour in the menu",
       joined(every_second(3, 1s), every_second(2, 3601s)),
       seconds(1),
       30,
       {3, 4},
       seconds(3597)},
      {"the pause lies beyond the length asked",
       joined(every_second(3, 1s), every_second(3, 3601s)),
       seconds(1),
       2,
       {4, 5},
       std::nullopt},
      {"a pause right before the newest", {1s, 2s, 3s, 60s}, seconds(1), 30, {3}, seconds(56)},
      {"the newest of two pauses",
       {1s, 100s, 101s, 200s, 201s},
       seconds(1),
       30,
       {3, 4},
       seconds(98)},
      {"the newer one's own length counts",
       {1s, 11600ms, 12200ms},
       milliseconds(600),
       30,
       range(0, 3),
       std::nullopt},
      {"the newer one's own length only",
       {1s, 11601ms, 12201ms},
       milliseconds(600),
       30,
       {1, 2},
       milliseconds(10'001)},
  };
  for (const PauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentFiles files;
    SegmentRing ring(3600 * 2);
    const std::chrono::steady_clock::time_point start{std::chrono::hours(5)};
    for (size_t i = 0; i < c.finished.size(); ++i)
      ring.push(files.make(static_cast<int>(i), c.duration, start + c.finished[i]));
    const Snapshot snap = ring.snapshot_for_clip(c.seconds);
    EXPECT_EQ(files.indices(snap.segments), c.expected);
    EXPECT_EQ(snap.stopped_at_pause, c.pause_stopped);
    EXPECT_EQ(files.indices(ring.snapshot(c.seconds)), c.expected);
  }
}

TEST(SegmentRing, EvictingAVanishedFileWarnsAndStillShrinks) {
  SegmentFiles files;
  SegmentRing ring(1);
  ring.push(files.make(0));
  fs::remove(files.path_of(0));
  testing::LogCapture log;
  ring.push(files.make(1));
  EXPECT_EQ(files.held(ring), std::vector<int>{1});
  EXPECT_EQ(log.matching("could not delete evicted segment"),
            std::vector<std::string>{fmt::format(
                "WARN could not delete evicted segment {}: No such file or directory (os error 2)",
                files.path_of(0).string())});
}

TEST(SegmentRing, DrainDeletesEveryFileSilently) {
  SegmentFiles files;
  SegmentRing ring(60);
  for (int i = 0; i < 5; ++i) ring.push(files.make(i));
  fs::remove(files.path_of(2));  // already gone: no complaint
  testing::LogCapture log;
  ring.drain_to_disk();
  EXPECT_TRUE(files.held(ring).empty());
  EXPECT_TRUE(files.on_disk(5).empty());
  ring.drain_to_disk();  // an empty ring: nothing to do
  EXPECT_TRUE(ring.snapshot(30).empty());
  EXPECT_EQ(ring.with_segments(total_duration), nanoseconds(0));
  EXPECT_TRUE(log.lines().empty());
}

// A new buffer length takes effect at once: shorter evicts the oldest now
// (their files deleted), longer fills up from now on.
TEST(SegmentRing, LimitChangesApplyToTheRunningRing) {
  struct Case {
    const char* name;
    std::uint32_t from;
    int pushed_before;
    std::uint32_t to;
    int pushed_after;
    std::vector<int> held;
  };
  const Case cases[] = {
      {"shorter evicts the oldest now", 10, 10, 4, 0, range(6, 10)},
      {"longer fills up from now", 4, 10, 8, 3, range(6, 13)},
      {"longer than what arrives keeps all", 3, 3, 60, 5, range(0, 8)},
      {"same length changes nothing", 5, 7, 5, 0, range(2, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentFiles files;
    SegmentRing ring(c.from);
    int next = 0;
    for (int i = 0; i < c.pushed_before; ++i) ring.push(files.make(next++));
    ring.set_limit(c.to);
    EXPECT_EQ(ring.limit_seconds(), c.to);
    for (int i = 0; i < c.pushed_after; ++i) ring.push(files.make(next++));
    EXPECT_EQ(files.held(ring), c.held);
    EXPECT_EQ(files.on_disk(next), c.held) << "evicted files are deleted";
  }
}

}  // namespace
}  // namespace zentrel
