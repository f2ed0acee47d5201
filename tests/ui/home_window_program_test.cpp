// The real program on a display whose panel shows no status items: the
// Zentrel window opens within the wait for a tray host; with a panel it
// stays closed until Zentrel is launched again.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "support/program_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {

// The ids of the display's top-level windows named exactly `name`.
std::string windows_named(const std::string& name) {
  auto run = run_and_capture({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
  return run ? run->stdout_text : "";
}

TEST(HomeWindowProgram, OpensWhereNoTrayHostAnswers) {
  testing::ProgramFixture program;
  ASSERT_TRUE(program.start_program());
  ASSERT_TRUE(program.wait_for_log("Zentrel window: shown", std::chrono::seconds(20)))
      << program.log();
  EXPECT_NE(program.log().find("desktop offers: tray=false global_shortcuts=true"),
            std::string::npos)
      << program.log();
  EXPECT_TRUE(testing::wait_until([] { return !windows_named("Zentrel").empty(); },
                                  std::chrono::seconds(10)))
      << program.log();
}

TEST(HomeWindowProgram, StaysClosedWhereAPanelShowsTheTray) {
  testing::ProgramFixture program{{.panel = true}};
  ASSERT_TRUE(program.start_program());
  ASSERT_TRUE(program.wait_for_log("desktop offers: tray=true", std::chrono::seconds(20)))
      << program.log();
  EXPECT_EQ(program.log().find("Zentrel window: shown"), std::string::npos) << program.log();
  EXPECT_TRUE(windows_named("Zentrel").empty());

  // Launched again (from the application menu, say): the running copy shows
  // its window, and the later copy ends.
  auto again = run_and_capture({testing::program_path().string()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status.code, 0) << again->stderr_text;
  ASSERT_TRUE(program.wait_for_log("Zentrel window: shown", std::chrono::seconds(20)))
      << program.log();
  EXPECT_TRUE(testing::wait_until([] { return !windows_named("Zentrel").empty(); },
                                  std::chrono::seconds(10)))
      << program.log();
}

}  // namespace
}  // namespace zentrel
