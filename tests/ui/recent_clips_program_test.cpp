// The real program on a virtual display: a saved clip shows first in Recent
// Clips as a panel reads the menu, and choosing it asks the file manager to
// show the file. Start-up also registers the program to start at login.
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/dbus_fixtures.h"
#include "support/panel_host.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using namespace std::chrono_literals;

class RecentClipsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / "Library" / "Logs" / "Roblox");
    fs::create_directories(root_.path() / "tmp");
    testing::write_file(home() / ".config" / "Zentrel" / "config.toml",
                        "output_dir = \"" + clips().string() +
                            "\"\nbuffer_seconds = 30\nshort_clip_seconds = 10\n"
                            "long_clip_seconds = 30\nalso_vertical = false\n"
                            "capture_method = \"ffmpeg-crop\"\nstart_at_login = true\n"
                            "seen_onboarding = true\n");
    // An older clip in the game folder the new one goes to: the new clip
    // leaves the output folder's own time unchanged.
    testing::write_file(old_clip(), "old");
    fs::last_write_time(old_clip(), fs::file_time_type::clock::now() - 72h);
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
  fs::path clips() const { return home() / "Clips"; }
  fs::path old_clip() const {
    return clips() / "place1818" / "2020-01-01-000000" / "landscape.mp4";
  }
  fs::path program() const { return testing::bundle_dir() / "MacOS" / "zentrel"; }
  std::string log() const {
    return testing::read_file(home() / "Library" / "Logs" / "zentrel.log");
  }
  nlohmann::json recent() {
    const nlohmann::json menu = panel_.layout();
    if (!menu.is_object() || menu["children"].size() != 16) return nlohmann::json::array();
    return menu["children"][7]["children"];
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& entry : recent()) out.push_back(entry.value("label", ""));
    return out;
  }

  testing::TempDir root_;
  testing::Xvfb display_{1280, 720};
  ScopedEnv home_env_{"HOME", home().string()};
  ScopedEnv user_env_{"USER", "player"};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv tmp_env_{"TMPDIR", (root_.path() / "tmp").string()};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", (root_.path() / "tmp").string()};
  ScopedEnv qpa_env_{"QT_QPA_PLATFORM", std::nullopt};
  // Name lookups go to a closed loopback port: the game keeps its place name.
  ScopedEnv web_env_{"ZENTREL_WEB_BASE_URL", "http://127.0.0.1:9"};
  testing::PrivateBus bus_{root_.path()};
  testing::NotifyServer file_manager_{root_.path(), /*file_manager=*/true};
  testing::PanelHost panel_;
  std::optional<Subprocess> game_;
  std::optional<Subprocess> app_;
};

TEST_F(RecentClipsProgram, SavedClipIsListedFirstAndChoosingItRevealsIt) {
  auto app = Subprocess::spawn(
      {.argv = {program().string()}, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kNull});
  ASSERT_TRUE(app);
  app_.emplace(std::move(*app));
  ASSERT_TRUE(panel_.wait_for_item(20000)) << log();
  EXPECT_TRUE(testing::wait_until([&] { return labels().size() == 1; }));
  EXPECT_EQ(labels(), std::vector<std::string>{"place1818 · 3d ago"});

  // Start-up step: the program registered itself to start at login.
  EXPECT_NE(log().find("INFO registering as login item"), std::string::npos) << log();
  const std::string entry = testing::read_file(home() / ".config/autostart/zentrel.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + fs::canonical(program()).string() + "\"\n"), std::string::npos)
      << entry;

  ASSERT_TRUE(
      testing::wait_until([&] { return log().find("recorder started") != std::string::npos; },
                          std::chrono::seconds(30)))
      << log();
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(panel_.click("Clip last 10 seconds"));
  ASSERT_TRUE(testing::wait_until([&] { return log().find("INFO saved 10s") != std::string::npos; },
                                  std::chrono::seconds(30)))
      << log();
  std::smatch m;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(INFO saved 10s [^\n]* → ([^\n]*))")));
  const fs::path clip = m[1].str();
  ASSERT_EQ(clip.parent_path().parent_path(), clips() / "place1818");

  // The next tick after the outcome rebuilds the submenu.
  std::vector<std::string> now_listed;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        now_listed = labels();
        return now_listed.size() == 2;
      },
      2500ms))
      << ::testing::PrintToString(now_listed);
  ASSERT_EQ(now_listed.size(), 2u);
  EXPECT_TRUE(std::regex_match(now_listed[0], std::regex("place1818 · [0-9]s ago")))
      << now_listed[0];
  EXPECT_EQ(now_listed[1], "place1818 · 3d ago");

  ASSERT_TRUE(panel_.click(now_listed[0]));
  EXPECT_TRUE(testing::wait_until([&] {
    for (const auto& call : file_manager_.calls())
      if (call.value("call", "") == "ShowItems") return true;
    return false;
  })) << log();
  std::vector<nlohmann::json> shown;
  for (const auto& call : file_manager_.calls())
    if (call.value("call", "") == "ShowItems") shown.push_back(call);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["uris"], nlohmann::json::array({"file://" + clip.string()}));
  EXPECT_NE(log().find("INFO recent-clips: revealing " + clip.string()), std::string::npos);
}

}  // namespace
}  // namespace zentrel
