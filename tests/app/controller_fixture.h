// The Controller over real parts, shared by its test files: segment files in
// a real ring, a real Recorder, real channels, a real SessionLog and a
// Notifier whose banners land in a recording fake.
#pragma once

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/controller.h"
#include "config/config.h"
#include "game/session_log.h"
#include "handoff/clip_feedback.h"
#include "handoff/requests.h"
#include "notifications/queue.h"
#include "platform/opener.h"
#include "platform/screen_access.h"
#include "recording/recorder.h"
#include "support/fake_capture.h"
#include "support/fake_notifications.h"
#include "support/fake_platform.h"
#include "support/scripted_clock.h"
#include "support/test_support.h"

namespace zentrel::controller_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using controller::Clock;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

inline std::string in_place(uint64_t place) {
  return fmt::format(
      "2024-05-01T10:00:00.000Z,12.5,1a2b,6 [FLog::Output] ! Joining game "
      "'0f1e2d3c-aaaa-bbbb-cccc-0123456789ab' place {} at 128.116.1.2",
      place);
}
inline std::string join_request(uint64_t place) {
  return fmt::format(
      "2024-05-01T10:00:00.000Z,11.0,1a2b,6 [FLog::GameJoinUtil] "
      "GameJoinUtil::joinGamePostStandard: URL: https://gamejoin.example/v1/join-game "
      "Body: {{\"placeId\":{},\"isTeleport\":false}}",
      place);
}
inline const std::string kLost =
    "2024-05-01T10:05:00.000Z,300.0,1a2b,6 [FLog::Network] Connection lost: 128.116.1.2|55000";

// Why the fixture's back end refuses every start.
inline const std::string kNoWindow = "no game window to record";

inline std::string made(const fs::path& folder) {
  fs::create_directories(folder);
  return folder.string();
}

inline size_t entries_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  return static_cast<size_t>(std::distance(it, fs::directory_iterator()));
}

// A Controller over real parts: segment files in a real ring, a real
// Recorder over a back end that refuses to start, real channels, a real
// SessionLog (which looks no names up) and a Notifier whose banners land in
// a recording fake. Its App keeps config.toml in a folder of the test and
// runs on a scripted clock; the free-space answer and the process exit are
// scripted too.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    Config config = Config::defaults();
    config.output_dir = clips_;
    config.buffer_seconds = 45;
    config.long_clip_seconds = 45;
    EXPECT_TRUE(app_.config.save(config));
    notifier_->apply_authorization(true);
    auto recorder = Recorder::create_in(app_, root_.path() / "segments", Config::defaults(), ring_,
                                        testing::FakeCapture::factory(kNoWindow));
    EXPECT_TRUE(recorder);
    recorder_ = *recorder;
    controller_ = make_controller(scripted_hooks());
  }
  controller::Hooks scripted_hooks() {
    controller::Hooks hooks;
    hooks.available_bytes = [this](const fs::path&) { return free_bytes_; };
    hooks.exit_process = [this](int code) { exit_codes_.push_back(code); };
    return hooks;
  }
  // A new Controller (no clip so far) with a fresh clip-request channel.
  std::shared_ptr<Controller> make_controller(controller::Hooks hooks) {
    auto [tx, rx] = make_channel<ClipRequest>(1);
    clip_rx_.emplace(std::move(rx));
    return std::make_shared<Controller>(app_, std::move(tx), recorder_, notifier_, session_, hooks);
  }

  Segment add_segment(const std::string& name, std::chrono::nanoseconds duration = 1s) {
    Segment segment{recorder_->segment_dir() / name, duration};
    testing::write_file(segment.path, name);
    ring_->push(segment);
    return segment;
  }
  // Where the session log says the player is, as the recorder stamps it on
  // the segments that finish now.
  std::optional<Whereabouts> where_now() const { return recorder::where_from(session_)(); }
  void advance(Clock::duration by) { clock_->advance(by); }
  void lines(const std::vector<std::string>& text) { session_->apply_lines(text); }

  // "{summary}: {body}" of every banner posted so far.
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& banner : banners_->posted())
      out.push_back(banner.summary + ": " + banner.body);
    return out;
  }
  std::vector<std::string> notes_since(size_t first) const {
    auto all = notes();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }
  std::optional<ClipRequest> take_request() {
    auto request = clip_rx_->try_recv();
    if (!request) return std::nullopt;
    return std::move(*request);
  }
  fs::path staging_root() const { return root_.path() / "tmp" / "zentrel" / "clip-staging"; }
  size_t start_attempts() const { return log_.matching("WARN recorder failed to start: ").size(); }

  TempDir root_;
  std::shared_ptr<testing::ScriptedClock> clock_ = std::make_shared<testing::ScriptedClock>();
  // Clips are staged under tmp; the game client's log folders the state
  // loop looks at are under the player's home.
  App app_{{.config_file = root_.path() / "config" / "Zentrel" / "config.toml",
            .clock = clock_,
            .game_cache_file = std::nullopt,
            .temp_root = made(root_.path() / "tmp"),
            .client_logs = {.home = made(root_.path() / "home" / "player"), .user = "player"}}};
  const fs::path clips_ = made(root_.path() / "clips");

  std::shared_ptr<testing::FakeNotifications> banners_ =
      std::make_shared<testing::FakeNotifications>();
  platform::ScopedFake<platform::Notifications> banners_fake_{app_.banners.server, banners_};
  std::shared_ptr<testing::FakeScreenAccess> access_ =
      std::make_shared<testing::FakeScreenAccess>();
  platform::ScopedFake<platform::ScreenAccess> access_fake_{app_.desktop.screen_access, access_};
  LogCapture log_;

  std::optional<uint64_t> free_bytes_ = 100ull << 30;
  std::vector<int> exit_codes_;

  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>(app_.banners, clock_);
  std::shared_ptr<SegmentRing> ring_ = std::make_shared<SegmentRing>(180);
  std::shared_ptr<SessionLog> session_ = std::make_shared<SessionLog>();
  std::shared_ptr<Recorder> recorder_;
  std::optional<Receiver<ClipRequest>> clip_rx_;
  std::shared_ptr<Controller> controller_;
};

inline const std::string kSlowDown = "Couldn't save clip: Slow down — wait a second between clips";
inline const std::string kDiskFull = "Couldn't save clip: Disk almost full — free up some space";
inline const std::string kBusy =
    "Couldn't save clip: Still finishing the previous clip — try again in a moment";

}  // namespace zentrel::controller_test
