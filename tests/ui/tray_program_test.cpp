// The real program's tray, as a panel on a virtual display sees and uses it.
#include <signal.h>

#include <chrono>

#include <gtest/gtest.h>
#include <QImage>
#include <QPixmap>
#include <QtEndian>

#include "platform/status_icon.h"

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

// What a panel receives for `glyph` at `size` px: ARGB32 in network order.
std::string panel_bytes(std::string_view glyph, int size) {
  const QImage image = QPixmap::fromImage(platform::render_status_glyph(glyph, size))
                           .toImage()
                           .convertToFormat(QImage::Format_ARGB32);
  std::string out(static_cast<size_t>(image.width() * image.height() * 4), '\0');
  qToBigEndian<quint32>(image.constBits(), image.width() * image.height(), out.data());
  return out;
}

// The stand-in game in a place: the program records it, and the icon and
// status line say so.
class TrayRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / "Library" / "Logs" / "Roblox");
    fs::create_directories(root_.path() / "tmp");
    testing::write_file(home() / ".config" / "Zentrel" / "config.toml",
                        "output_dir = \"" + (home() / "clips").string() +
                            "\"\nbuffer_seconds = 30\nshort_clip_seconds = 10\n"
                            "long_clip_seconds = 30\nalso_vertical = false\n"
                            "capture_method = \"ffmpeg-crop\"\nstart_at_login = false\n"
                            "seen_onboarding = true\n");
    auto game = Subprocess::spawn(
        {.argv = {testing::tool_path("RobloxPlayer").string(), "--geometry", "640x360+0+0",
                  "--log-dir", (home() / "Library" / "Logs" / "Roblox").string(), "--place",
                  "1818"},
         .stdout_mode = Stdio::kNull});
    ASSERT_TRUE(game);
    game_.emplace(std::move(*game));
  }
  void TearDown() override {
    if (app_) {
      (void)run_and_capture({"pkill", "-KILL", "-P", std::to_string(app_->pid())});
      (void)app_->kill(SIGKILL);
      (void)app_->wait();
    }
  }
  fs::path home() const { return root_.path() / "player"; }
  std::string log() const {
    return testing::read_file(home() / "Library" / "Logs" / "zentrel.log");
  }

  testing::TempDir root_;
  testing::Xvfb display_{1280, 720};
  ScopedEnv home_env_{"HOME", home().string()};
  ScopedEnv user_env_{"USER", "player"};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv tmp_env_{"TMPDIR", (root_.path() / "tmp").string()};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", (root_.path() / "tmp").string()};
  ScopedEnv qpa_env_{"QT_QPA_PLATFORM", std::nullopt};
  ScopedEnv web_env_{"ZENTREL_WEB_BASE_URL", "http://127.0.0.1:9"};
  testing::PrivateBus bus_{root_.path()};
  testing::PanelHost panel_;
  std::optional<Subprocess> game_;
  std::optional<Subprocess> app_;
};

TEST_F(TrayRecording, IconAndStatusShowRecording) {
  auto app = Subprocess::spawn({.argv = {(testing::bundle_dir() / "MacOS" / "zentrel").string()},
                                .stdout_mode = Stdio::kNull,
                                .stderr_mode = Stdio::kNull});
  ASSERT_TRUE(app);
  app_.emplace(std::move(*app));
  ASSERT_TRUE(panel_.wait_for_item(20000)) << log();
  ASSERT_TRUE(
      testing::wait_until([&] { return log().find("recorder started") != std::string::npos; },
                          std::chrono::seconds(30)))
      << log();
  const std::string recording = panel_bytes("●", 22);
  EXPECT_TRUE(testing::wait_until([&] { return panel_.icon_bytes(22) == recording; }));
  EXPECT_TRUE(testing::wait_until([&] {
    const nlohmann::json menu = panel_.layout();
    return menu.is_object() && menu["children"].size() == 16 &&
           menu["children"][2].value("label", "").starts_with("● Recording · place 1818 · ");
  })) << panel_.layout().dump(1);
}

}  // namespace
}  // namespace zentrel
