#include "recording/segment_watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "support/test_support.h"

namespace zentrel::segment_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SegmentNumber, FollowsTheNamingRule) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"seg-000042.ts", 42},
      {"seg-1000000.ts", 1'000'000},
      {"clip-7.mp4", 7},
      {"42.ts", 42},
      {"seg-+7.ts", 7},
      {"seg--7.ts", 7},  // the text after the last "-" counts
      {"seg-18446744073709551615.ts", kMax},
      {"seg-18446744073709551616.ts", std::nullopt},
      {"seg-++7.ts", std::nullopt},
      {"seg-+.ts", std::nullopt},
      {"seg-.ts", std::nullopt},
      {".ts", std::nullopt},
      {"seg-abc.ts", std::nullopt},
      {"seg- 7.ts", std::nullopt},
      {"seg-7.TS", std::nullopt},
      {"seg-7.ts.part", std::nullopt},
      {"seg-7.ts.mp4", std::nullopt},  // only one suffix is cut
      {"notes.txt", std::nullopt},
      {"audio.fifo", std::nullopt},
      {"s\xc3\xa9g-7.ts", 7},
      {"seg\xff-7.ts", std::nullopt},      // not UTF-8
      {"seg\xc0\xaf-7.ts", std::nullopt},  // overlong form
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(segment_number(name), expected) << name;
}

// The file names a ring holds, oldest first; every one must be 1 s long.
std::vector<std::string> held_names(const SegmentRing& ring) {
  return ring.with_segments([](const std::deque<Segment>& segments) {
    std::vector<std::string> out;
    for (const Segment& s : segments) {
      EXPECT_EQ(s.duration, 1s);
      out.push_back(s.path.filename().string());
    }
    return out;
  });
}

struct ScanCase {
  const char* name;
  std::vector<std::string> files;
  std::optional<std::uint64_t> last_before;
  std::vector<std::string> pushed;
  std::optional<std::uint64_t> last_after;
};

TEST(SegmentWatcherScan, PushesFinishedFilesInNumberOrderOnce) {
  const ScanCase cases[] = {
      {"empty folder", {}, std::nullopt, {}, std::nullopt},
      {"one file is still open", {"seg-000000.ts"}, std::nullopt, {}, std::nullopt},
      {"the newest waits",
       {"seg-000002.ts", "seg-000000.ts", "seg-000001.ts"},
       std::nullopt,
       {"seg-000000.ts", "seg-000001.ts"},
       1},
      {"nothing twice", {"seg-000001.ts", "seg-000002.ts"}, 1, {}, 1},
      {"numbers, not text",
       {"seg-1000001.ts", "seg-999998.ts", "seg-1000000.ts", "seg-999999.ts"},
       std::nullopt,
       {"seg-999998.ts", "seg-999999.ts", "seg-1000000.ts"},
       1'000'000},
      {"ten after nine",
       {"seg-000010.ts", "seg-000009.ts", "seg-000011.ts"},
       8,
       {"seg-000009.ts", "seg-000010.ts"},
       10},
      {"gaps and older files",
       {"seg-000003.ts", "seg-000004.ts", "seg-000006.ts", "seg-000008.ts", "seg-000009.ts"},
       4,
       {"seg-000006.ts", "seg-000008.ts"},
       8},
      {"every file with the newest number waits",
       {"seg-000001.ts", "seg-000002.ts", "seg-2.mp4"},
       std::nullopt,
       {"seg-000001.ts"},
       1},
      {"other files are ignored",
       {"notes.txt", "seg-abc.ts", "seg-000000.ts", "seg-000001.ts", "zz-99999999999999999999.ts"},
       std::nullopt,
       {"seg-000000.ts"},
       0},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& name : c.files) testing::write_file(dir.path() / name, "ts");
    SegmentRing ring(std::numeric_limits<std::uint32_t>::max());
    std::optional<std::uint64_t> last = c.last_before;
    scan_once(dir.path(), ring, last);
    EXPECT_EQ(held_names(ring), c.pushed);
    EXPECT_EQ(last, c.last_after);
    if (!c.pushed.empty()) {
      EXPECT_EQ(ring.snapshot(0).front().path, dir.path() / c.pushed.back());  // full paths
    }
  }
}

