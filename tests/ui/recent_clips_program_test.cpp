// The real program on a virtual display: a saved clip shows first in Recent
// Clips as a panel reads the menu, and choosing it asks the file manager to
// show the file. Start-up also registers the program to start at login.
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "support/program_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecentClipsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.write_config("output_dir = \"" + clips().string() +
                          "\"\nbuffer_seconds = 30\nshort_clip_seconds = 10\n"
                          "long_clip_seconds = 30\nalso_vertical = false\n"
                          "capture_method = \"screen-area\"\nstart_at_login = true\n"
                          "seen_onboarding = true\n");
    // An older clip in the game folder the new one goes to: the new clip
    // leaves the output folder's own time unchanged.
    testing::write_file(old_clip(), "old");
    fs::last_write_time(old_clip(), fs::file_time_type::clock::now() - 72h);
    ASSERT_TRUE(program_.start_game("640x360+0+0"));
  }
  fs::path home() const { return program_.home(); }
  fs::path clips() const { return home() / "Clips"; }
  fs::path old_clip() const {
    return clips() / "place1818" / "2020-01-01-000000" / "landscape.mp4";
  }
  fs::path program() const { return testing::program_path(); }
  std::string log() const { return program_.log(); }
  nlohmann::json recent() {
    const nlohmann::json menu = panel_.layout();
    if (!menu.is_object() || menu["children"].size() != 14) return nlohmann::json::array();
    return menu["children"][7]["children"];
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& entry : recent()) out.push_back(entry.value("label", ""));
    return out;
  }

  testing::ProgramFixture program_{
      {.panel = true, .notification_server = true, .file_manager = true}};
  testing::PanelHost& panel_ = program_.panel();
  testing::NotifyServer& file_manager_ = program_.notifications();
};

TEST_F(RecentClipsProgram, SavedClipIsListedFirstAndChoosingItRevealsIt) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(panel_.wait_for_item(20000)) << log();
  // Listed on the tracker's thread; the menu follows at a tick.
  EXPECT_TRUE(testing::wait_until(
      [&] { return labels() == std::vector<std::string>{"place1818 · 3d ago"}; }));
  EXPECT_EQ(labels(), std::vector<std::string>{"place1818 · 3d ago"});

  // Start-up step: the program registered itself to start at login.
  EXPECT_NE(log().find("INFO writing the autostart entry"), std::string::npos) << log();
  const std::string entry = testing::read_file(home() / ".config/autostart/zentrel.desktop");
  // A build-tree copy: started by its full path.
  EXPECT_NE(entry.find("\nExec=" + *platform::exec_value(fs::canonical(program())) + "\n"),
            std::string::npos)
      << entry;

  ASSERT_TRUE(
      testing::wait_until([&] { return log().find("recorder started") != std::string::npos; },
                          std::chrono::seconds(30)))
      << log();
  // A few finished seconds in the buffer to clip.
  ASSERT_TRUE(testing::wait_until([&] { return program_.segments_on_disk() >= 4; }, 30s)) << log();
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
      20s))
      << ::testing::PrintToString(now_listed);
  ASSERT_EQ(now_listed.size(), 2u);
  EXPECT_TRUE(std::regex_match(now_listed[0], std::regex("place1818 · [0-9]+s ago")))
      << now_listed[0];
  EXPECT_EQ(now_listed[1], "place1818 · 3d ago");
  // Opened again, the new clip shows the picture its banner carries (made
  // just after the outcome); the old clip has none.
  nlohmann::json entries;
  EXPECT_TRUE(testing::wait_until([&] {
    const nlohmann::json menu = panel_.layout();
    if (!menu.is_object() || menu["children"].size() != 14) return false;
    panel_.about_to_show(menu["children"][7]["id"].get<int>());
    entries = recent();
    return entries.size() == 2 && entries[0].contains("icon-data");
  })) << entries;
  EXPECT_FALSE(entries[1].contains("icon-data"));

  // Chosen by its place in the menu: its age ("0s ago") may have moved on.
  const nlohmann::json fresh = recent();
  ASSERT_FALSE(fresh.empty());
  const nlohmann::json chosen = panel_.ask("click " + std::to_string(fresh[0]["id"].get<int>()));
  ASSERT_TRUE(chosen.is_object() && chosen.value("ok", false)) << chosen;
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
