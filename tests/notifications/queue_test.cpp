#include "notifications/queue.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notifications/banners.h"
#include "support/fake_notifications.h"
#include "support/linux_words.h"
#include "support/scripted_clock.h"
#include "support/test_support.h"

namespace zentrel {
namespace {

using testing::FakeNotifications;
using testing::LogCapture;
using namespace std::chrono_literals;

class NotifierTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeNotifications> platform_ = std::make_shared<FakeNotifications>();
  notify::Banners banners_;
  platform::ScopedFake<platform::Notifications> fake_{banners_.server, platform_};
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>(banners_);

  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (auto& banner : platform_->posted()) out.push_back(banner.body);
    return out;
  }
};

Notif detected(uint32_t seconds) { return Notif{Notif::RobloxDetected{seconds}}; }

TEST_F(NotifierTest, EveryKindHasItsTexts) {
  const std::string support = ZENTREL_SUPPORT_EMAIL;
  struct Case {
    Notif notif;
    std::string title, subtitle, body;
  };
  const std::vector<Case> cases = {
      {{Notif::Welcome{}},
       "Zentrel",
       "Running in the panel's tray",
       "Click Zentrel's icon in the panel's tray (○ while idle, ● while recording) to clip, see "
       "status, or quit."},
      {detected(45), "Zentrel", "Roblox detected",
       "Recording the last 45 seconds. Press F10 or use the menu to clip."},
      {{Notif::RobloxLost{18446744073709551615ull}},
       "Zentrel",
       "Roblox closed",
       "Stopped recording. Buffer held 18446744073709551615s at exit."},
      {{Notif::PermissionNeeded{}},
       "Zentrel",
       "Cannot reach the display",
       "Zentrel cannot open the desktop's display, so nothing is recorded. Recording starts on "
       "its own once the display answers."},
      {{Notif::PermissionGranted{true}},
       "Zentrel",
       "Display available",
       "Capture is starting now. Press F10 or use the menu to clip the last 30s."},
      {{Notif::PermissionGranted{false}},
       "Zentrel",
       "Display available",
       "Capture will start the next time Roblox launches."},
      {{Notif::BufferEmpty{}},
       "Zentrel",
       "Nothing to clip yet",
       "Roblox isn't being captured — make sure it's running with its window open."},
      {{Notif::ClipSaved{"/v/Roblox Clips/Obby/2024-05-01 10-00-00/landscape.mp4"}},
       "Clip saved",
       "/v/Roblox Clips/Obby/2024-05-01 10-00-00",
       "Obby · 2024-05-01 10-00-00"},
      // A clip more than a second short says how long it is; within a second it does not.
      {{Notif::ClipSaved{"/v/Roblox Clips/Obby/2024-05-01 10-00-00/landscape.mp4", 90, 60000}},
       "Clip saved",
       "/v/Roblox Clips/Obby/2024-05-01 10-00-00",
       "Obby · 2024-05-01 10-00-00\n60s of 90s: the buffer held no more"},
      {{Notif::ClipSaved{"/v/Roblox Clips/Obby/2024-05-01 10-00-00/landscape.mp4", 30, 29000}},
       "Clip saved",
       "/v/Roblox Clips/Obby/2024-05-01 10-00-00",
       "Obby · 2024-05-01 10-00-00"},
      // The key named is the one configured.
      {{Notif::RobloxDetected{60, "F7"}},
       "Zentrel",
       "Roblox detected",
       "Recording the last 60 seconds. Press F7 or use the menu to clip."},
      {{Notif::PermissionGranted{true, "F4", 20}},
       "Zentrel",
       "Display available",
       "Capture is starting now. Press F4 or use the menu to clip the last 20s."},
      // A key another program holds is not offered: the other ways are.
      {{Notif::RobloxDetected{60, "Alt+F10", true}},
       "Zentrel",
       "Roblox detected",
       "Recording the last 60 seconds. Alt+F10 is taken by another program: use the menu or "
       "`zentrel --clip short` to clip."},
      {{Notif::PermissionGranted{true, "F10", 30, true}},
       "Zentrel",
       "Display available",
       "Capture is starting now. F10 is taken by another program: use the menu or `zentrel "
       "--clip short` to clip the last 30s."},
      {{Notif::ClipFailed{"  ffmpeg exited with 1\n"}},
       "Zentrel",
       "Couldn't save clip",
       "  ffmpeg exited with 1\n"},
      {{Notif::ClipFailed{""}}, "Zentrel", "Couldn't save clip", ""},
      {{Notif::VerticalFailed{"disk full: no room for it in /v/c"}},
       "Zentrel",
       "Couldn't make the vertical copy",
       "disk full: no room for it in /v/c"},
      {{Notif::RecorderCrashed{}},
       "Zentrel",
       "Recording stopped unexpectedly",
       "Capture pipeline died mid-session. Restarting — what was buffered is kept. If this keeps "
       "happening, email " +
           support + "."},
      {{Notif::FfmpegMissing{}},
       "Zentrel",
       "ffmpeg not found",
       "Install ffmpeg (`sudo apt install ffmpeg`, or your distribution's ffmpeg package) and "
       "relaunch. Still stuck? Email " +
           support + "."},
      // Our own encoder broken beside a working ffmpeg: installing ffmpeg would not help.
      {{Notif::FfmpegMissing{"/usr/lib/zentrel/Zentrel.app/Contents/Resources/ffmpeg"}},
       "Zentrel",
       "Zentrel's encoder cannot run",
       "ffmpeg is installed, but the encoder that comes with Zentrel "
       "(/usr/lib/zentrel/Zentrel.app/Contents/Resources/ffmpeg) does not start. Reinstall "
       "Zentrel. Still stuck? Email " +
           support + "."},
      {{Notif::UpdateAvailable{"2.1 (340)"}},
       "Zentrel",
       "Update available",
       "Version 2.1 (340) is ready to install. Click for details."},
  };
  notifier_->apply_authorization(true);
  for (const auto& c : cases) notifier_->send(c.notif);

  auto posted = platform_->posted();
  ASSERT_EQ(posted.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(to_string(cases[i].notif));
    EXPECT_EQ(posted[i].title, cases[i].title);
    EXPECT_EQ(posted[i].subtitle, cases[i].subtitle);
    EXPECT_EQ(posted[i].body, cases[i].body);
    EXPECT_EQ(testing::foreign_word(posted[i].subtitle.value_or("") + posted[i].body), "");
  }
  // Only the update banner has a fixed identifier; only the clip has a target.
  EXPECT_EQ(posted.back().identifier, "update-available");
  EXPECT_TRUE(posted[0].identifier.starts_with("zentrel-"));
  EXPECT_EQ(banners_.click_targets().take(posted[7].identifier),
            std::filesystem::path("/v/Roblox Clips/Obby/2024-05-01 10-00-00/landscape.mp4"));
  EXPECT_EQ(banners_.click_targets().take(posted[0].identifier), std::nullopt);
}

