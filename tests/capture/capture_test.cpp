#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_method.h"
#include "capture/ffmpeg_args.h"
#include "capture/ffmpeg_crop.h"
#include "capture/ffmpeg_pipe.h"
#include "config/config.h"
#include "game/roblox_window.h"
#include "platform/ffbin.h"
#include "support/test_support.h"

namespace zentrel::capture {
namespace {
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(Capture, MakeFollowsTheConfiguredMethod) {
  const App app;
  Config config;
  EXPECT_EQ(make(app, config)->name(), "screen-capture-kit");
  EXPECT_EQ(options_text(config), make(app, config)->options_text());
  config.capture_method = CaptureMethodChoice::kFfmpegCrop;
  EXPECT_EQ(options_text(config), make(app, config)->options_text());
  auto crop = make(app, config);
  EXPECT_EQ(crop->name(), "ffmpeg-crop");
  EXPECT_EQ(crop->check(), CaptureStatus::kIdle);
}

TEST(Capture, SharedSegmentArguments) {
  std::vector<std::string> cmd;
  ffmpeg_args::encode_segment_output(cmd, "60");
  EXPECT_EQ(joined(cmd),
            "-fps_mode cfr -r 60 -c:v h264_videotoolbox -realtime 1 -b:v 16M -pix_fmt yuv420p "
            "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -g 60 -f segment "
            "-segment_time 1 -segment_format mpegts -reset_timestamps 1 -y");
}

TEST(Capture, PipeFilterChain) {
  const std::string scale = "scale=in_color_matrix=bt709:out_color_matrix=bt709,format=yuv420p";
  EXPECT_EQ(ffmpeg_pipe::filter_chain(1920, 1080, 0), scale);
  EXPECT_EQ(ffmpeg_pipe::filter_chain(1920, 1080, 56), "crop=1920:1024:0:56," + scale);
  EXPECT_EQ(ffmpeg_pipe::filter_chain(1920, 50, 56), "crop=1920:2:0:56," + scale);
  EXPECT_EQ(ffmpeg_pipe::filter_chain(1920, 58, 56), "crop=1920:2:0:56," + scale);
  // Odd sizes gain one black column or row; none is cut.
  EXPECT_EQ(ffmpeg_pipe::filter_chain(1281, 721, 0), "pad=1282:722:0:0," + scale);
  EXPECT_EQ(ffmpeg_pipe::filter_chain(1280, 720, 27),
            "crop=1280:693:0:27,pad=1280:694:0:0," + scale);
  const auto encoded = ffmpeg_pipe::encoded_size(1280, 720, 27);
  EXPECT_EQ(encoded.width, 1280u);
  EXPECT_EQ(encoded.height, 694u);
}

TEST(Capture, PipeCommandInputs) {
  ffmpeg_pipe::PipeParams params{
      .ffmpeg = "/x/ffmpeg", .width = 640, .height = 360, .segment_dir = "/seg"};
  auto video_only = ffmpeg_pipe::command(params);
  EXPECT_EQ(std::count(video_only.begin(), video_only.end(), "-i"), 1);
  EXPECT_EQ(std::count(video_only.begin(), video_only.end(), "-c:a"), 0);
  EXPECT_EQ(video_only.back(), "/seg/seg-%06d.ts");
  params.audio_fifo = "/seg/audio.fifo";
  auto with_audio = ffmpeg_pipe::command(params);
  EXPECT_NE(joined(with_audio).find("-f f32le -ar 48000 -ac 2 -i /seg/audio.fifo -vf"),
            std::string::npos);
  // Frames are stamped when read; sound by its sample count, never by when a
  // busy encoder read it.
  EXPECT_NE(joined(with_audio).find("-thread_queue_size 512 -f f32le"), std::string::npos);
  EXPECT_EQ(std::count(with_audio.begin(), with_audio.end(), "-use_wallclock_as_timestamps"), 1);
  EXPECT_NE(joined(with_audio).find("-y -c:a aac_at -b:a 192k /seg/seg-%06d.ts"),
            std::string::npos);
}

TEST(Capture, ScreenIndexFromListing) {
  const std::string prefix = "[AVFoundation indev @ 0x7f9]";
  const std::string video = prefix + " AVFoundation video devices:\n";
  const std::string audio = prefix + " AVFoundation audio devices:\n";
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {video + prefix + " [0] FaceTime HD Camera\n" + prefix + " [3] Capture screen 0\n" + audio,
       3},
      {video + prefix + " [1] Capture screen 0\r\n" + prefix + " [2] Capture screen 1\n", 1},
      {video + prefix + " [0] FaceTime HD Camera\n" + audio + prefix + " [0] Capture screen 0\n",
       std::nullopt},
      {prefix + " [4] Capture screen 0\n", std::nullopt},  // outside the video section
      {video + prefix + " [x] Capture screen 0\n" + prefix + " [+5] Capture screen 1\n", 5},
      {"", std::nullopt},
  };
  for (auto& [listing, want] : cases) EXPECT_EQ(parse_screen_index(listing), want) << listing;
}

TEST(Capture, PidsFromPgrep) {
  EXPECT_EQ(parse_pids("100\n4242\r\n  77 \nabc\n+5\n-6\n99999999999\n", 100),
            (std::vector<int32_t>{4242, 77, 5, -6}));
}

// Installs a fake encoder script as the program `app`'s encoder finds.
class FakeEncoder {
 public:
  FakeEncoder(App& app, const std::string& body) {
    testing::write_file(dir_.path() / "bin" / "ffmpeg", "#!/bin/sh\n" + body);
    fs::permissions(dir_.path() / "bin" / "ffmpeg", fs::perms::owner_all);
    app.encoder.reset({.fixed_dirs = {dir_.path() / "bin"}});
  }
  fs::path dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// An encoder that lists one screen, then records nothing until killed.
constexpr const char* kScreenThenIdle = R"(
case "$*" in
  *list_devices*) echo "x AVFoundation video devices:" >&2
                  echo "x] [0] Capture screen 0" >&2; exit 1 ;;
  *) exec sleep 30 ;;
