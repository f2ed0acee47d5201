#include "recording/recorder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "game/roblox_window.h"
#include "support/fake_capture.h"
#include "support/stand_in_game.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

size_t ring_size(const SegmentRing& ring) {
  return ring.with_segments([](const auto& segments) { return segments.size(); });
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

Config crop_config() {
  Config config = Config::defaults();
  config.capture_method = CaptureMethodChoice::kScreenArea;
  return config;
}

const Whereabouts kInPlace{.place_id = 1818, .job_id = "job-1", .server_address = "10.0.0.7"};

// A private display with the stand-in game on it, the system's ffmpeg, and
// a recorder over a fresh segment folder whose segments are stamped kInPlace
// while in_place_ says so.
class RecorderOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ring_ = std::make_shared<SegmentRing>(60);
    auto recorder = Recorder::create_in(app_, dir_.path() / "segments", crop_config(), ring_, {},
                                        [this]() -> std::optional<Whereabouts> {
                                          if (!in_place_.load()) return std::nullopt;
                                          return kInPlace;
                                        });
    ASSERT_TRUE(recorder) << recorder.error().chain();
    recorder_ = *recorder;
    // The game's window is up before any start: each test's first run crops to it.
    ASSERT_TRUE(testing::wait_until([&] {
      return roblox_window::find_window(*app_.desktop.window_list.get(), {})
          .has_value();
    }));
  }

  // Starts recording as the Controller does: again on each pass until the
  // back end is ready (the game's window has kept its size for a moment).
  bool records() {
    return testing::wait_until(
        [&] { return recorder_->start() && recorder_->status() == CaptureStatus::kRunning; },
        std::chrono::seconds(10));
  }

  bool segments_arrive() {
    return testing::wait_until([&] { return ring_size(*ring_) >= 1; }, std::chrono::seconds(8));
  }

  TempDir dir_;
  TempDir config_home_;
  App app_{{.config_file = config_home_.path() / "Zentrel" / "config.toml"}};
  testing::GameOnDisplay game_{app_};
  std::atomic<bool> in_place_{false};
  std::shared_ptr<SegmentRing> ring_;
  std::shared_ptr<Recorder> recorder_;
};

// Each segment carries where the player was when it finished, and when.
TEST_F(RecorderOnDisplay, SegmentsCarryWhereThePlayerWasWhenTheyFinished) {
  in_place_.store(true);
  ASSERT_TRUE(records());
  ASSERT_TRUE(
      testing::wait_until([&] { return ring_size(*ring_) >= 2; }, std::chrono::seconds(10)));
  in_place_.store(false);  // the player left
  ASSERT_TRUE(testing::wait_until([&] { return !ring_->snapshot(1).back().where; },
                                  std::chrono::seconds(10)));
  recorder_->stop();
  const std::vector<Segment> held = ring_->snapshot(60);
  const auto left =
      std::find_if(held.begin(), held.end(), [](const Segment& s) { return !s.where; });
  EXPECT_GE(left - held.begin(), 2);
  for (auto it = held.begin(); it != held.end(); ++it) {
    SCOPED_TRACE(it->path.filename().string());
    EXPECT_EQ(it->where, it < left ? std::optional(kInPlace) : std::nullopt);
    EXPECT_LE(it->finished_at, std::chrono::steady_clock::now());
    if (it != held.begin()) {
      EXPECT_GE(it->finished_at, (it - 1)->finished_at);
    }
  }
  EXPECT_GT(held.back().finished_at, held.front().finished_at);
}

