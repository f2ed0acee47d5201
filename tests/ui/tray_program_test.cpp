// The real program's tray, as a panel on a virtual display sees and uses it.
#include <chrono>

#include <gtest/gtest.h>

#include "support/program_fixture.h"
#include "support/test_support.h"
#include "tray_fixture.h"

namespace zentrel {
namespace {
using testing::panel_bytes;

class TrayProgram : public ::testing::Test {
 protected:
  testing::ProgramFixture program_{{.panel = true}};
  testing::PanelHost& panel_ = program_.panel();
};

TEST_F(TrayProgram, PanelShowsTheMenuAndQuitEndsTheProgram) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(program_.wait_for_log("tray ready", std::chrono::seconds(20))) << program_.log();
  ASSERT_TRUE(panel_.wait_for_item());
  EXPECT_EQ(panel_.tooltip(), "Zentrel — click for menu");
  const nlohmann::json menu = panel_.layout();
  // No permission entry on X11, and no update item: the build carries no
  // update framework.
  ASSERT_EQ(menu["children"].size(), 14u) << menu.dump(1);
  EXPECT_EQ(menu["children"][11].value("label", ""), "Contact Support…");
  EXPECT_EQ(menu.dump().find("Check for Updates"), std::string::npos) << menu.dump(1);

  ASSERT_TRUE(panel_.click("Quit Zentrel"));
  ASSERT_TRUE(testing::wait_until([&] {
    auto done = program_.program().try_wait();
    return done && done->has_value();
  }));
  auto status = program_.program().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  const std::string text = program_.log();
  EXPECT_NE(text.find("INFO menu event: id=item-"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO dispatching action to controller"), std::string::npos);
}

// The stand-in game in a place: the program records it, and the icon and
// status line say so.
class TrayRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    program_.write_config("output_dir = \"" + (program_.home() / "clips").string() +
                          "\"\nbuffer_seconds = 30\nshort_clip_seconds = 10\n"
                          "long_clip_seconds = 30\nalso_vertical = false\n"
                          "capture_method = \"screen-area\"\nstart_at_login = false\n"
                          "seen_onboarding = true\n");
    ASSERT_TRUE(program_.start_game("640x360+0+0"));
  }
  std::string log() const { return program_.log(); }

  testing::ProgramFixture program_{{.panel = true}};
  testing::PanelHost& panel_ = program_.panel();
};

TEST_F(TrayRecording, IconAndStatusShowRecording) {
  ASSERT_TRUE(program_.start_program());
  ASSERT_TRUE(panel_.wait_for_item(20000)) << log();
  ASSERT_TRUE(
      testing::wait_until([&] { return log().find("recorder started") != std::string::npos; },
                          std::chrono::seconds(30)))
      << log();
  const std::string recording = panel_bytes("●", 22);
  EXPECT_TRUE(testing::wait_until([&] { return panel_.icon_bytes(22) == recording; }));
  EXPECT_TRUE(testing::wait_until([&] {
    const nlohmann::json menu = panel_.layout();
    return menu.is_object() && menu["children"].size() == 14 &&
           menu["children"][2].value("label", "").starts_with("● Recording · place 1818 · ");
  })) << panel_.layout().dump(1);
}

}  // namespace
}  // namespace zentrel