esac
)";

TEST(FfmpegCrop, ListingRetriedUntilTheScreenAppearsThenKept) {
  App app;
  // The third listing shows the screen; every later call is an encoder run.
  FakeEncoder fake(app, R"(
dir=$(dirname "$0")
n=$(cat "$dir/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$dir/count"
case "$*" in
  *list_devices*)
    echo "[AVFoundation indev @ 0x1] AVFoundation video devices:" >&2
    [ $n -ge 3 ] && echo "[AVFoundation indev @ 0x1] [2] Capture screen 0" >&2
    exit 1 ;;
  *) exec sleep 30 ;;
esac
)");
  TempDir segments;
  LogCapture log;
  FfmpegCrop crop(app, false, true);
  ASSERT_TRUE(crop.start(segments.path()));
  EXPECT_EQ(crop.screen_device_index(), 2u);
  EXPECT_EQ(log.matching("avfoundation device list missing 'Capture screen'").size(), 2u);
  EXPECT_TRUE(log.contains("(attempt 2/5); retrying in 500ms"));
  EXPECT_TRUE(log.contains("screen capture device index: 2"));
  EXPECT_EQ(crop.check(), CaptureStatus::kRunning);

  // A second start does nothing; a restart runs no listing.
  auto calls_reach = [&](const std::string& n) {
    return testing::wait_until(
        [&] { return testing::read_file(fake.dir() / "bin" / "count") == n + "\n"; });
  };
  ASSERT_TRUE(crop.start(segments.path()));
  EXPECT_TRUE(calls_reach("4"));
  crop.stop();
  EXPECT_EQ(crop.check(), CaptureStatus::kIdle);
  ASSERT_TRUE(crop.start(segments.path()));
  EXPECT_TRUE(calls_reach("5"));
}

TEST(FfmpegCrop, NoScreenAfterFiveListingsFails) {
  App app;
  FakeEncoder fake(app, "exit 1\n");
  TempDir segments;
  LogCapture log;
  FfmpegCrop crop(app, false, true);
  auto started = crop.start(segments.path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "could not find 'Capture screen' avfoundation device");
  EXPECT_EQ(log.matching("retrying in 500ms").size(), 4u);
  EXPECT_EQ(crop.check(), CaptureStatus::kIdle);
}

TEST(FfmpegCrop, EncoderThatDiesIsFailedUntilStopped) {
  App app;
  FakeEncoder fake(app, kScreenThenIdle);
  TempDir segments;
  FfmpegCrop crop(app, false, true);
  ASSERT_TRUE(crop.start(segments.path()));
  LogCapture log;
  // The encoder is our direct child: find it through /proc.
  auto pids = testing::child_pids();
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  ASSERT_TRUE(testing::wait_until([&] { return crop.check() == CaptureStatus::kFailed; }));
  EXPECT_EQ(crop.check(), CaptureStatus::kFailed);
  EXPECT_TRUE(log.contains("WARN ffmpeg exited unexpectedly: signal: 9 (SIGKILL)"));
  crop.stop();
  EXPECT_EQ(crop.check(), CaptureStatus::kIdle);
}

