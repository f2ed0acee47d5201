// The Zentrel window mirrors the tray's menu and chooses its items: the
// tray's listener does the work for both. Its close button hides it.
#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "platform/desktop_offers.h"
#include "tray_fixture.h"
#include "ui/home_window.h"
#include "ui/home_window_widget.h"

namespace zentrel {
namespace {
using home_window::HomeWindow;

class HomeWindowTest : public testing::TrayTest {
 protected:
  HomeWindow& shown() {
    keeper_.attach(*tray_);
    keeper_.show();
    HomeWindow* window = keeper_.current();
    EXPECT_NE(window, nullptr);
    return *window;
  }
  home_window::Keeper keeper_;
};

TEST_F(HomeWindowTest, EachButtonChoosesTheTraysItem) {
  build();
  HomeWindow& window = shown();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.windowTitle(), "Zentrel");
  EXPECT_EQ(window.status()->text().toStdString(),
            tray_->menu().text(tray_->status_id()).value_or("?"));
  // X11: nothing to choose in a portal.
  EXPECT_EQ(window.button_for(""), nullptr);

  auto clip_of = [](uint32_t seconds) {
    return [seconds](const Action& a) {
      auto* clip = std::get_if<Action::Clip>(&a.kind);
      return clip && clip->seconds == seconds;
    };
  };
  struct Case {
    std::string id;
    const char* label;
    std::function<bool(const Action&)> is_expected;
  };
  const tray::MenuIds& ids = tray_->ids();
  const Case cases[] = {
      {ids.short_clip, "Clip last 30 seconds", clip_of(30)},
      {ids.long_clip, "Clip last 60 seconds", clip_of(60)},
      {ids.settings, "Settings…",
       [](const Action& a) { return std::holds_alternative<Action::OpenSettings>(a.kind); }},
      {ids.quit, "Quit Zentrel",
       [](const Action& a) { return std::holds_alternative<Action::Quit>(a.kind); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QPushButton* button = window.button_for(c.id);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text().toStdString(), c.label);
    QTest::mouseClick(button, Qt::LeftButton);
    const std::optional<Action> action = next_action();
    ASSERT_TRUE(action);
    EXPECT_TRUE(c.is_expected(*action));
  }
}

TEST_F(HomeWindowTest, RecentClipsAreTheTraysSubmenu) {
  build();
  HomeWindow& window = shown();
  QPushButton* recent = nullptr;
  for (QPushButton* button : window.findChildren<QPushButton*>())
    if (button->text() == "Recent Clips") recent = button;
  ASSERT_NE(recent, nullptr);
  EXPECT_EQ(recent->menu(), tray_->recent_menu().qt_menu());
}

TEST_F(HomeWindowTest, CloseHidesItAndShowBringsTheSameWindowBack) {
  build();
  HomeWindow& window = shown();
  EXPECT_FALSE(window.close());  // refused: hidden instead
  EXPECT_FALSE(window.isVisible());
  keeper_.show();
  EXPECT_EQ(keeper_.current(), &window);
  EXPECT_TRUE(window.isVisible());
  // The menu's texts follow the settings; the window's follow the menu.
  ASSERT_TRUE(tray_->menu().set_text(tray_->status_id(), "Idle · changed"));
  EXPECT_TRUE(testing::wait_until([&] {
    platform::process_events(20);
    return window.status()->text() == "Idle · changed";
  }));
}

// The panel of the fixture registered a host with its watcher.
TEST_F(HomeWindowTest, TrayHostIsSeenWhereAPanelRuns) {
  build();
  EXPECT_TRUE(platform::tray_host_present());
}

// A display and a bus, but nothing that shows status items.
TEST(TrayHost, NoneWithoutWatcherOrXEmbedTray) {
  testing::TempDir home;
  testing::Xvfb display;
  testing::ScopedEnv qpa{"QT_QPA_PLATFORM", "xcb"};
  testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", home.path().string()};
  testing::PrivateBus bus{home.path()};
  platform::ensure_application();
  EXPECT_FALSE(platform::tray_host_present());
}

}  // namespace
}  // namespace zentrel
