#include "notifications/banners.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "handoff/clip_feedback.h"
#include "handoff/requests.h"
#include "notifications/queue.h"
#include "platform/main_thread.h"
#include "platform/notification_bus.h"
#include "platform/opener.h"
#include "support/dbus_fixtures.h"
#include "support/fake_notifications.h"
#include "support/linux_words.h"
#include "support/scripted_clock.h"
#include "support/test_support.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeNotifications;
using testing::FakeOpener;
using testing::LogCapture;
using testing::TempDir;

using testing::NotifyServer;
using testing::PrivateBus;
using testing::read_line;

// Waits while the main thread's event loop runs (signals arrive through it).
bool pump_until(const std::function<bool()>& done) {
  return testing::wait_until([&] {
    platform::process_events(20);
    return done();
  });
}

// The game and the clip's time, never a path.
TEST(ClipSavedBody, NamesGameAndTime) {
  struct Case {
    std::string path, body;
  };
  const std::vector<Case> cases = {
      {"/v/Clips/adopt-me/2024-05-01-100005/landscape.mp4", "adopt-me · 2024-05-01 10:00"},
      {"/v/Clips/adopt-me/2024-05-01-235959 (2)/vertical.mp4", "adopt-me · 2024-05-01 23:59"},
      {"/v/Clips/_unsorted/2024-05-01-100000/vertical.mp4", "Roblox · 2024-05-01 10:00"},
      // A clip folder named otherwise is shown as it is.
      {"/v/Clips/Obby/my best/landscape.mp4", "Obby · my best"},
      {"/v/Clips/Obby/2024-05-01/landscape.mp4", "Obby · 2024-05-01"},
      {"/v/Clips/Obby/2024-05-01-1000xx/landscape.mp4", "Obby · 2024-05-01-1000xx"},
      {"/v/Clips/Obby/2024-05-01/clip.mov", "clip.mov"},
      {"/v/Clips/Obby/2024-05-01/Landscape.mp4", "Landscape.mp4"},
      // Names that are not UTF-8 count as missing.
      {"/v/Ob\xFF/2024-05-01-100000/landscape.mp4", "Roblox · 2024-05-01 10:00"},
      {"/v/Obby/\xFF/landscape.mp4", "Obby"},
      {"/v/Obby/2024/\xFF.mp4", ""},
      {"/2024/landscape.mp4", "Roblox · 2024"},
      {"/landscape.mp4", "Roblox"},
      {"landscape.mp4", "Roblox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(notify::clip_saved_body(c.path), c.body);
  }
}

TEST(GenerateIdentifier, DistinctAndNamesProcess) {
  const std::string prefix = "zentrel-" + std::to_string(::getpid()) + "-";
  std::string previous;
  for (int i = 0; i < 1000; ++i) {
    std::string id = notify::generate_identifier();
    ASSERT_TRUE(id.starts_with(prefix)) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789", prefix.size()), std::string::npos) << id;
    ASSERT_NE(id, previous);
    previous = id;
  }
}

class ClickTest : public ::testing::Test {
 protected:
  MainThreadRequests requests_;
  std::shared_ptr<FakeNotifications> platform_ = std::make_shared<FakeNotifications>();
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  notify::Banners banners_;
  platform::ScopedFake<platform::Notifications> fake_{banners_.server, platform_};
  platform::Seam<platform::Opener> openers_{[opener = opener_] { return opener; }};
};

TEST_F(ClickTest, EachClipBannerRevealsItsFileOnce) {
  auto notifier = std::make_shared<Notifier>(banners_);
  banners_.request_authorization(notifier);
  banners_.install_delegate(requests_, openers_);
  platform_->answer(true);
  const fs::path clip = "/v/Clips/Obby/2024-05-01/landscape.mp4";
  notifier->send({Notif::ClipSaved{clip}});
  notifier->send({Notif::ClipSaved{clip}});
  notifier->send({Notif::Welcome{}});
  auto posted = platform_->posted();
  ASSERT_EQ(posted.size(), 3u);
  ASSERT_NE(posted[0].identifier, posted[1].identifier);

  LogCapture log;
  platform_->click(posted[2].identifier);  // no target: nothing happens
  platform_->click(posted[1].identifier);
  platform_->click(posted[1].identifier);  // second click on the same banner
  platform_->click(posted[0].identifier);
  EXPECT_EQ(opener_->revealed(), (std::vector<fs::path>{clip, clip}));
  EXPECT_EQ(log.matching("INFO notification click: revealing " + clip.string()).size(), 2u);
}

// "Play" hands the clip to the desktop's handler of the file, its player.
TEST_F(ClickTest, PlayOpensTheClip) {
  auto notifier = std::make_shared<Notifier>(banners_);
  banners_.request_authorization(notifier);
  banners_.install_delegate(requests_, openers_);
  platform_->answer(true);
  const fs::path clip = "/v/Clips/Obby/2024-05-01-100000/landscape.mp4";
  notifier->send({Notif::ClipSaved{clip}});
  notifier->send({Notif::Welcome{}});
  auto posted = platform_->posted();
  ASSERT_EQ(posted.size(), 2u);
  platform_->click(posted[1].identifier, "play");  // no target: nothing happens
  platform_->click(posted[0].identifier, "play");
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{clip.string()});
  EXPECT_TRUE(opener_->revealed().empty());
}

