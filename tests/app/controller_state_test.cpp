#include <signal.h>

#include <algorithm>

#include "app/controller.h"
#include "app/controller_fixture.h"
#include "support/stand_in_game.h"

namespace zentrel::controller_test {
namespace {

using ControllerStateLoop = ControllerTest;

const std::string kPermissionNeeded =
    "Cannot reach the display: Zentrel cannot open the desktop's display, so nothing is "
    "recorded. Recording starts on its own once the display answers.";
const std::string kGrantedRunning =
    "Display available: Capture is starting now. Press F10 or use the tray menu to clip the last "
    "30 seconds.";
std::string lost(int seconds) {
  return fmt::format("Game closed: Roblox ended and recording stopped with {} seconds buffered.",
                     seconds);
}

TEST_F(ControllerStateLoop, FailedStartWaitsTenSecondsUnlessAccessOrTheGameComesBack) {
  struct Step {
    const char* what;
    Clock::duration advance;
    std::optional<bool> access, running;
    bool start_tried;
    std::vector<std::string> notes;
  };
  const std::vector<Step> steps = {
      {"wanted: first try", 0s, {}, true, true, {}},
      {"in back-off", 9999ms, {}, {}, false, {}},
      {"ten seconds later", 1ms, {}, {}, true, {}},
      {"game quits", 1s, {}, false, false, {lost(0)}},
      {"game relaunched: delay cleared", 1s, {}, true, true, {}},
      {"access lost", 1s, false, {}, false, {kPermissionNeeded}},
      {"access back: delay cleared, same pass", 1s, true, {}, true, {kGrantedRunning}},
      {"in back-off again", 1s, {}, {}, false, {}},
  };
  lines({in_place(1818)});
  app_.game.set_client_running(true);
  Controller::LoopState state = controller_->begin_state_loop();
  EXPECT_TRUE(notes().empty());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    advance(step.advance);
    if (step.access) access_->granted.store(*step.access);
    if (step.running) app_.game.set_client_running(*step.running);
    const size_t tries = start_attempts(), banners = notes().size();
    EXPECT_EQ(controller_->tick(state), controller::kActivePause);
    EXPECT_EQ(start_attempts() - tries, step.start_tried ? 1u : 0u);
    EXPECT_EQ(notes_since(banners), step.notes);
  }
  const auto warned = log_.matching("WARN recorder failed to start: ");
  EXPECT_TRUE(warned.back().ends_with(" (will retry in 10s)")) << warned.back();
}

TEST_F(ControllerStateLoop, GameLostReportsWholeBufferedSecondsThenStops) {
  access_->granted.store(false);
  Controller::LoopState state = controller_->begin_state_loop();
  EXPECT_EQ(notes(), std::vector<std::string>{kPermissionNeeded});

  // Launched without access: idle, and the permission is asked for.
  app_.game.set_client_running(true);
  controller_->tick(state);
  EXPECT_TRUE(log_.contains("INFO Roblox launched but Screen Recording is not granted; idle"));
  EXPECT_EQ(access_->requests.load(), 1);
  EXPECT_EQ(start_attempts(), 0u);

  // Access granted while the game runs but the player is in no place.
  access_->granted.store(true);
  controller_->tick(state);
  EXPECT_EQ(notes().back(), kGrantedRunning);
  EXPECT_EQ(start_attempts(), 0u);

  for (int i = 0; i < 42; ++i) add_segment(fmt::format("seg-{:06}.ts", i));
  add_segment("seg-000042.ts", 700ms);
  app_.game.set_client_running(false);
  controller_->tick(state);
  EXPECT_EQ(notes().back(), lost(42));
  // The moments before the game ended stay clippable.
  EXPECT_EQ(ring_->snapshot(180).size(), 43u);
  EXPECT_EQ(recorder_->published().buffered_seconds, 42u);
}

// With status banners off, the display's return and the game's end go
// unsaid; the display going away, which needs the user, is still told.
TEST_F(ControllerStateLoop, QuietBannersLeaveWhatNeedsTheUser) {
  Config config = *app_.config.cached();
  config.status_banners = false;
  ASSERT_TRUE(app_.config.save(config));
  app_.game.set_client_running(true);
  Controller::LoopState state = controller_->begin_state_loop();
  controller_->tick(state);
  access_->granted.store(false);
  controller_->tick(state);
  access_->granted.store(true);
  controller_->tick(state);
  app_.game.set_client_running(false);
  controller_->tick(state);
  EXPECT_EQ(notes(), std::vector<std::string>{kPermissionNeeded});
  EXPECT_TRUE(log_.contains("DEBUG notification left out (status banners are off): Game closed"));
}

TEST_F(ControllerStateLoop, ForcedCaptureCountsAsARunningClient) {
  struct Case {
    bool forced;
    bool in_game;
    bool start_tried;
  };
  const std::vector<Case> cases = {{false, true, false}, {true, false, false}, {true, true, true}};
  auto in_game = std::make_shared<SessionLog>();
  in_game->apply_lines(std::vector<std::string>{in_place(1818)});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "forced " << c.forced << ", in game " << c.in_game);
    App app({.config_file = app_.config.file(),
             .clock = clock_,
             .capture_forced = c.forced,  // and no client
             .game_cache_file = std::nullopt,
             .temp_root = app_.temp.root(),
             .client_logs = app_.client_logs});
    platform::ScopedFake<platform::ScreenAccess> access(app.desktop.screen_access, access_);
    auto [tx, rx] = make_channel<ClipRequest>(1);
    Controller controller(app, std::move(tx), recorder_, notifier_,
                          c.in_game ? in_game : std::make_shared<SessionLog>(), scripted_hooks());
    Controller::LoopState state = controller.begin_state_loop();
    const size_t tries = start_attempts();
    controller.tick(state);
    EXPECT_EQ(start_attempts() - tries, c.start_tried ? 1u : 0u);
  }
}