TEST_F(RecorderOnDisplay, RecordsFailsOnEncoderDeathAndStopsClean) {
  LogCapture log;
  ASSERT_TRUE(records());
  EXPECT_TRUE(log.contains("INFO recorder started"));
  // No window manager on the display: the window has no title bar to hide.
  EXPECT_TRUE(log.contains("INFO x11grab area: 640x360+100+80"));
  ASSERT_TRUE(segments_arrive());
  EXPECT_EQ(recorder_->status(), CaptureStatus::kRunning);
  EXPECT_EQ(mode_of(recorder_->segment_dir()), 0700u);
  const fs::path first = ring_->snapshot(60).front().path;
  EXPECT_EQ(mode_of(first), 0600u) << "footage is readable by us alone";

  // A second start launches nothing.
  const auto encoders = testing::child_pids("ffmpeg");
  ASSERT_EQ(encoders.size(), 1u);
  ASSERT_TRUE(recorder_->start());
  EXPECT_EQ(testing::child_pids("ffmpeg"), encoders);

  // The encoder dies from outside.
  ::kill(encoders[0], SIGKILL);
  ASSERT_TRUE(testing::wait_until([&] { return recorder_->status() == CaptureStatus::kFailed; }));
  EXPECT_EQ(log.matching("WARN ffmpeg exited unexpectedly").size(), 1u);

  recorder_->stop();
  EXPECT_EQ(recorder_->status(), CaptureStatus::kIdle);
  EXPECT_TRUE(testing::child_pids("ffmpeg").empty());
  // What was buffered stays clippable; only the run's unfinished file went.
  const auto kept = ring_->snapshot(60);
  ASSERT_FALSE(kept.empty());
  const fs::path run = kept.front().path.parent_path();
  EXPECT_EQ(run.parent_path(), recorder_->segment_dir());
  EXPECT_EQ(entries_in(run), kept.size());
  for (const Segment& s : kept) EXPECT_TRUE(fs::exists(s.path));

  // Quitting empties both.
  recorder_->discard();
  EXPECT_EQ(ring_size(*ring_), 0u);
  EXPECT_EQ(entries_in(recorder_->segment_dir()), 0u);
}

// A stop keeps the buffer; the next run of the same format adds to it, and
// the joined clip plays through the seam.
TEST_F(RecorderOnDisplay, SameFormatRunCarriesTheBufferOn) {
  ASSERT_TRUE(records());
  ASSERT_TRUE(
      testing::wait_until([&] { return ring_size(*ring_) >= 3; }, std::chrono::seconds(10)));
  recorder_->stop();
  const size_t first_run = ring_size(*ring_);
  const fs::path first_folder = ring_->snapshot(60).front().path.parent_path();

  LogCapture log;
  ASSERT_TRUE(records());
  EXPECT_TRUE(
      log.contains("INFO recorder: buffer goes on (" + std::to_string(first_run) + "s held"));
  ASSERT_TRUE(testing::wait_until([&] { return ring_size(*ring_) >= first_run + 3; },
                                  std::chrono::seconds(10)));
  const auto both = ring_->snapshot(60);
  EXPECT_EQ(both.front().path.parent_path(), first_folder);
  EXPECT_NE(both.back().path.parent_path(), first_folder);

  // The two runs' segments join into one playable clip.
  TempDir out;
  std::string list;
  for (const Segment& s : both) list += "file '" + s.path.string() + "'\nduration 1.0\n";
  testing::write_file(out.path() / "list.txt", list);
  auto joined = run_and_capture({"ffmpeg", "-v", "error", "-f", "concat", "-safe", "0", "-i",
                                 (out.path() / "list.txt").string(), "-c", "copy",
                                 (out.path() / "clip.mp4").string()});
  ASSERT_TRUE(joined && joined->status.success()) << (joined ? joined->stderr_text : "");
  auto probed = run_and_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                 "-of", "default=nw=1:nk=1", (out.path() / "clip.mp4").string()});
  ASSERT_TRUE(probed);
  EXPECT_NEAR(std::stod(probed->stdout_text), static_cast<double>(both.size()), 1.0);
}