TEST(NotifLogForm, NamesKindAndQuotesTexts) {
  const std::vector<std::pair<Notif, std::string>> cases = {
      {{Notif::Welcome{}}, "Welcome"},
      {detected(30), "RobloxDetected { buffer_seconds: 30 }"},
      {{Notif::RobloxLost{7}}, "RobloxLost { buffered_secs: 7 }"},
      {{Notif::PermissionGranted{false}}, "PermissionGranted { roblox_running: false }"},
      {{Notif::ClipFailed{"disk \"full\"\\\n\t\x01"}},
       R"(ClipFailed { reason: "disk \"full\"\\\n\t\u{1}" })"},
      {{Notif::ClipSaved{"/c/é/a\xFF.mp4"}}, R"(ClipSaved { path: "/c/é/a\xFF.mp4" })"},
      {{Notif::UpdateAvailable{"1.2"}}, R"(UpdateAvailable { version: "1.2" })"},
      {{Notif::FfmpegMissing{}}, "FfmpegMissing"},
      {{Notif::FfmpegMissing{"/a/ffmpeg"}}, R"(FfmpegMissing { broken_encoder: "/a/ffmpeg" })"},
  };
  for (const auto& [notif, form] : cases) EXPECT_EQ(to_string(notif), form);
}

TEST(FailureText, OutermostMessageAndTheCauseInWords) {
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error("no segments to concat"), "no segments to concat"},
      {errno_error("creating clip dir", "/c/Obby/1", ENOTDIR),
       "creating clip dir /c/Obby/1: Not a directory"},
      // Only the last link joins the first: the middle ones are for the log.
      {os_error(ENOENT).context("spawning /opt/ffmpeg").context("running ffmpeg concat"),
       "running ffmpeg concat: No such file or directory"},
      {Error("exit status: 1").context("ffmpeg concat failed"),
       "ffmpeg concat failed: exit status: 1"},
      {Error("").context("saving"), "saving"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(notify::failure_text(error), text) << error.chain();
}

