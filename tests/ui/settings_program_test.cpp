// The real program's welcome and settings windows on a virtual display: the
// welcome window once, closed by Return; "Settings…" from the panel's menu
// opening one settings window however often it is chosen.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_fixture.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;

// Ids of the windows titled exactly `title`; only mapped ones with `visible`.
std::vector<std::string> windows_titled(const std::string& title, bool visible) {
  std::vector<std::string> argv = {"xdotool", "search"};
  if (visible) argv.push_back("--onlyvisible");
  argv.insert(argv.end(), {"--name", "^" + title + "$"});
  auto run = run_and_capture(argv);
  std::vector<std::string> ids;
  if (!run) return ids;
  std::istringstream lines(run->stdout_text);
  for (std::string id; std::getline(lines, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

class WindowsProgram : public ::testing::Test {
 protected:
  fs::path config_file() const { return program_.config_file(); }
  std::string log() const { return program_.log(); }
  size_t count(const std::string& needle) const { return program_.log_count(needle); }

  void start() {
    ASSERT_TRUE(program_.start_program());
    ASSERT_TRUE(testing::wait_until([&] { return count("tray ready") == launches_ + 1; },
                                    std::chrono::seconds(20)))
        << log();
    ++launches_;
    ASSERT_TRUE(panel_.wait_for_item(10000));
  }
  void stop() { program_.stop_program(); }

  testing::ProgramFixture program_{{.panel = true}};
  testing::PanelHost& panel_ = program_.panel();
  size_t launches_ = 0;
};

TEST_F(WindowsProgram, WelcomeOnceThenOneSettingsWindow) {
  start();
  std::vector<std::string> welcome;
  ASSERT_TRUE(testing::wait_until([&] {
    welcome = windows_titled("Welcome to Zentrel", true);
    return welcome.size() == 1;
  })) << log();
  ASSERT_TRUE(run_and_capture({"xdotool", "windowfocus", "--sync", welcome[0]}));
  ASSERT_TRUE(run_and_capture({"xdotool", "key", "Return"}));
  EXPECT_TRUE(testing::wait_until([&] {
    return windows_titled("Welcome to Zentrel", true).empty() &&
           testing::read_file(config_file()).find("seen_onboarding = true") != std::string::npos;
  })) << log();

  ASSERT_TRUE(panel_.click("Settings…"));
  std::vector<std::string> settings;
  ASSERT_TRUE(testing::wait_until([&] {
    settings = windows_titled("Zentrel Settings", true);
    return settings.size() == 1;
  })) << log();
  ASSERT_TRUE(panel_.click("Settings…"));
  ASSERT_TRUE(testing::wait_until([&] { return count("dispatching action") == 2; })) << log();
  // The second request reached the window: it was raised, not made again.
  ASSERT_TRUE(testing::wait_until([&] { return count("settings window shown") == 2; })) << log();
  EXPECT_EQ(windows_titled("Zentrel Settings", false), settings);
  EXPECT_EQ(windows_titled("Zentrel Settings", true), settings);

  // The next launch shows no welcome window.
  stop();
  start();
  // Decided at start-up: no window can come after this line.
  ASSERT_TRUE(testing::wait_until([&] {
    return count("welcome window: seen before, not shown") == 1;
  })) << log();
  EXPECT_TRUE(windows_titled("Welcome to Zentrel", false).empty());
  EXPECT_EQ(count("first launch — showing onboarding window"), 1u) << log();
}

}  // namespace
}  // namespace zentrel
