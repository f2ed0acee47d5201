// The real program's tray, as a panel on a virtual display sees and uses it.
#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/dbus_fixtures.h"
#include "support/panel_host.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;

class TrayProgram : public ::testing::Test {
 protected:
  fs::path log() const { return home_.path() / "Library" / "Logs" / "zentrel.log"; }

  testing::TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv tmp_env_{"TMPDIR", home_.path().string()};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", home_.path().string()};
  ScopedEnv qpa_env_{"QT_QPA_PLATFORM", std::nullopt};
  testing::Xvfb display_;
  testing::PrivateBus bus_{home_.path()};
  testing::PanelHost panel_;
};

TEST_F(TrayProgram, PanelShowsTheMenuAndQuitEndsTheProgram) {
  auto app = Subprocess::spawn({.argv = {(testing::bundle_dir() / "MacOS" / "zentrel").string()},
                                .stdout_mode = Stdio::kNull,
                                .stderr_mode = Stdio::kNull});
  ASSERT_TRUE(app);
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::read_file(log()).find("tray ready") != std::string::npos; },
      std::chrono::seconds(20)))
      << testing::read_file(log());
  ASSERT_TRUE(panel_.wait_for_item());
  EXPECT_EQ(panel_.tooltip(), "Zentrel — click for menu");
  const nlohmann::json menu = panel_.layout();
  ASSERT_EQ(menu["children"].size(), 16u) << menu.dump(1);
  EXPECT_EQ(menu["children"][12].value("enabled", true), false)
      << "the build carries no update framework";

  ASSERT_TRUE(panel_.click("Quit Zentrel"));
  ASSERT_TRUE(testing::wait_until([&] {
    auto done = app->try_wait();
    return done && done->has_value();
  }));
  auto status = app->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  const std::string text = testing::read_file(log());
  EXPECT_NE(text.find("INFO menu event: id=item-"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO dispatching action to controller"), std::string::npos);
}

}  // namespace
}  // namespace zentrel