TEST_F(ControllerStateLoop, PassesSlowDownAfterElevenIdleOnes) {
  Controller::LoopState state = controller_->begin_state_loop();
  for (int pass = 1; pass <= 10; ++pass)
    EXPECT_EQ(controller_->tick(state), controller::kActivePause) << pass;
  EXPECT_EQ(controller_->tick(state), controller::kIdlePause);
  EXPECT_EQ(controller_->tick(state), controller::kIdlePause);
  app_.game.set_client_running(true);
  EXPECT_EQ(controller_->tick(state), controller::kActivePause);
  EXPECT_EQ(state.idle_passes, 0u);
}

// ---- State loop against a real recording ----------------------------------------

// The stand-in game on a private display, recorded by the screen-crop back
// end through the system's ffmpeg.
class ControllerOnDisplay : public ControllerTest {
 protected:
  void SetUp() override {
    Config config = Config::defaults();
    config.capture_method = CaptureMethodChoice::kScreenArea;
    auto recorder = Recorder::create_in(app_, root_.path() / "crop-segments", config, ring_);
    ASSERT_TRUE(recorder) << recorder.error().chain();
    recorder_ = *recorder;
    controller_ = make_controller(scripted_hooks());
  }
  void TearDown() override { recorder_->stop(); }

  testing::GameOnDisplay game_{app_};
};

const std::string kDetected =
    "Recording: Zentrel keeps the last 45 seconds of Roblox. Press F10 or use the tray menu to "
    "save a clip.";