// A run of another size cannot join the held segments: the buffer starts
// afresh, their files and folder gone.
TEST_F(RecorderOnDisplay, OtherFormatRunStartsAFreshBuffer) {
  ASSERT_TRUE(records());
  ASSERT_TRUE(segments_arrive());
  recorder_->stop();
  const fs::path old_folder = ring_->snapshot(60).front().path.parent_path();

  Config whole_screen = crop_config();
  whole_screen.crop_to_roblox_window = false;
  ASSERT_TRUE(app_.config.save(whole_screen));
  ASSERT_TRUE(recorder_->reload_method());
  LogCapture log;
  ASSERT_TRUE(records());
  EXPECT_TRUE(
      log.contains("INFO recorder: new buffer: screen-area 1280x720@60 does not join "
                   "screen-area 640x360@60"));
  EXPECT_EQ(ring_size(*ring_), 0u);
  EXPECT_FALSE(fs::exists(old_folder));
}

TEST_F(RecorderOnDisplay, ReloadWhileRecordingLeavesItStoppedWithTheNewMethod) {
  Config on_disk = crop_config();
  on_disk.capture_method = CaptureMethodChoice::kWindow;
  ASSERT_TRUE(app_.config.save(on_disk));
  ASSERT_TRUE(records());
  ASSERT_TRUE(segments_arrive());
  LogCapture log;
  ASSERT_TRUE(recorder_->reload_method());
  EXPECT_TRUE(
      log.contains("recorder: rebuilding capture method (screen-area → window)"));
  EXPECT_EQ(recorder_->method_name(), "window");
  EXPECT_EQ(recorder_->status(), CaptureStatus::kIdle);
  EXPECT_GE(ring_size(*ring_), 1u) << "the buffer stays until a run that cannot join it";
}

// Settings saved without a change to the capture options (the same method
// chosen again, another field) leave recording alone; the buffer length
// follows the file at once.
TEST_F(RecorderOnDisplay, ReloadWithTheSameOptionsChangesNothingButTheLength) {
  ASSERT_TRUE(app_.config.save(crop_config()));
  ASSERT_TRUE(records());
  ASSERT_TRUE(segments_arrive());
  const auto encoders = testing::child_pids("ffmpeg");
  Config longer = crop_config();
  longer.buffer_seconds = 120;
  longer.long_clip_seconds = 120;
  ASSERT_TRUE(app_.config.save(longer));
  auto reloaded = recorder_->reload_method();
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(*reloaded);
  EXPECT_EQ(ring_->limit_seconds(), 120u);
  EXPECT_EQ(recorder_->status(), CaptureStatus::kRunning);
  EXPECT_EQ(testing::child_pids("ffmpeg"), encoders);
}

// Our own process held (as SIGSTOP does) while the encoder goes on writing:
// the next look gives the pipeline its time instead of calling it frozen.
TEST_F(RecorderOnDisplay, ALongGapBetweenLooksIsNotAStall) {
  LogCapture log;
  ASSERT_TRUE(records());
  ASSERT_TRUE(segments_arrive());
  std::this_thread::sleep_for(recorder::kStalledAfter + std::chrono::seconds(1));
  EXPECT_EQ(recorder_->status(), CaptureStatus::kRunning);
  EXPECT_TRUE(log.contains("(this process was held); resuming"));
  EXPECT_TRUE(log.matching("encoder stalled").empty());
}

TEST_F(RecorderOnDisplay, PauseScopeStopsRecordingUntilItEnds) {
  ASSERT_TRUE(records());
  {
    PauseScope pause = Recorder::pause_scope(recorder_);
    EXPECT_TRUE(recorder_->paused());
    EXPECT_EQ(recorder_->status(), CaptureStatus::kIdle);
    EXPECT_TRUE(testing::child_pids("ffmpeg").empty());
  }
  EXPECT_FALSE(recorder_->paused());
  EXPECT_EQ(recorder_->status(), CaptureStatus::kIdle);  // the Controller restarts it
}