TEST_F(ClickTest, UpdateBannerClickOnlyQueuesCheck) {
  auto notifier = std::make_shared<Notifier>(banners_);
  banners_.request_authorization(notifier);
  banners_.install_delegate(requests_, openers_);
  platform_->answer(true);
  notifier->send({Notif::UpdateAvailable{"2.0"}});
  notifier->send({Notif::UpdateAvailable{"2.1"}});
  auto posted = platform_->posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].identifier, "update-available");

  LogCapture log;
  platform_->click("update-available");
  EXPECT_TRUE(requests_.update_check_requested());
  EXPECT_TRUE(log.contains("INFO notification click: queueing an update check"));
  EXPECT_TRUE(opener_->revealed().empty());
}

TEST_F(ClickTest, AuthorizationAnswersAreLogged) {
  struct Case {
    bool granted;
    std::optional<std::string> error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, "INFO notification authorization granted"},
      {false, "no server",
       "INFO notifications denied (no server) — clip feedback still appears via the tray icon's "
       "✓/✗ flash. For banners, run a notification service (most desktops start one) and check "
       "that the desktop's notification settings do not mute Zentrel."},
      {false, std::nullopt,
       "INFO notifications denied by user — clip feedback still appears via the tray icon's ✓/✗ "
       "flash"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto notifier = std::make_shared<Notifier>(banners_);
    banners_.request_authorization(notifier);
    platform_->answer(c.granted, c.error);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(notifier->authorization(),
              c.granted ? Authorization::kGranted : Authorization::kDenied);
  }
}

TEST_F(ClickTest, SecondLaunchBannerSkipsTheQueue) {
  EXPECT_TRUE(banners_.already_running(std::chrono::seconds(5)));  // the fake answers at once
  auto posted = platform_->posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].summary, "Already running");
  EXPECT_EQ(posted[0].body,
            "Zentrel's icon is in the panel's tray (○ or ●); there is no need to start it again.");
}

// The real delivery path: our server on a private session bus.
class DbusTest : public ::testing::Test {
 protected:
  MainThreadRequests requests_;
  TempDir dir_;
  PrivateBus bus_{dir_.path()};
  notify::Banners banners_;
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>(banners_);
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  platform::Seam<platform::Opener> openers_{[opener = opener_] { return opener; }};

  void start_notifications() {
    banners_.request_authorization(notifier_);
    banners_.install_delegate(requests_, openers_);
    ASSERT_TRUE(
        testing::wait_until([&] { return notifier_->authorization() != Authorization::kPending; }));
  }
};

