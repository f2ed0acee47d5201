// A tray built in this process on a private bus, seen through a panel of
// our own; the facilities that would read the machine (/proc, the display,
// banners, the opener) are fakes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <QImage>
#include <QPixmap>
#include <QtEndian>

#include "app/action.h"
#include "base/channel.h"
#include "config/config.h"
#include "platform/main_thread.h"
#include "platform/notification_bus.h"
#include "platform/opener.h"
#include "platform/running_apps.h"
#include "platform/screen_access.h"
#include "platform/status_icon.h"
#include "support/dbus_fixtures.h"
#include "support/fake_notifications.h"
#include "support/fake_platform.h"
#include "support/panel_host.h"
#include "support/test_support.h"
#include "ui/tray.h"

namespace zentrel::testing {

// What a panel receives for `glyph` at `size` px: ARGB32 in network order.
inline std::string panel_bytes(std::string_view glyph, int size) {
  const QImage image = QPixmap::fromImage(platform::render_status_glyph(glyph, size))
                           .toImage()
                           .convertToFormat(QImage::Format_ARGB32);
  std::string out(static_cast<size_t>(image.width() * image.height() * 4), '\0');
  qToBigEndian<quint32>(image.constBits(), image.width() * image.height(), out.data());
  return out;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.config.save(Config::defaults()));
    platform::ensure_application();
  }

  // Builds the tray with `windows_` and starts the menu listener; the panel
  // sees the item.
  void build() {
    tray_ = tray::Tray::build(app_, updater_, Config::defaults(), nullptr, nullptr, action_tx_,
                              windows_);
    auto events = platform::take_menu_events();
    ASSERT_TRUE(events);
    spawn_listener(std::move(*events));
    ASSERT_TRUE(panel_.wait_for_item());
  }

  // The next Action the listener sent, pumping the event loop meanwhile.
  std::optional<Action> next_action(int timeout_ms = 3000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (auto action = action_rx_.try_recv()) return *action;
      platform::process_events(10);
    }
    return std::nullopt;
  }

  // The listener blocks on the process-wide event channel, which never
  // closes, so it is left running for the rest of the test process.
  void spawn_listener(Receiver<std::string> events) {
    std::thread([this, rx = std::move(events), tx = action_tx_, ids = tray_->ids()]() mutable {
      tray::listen(app_, std::move(rx), std::move(tx), std::move(ids));
    }).detach();
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv tmp_env_{"TMPDIR", home_.path().string()};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", home_.path().string()};
  App app_;  // over the home above
  updater::Updater updater_;
  tray::Windows windows_;  // what build() gives the tray
  // Qt exports the item over D-Bus only with a desktop platform plugin.
  Xvfb display_;
  ScopedEnv qpa_env_{"QT_QPA_PLATFORM", "xcb"};
  PrivateBus bus_{home_.path()};
  PanelHost panel_;
  std::shared_ptr<testing::FakeScreenAccess> screen_ =
      std::make_shared<testing::FakeScreenAccess>();
  platform::ScopedFake<platform::ScreenAccess> screen_fake_{app_.desktop.screen_access, screen_};
  std::shared_ptr<testing::FakeApps> apps_ = std::make_shared<testing::FakeApps>();
  platform::ScopedFake<platform::RunningApps> apps_fake_{app_.desktop.running_apps, apps_};
  std::shared_ptr<FakeNotifications> banners_ = std::make_shared<FakeNotifications>();
  platform::ScopedFake<platform::Notifications> banners_fake_{app_.banners.server, banners_};
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  platform::ScopedFake<platform::Opener> opener_fake_{app_.desktop.opener, opener_};
  std::pair<Sender<Action>, Receiver<Action>> actions_ = make_channel<Action>();
  Sender<Action>& action_tx_ = actions_.first;
  Receiver<Action>& action_rx_ = actions_.second;
  std::unique_ptr<tray::Tray> tray_;
};

}  // namespace zentrel::testing
