// The update bridge with a stand-in framework library.
#include "ui/updater.h"

#include <gtest/gtest.h>

#include "notifications/queue.h"
#include "platform/notification_bus.h"
#include "stand_in_framework.h"
#include "support/fake_notifications.h"
#include "support/test_support.h"
#include "tray_fixture.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::framework_dir;

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { notifier_->apply_authorization(true); }

  testing::TempDir dir_;
  fs::path bundle_ = dir_.path() / "Zentrel.app";
  std::shared_ptr<testing::FakeNotifications> banners_ =
      std::make_shared<testing::FakeNotifications>();
  notify::Banners banners_to_desktop_;
  platform::ScopedFake<platform::Notifications> fake_{banners_to_desktop_.server, banners_};
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>(banners_to_desktop_);
  updater::Updater updater_;
  testing::LogCapture log_;
};

TEST_F(UpdaterTest, WithoutFrameworkUpdatesAreOffAndChecksOnlyLog) {
  updater_.init_from_bundle(notifier_, bundle_);
  EXPECT_TRUE(log_.contains("INFO Sparkle.framework not found at " +
                            framework_dir(bundle_).string() +
                            " — auto-update disabled (expected for dev / qa-sandbox builds)"))
      << ::testing::PrintToString(log_.lines());
  EXPECT_FALSE(updater_.controller_available());
  updater_.check_for_updates_now();
  EXPECT_TRUE(
      log_.contains("INFO Check for Updates pressed but Sparkle isn't loaded (dev build?)"));
}

TEST_F(UpdaterTest, BrokenFrameworksLeaveUpdatesOff) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> make;
    std::string line;
  };
  const Case cases[] = {
      {"not a folder", [](const fs::path& b) { testing::write_file(framework_dir(b), "x"); },
       "WARN NSBundle bundleWithPath returned nil for "},
      {"library does not load",
       [](const fs::path& b) {
         testing::write_file(framework_dir(b) / "Sparkle", "not a library");
       },
       "WARN NSBundle load failed for Sparkle.framework — auto-update disabled"},
      {"class missing", [](const fs::path& b) { testing::install_stand_in(b); },
       "WARN Sparkle loaded but SPUStandardUpdaterController not found — skipping auto-update "
       "setup"},
  };
  testing::ScopedEnv no_classes("SPARKLE_STAND_IN_CLASSES", "none");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = dir_.path() / std::to_string(++n) / "Zentrel.app";
    c.make(bundle);
    updater_.init_from_bundle(notifier_, bundle);
    EXPECT_TRUE(log_.contains(c.line)) << ::testing::PrintToString(log_.lines());
    EXPECT_FALSE(updater_.controller_available());
  }
}

TEST_F(UpdaterTest, BackgroundFindPostsOneBannerAndUserFindNone) {
  testing::install_stand_in(bundle_);
  updater_.init_from_bundle(notifier_, bundle_);
  ASSERT_TRUE(updater_.controller_available());
  EXPECT_TRUE(log_.contains("INFO Sparkle updater initialized — scheduled checks active"));
  auto find = testing::stand_in_hook<testing::FindFn>(bundle_, "sparkle_stand_in_find");
  auto gentle =
      testing::stand_in_hook<testing::GentleFn>(bundle_, "sparkle_stand_in_gentle_reminders");
  ASSERT_TRUE(find && gentle);
  EXPECT_TRUE(gentle());

  ASSERT_TRUE(find("2.0", false));
  ASSERT_EQ(banners_->posted().size(), 1u);
  const platform::BannerContent banner = banners_->posted()[0];
  EXPECT_EQ(banner.identifier, "update-available");
  EXPECT_EQ(banner.subtitle, "Update available");
  EXPECT_NE(banner.body.find("2.0"), std::string::npos) << banner.body;

  ASSERT_TRUE(find("2.0", true));
  EXPECT_EQ(banners_->posted().size(), 1u) << "the framework shows its own window";

  ASSERT_TRUE(find(nullptr, false));
  ASSERT_EQ(banners_->posted().size(), 2u);
  EXPECT_NE(banners_->posted()[1].body.find("new version"), std::string::npos);
}

// The menu item, through the tray as a panel clicks it.
class UpdaterTrayTest : public testing::TrayTest {};

TEST_F(UpdaterTrayTest, TwoRequestsBeforeATickMakeOneCheck) {
  const fs::path bundle = home_.path() / "Zentrel.app";
  testing::install_stand_in(bundle);
  updater_.init_from_bundle(nullptr, bundle);
  build();
  ASSERT_EQ(panel_.find("Check for Updates…").value("enabled", false), true);
  auto checks = testing::stand_in_hook<testing::ChecksFn>(bundle, "sparkle_stand_in_checks");
  ASSERT_TRUE(checks);
  ASSERT_TRUE(panel_.click("Check for Updates…"));
  ASSERT_TRUE(testing::wait_until([&] {
    platform::process_events(10);
    return app_.requests.update_check_requested();
  }));
  app_.requests.request_update_check();  // the update banner's click, before the same tick
  EXPECT_EQ(checks(), 0) << "checks run on the tick, not on the listener";
  tray_->tick();
  EXPECT_EQ(checks(), 1);
  tray_->tick();
  EXPECT_EQ(checks(), 1);
}

}  // namespace
}  // namespace zentrel