// The server's calls once there are `count` of them (posting is asynchronous).
std::vector<nlohmann::json> calls_when(const NotifyServer& server, size_t count) {
  std::vector<nlohmann::json> calls;
  EXPECT_TRUE(testing::wait_until([&] {
    calls = server.calls();
    return calls.size() >= count;
  })) << "calls: "
      << calls.size();
  return calls;
}

TEST_F(DbusTest, ClipSavedReachesServerAndClickReveals) {
  NotifyServer server(dir_.path());
  notifier_->send({Notif::Welcome{}});  // queued until the answer
  start_notifications();
  ASSERT_EQ(notifier_->authorization(), Authorization::kGranted);

  const fs::path clip = dir_.path() / "Tom & Jerry" / "2024-05-01-100000" / "landscape.mp4";
  const fs::path still = dir_.path() / "cache" / "a b.jpg";
  notifier_->send({Notif::ClipSaved{clip, 0, 0, "", still}});
  auto calls = calls_when(server, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["summary"], "Zentrel is running");
  EXPECT_EQ(calls[0]["body"],
            "Its icon is in the panel's tray (○ while idle, ● while recording): click it to clip, "
            "see status, or quit.");
  EXPECT_EQ(calls[0]["actions"], nlohmann::json::array()) << "nothing to do on a click";
  EXPECT_EQ(calls[0]["image_path"], "");
  EXPECT_EQ(calls[1]["app_name"], "Zentrel");
  // The installed icon and desktop entry, by the name the package gives them.
  EXPECT_EQ(calls[1]["app_icon"], ZENTREL_APP_ID);
  EXPECT_EQ(calls[1]["desktop_entry"], ZENTREL_APP_ID);
  EXPECT_EQ(calls[1]["summary"], "Clip saved");
  // The server reads markup, so the "&" of the game's name arrives escaped.
  EXPECT_EQ(calls[1]["body"], "Tom &amp; Jerry · 2024-05-01 10:00");
  EXPECT_EQ(calls[1]["actions"], nlohmann::json({"default", "Show in folder", "play", "Play"}));
  EXPECT_EQ(calls[1]["image_path"], "file://" + (dir_.path() / "cache").string() + "/a%20b.jpg");

  server.click(calls[0]["id"]);  // a banner without a target
  server.click(calls[1]["id"]);
  ASSERT_TRUE(pump_until([&] { return !opener_->revealed().empty(); }));
  platform::process_events(100);
  EXPECT_EQ(opener_->revealed(), std::vector<fs::path>{clip});
}

TEST_F(DbusTest, PlayActionOpensTheClip) {
  NotifyServer server(dir_.path());
  start_notifications();
  const fs::path clip = dir_.path() / "obby" / "2024-05-01-100000" / "landscape.mp4";
  notifier_->send({Notif::ClipSaved{clip}});
  auto calls = calls_when(server, 1);
  ASSERT_EQ(calls.size(), 1u);
  server.click(calls[0]["id"], "play");
  ASSERT_TRUE(pump_until([&] { return !opener_->opened().empty(); }));
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{clip.string()});
  EXPECT_TRUE(opener_->revealed().empty());
}

Notif detected(uint32_t seconds) { return Notif{Notif::RobloxDetected{seconds}}; }