// The game window on a private display, found by the real locator.
TEST(FfmpegCrop, WindowMovedWhileRecordingRestartsOnceStillForASecond) {
  App app;
  testing::Xvfb display(1280, 720);
  auto game = Subprocess::spawn(
      {.argv = {testing::tool_path("sober").string(), "--geometry", "640x360+100+80", "--no-log"},
       .stdout_mode = Stdio::kNull});
  ASSERT_TRUE(game) << game.error().chain();
  app.screen.read_main_screen(*app.desktop.screen.get());
  std::optional<roblox_window::RobloxWindow> window;
  ASSERT_TRUE(testing::wait_until([&] {
    return (window = roblox_window::find_window(*app.desktop.window_list.get(), app.screen, {}))
        .has_value();
  }));
  FakeEncoder fake(app, kScreenThenIdle);
  TempDir segments;
  LogCapture log;
  FfmpegCrop crop(app, true, true);
  ASSERT_TRUE(crop.start(segments.path()));
  EXPECT_TRUE(log.contains("INFO ffmpeg crop filter: crop=640:360:100:80"));
  EXPECT_EQ(crop.check(), CaptureStatus::kRunning);

  // To an odd column: the picture starts there, not a pixel lost.
  auto moved = run_and_capture(
      {"xdotool", "windowmove", "--sync", std::to_string(window->id), "301", "200"});
  ASSERT_TRUE(moved && moved->status.success());
  const auto moved_at = std::chrono::steady_clock::now();
  // However often it is asked, a still window counts as moved only after a
  // second: many calls in a row do not settle it.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(crop.check(), CaptureStatus::kRunning);
  ASSERT_TRUE(testing::wait_until([&] { return crop.check() == CaptureStatus::kRestart; }));
  EXPECT_GE(std::chrono::steady_clock::now() - moved_at, MoveSettle::kSettleTime);
  EXPECT_TRUE(
      log.contains("INFO Roblox window moved or resized (crop=640:360:100:80 → "
                   "crop=640:360:301:200); restarting capture"));
  EXPECT_EQ(crop.check(), CaptureStatus::kRestart);
  crop.stop();
  ASSERT_TRUE(crop.start(segments.path()));
  // The new place, scaled into the size the stream had.
  EXPECT_TRUE(log.contains(
      "INFO ffmpeg crop filter: crop=640:360:301:200:exact=1,scale=640:360:force_original_"
      "aspect_ratio=decrease:force_divisible_by=2,pad=640:360:(ow-iw)/2:(oh-ih)/2"));
  ASSERT_TRUE(crop.format());
  EXPECT_EQ(crop.format()->width, 640u);
  EXPECT_EQ(crop.format()->height, 360u);
  EXPECT_EQ(crop.check(), CaptureStatus::kRunning);
}

// Recording began on the whole screen because the game's window was not up
// yet (a window manager still framing it): once it is, the encoder moves to
// it, at the window's own size, not the screen's.
TEST(FfmpegCrop, AWindowThatAppearsLaterIsTakenAtItsOwnSize) {
  App app;
  testing::Xvfb display(1280, 720);
  app.screen.read_main_screen(*app.desktop.screen.get());
  FakeEncoder fake(app, kScreenThenIdle);
  TempDir segments;
  LogCapture log;
  FfmpegCrop crop(app, true, true);
  ASSERT_TRUE(crop.start(segments.path()));
  EXPECT_TRUE(log.contains("INFO no Roblox window found; capturing full screen"));
  auto game = Subprocess::spawn(
      {.argv = {testing::tool_path("sober").string(), "--geometry", "640x360+101+81", "--no-log"},
       .stdout_mode = Stdio::kNull});
  ASSERT_TRUE(game) << game.error().chain();
  ASSERT_TRUE(testing::wait_until([&] { return crop.check() == CaptureStatus::kRestart; }));
  crop.stop();
  ASSERT_TRUE(crop.start(segments.path()));
  const auto lines = log.lines();
  EXPECT_NE(std::ranges::find(lines, "INFO ffmpeg crop filter: crop=640:360:101:81:exact=1"),
            lines.end())
      << "the window's size, not scaled into the screen's";
  ASSERT_TRUE(crop.format());
  EXPECT_EQ(crop.format()->width, 640u);
  EXPECT_EQ(crop.format()->height, 360u);
}

