// The welcome window offscreen: shown once while seen_onboarding is false;
// Return, "Got it" and the close box all record it in config.toml.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "config/config.h"
#include "platform/main_thread.h"
#include "support/no_root_power.h"
#include "support/test_support.h"
#include "ui/onboarding_widget.h"
#include "ui/onboarding_window.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using onboarding_window::OnboardingWindow;
using testing::ScopedEnv;

class OnboardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ensure_application();
    config_ = Config::defaults();
    config_.buffer_seconds = 90;
    config_.short_clip_hotkey = KeyCombo::function_key(6);
    ASSERT_TRUE(app_.config.save(config_));
  }

  fs::path config_file() const { return home_.path() / ".config" / "Zentrel" / "config.toml"; }
  Config saved() const {
    auto config = parse_config(testing::read_file(config_file()));
    EXPECT_TRUE(config);
    return config ? *config : Config{};
  }

  testing::TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  ScopedEnv qpa_env_{"QT_QPA_PLATFORM", "offscreen"};
  App app_{{.config_file = config_file()}};
  testing::LogCapture log_;
  Config config_;
};

TEST_F(OnboardingTest, BodyNamesTheTrayTheKeyAndTheClipsFolder) {
  OnboardingWindow window(app_.config);
  EXPECT_EQ(window.windowTitle(), "Welcome to Zentrel");
  EXPECT_EQ(window.got_it()->text(), "Got it");
  bool found = false;
  for (QLabel* label : window.findChildren<QLabel*>())
    if (label->text().toStdString() ==
        "Look for the ○ (open circle) in your panel's tray — that's me. It turns into ● while I "
        "record.\n\n"
        // The key the user configured, not the default one.
        "Press F6 in Roblox anytime to save the last 30 seconds as a clip. Your clips show up "
        "in the menu, and the files live in ~/Videos/Roblox Clips.\n\n"
        "Click the tray icon to see clips, change settings, or quit.")
      found = true;
  EXPECT_TRUE(found);
  // It says that it starts at login, and where that is switched off.
  bool login_said = false;
  for (QLabel* label : window.findChildren<QLabel*>())
    if (label->text().toStdString() ==
        "Zentrel starts by itself when you log in. To stop that, untick “Start at login "
        "(recommended)” in Settings → Output.")
      login_said = true;
  EXPECT_TRUE(login_said);
}

// A key another program holds is not offered: the other ways are.
TEST(OnboardingText, AKeyHeldElsewhereIsNotOffered) {
  EXPECT_EQ(onboarding_window::body_text("~/Videos/Roblox Clips", "Alt+F10", 45, nullptr, true),
            "Look for the ○ (open circle) in your panel's tray — that's me. It turns into ● while "
            "I record.\n\n"
            "Alt+F10 is taken by another program: use the menu or `zentrel --clip short` to save "
            "the last 45 seconds as a clip. Your clips show up in the menu, and the files live in "
            "~/Videos/Roblox Clips.\n\n"
            "Click the tray icon to see clips, change settings, or quit.");
}

TEST_F(OnboardingTest, ShownOnlyUntilSeenAndEveryWayOfClosingMarksIt) {
  config_.seen_onboarding = true;
  ASSERT_TRUE(app_.config.save(config_));
  onboarding_window::Keeper keeper;
  keeper.show_if_needed(app_);
  EXPECT_EQ(keeper.current(), nullptr);
  EXPECT_TRUE(log_.matching("onboarding").empty());

  config_.seen_onboarding = false;
  ASSERT_TRUE(app_.config.save(config_));
  keeper.show_if_needed(app_);
  OnboardingWindow* window = keeper.current();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(log_.contains("INFO first launch — showing onboarding window"));
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));

  // Return, Escape, the button, the close box: each hides it and marks it
  // seen, changing no other field.
  const std::function<void()> ways[] = {
      [&] { QTest::keyClick(window, Qt::Key_Return); },
      [&] { QTest::keyClick(window, Qt::Key_Escape); },
      [&] { window->got_it()->click(); },
      [&] { window->close(); },
  };
  for (const auto& close : ways) {
    config_.seen_onboarding = false;
    ASSERT_TRUE(app_.config.save(config_));
    window->present();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    close();
    EXPECT_FALSE(window->isVisible());
    Config expected = config_;
    expected.seen_onboarding = true;
    EXPECT_EQ(saved(), expected);
  }
  EXPECT_EQ(log_.matching("INFO onboarding window closing — marking seen").size(), 4u);
}

TEST_F(OnboardingTest, UnwritableConfigLeavesTheFlagForTheNextLaunch) {
  OnboardingWindow window(app_.config);
  window.present();
  const fs::path folder = config_file().parent_path();
  ::chmod(folder.c_str(), 0555);
  {
    testing::NoRootPower ordinary_user;
    window.close();
  }
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(saved().seen_onboarding);
  const auto warn = log_.matching("WARN could not persist seen_onboarding: ");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("writing config temp file"), std::string::npos) << warn[0];
}

}  // namespace
}  // namespace zentrel