// Each kind's headline is the summary and its detail the body, without a
// path; only the clip banner has actions and a picture.
TEST_F(DbusTest, EveryKindReachesTheServerAsHeadlineAndDetail) {
  NotifyServer server(dir_.path());
  start_notifications();
  const std::string support = ZENTREL_SUPPORT_EMAIL;
  const std::filesystem::path clip = "/v/Roblox Clips/obby/2024-05-01-100000/landscape.mp4";
  const std::filesystem::path still = "/c/zentrel/thumbnails/0123456789abcdef.jpg";
  struct Case {
    Notif notif;
    std::string summary, body;
  };
  const std::vector<Case> cases = {
      {{Notif::Welcome{}},
       "Zentrel is running",
       "Its icon is in the panel's tray (○ while idle, ● while recording): click it to clip, see "
       "status, or quit."},
      {detected(45), "Recording",
       "Zentrel keeps the last 45 seconds of Roblox. Press F10 or use the tray menu to save a "
       "clip."},
      {{Notif::RobloxLost{18446744073709551615ull}},
       "Game closed",
       "Roblox ended and recording stopped with 18446744073709551615 seconds buffered."},
      {{Notif::PermissionNeeded{}},
       "Cannot reach the display",
       "Zentrel cannot open the desktop's display, so nothing is recorded. Recording starts on "
       "its own once the display answers."},
      {{Notif::PermissionGranted{true}},
       "Display available",
       "Capture is starting now. Press F10 or use the tray menu to clip the last 30 seconds."},
      {{Notif::PermissionGranted{false}},
       "Display available",
       "Capture will start the next time Roblox launches."},
      {{Notif::BufferEmpty{}},
       "Nothing to clip yet",
       "Roblox isn't being captured — make sure it's running with its window open."},
      {{Notif::ClipSaved{clip, 0, 0, "", still}}, "Clip saved", "obby · 2024-05-01 10:00"},
      // A clip more than a second short says how long it is; within a second it does not.
      {{Notif::ClipSaved{clip, 90, 60000}},
       "Clip saved",
       "obby · 2024-05-01 10:00\n60 of 90 seconds: the buffer held no more"},
      {{Notif::ClipSaved{clip, 30, 29000}}, "Clip saved", "obby · 2024-05-01 10:00"},
      // The game's own name, where known, rather than its folder's.
      {{Notif::ClipSaved{clip, 30, 30000, "", std::nullopt, "Pokémon Brick Bronze"}},
       "Clip saved",
       "Pokémon Brick Bronze · 2024-05-01 10:00"},
      // The key named is the one configured.
      {{Notif::RobloxDetected{60, "F7"}},
       "Recording",
       "Zentrel keeps the last 60 seconds of Roblox. Press F7 or use the tray menu to save a "
       "clip."},
      {{Notif::PermissionGranted{true, "F4", 20}},
       "Display available",
       "Capture is starting now. Press F4 or use the tray menu to clip the last 20 seconds."},
      {{Notif::ClipFailed{"  ffmpeg exited with 1\n"}},
       "Couldn't save clip",
       "  ffmpeg exited with 1\n"},
      {{Notif::ClipFailed{""}}, "Couldn't save clip", ""},
      {{Notif::VerticalFailed{"disk full: no room for it in /v/c"}},
       "Couldn't make the vertical copy",
       "disk full: no room for it in /v/c"},
      {{Notif::RecorderCrashed{}},
       "Recording stopped unexpectedly",
       "Capture pipeline died mid-session. Restarting — what was buffered is kept. If this keeps "
       "happening, email " +
           support + "."},
      {{Notif::FfmpegMissing{}},
       "ffmpeg not found",
       "Install ffmpeg (`sudo apt install ffmpeg`, or your distribution's ffmpeg package) and "
       "relaunch. Still stuck? Email " +
           support + "."},
      {{Notif::UpdateAvailable{"2.1 (340)"}},
       "Update available",
       "Version 2.1 (340) is ready to install. Click for details."},
  };
  for (const auto& c : cases) notifier_->send(c.notif);

  auto calls = calls_when(server, cases.size());
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(to_string(cases[i].notif));
    EXPECT_EQ(calls[i]["summary"], cases[i].summary);
    EXPECT_EQ(calls[i]["body"], cases[i].body);
    EXPECT_EQ(testing::foreign_word(cases[i].summary + " " + cases[i].body), "");
    const bool is_clip = std::holds_alternative<Notif::ClipSaved>(cases[i].notif.kind);
    const bool is_update = std::holds_alternative<Notif::UpdateAvailable>(cases[i].notif.kind);
    if (is_clip)
      EXPECT_EQ(calls[i]["actions"], nlohmann::json({"default", "Show in folder", "play", "Play"}));
    else if (is_update)
      EXPECT_EQ(calls[i]["actions"], nlohmann::json({"default", "Details"}));
    else
      EXPECT_EQ(calls[i]["actions"], nlohmann::json::array());
  }
  // The picture is the one the clip worker made; without one, none.
  EXPECT_EQ(calls[7]["image_path"], "file://" + still.string());
  EXPECT_EQ(calls[8]["image_path"], "");
}

