// The update bridge with a stand-in framework library.
#include "ui/updater.h"

#include <gtest/gtest.h>

#include "notifications/queue.h"
#include "platform/framework.h"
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
  fs::path frameworks_ = dir_.path() / "frameworks";
  std::shared_ptr<testing::FakeNotifications> banners_ =
      std::make_shared<testing::FakeNotifications>();
  notify::Banners banners_to_desktop_;
  platform::ScopedFake<platform::Notifications> fake_{banners_to_desktop_.server, banners_};
  std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>(banners_to_desktop_);
  updater::Updater updater_;
  testing::LogCapture log_;
};

// The frameworks folder sits beside the program's bin folder, where the
// FHS puts a program's own libraries.
TEST(FrameworksFolder, IsTheProgramsLibraryFolder) {
  const std::pair<fs::path, fs::path> cases[] = {
      {"/usr/bin/zentrel", "/usr/lib/zentrel/frameworks"},
      {"/usr/local/bin/zentrel", "/usr/local/lib/zentrel/frameworks"},
      {"/home/me/zentrel/build/zentrel", "/home/me/zentrel/lib/zentrel/frameworks"},
  };
  for (const auto& [exe, frameworks] : cases)
    EXPECT_EQ(platform::frameworks_dir_for(exe), frameworks) << exe;
  EXPECT_EQ(platform::frameworks_dir(),
            platform::frameworks_dir_for(fs::read_symlink("/proc/self/exe")));
}

TEST_F(UpdaterTest, WithoutFrameworkUpdatesAreOffAndChecksOnlyLog) {
  updater_.init_from(notifier_, frameworks_);
  EXPECT_TRUE(log_.contains("INFO no update framework in " + frameworks_.string() +
                            " — updates come from the package manager"))
      << ::testing::PrintToString(log_.lines());
  EXPECT_FALSE(updater_.controller_available());
  updater_.check_for_updates_now();
  EXPECT_TRUE(log_.contains("INFO Check for Updates asked for, but no update framework is loaded"));
}

TEST_F(UpdaterTest, BrokenFrameworksLeaveUpdatesOff) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& bundle)> make;
    std::string line;
  };
  const Case cases[] = {
      {"not a folder", [](const fs::path& f) { testing::write_file(framework_dir(f), "x"); },
       " is not a folder holding its library — updates off"},
      {"library does not load",
       [](const fs::path& f) {
         testing::write_file(framework_dir(f) / "Sparkle", "not a library");
       },
       " does not load — updates off"},
      {"class missing", [](const fs::path& f) { testing::install_stand_in(f); },
       " has no SPUStandardUpdaterController — updates off"},
  };
  testing::ScopedEnv no_classes("SPARKLE_STAND_IN_CLASSES", "none");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path frameworks = dir_.path() / std::to_string(++n) / "frameworks";
    c.make(frameworks);
    updater_.init_from(notifier_, frameworks);
    EXPECT_TRUE(
        log_.contains("WARN update framework " + framework_dir(frameworks).string() + c.line))
        << ::testing::PrintToString(log_.lines());
    EXPECT_FALSE(updater_.controller_available());
  }
}

TEST_F(UpdaterTest, BackgroundFindPostsOneBannerAndUserFindNone) {
  testing::install_stand_in(frameworks_);
  updater_.init_from(notifier_, frameworks_);
  ASSERT_TRUE(updater_.controller_available());
  EXPECT_TRUE(log_.contains("INFO update framework loaded from " + frameworks_.string() +
                            " — scheduled checks active"));
  auto find = testing::stand_in_hook<testing::FindFn>(frameworks_, "sparkle_stand_in_find");
  auto gentle =
      testing::stand_in_hook<testing::GentleFn>(frameworks_, "sparkle_stand_in_gentle_reminders");
  ASSERT_TRUE(find && gentle);
  EXPECT_TRUE(gentle());

  ASSERT_TRUE(find("2.0", false));
  ASSERT_EQ(banners_->posted().size(), 1u);
  const platform::BannerContent banner = banners_->posted()[0];
  EXPECT_EQ(banner.identifier, "update-available");
  EXPECT_EQ(banner.summary, "Update available");
  EXPECT_NE(banner.body.find("2.0"), std::string::npos) << banner.body;

  ASSERT_TRUE(find("2.0", true));
  EXPECT_EQ(banners_->posted().size(), 1u) << "the framework shows its own window";

  ASSERT_TRUE(find(nullptr, false));
  ASSERT_EQ(banners_->posted().size(), 2u);
  EXPECT_NE(banners_->posted()[1].body.find("new version"), std::string::npos);
}

// The menu item, through the tray as a panel clicks it.
class UpdaterTrayTest : public testing::TrayTest {};

// With an update framework the item stands before "Contact Support…".
TEST_F(UpdaterTrayTest, TwoRequestsBeforeATickMakeOneCheck) {
  const fs::path frameworks = home_.path() / "frameworks";
  testing::install_stand_in(frameworks);
  updater_.init_from(nullptr, frameworks);
  build();
  const nlohmann::json entries = panel_.layout()["children"];
  ASSERT_EQ(entries.size(), 15u) << entries.dump(1);
  EXPECT_EQ(entries[11].value("label", ""), "Check for Updates…");
  EXPECT_EQ(entries[12].value("label", ""), "Contact Support…");
  ASSERT_EQ(panel_.find("Check for Updates…").value("enabled", false), true);
  auto checks = testing::stand_in_hook<testing::ChecksFn>(frameworks, "sparkle_stand_in_checks");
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