TEST(Recorder, FailedStartLeavesNothingRunningAndTheFolderEmpty) {
  App app;
  TempDir dir;
  auto ring = std::make_shared<SegmentRing>(60);
  auto recorder = Recorder::create_in(app, dir.path() / "segments", Config::defaults(), ring,
                                      testing::FakeCapture::factory("no game window to capture"));
  ASSERT_TRUE(recorder);
  testing::write_file(dir.path() / "segments" / "seg-000003.ts", "stale");
  auto started = (*recorder)->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "no game window to capture");
  EXPECT_EQ((*recorder)->status(), CaptureStatus::kIdle);
  EXPECT_EQ(entries_in(dir.path() / "segments"), 0u);
}

// A back end whose game window has yet to settle: a start begins nothing
// (no run, no folder, still idle) and a later one, once it is ready, records.
TEST(Recorder, StartBeginsNothingUntilTheBackEndIsReady) {
  struct Settling : testing::FakeCapture {
    Settling(std::string options, std::shared_ptr<bool> ready)
        : FakeCapture(std::move(options), std::nullopt), ready_(std::move(ready)) {}
    bool ready() override { return *ready_; }
    std::shared_ptr<bool> ready_;
  };
  auto ready = std::make_shared<bool>(false);
  App app;
  TempDir dir;
  auto ring = std::make_shared<SegmentRing>(60);
  auto recorder =
      Recorder::create_in(app, dir.path() / "segments", Config::defaults(), ring,
                          [ready](const Config& config) -> std::unique_ptr<CaptureMethod> {
                            return std::make_unique<Settling>(capture::options_text(config), ready);
                          });
  ASSERT_TRUE(recorder);
  LogCapture log;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*recorder)->start());
  EXPECT_EQ((*recorder)->status(), CaptureStatus::kIdle);
  EXPECT_EQ(entries_in(dir.path() / "segments"), 0u);
  EXPECT_FALSE(log.contains("recorder started"));
  *ready = true;
  ASSERT_TRUE((*recorder)->start());
  EXPECT_EQ((*recorder)->status(), CaptureStatus::kRunning);
  EXPECT_EQ(log.matching("INFO recorder started").size(), 1u);
  (*recorder)->stop();
}

TEST(Recorder, StopWithoutStartEmptiesFilesButKeepsFolders) {
  App app;
  TempDir dir;
  auto ring = std::make_shared<SegmentRing>(60);
  auto recorder = Recorder::create_in(app, dir.path() / "segments", Config::defaults(), ring,
                                      testing::FakeCapture::factory());
  ASSERT_TRUE(recorder);
  testing::write_file(dir.path() / "segments" / "seg-000001.ts", "x");
  fs::create_directories(dir.path() / "segments" / "stray");
  LogCapture log;
  (*recorder)->stop();
  EXPECT_TRUE(log.contains("INFO recorder stopped"));
  EXPECT_FALSE(fs::exists(dir.path() / "segments" / "seg-000001.ts"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "segments" / "stray"));
}

TEST(Recorder, UncreatableSegmentFolderIsAnError) {
  App app;
  TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  auto recorder = Recorder::create_in(app, dir.path() / "file" / "segments", Config::defaults(),
                                      std::make_shared<SegmentRing>(60));
  ASSERT_FALSE(recorder);
  EXPECT_EQ(recorder.error().message(),
            "creating segment dir " + (dir.path() / "file" / "segments").string());
}

// An encoder that stops delivering while it still runs counts as failed, so
// the Controller restarts it instead of clipping stale footage.
TEST_F(RecorderOnDisplay, StalledEncoderIsReportedAsFailed) {
  ASSERT_TRUE(records());
  ASSERT_TRUE(segments_arrive());
  const auto encoders = testing::child_pids("ffmpeg");
  ASSERT_EQ(encoders.size(), 1u);
  LogCapture log;
  ::kill(encoders[0], SIGSTOP);
  EXPECT_TRUE(testing::wait_until([&] { return recorder_->status() == CaptureStatus::kFailed; },
                                  recorder::kStalledAfter + std::chrono::seconds(5)));
  EXPECT_FALSE(log.matching("WARN recorder: no new segment for").empty());
  recorder_->stop();
  EXPECT_TRUE(testing::child_pids("ffmpeg").empty());
}