// With status banners off only clip outcomes, errors and what needs the
// user go out; the setting is read as each banner goes.
TEST_F(DbusTest, QuietLeavesClipOutcomesAndErrors) {
  NotifyServer server(dir_.path());
  std::atomic<bool> status = false;
  banners_.set_status_filter([&] { return status.load(); });
  start_notifications();
  const std::vector<Notif> all = {
      {Notif::Welcome{}},
      detected(30),
      {Notif::RobloxLost{30}},
      {Notif::PermissionNeeded{}},
      {Notif::PermissionGranted{true}},
      {Notif::BufferEmpty{}},
      {Notif::ClipSaved{"/v/obby/2024-05-01-100000/landscape.mp4"}},
      {Notif::ClipFailed{"disk full"}},
      {Notif::VerticalFailed{"disk full"}},
      {Notif::RecorderCrashed{}},
      {Notif::FfmpegMissing{}},
      {Notif::UpdateAvailable{"2.0"}},
  };
  for (const Notif& n : all) notifier_->send(n);
  banners_.send(notify::texts::kMonitorOnly);
  banners_.send(notify::texts::kNoPortal);
  status = true;
  notifier_->send({Notif::Welcome{}});
  std::vector<std::string> shown;
  for (auto& call : calls_when(server, 10)) shown.push_back(call["summary"]);
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Cannot reach the display", "Nothing to clip yet", "Clip saved",
                       "Couldn't save clip", "Couldn't make the vertical copy",
                       "Recording stopped unexpectedly", "ffmpeg not found", "Update available",
                       "Cannot record on this desktop", "Zentrel is running"}));
}

// Clicks are remembered for the newest banners only: past them the oldest
// banner's click reveals nothing, the next one's still works.
TEST_F(DbusTest, OnlyTheNewestBannersKeepTheirClicks) {
  NotifyServer server(dir_.path());
  start_notifications();
  ASSERT_EQ(notifier_->authorization(), Authorization::kGranted);
  const size_t kept = click_targets::ClickTargets::kCapacity;
  auto clip = [&](size_t i) { return dir_.path() / "Obby" / std::to_string(i) / "landscape.mp4"; };
  std::vector<nlohmann::json> calls;
  for (size_t i = 0; i <= kept; ++i) {
    notifier_->send({Notif::ClipSaved{clip(i)}});
    calls = calls_when(server, i + 1);  // one at a time: the server's queue is not under test
  }
  ASSERT_EQ(calls.size(), kept + 1);

  server.click(calls[0]["id"]);
  server.click(calls[1]["id"]);
  ASSERT_TRUE(pump_until([&] { return !opener_->revealed().empty(); }));
  platform::process_events(100);
  EXPECT_EQ(opener_->revealed(), std::vector<fs::path>{clip(1)});
}

TEST_F(DbusTest, UpdateBannerReplacesTheOneShown) {
  NotifyServer server(dir_.path());
  start_notifications();
  banners_.send_update_available("2.0");
  banners_.send_update_available("2.1");
  auto calls = calls_when(server, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["replaces_id"], calls[0]["id"]);

  server.click(calls[1]["id"]);
  EXPECT_TRUE(pump_until([&] { return requests_.update_check_requested(); }));
}

