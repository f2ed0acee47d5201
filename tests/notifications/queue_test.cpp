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
    EXPECT_EQ(got[i], "Zentrel keeps the last " + std::to_string(i + 2) +
                          " seconds of Roblox. Press F10 or use the tray menu to save a clip.");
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
    const int n = std::stoi(body.substr(std::string("Zentrel keeps the last ").size()));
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
    if (body == "Obby · 1") {  // the clip folder "1" as it is named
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