TEST_F(NotifierTest, FullQueueDropsOldestAndFlushesTheRestInOrder) {
  LogCapture log;
  for (uint32_t i = 1; i <= 33; ++i) notifier_->send(detected(i));
  EXPECT_TRUE(platform_->posted().empty());
  EXPECT_EQ(log.matching("notifier queue full").size(), 1u);
  EXPECT_TRUE(log.contains(
      "DEBUG notifier queue full, dropping oldest: RobloxDetected { buffer_seconds: 1 }"));
  EXPECT_TRUE(
      log.contains("DEBUG queueing notification (auth pending): RobloxDetected { buffer_seconds: "
                   "33 }"));

  notifier_->apply_authorization(true);
  notifier_->send(detected(34));
  auto got = bodies();
  ASSERT_EQ(got.size(), 33u);
  for (uint32_t i = 0; i < 33; ++i)
    EXPECT_EQ(got[i], "Recording the last " + std::to_string(i + 2) +
                          " seconds. Press F10 or use the menu to clip.");
}

TEST_F(NotifierTest, AnswerCountsOnce) {
  notifier_->send({Notif::Welcome{}});
  notifier_->apply_authorization(true);
  notifier_->apply_authorization(false);
  EXPECT_EQ(notifier_->authorization(), Authorization::kGranted);
  notifier_->send({Notif::BufferEmpty{}});
  EXPECT_EQ(platform_->posted().size(), 2u);
}

TEST_F(NotifierTest, DenialDiscardsQueueAndLaterSends) {
  LogCapture log;
  notifier_->send(detected(1));
  notifier_->send(detected(2));
  notifier_->apply_authorization(false);
  notifier_->apply_authorization(true);
  notifier_->send({Notif::BufferEmpty{}});
  EXPECT_TRUE(platform_->posted().empty());
  EXPECT_EQ(log.matching("dropping notification").size(), 1u);
  EXPECT_TRUE(log.contains("DEBUG dropping notification (auth denied): BufferEmpty"));
}

TEST_F(NotifierTest, SendsRacingTheAnswerAreDeliveredOnceInOrder) {
  constexpr int kThreads = 3;
  constexpr int kEach = 10;  // all fit in the queue: nothing may be dropped
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) notifier_->send(detected(static_cast<uint32_t>(t * 100 + i)));
    });
  notifier_->apply_authorization(true);
  for (auto& s : senders) s.join();

  auto got = bodies();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& body : got) {
    const int n = std::stoi(body.substr(std::string("Recording the last ").size()));
    EXPECT_EQ(n % 100, next[n / 100]++) << "out of order: " << body;
  }
}

// A held or hammered key repeats a refusal hundreds of times a second: each
// kind (kind and text) shows at most once every five seconds, each later one
// in place of the one shown; other banners are never held back.
TEST(NotifierStorm, EachRefusalShowsOnceEveryFiveSeconds) {
  auto clock = std::make_shared<testing::ScriptedClock>();
  auto platform = std::make_shared<FakeNotifications>();
  notify::Banners banners;
  platform::ScopedFake<platform::Notifications> fake{banners.server, platform};
  Notifier notifier(banners, clock);
  notifier.apply_authorization(true);

  const std::string slow = "Slow down — wait a second between clips";
  const std::string full = "Disk almost full — free up some space";
  const std::string empty(notify::texts::kBufferEmpty.body);
  for (int ms = 0; ms < 20'000; ms += 2) {
    notifier.send({Notif::ClipFailed{slow}});
    if (ms % 1000 == 0) notifier.send({Notif::BufferEmpty{}});
    if (ms == 1000) notifier.send({Notif::ClipFailed{full}});
    if (ms % 4000 == 0) notifier.send({Notif::ClipSaved{"/v/Obby/1/landscape.mp4"}});
    clock->advance(2ms);
  }

  std::map<std::string, std::vector<std::string>> identifiers;  // by body
  for (const auto& banner : platform->posted())
    identifiers[banner.body].push_back(banner.identifier);
  // Shown at 0, 5, 10 and 15 s: never two within five seconds.
  ASSERT_EQ(identifiers[slow].size(), 4u);
  ASSERT_EQ(identifiers[empty].size(), 4u);
  ASSERT_EQ(identifiers[full].size(), 1u);
  for (const auto& [body, ids] : identifiers) {
    SCOPED_TRACE(body);
    if (body == "Obby · 1") {
      // Every saved clip has its banner, and its click its file.
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);
      continue;
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << "each replaces the last";
  }
  EXPECT_NE(identifiers[slow][0], identifiers[full][0]);
  EXPECT_NE(identifiers[slow][0], identifiers[empty][0]);
}

}  // namespace
}  // namespace zentrel