// A key storm on the real server: one "Slow down" banner per five seconds,
// each later one replacing the one shown.
TEST_F(DbusTest, RefusalStormShowsOneBannerPerFiveSeconds) {
  NotifyServer server(dir_.path());
  auto clock = std::make_shared<testing::ScriptedClock>();
  notifier_ = std::make_shared<Notifier>(banners_, clock);
  start_notifications();
  for (int ms = 0; ms < 20'000; ms += 2) {
    notifier_->send({Notif::ClipFailed{"Slow down — wait a second between clips"}});
    clock->advance(std::chrono::milliseconds(2));
  }
  // Banners go out in order: once this one is there, the storm's all are.
  notifier_->send({Notif::Welcome{}});
  std::vector<nlohmann::json> calls;
  ASSERT_TRUE(testing::wait_until([&] {
    calls = server.calls();
    return !calls.empty() && calls.back()["summary"] == "Zentrel is running";
  })) << "calls: "
      << calls.size();
  calls.pop_back();
  ASSERT_EQ(calls.size(), 4u);  // at 0, 5, 10 and 15 s
  EXPECT_EQ(calls[0]["replaces_id"], 0);
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["replaces_id"], calls[0]["id"]) << "banner " << i;
    EXPECT_EQ(calls[i]["summary"], "Couldn't save clip");
    EXPECT_EQ(calls[i]["body"], "Slow down — wait a second between clips");
  }
}

// Started at login before the notification server: the banners wait and go
// out, in order, once the server takes its name.
TEST_F(DbusTest, ServerStartedLaterGetsTheBannersHeldUntilThen) {
  LogCapture log;
  notifier_->send({Notif::Welcome{}});
  banners_.request_authorization(notifier_);
  banners_.install_delegate(requests_, openers_);
  ASSERT_TRUE(pump_until([&] { return log.contains("INFO notifications denied ("); }));
  EXPECT_EQ(notifier_->authorization(), Authorization::kPending);
  notifier_->send({Notif::BufferEmpty{}});
  EXPECT_FALSE(log.contains("notify →"));

  NotifyServer server(dir_.path());
  ASSERT_TRUE(pump_until([&] { return notifier_->authorization() == Authorization::kGranted; }));
  auto calls = calls_when(server, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["summary"], "Zentrel is running");
  EXPECT_EQ(calls[1]["summary"], "Nothing to clip yet");
  EXPECT_TRUE(log.contains("INFO notification authorization granted"));
}

TEST_F(DbusTest, VanishedServerIsLoggedAndTheSenderGoesOn) {
  NotifyServer server(dir_.path());
  start_notifications();
  server.stop();
  LogCapture log;
  notifier_->send({Notif::BufferEmpty{}});
  EXPECT_TRUE(testing::wait_until(
      [&] { return log.matching("WARN notification delivery error: ").size() == 1; }));
}

// A server that owns its name but answers nothing (stopped) holds up no
// sender: send returns before the server could have answered or the call
// timed out, and the banners arrive in order once it runs again.
TEST_F(DbusTest, StoppedServerHoldsUpNoSender) {
  NotifyServer server(dir_.path());
  start_notifications();
  server.pause();
  LogCapture log;
  notifier_->send({Notif::Welcome{}});
  notifier_->send({Notif::BufferEmpty{}});
  notifier_->send({Notif::ClipFailed{"third"}});
  EXPECT_EQ(log.matching("INFO notify → ").size(), 3u);
  EXPECT_FALSE(log.contains("WARN notification delivery error"))
      << "a sender waited for the stopped server";
  server.resume();
  auto calls = calls_when(server, 3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]["summary"], "Couldn't save clip");
  EXPECT_EQ(calls[2]["body"], "third");
  EXPECT_FALSE(log.contains("WARN notification delivery error"));
}

}  // namespace
}  // namespace zentrel