// What another user of a shared temporary folder could plant in our place.
// Nothing is followed, emptied or written through; the error names the spot.
TEST(Recorder, SharedTemporaryFolderPlantsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tmp, const fs::path& victim)> plant;
    const char* says;
  };
  const Case cases[] = {
      {"our folder is a link",
       [](const fs::path& tmp, const fs::path& victim) {
         fs::create_directory_symlink(victim, tmp / "zentrel");
       },
       "is not a real folder"},
      {"segments is a link",
       [](const fs::path& tmp, const fs::path& victim) {
         fs::create_directories(tmp / "zentrel");
         fs::create_directory_symlink(victim, tmp / "zentrel" / "segments");
       },
       "is not a real folder"},
      {"segments belongs to someone else",
       [](const fs::path& tmp, const fs::path&) {
         fs::create_directories(tmp / "zentrel" / "segments");
         (void)!::chown((tmp / "zentrel" / "segments").c_str(), 65534, 65534);
       },
       "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    TempDir victim;
    testing::write_file(victim.path() / "seg-000001.ts", "the user's own file");
    const App app({.temp_root = tmp.path(), .runtime_root = std::nullopt});
    c.plant(tmp.path(), victim.path());
    auto recorder = Recorder::create(app, Config::defaults(), std::make_shared<SegmentRing>(60));
    ASSERT_FALSE(recorder);
    EXPECT_NE(recorder.error().chain().find(c.says), std::string::npos) << recorder.error().chain();
    EXPECT_TRUE(fs::exists(victim.path() / "seg-000001.ts"));
  }
}

TEST(Recorder, FolderSwappedForALinkLaterIsNeitherEmptiedNorUsed) {
  TempDir tmp;
  const App app({.temp_root = tmp.path(), .runtime_root = std::nullopt});
  TempDir victim;
  testing::write_file(victim.path() / "seg-000001.ts", "the user's own file");
  auto recorder = Recorder::create(app, Config::defaults(), std::make_shared<SegmentRing>(60));
  ASSERT_TRUE(recorder) << recorder.error().chain();
  EXPECT_EQ(mode_of(tmp.path() / "zentrel"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "zentrel" / "segments"), 0700u);
  fs::remove(tmp.path() / "zentrel" / "segments");
  fs::create_directory_symlink(victim.path(), tmp.path() / "zentrel" / "segments");
  auto started = (*recorder)->start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().chain().find("is not a real folder"), std::string::npos);
  (*recorder)->stop();
  EXPECT_TRUE(fs::exists(victim.path() / "seg-000001.ts"));
}

// A segment folder deleted while the program runs is made again by the next
// start, private as before, instead of failing every start.
TEST(Recorder, StartRecreatesADeletedSegmentFolder) {
  App app;
  TempDir dir;
  auto recorder =
      Recorder::create_in(app, dir.path() / "segments", Config::defaults(),
                          std::make_shared<SegmentRing>(60), testing::FakeCapture::factory());
  ASSERT_TRUE(recorder);
  fs::remove_all(dir.path() / "segments");
  ASSERT_TRUE((*recorder)->start());
  EXPECT_TRUE(fs::is_directory(dir.path() / "segments" / recorder::run_folder_name(1)));
  EXPECT_EQ(mode_of(dir.path() / "segments"), 0700u);
}

TEST(Recorder, StartIsRefusedWhilePaused) {
  App app;
  TempDir dir;
  auto recorder =
      Recorder::create_in(app, dir.path() / "segments", Config::defaults(),
                          std::make_shared<SegmentRing>(60), testing::FakeCapture::factory());
  ASSERT_TRUE(recorder);
  {
    PauseScope pause = Recorder::pause_scope(*recorder);
    auto started = (*recorder)->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "recording is paused");
  }
  EXPECT_FALSE((*recorder)->paused());
}

}  // namespace
}  // namespace zentrel
