#include "recording/segment.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// Real segment files in a temporary folder, named by index.
class SegmentFiles {
 public:
  fs::path path_of(int index) const { return dir_.path() / fmt::format("seg-{:06d}.ts", index); }
  Segment make(int index, nanoseconds duration = seconds(1)) const {
    testing::write_file(path_of(index), "ts");
    return Segment{path_of(index), duration};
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