// Settling is a matter of time: a window that keeps moving never settles,
// one that comes back needs nothing, one still for a second does.
TEST(MoveSettle, StillForASecondCounts) {
  using roblox_window::PixelRect;
  using std::chrono::milliseconds;
  const PixelRect home{0, 0, 640, 360}, a{10, 0, 640, 360}, b{20, 0, 640, 360};
  struct Step {
    int at_ms;
    std::optional<PixelRect> seen;
    bool moved;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"still at home", {{0, home, false}, {5000, home, false}}},
      {"moved, then still for a second", {{0, a, false}, {999, a, false}, {1000, a, true}}},
      {"many looks within the second",
       {{0, a, false}, {1, a, false}, {2, a, false}, {3, a, false}}},
      {"dragging on", {{0, a, false}, {800, b, false}, {1600, a, false}, {2400, b, false}}},
      {"dragged back home", {{0, a, false}, {900, home, false}, {3000, home, false}}},
      {"off the screen counts as a place", {{0, std::nullopt, false}, {1200, std::nullopt, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveSettle settle;
    settle.reset(home);
    const auto start = MoveSettle::Clock::time_point{} + std::chrono::hours(1);
    for (const Step& step : c.steps)
      EXPECT_EQ(settle.observe(step.seen, start + milliseconds(step.at_ms)), step.moved)
          << "at " << step.at_ms << " ms";
  }
}

TEST(FfmpegCrop, EncodeFilterIsExactAndEven) {
  using roblox_window::PixelRect;
  using roblox_window::PixelSize;
  struct Case {
    PixelRect rect;
    std::optional<PixelSize> output;
    const char* filter;
  };
  const Case cases[] = {
      {{101, 51, 1280, 720}, std::nullopt, "crop=1280:720:101:51:exact=1"},
      {{0, 0, 1281, 721}, std::nullopt, "crop=1281:721:0:0:exact=1,pad=ceil(iw/2)*2:ceil(ih/2)*2"},
      {{5, 7, 1920, 1080},
       PixelSize{1280, 720},
       "crop=1920:1080:5:7:exact=1,scale=1280:720:force_original_aspect_ratio=decrease:"
       "force_divisible_by=2,pad=1280:720:(ow-iw)/2:(oh-ih)/2"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_filter_text(c.rect, c.output), c.filter);
}

TEST(FfmpegCrop, ReapsOnlyThisFoldersOrphans) {
  TempDir dir;
  const fs::path folder = dir.path() / "zentrel.segments";
  const fs::path lookalike = dir.path() / "zentrelXsegments";
  auto orphan = [](const fs::path& f) {
    // A process with "ffmpeg {folder}" in its command line that dies of SIGTERM.
    auto child = Subprocess::spawn({.argv = {"python3", "-c", "import time; time.sleep(30)",
                                             "ffmpeg", (f / "seg-%06d.ts").string()}});
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  Subprocess ours = orphan(folder);
  Subprocess other = orphan(lookalike);
  LogCapture log;
  reap_orphan_ffmpeg(folder);
  auto ended = ours.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_TRUE(log.contains("reaping orphan ffmpeg pid " + std::to_string(ours.pid()) +
                           " from prior session"));
  auto still = other.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "a folder that only matches unescaped was reaped";
}

TEST(FfmpegPipe, RealEncoderTakesBgraFrames) {
  TempDir dir;
  const uint32_t width = 320, height = 240;
  auto child =
      ffmpeg_pipe::spawn_ffmpeg_pipe({.ffmpeg = testing::bundle_dir() / "Resources" / "ffmpeg",
                                      .width = width,
                                      .height = height,
                                      .fps = 60,
                                      .top_crop = 40,
                                      .segment_dir = dir.path()});
  ASSERT_TRUE(child) << child.error().chain();
  // 2.5 s of frames at the real pace: timestamps come from the wall clock.
  // Paced from one write to the next, not on a fixed schedule, so a slow
  // encoder start cannot turn into a burst of frames with close timestamps.
  std::vector<uint8_t> frame(width * height * 4);
  for (int i = 0; i < 150; ++i) {
    std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(i));
    const uint8_t* p = frame.data();
    size_t left = frame.size();
    while (left > 0) {
      ssize_t n = ::write(child->stdin_fd(), p, left);
      ASSERT_GT(n, 0);
      p += n;
      left -= static_cast<size_t>(n);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(16667));
  }
  child->close_stdin();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_TRUE(fs::exists(dir.path() / "seg-000000.ts"));
  EXPECT_TRUE(fs::exists(dir.path() / "seg-000001.ts"));
  auto probe = run_and_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0",
                                (dir.path() / "seg-000000.ts").string()});
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->stdout_text.starts_with("320,200\n"))
      << probe->stdout_text;  // top 40 rows cut
}

}  // namespace
}  // namespace zentrel::capture