TEST_F(ControllerOnDisplay, RecordingFollowsPlacePauseAndCrashes) {
  Controller::LoopState state = controller_->begin_state_loop();
  app_.game.set_client_running(true);
  controller_->tick(state);  // running, but not in a place
  EXPECT_EQ(recorder_->status(), CaptureStatus::kIdle);

  lines({in_place(1818)});
  controller_->tick(state);
  ASSERT_EQ(recorder_->status(), CaptureStatus::kRunning);
  EXPECT_EQ(notes(), std::vector<std::string>{kDetected});

  // The encoder dies: torn down on one pass, started again on the next.
  const auto encoders = testing::child_pids("ffmpeg");
  ASSERT_EQ(encoders.size(), 1u);
  ::kill(encoders[0], SIGKILL);
  ASSERT_TRUE(testing::wait_until([&] { return recorder_->status() == CaptureStatus::kFailed; }));
  controller_->tick(state);
  EXPECT_TRUE(log_.contains("WARN recorder crashed — tearing down"));
  EXPECT_EQ(notes().back(),
            "Recording stopped unexpectedly: Capture pipeline died mid-session. Restarting — "
            "what was buffered is kept. If this keeps happening, email " ZENTREL_SUPPORT_EMAIL ".");
  EXPECT_EQ(recorder_->status(), CaptureStatus::kIdle);
  controller_->tick(state);
  EXPECT_EQ(recorder_->status(), CaptureStatus::kRunning);

  {
    PauseScope pause = Recorder::pause_scope(recorder_);
    controller_->tick(state);
    EXPECT_EQ(recorder_->status(), CaptureStatus::kIdle);
  }
  controller_->tick(state);
  EXPECT_EQ(recorder_->status(), CaptureStatus::kRunning);

  ASSERT_TRUE(testing::wait_until([&] { return !ring_->snapshot(1).empty(); }));
  lines({kLost});  // back in the lobby
  controller_->tick(state);
  EXPECT_EQ(recorder_->status(), CaptureStatus::kIdle);
  EXPECT_TRUE(testing::child_pids("ffmpeg").empty());
  EXPECT_FALSE(ring_->snapshot(1).empty()) << "the moments before the disconnect stay";
  // Detected, crashed, detected: the end of a pause is no news.
  EXPECT_EQ(notes().size(), 3u);
}

// An encoder that dies before its first segment, again and again: one crash
// banner for the streak, restarts paced 1, 2, 4 … 60 s apart; a run that
// delivers a segment ends the streak.
TEST_F(ControllerOnDisplay, EncoderDyingAtOnceBacksOffWithOneBanner) {
  const std::string kCrashed = "Recording stopped unexpectedly: Capture pipeline died mid-session.";
  Controller::LoopState state = controller_->begin_state_loop();
  app_.game.set_client_running(true);
  lines({in_place(1818)});
  controller_->tick(state);
  ASSERT_EQ(recorder_->status(), CaptureStatus::kRunning);

  auto kill_encoder = [&] {
    const auto encoders = testing::child_pids("ffmpeg");
    ASSERT_EQ(encoders.size(), 1u);
    ::kill(encoders[0], SIGKILL);
    ASSERT_TRUE(testing::wait_until([&] { return recorder_->status() == CaptureStatus::kFailed; }));
    controller_->tick(state);
    ASSERT_EQ(recorder_->status(), CaptureStatus::kIdle);
  };
  // The pause before each restart, death after death.
  const std::chrono::seconds pauses[] = {0s, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (auto pause : pauses) {
    SCOPED_TRACE(pause.count());
    kill_encoder();
    if (pause > 0s) {
      advance(pause - 1ms);
      controller_->tick(state);
      EXPECT_EQ(recorder_->status(), CaptureStatus::kIdle) << "restarted too early";
      advance(1ms);
    }
    controller_->tick(state);
    ASSERT_EQ(recorder_->status(), CaptureStatus::kRunning);
  }
  auto crash_banners = [&] {
    auto all = notes();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& note) { return note.starts_with(kCrashed); });
  };
  EXPECT_EQ(crash_banners(), 1);
  EXPECT_EQ(notes().size(), 3u) << "detected, crashed, detected";

  // This run gets going: its death starts a new streak, told and restarted at once.
  // (A loaded machine may take a while over the first segment.)
  ASSERT_TRUE(testing::wait_until([&] { return !ring_->snapshot(1).empty(); }, 60s));
  kill_encoder();
  EXPECT_EQ(crash_banners(), 2);
  controller_->tick(state);
  EXPECT_EQ(recorder_->status(), CaptureStatus::kRunning);
}

}  // namespace
}  // namespace zentrel::controller_test
