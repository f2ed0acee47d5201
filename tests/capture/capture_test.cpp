#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/capture_method.h"
#include "capture/capture_target.h"
#include "capture/ffmpeg_args.h"
#include "capture/screen_area_method.h"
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

std::string joined(const std::vector<std::string>& v, const std::string& separator) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : separator) + s;
  return out;
}

TEST(Capture, MakeFollowsTheConfiguredMethod) {
  const App app;
  Config config;
  EXPECT_EQ(make(app, config)->name(), "window");
  EXPECT_EQ(options_text(config), make(app, config)->options_text());
  config.capture_method = CaptureMethodChoice::kScreenArea;
  EXPECT_EQ(options_text(config), make(app, config)->options_text());
  auto crop = make(app, config);
  EXPECT_EQ(crop->name(), "screen-area");
  EXPECT_EQ(crop->check(), CaptureStatus::kIdle);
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

TEST(Capture, PidsFromPgrep) {
  EXPECT_EQ(parse_pids("100\n4242\r\n  77 \nabc\n+5\n-6\n99999999999\n", 100),
            (std::vector<int32_t>{4242, 77, 5, -6}));
}

// Installs a fake encoder script as the program `app`'s encoder finds.
class FakeEncoder {
 public:
  FakeEncoder(App& app, const std::string& body) {
    testing::write_fake_encoder(dir_.path() / "bin" / "ffmpeg", body);
    app.encoder.reset({.fixed_dirs = {dir_.path() / "bin"}});
  }
  fs::path dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// An encoder that records its arguments and counts its runs, then records
// nothing until killed.
constexpr const char* kCountThenIdle = R"(
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/args"
n=$(cat "$dir/count" 2>/dev/null || echo 0); echo $((n+1)) > "$dir/count"
exec sleep 30
)";

// The screen area goes to the system's ffmpeg as Zentrel wrote it; a
// second start runs nothing more, a restart one encoder again.
TEST(ScreenAreaMethod, OneEncoderPerStartWithTheGrabCommand) {
  App app;
  testing::ScopedEnv display("DISPLAY", ":77");
  FakeEncoder fake(app, kCountThenIdle);
  TempDir segments;
  ScreenAreaMethod crop(app, false, true);
  ASSERT_TRUE(crop.start(segments.path()));
  auto runs_reach = [&](const std::string& n) {
    return testing::wait_until(
        [&] { return testing::read_file(fake.dir() / "bin" / "count") == n + "\n"; });
  };
  EXPECT_TRUE(runs_reach("1"));
  EXPECT_EQ(crop.check(), CaptureStatus::kRunning);
  std::vector<std::string> expected = {"-hide_banner", "-loglevel",   "error", "-f",
                                       "x11grab",      "-draw_mouse", "1",     "-framerate",
                                       "60",           "-i",          ":77"};
  ffmpeg_args::encode_segment_output(expected, 60, {}, 16000);
  expected.push_back(ffmpeg_args::segment_pattern(segments.path()));
  EXPECT_EQ(testing::read_file(fake.dir() / "bin" / "args"), joined(expected, "\n") + "\n");

  ASSERT_TRUE(crop.start(segments.path()));
  crop.stop();
  EXPECT_EQ(crop.check(), CaptureStatus::kIdle);
  ASSERT_TRUE(crop.start(segments.path()));
  EXPECT_TRUE(runs_reach("2"));
}

TEST(ScreenAreaMethod, NoDisplayFailsBeforeAnyEncoderRuns) {
  App app;
  testing::ScopedEnv display("DISPLAY", std::nullopt);
  FakeEncoder fake(app, kCountThenIdle);
  TempDir segments;
  ScreenAreaMethod crop(app, false, true);
  auto started = crop.start(segments.path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "no X display to grab: DISPLAY is not set");
  EXPECT_FALSE(fs::exists(fake.dir() / "bin" / "count"));
  EXPECT_EQ(crop.check(), CaptureStatus::kIdle);
}

TEST(ScreenAreaMethod, EncoderThatDiesIsFailedUntilStopped) {
  App app;
  testing::ScopedEnv display("DISPLAY", ":77");
  FakeEncoder fake(app, kCountThenIdle);
  TempDir segments;
  ScreenAreaMethod crop(app, false, true);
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
TEST(ScreenAreaMethod, WindowMovedWhileRecordingRestartsOnceStillForASecond) {
  App app;
  testing::Xvfb display(1280, 720);
  auto game = Subprocess::spawn(
      {.argv = {testing::tool_path("sober").string(), "--geometry", "640x360+100+80", "--no-log"},
       .stdout_mode = Stdio::kNull});
  ASSERT_TRUE(game) << game.error().chain();
  app.screen.read_main_screen(*app.desktop.screen.get());
  std::optional<roblox_window::RobloxWindow> window;
  ASSERT_TRUE(testing::wait_until([&] {
    return (window = roblox_window::find_window(*app.desktop.window_list.get(), {}))
        .has_value();
  }));
  FakeEncoder fake(app, kCountThenIdle);
  TempDir segments;
  LogCapture log;
  ScreenAreaMethod crop(app, true, true);
  ASSERT_TRUE(crop.start(segments.path()));
  EXPECT_TRUE(log.contains("INFO x11grab area: 640x360+100+80"));
  EXPECT_FALSE(log.contains("ffmpeg video filter"));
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
      log.contains("INFO Roblox window moved or resized (640x360+100+80 → "
                   "640x360+301+200); restarting capture"));
  EXPECT_EQ(crop.check(), CaptureStatus::kRestart);
  crop.stop();
  ASSERT_TRUE(crop.start(segments.path()));
  // The new place, at the size the stream had: nothing to scale.
  EXPECT_TRUE(log.contains("INFO x11grab area: 640x360+301+200"));
  EXPECT_FALSE(log.contains("INFO ffmpeg video filter"));
  ASSERT_TRUE(crop.format());
  EXPECT_EQ(crop.format()->width, 640u);
  EXPECT_EQ(crop.format()->height, 360u);
  EXPECT_EQ(crop.check(), CaptureStatus::kRunning);
}

// Recording began on the whole screen because the game's window was not up
// yet (a window manager still framing it): once it is, the encoder moves to
// it, at the window's own size, not the screen's.
TEST(ScreenAreaMethod, AWindowThatAppearsLaterIsTakenAtItsOwnSize) {
  App app;
  testing::Xvfb display(1280, 720);
  app.screen.read_main_screen(*app.desktop.screen.get());
  FakeEncoder fake(app, kCountThenIdle);
  TempDir segments;
  LogCapture log;
  ScreenAreaMethod crop(app, true, true);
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
  EXPECT_NE(std::ranges::find(lines, "INFO x11grab area: 640x360+101+81"), lines.end());
  EXPECT_FALSE(log.contains("ffmpeg video filter")) << "the window's size, not scaled into the "
                                                       "screen's";
  ASSERT_TRUE(crop.format());
  EXPECT_EQ(crop.format()->width, 640u);
  EXPECT_EQ(crop.format()->height, 360u);
}

// A game session records at the size its window settles at: not its
// splash's, and not the last session's. Within the session a resized
// window is scaled into that size; the next session decides afresh.
TEST(ScreenAreaMethod, EachGameSessionTakesTheSizeItsWindowSettlesAt) {
  App app;
  testing::Xvfb display(1280, 720);
  app.screen.read_main_screen(*app.desktop.screen.get());
  FakeEncoder fake(app, kCountThenIdle);
  TempDir segments;
  LogCapture log;
  ScreenAreaMethod crop(app, true, false);
  const auto play = [&](const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {testing::tool_path("sober").string(), "--no-log"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto game = Subprocess::spawn({.argv = argv, .stdout_mode = Stdio::kNull});
    EXPECT_TRUE(game) << game.error().chain();
    app.game.store_scan(false, {game ? game->pid() : 0});
    return game;
  };
  const auto window_up = [&] {
    return testing::wait_until([&] {
      return roblox_window::find_window(*app.desktop.window_list.get(), app.game.client_pids())
          .has_value();
    });
  };
  const auto recorded_size = [&] {
    return crop.format() ? fmt::format("{}x{}", crop.format()->width, crop.format()->height)
                         : std::string("none");
  };

  auto first = play({"--geometry", "640x360+0+0", "--splash", "64x64:1500"});
  ASSERT_TRUE(window_up());
  // The splash is no game's size; the real one counts once still for a second.
  EXPECT_FALSE(crop.ready());
  ASSERT_TRUE(testing::wait_until([&] { return crop.ready(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(
      log.contains("INFO game session: its window is 64x64, smaller than a game's "
                   "320x180; waiting"));
  ASSERT_TRUE(crop.start(segments.path()));
  EXPECT_EQ(recorded_size(), "640x360");

  // Resized within the session: scaled into the session's size.
  auto window = roblox_window::find_window(*app.desktop.window_list.get(), app.game.client_pids());
  ASSERT_TRUE(window);
  auto resized = run_and_capture(
      {"xdotool", "windowsize", "--sync", std::to_string(window->id), "960", "540"});
  ASSERT_TRUE(resized && resized->status.success());
  ASSERT_TRUE(testing::wait_until([&] { return crop.check() == CaptureStatus::kRestart; }));
  crop.stop();
  ASSERT_TRUE(crop.ready());
  ASSERT_TRUE(crop.start(segments.path()));
  EXPECT_TRUE(log.contains("INFO x11grab area: 960x540+0+0"));
  EXPECT_EQ(recorded_size(), "640x360");
  crop.stop();
  (void)first->kill(SIGTERM);
  (void)first->wait();

  // The next session (another client) decides afresh.
  auto second = play({"--geometry", "1280x720+0+0"});
  ASSERT_TRUE(window_up());
  EXPECT_FALSE(crop.ready());
  ASSERT_TRUE(testing::wait_until([&] { return crop.ready(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(crop.start(segments.path()));
  EXPECT_EQ(recorded_size(), "1280x720");
  EXPECT_TRUE(log.contains("INFO game session: a new one; its recording size is decided afresh"));
  crop.stop();
}

// The size decision over time: a window small or still changing is waited
// for; a session keeps what it decided; a new client starts over.
TEST(SessionSize, DecidesOncePerSessionFromASettledWindow) {
  using std::chrono::milliseconds;
  using Clock = SessionSize::Clock;
  const FrameSize splash{64, 64}, tiny{319, 720}, game{1280, 720}, other{640, 360};
  struct Step {
    int at_ms;
    std::vector<int64_t> pids;
    std::optional<FrameSize> window;
    std::optional<FrameSize> size;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<int64_t> a = {100, 7}, b = {200, 9}, a_and_more = {7, 300};
  const Case cases[] = {
      {"splash, then the game",
       {{0, a, splash, {}},
        {1500, a, splash, {}},
        {2000, a, game, {}},
        {2999, a, game, {}},
        {3000, a, game, game}}},
      {"narrower than a game never counts", {{0, a, tiny, {}}, {5000, a, tiny, {}}}},
      {"still changing", {{0, a, game, {}}, {800, a, other, {}}, {1600, a, game, {}}}},
      {"no window breaks the stillness",
       {{0, a, game, {}}, {500, a, std::nullopt, {}}, {1200, a, game, {}}, {2200, a, game, game}}},
      {"kept within the session, whatever the window",
       {{0, a, game, {}},
        {1000, a, game, game},
        {1100, a, other, game},
        {1200, a_and_more, splash, game},
        {1300, a, std::nullopt, game}}},
      {"a new client decides afresh",
       {{0, a, other, {}}, {1000, a, other, other}, {2000, b, game, {}}, {3000, b, game, game}}},
      {"forced recording without a client is one session",
       {{0, {}, game, {}}, {1000, {}, game, game}, {2000, {}, other, game}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSize session;
    const auto start = Clock::time_point{} + std::chrono::hours(1);
    for (const Step& step : c.steps) {
      const auto size = session.observe(step.pids, step.window, start + milliseconds(step.at_ms));
      EXPECT_EQ(size.value_or(FrameSize{}), step.size.value_or(FrameSize{}))
          << "at " << step.at_ms << " ms";
    }
  }
  // A source asked for once is taken at its size, small or not, per session.
  SessionSize portal;
  EXPECT_EQ(portal.take(a, splash), splash);
  EXPECT_EQ(portal.take(a, game), splash);
  EXPECT_EQ(portal.take(b, game), game);
}

// Settling is a matter of time: a window that keeps moving never settles,
// one that comes back needs nothing, one still for a second does.
TEST(MoveSettle, StillForASecondCounts) {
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

TEST(ScreenAreaMethod, ReapsOnlyThisFoldersOrphans) {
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

// The system's ffmpeg itself, started with the frame memory tuning.
TEST(FfmpegPipe, RealEncoderTakesBgraFrames) {
  TempDir dir;
  const uint32_t width = 320, height = 240;
  const std::optional<fs::path> ffmpeg = ffbin::find_with(ffbin::SearchRoots::system());
  ASSERT_TRUE(ffmpeg);
  auto child = ffmpeg_pipe::spawn_ffmpeg_pipe({.ffmpeg = *ffmpeg,
                                               .width = width,
                                               .height = height,
                                               .fps = 60,
                                               .top_crop = 40,
                                               .segment_dir = dir.path()});
  ASSERT_TRUE(child) << child.error().chain();
  const fs::path proc = fs::path("/proc") / std::to_string(child->pid());
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(proc / "exe", ec), fs::canonical(*ffmpeg));
  // The dynamic loader rewrites the variable as it reads it: its first
  // tunable is what stays visible.
  EXPECT_NE(testing::read_file(proc / "environ").find("glibc.malloc.mmap_threshold=33554432"),
            std::string::npos);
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