// Where the player is is asked once per pass that finds something, and
// every segment of the pass carries the answer. Found late, they still
// finished back to back: a second apart, the newest at the pass.
TEST(SegmentWatcherScan, StampsEachPassWithWhereThePlayerIsAndWhen) {
  testing::TempDir dir;
  for (int i : {0, 1, 2}) testing::write_file(dir.path() / fmt::format("seg-{:06d}.ts", i), "ts");
  const Whereabouts in_game{.place_id = 1818, .job_id = "job-1", .server_address = "10.0.0.7"};
  int asked = 0;
  const WhereNow where = [&]() -> std::optional<Whereabouts> {
    ++asked;
    return in_game;
  };
  SegmentRing ring(60);
  std::optional<std::uint64_t> last;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(scan_once(dir.path(), ring, last, where), 2u);
  const auto after = std::chrono::steady_clock::now();
  const std::vector<Segment> first = ring.snapshot(60);
  ASSERT_EQ(first.size(), 2u);
  for (const Segment& s : first) EXPECT_EQ(s.where, in_game);
  EXPECT_EQ(first[1].finished_at - first[0].finished_at, 1s);
  EXPECT_GE(first[1].finished_at, before);
  EXPECT_LE(first[1].finished_at, after);
  EXPECT_EQ(scan_once(dir.path(), ring, last, where), 0u);
  EXPECT_EQ(asked, 1) << "a pass with nothing new asks nothing";

  // Without a source, or with one that knows no place, segments carry none.
  testing::write_file(dir.path() / "seg-000003.ts", "ts");
  EXPECT_EQ(scan_once(dir.path(), ring, last), 1u);
  testing::write_file(dir.path() / "seg-000004.ts", "ts");
  EXPECT_EQ(scan_once(dir.path(), ring, last, [] { return std::optional<Whereabouts>(); }), 1u);
  const std::vector<Segment> all = ring.snapshot(60);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].where, std::nullopt);
  EXPECT_EQ(all[3].where, std::nullopt);
  EXPECT_GE(all[2].finished_at, after);
}

TEST(SegmentWatcherScan, IgnoresTheAudioFifoWithoutOpeningIt) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "audio.fifo").c_str(), 0600), 0);
  for (const char* name : {"seg-000000.ts", "seg-000001.ts"})
    testing::write_file(dir.path() / name, "ts");
  SegmentRing ring(60);
  std::optional<std::uint64_t> last;
  scan_once(dir.path(), ring, last);  // would block if the fifo were opened
  EXPECT_EQ(held_names(ring), std::vector<std::string>{"seg-000000.ts"});
}

// A segment whose file is gone (a temporary-folder cleaner, the user)
// leaves the ring at the next pass: a clip reaching back to it would fail.
// This run's folder is listed anyway; an earlier run's folder is looked at
// as a whole, its single files only when a clip links them.
TEST(SegmentWatcherScan, LetsGoOfSegmentsWhoseFilesAreGone) {
  struct Case {
    std::string name;
    std::vector<fs::path> removed;  // relative to the test folder
    std::vector<std::string> held;  // "{run}/{file}" after the next pass
  };
  const std::vector<Case> cases = {
      {"nothing gone",
       {},
       {"a/seg-000000.ts", "a/seg-000001.ts", "b/seg-000000.ts", "b/seg-000001.ts"}},
      {"a file of this run",
       {"b/seg-000000.ts"},
       {"a/seg-000000.ts", "a/seg-000001.ts", "b/seg-000001.ts"}},
      {"an earlier run's folder", {"a"}, {"b/seg-000000.ts", "b/seg-000001.ts"}},
      {"this run's folder", {"b"}, {"a/seg-000000.ts", "a/seg-000001.ts"}},
      {"the whole segment folder", {""}, {}},
      {"a file of an earlier run",
       {"a/seg-000001.ts"},
       {"a/seg-000000.ts", "a/seg-000001.ts", "b/seg-000000.ts", "b/seg-000001.ts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path top = dir.path() / "segments";
    SegmentRing ring(60);
    std::optional<std::uint64_t> last;
    for (const char* run : {"a", "b"}) {
      for (int i : {0, 1, 2})
        testing::write_file(top / run / fmt::format("seg-{:06d}.ts", i), "ts");
      last.reset();
      EXPECT_EQ(scan_once(top / run, ring, last), 2u);
    }
    testing::LogCapture log;
    for (const fs::path& gone : c.removed) fs::remove_all(top / gone);
    scan_once(top / "b", ring, last);
    std::vector<std::string> held;
    for (const Segment& s : ring.snapshot(60))
      held.push_back((s.path.parent_path().filename() / s.path.filename()).string());
    EXPECT_EQ(held, c.held);
    const bool lost = c.held.size() < 4;
    EXPECT_EQ(log.matching("WARN segment ring: ").size(), lost ? 1u : 0u);
  }
}

TEST(SegmentWatcherScan, UnlistableFolderWarnsAndPushesNothing) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "segments";
  SegmentRing ring(60);
  std::optional<std::uint64_t> last = 3;
  testing::LogCapture log;
  scan_once(missing, ring, last);
  EXPECT_TRUE(held_names(ring).empty());
  EXPECT_EQ(last, 3u);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{fmt::format(
                "WARN segment watcher: read_dir({}) failed: No such file or directory (os error 2)",
                missing.string())});
}

// A watcher thread over a real folder; stopping it is timed loosely.
class Watcher {
 public:
  Watcher(fs::path folder, std::shared_ptr<SegmentRing> ring, bool stopped = false)
      : stop_(std::make_shared<std::atomic<bool>>(stopped)),
        thread_(run, std::move(folder), std::move(ring), stop_, arrival_, WhereNow{}) {}
  ~Watcher() {
    if (thread_.joinable()) stop();
  }
  std::chrono::steady_clock::duration stop() {
    const auto start = std::chrono::steady_clock::now();
    stop_->store(true);
    thread_.join();
    return std::chrono::steady_clock::now() - start;
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::int64_t>> arrival_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::thread thread_;
};

TEST(SegmentWatcher, ReturnsAtOnceWhenAlreadyStopped) {
  testing::TempDir dir;
  testing::LogCapture log;
  auto ring = std::make_shared<SegmentRing>(60);
  std::thread(run, dir.path() / "missing", ring, std::make_shared<std::atomic<bool>>(true),
              std::make_shared<std::atomic<std::int64_t>>(0), WhereNow{})
      .join();
  EXPECT_TRUE(log.lines().empty());  // no pass was made
}

TEST(SegmentWatcher, SurvivesTheFolderVanishingAndStopsPromptly) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "segments";
  fs::create_directory(folder);
  for (int i : {0, 1}) testing::write_file(folder / fmt::format("seg-{:06d}.ts", i), "ts");
  testing::LogCapture log;
  auto ring = std::make_shared<SegmentRing>(60);
  Watcher watcher(folder, ring);
  using Names = std::vector<std::string>;
  EXPECT_TRUE(testing::wait_until([&] { return held_names(*ring) == Names{"seg-000000.ts"}; }));

  fs::remove_all(folder);
  const std::string warning = fmt::format(
      "WARN segment watcher: read_dir({}) failed: No such file or directory (os error 2)",
      folder.string());
  EXPECT_TRUE(testing::wait_until([&] { return log.matching(warning).size() >= 2; }));
  // Its segment went with the folder: the ring lets it go.
  EXPECT_EQ(held_names(*ring), Names{});

  fs::create_directory(folder);
  for (int i : {1, 2, 3}) testing::write_file(folder / fmt::format("seg-{:06d}.ts", i), "ts");
  EXPECT_TRUE(testing::wait_until([&] {
    return held_names(*ring) == Names{"seg-000001.ts", "seg-000002.ts"};
  }));
  EXPECT_LT(watcher.stop(), 1s);  // about 50 ms; loose on a busy machine
}

// The watcher against the real encoder: segments arrive while it records,
// each one already complete, and the last file is never taken.
TEST(SegmentWatcher, FollowsRealFfmpegSegments) {
  testing::TempDir dir;
  auto ring = std::make_shared<SegmentRing>(60);
  Watcher watcher(dir.path(), ring);
  auto ffmpeg = Subprocess::spawn({.argv = {"ffmpeg",
                                            "-hide_banner",
                                            "-loglevel",
                                            "error",
                                            "-re",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "testsrc=size=160x120:rate=10",
                                            "-t",
                                            "3.5",
                                            "-c:v",
                                            "libx264",
                                            "-preset",
                                            "ultrafast",
                                            "-g",
                                            "10",
                                            "-f",
                                            "segment",
                                            "-segment_time",
                                            "1",
                                            "-segment_format",
                                            "mpegts",
                                            "-reset_timestamps",
                                            "1",
                                            "-y",
                                            (dir.path() / "seg-%06d.ts").string()}});
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().chain();

  ASSERT_TRUE(testing::wait_until([&] { return !held_names(*ring).empty(); }, 10s));
  auto running = ffmpeg->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value()) << "the first segment should arrive while recording";
  std::map<std::string, std::uintmax_t> sizes_when_taken;
  for (const auto& name : held_names(*ring))
    sizes_when_taken[name] = fs::file_size(dir.path() / name);

  auto status = ffmpeg->wait();
  ASSERT_TRUE(status && status->success());
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    on_disk.push_back(entry.path().filename().string());
  std::sort(on_disk.begin(), on_disk.end());
  ASSERT_GE(on_disk.size(), 3u);
  on_disk.pop_back();  // the newest is never taken
  EXPECT_TRUE(testing::wait_until([&] { return held_names(*ring) == on_disk; }));
  for (const auto& [name, size] : sizes_when_taken)
    EXPECT_EQ(fs::file_size(dir.path() / name), size) << name << " grew after it was taken";
}

}  // namespace
}  // namespace zentrel::segment_watcher
