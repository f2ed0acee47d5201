// The real program's welcome and settings windows on a virtual display: the
// welcome window once, closed by Return; "Settings…" from the panel's menu
// opening one settings window however often it is chosen; the windows and
// the tray item named and drawn as the desktop entry says.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/program_fixture.h"
#include "support/test_support.h"
#include "support/other_x_client.h"  // Xlib last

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

// `property` of window `id` as xprop prints it without its type.
std::string window_property(const std::string& id, const std::string& property) {
  auto run = run_and_capture({"xprop", "-id", id, "-notype", property});
  return run ? run->stdout_text : "xprop: " + run.error().chain();
}

// The value of `key` in the [Desktop Entry] group of the desktop entry the
// build installs.
std::string entry_value(const std::string& key) {
  const std::string text = testing::read_file(testing::build_dir() / "packaging" /
                                              (std::string(ZENTREL_APP_ID) + ".desktop"));
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[Desktop Action")) break;
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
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
  EXPECT_TRUE(window_property(welcome[0], "_NET_WM_ICON").starts_with("_NET_WM_ICON = \tIcon ("));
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
  // The class the desktop entry's StartupWMClass names, so the desktop
  // matches the window to its launcher, and the program's icon.
  EXPECT_EQ(entry_value("StartupWMClass"), "Zentrel");
  EXPECT_EQ(window_property(settings[0], "WM_CLASS"),
            "WM_CLASS = \"zentrel\", \"" + entry_value("StartupWMClass") + "\"\n");
  const std::string icon = window_property(settings[0], "_NET_WM_ICON");
  EXPECT_TRUE(icon.starts_with("_NET_WM_ICON = \tIcon (16 x 16):")) << icon.substr(0, 200);
  // The panel and switcher sizes too (Qt leaves out 256, too big for it).
  for (const char* size : {"Icon (48 x 48):", "Icon (128 x 128):"})
    EXPECT_NE(icon.find(size), std::string::npos) << size;
  // The tray item: the program's name for a title.
  const nlohmann::json props = panel_.ask("props");
  EXPECT_EQ(props.value("title", ""), "Zentrel") << props.dump();
  // No panel icon installed: no name a panel would look up in vain.
  EXPECT_EQ(props.value("icon_name", "?"), "") << props.dump();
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

// With the panel icon installed (here in the user's own icon folder), the
// idle tray item offers its theme name, which a panel may draw in its own
// colours; it still carries the drawn glyph for panels that do not look
// names up.
TEST_F(WindowsProgram, TheIdleTrayItemOffersThePanelIconName) {
  const fs::path data = program_.home() / ".local" / "share";
  testing::ScopedEnv data_env("XDG_DATA_HOME", data.string());
  const fs::path installed =
      data / "icons/hicolor/symbolic/apps" / (std::string(ZENTREL_APP_ID) + "-symbolic.svg");
  testing::write_file(
      installed, testing::read_file(fs::path(ZENTREL_SOURCE_DIR) / "packaging/icon-symbolic.svg"));
  start();
  const nlohmann::json props = panel_.ask("props");
  EXPECT_EQ(props.value("icon_name", ""), std::string(ZENTREL_APP_ID) + "-symbolic")
      << props.dump();
  EXPECT_FALSE(props["icons"].empty());
}

// A combination is recorded by pressing it on the real display, even while
// the running hotkeys hold keys; one another program holds is refused.
class KeysProgram : public WindowsProgram {
 protected:
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto run = run_and_capture(args);
    ASSERT_TRUE(run && run->status.success()) << (run ? run->stderr_text : "");
  }
  // Opens Settings.
  void open_settings() {
    ASSERT_TRUE(panel_.click("Settings…"));
    std::vector<std::string> settings;
    ASSERT_TRUE(testing::wait_until([&] {
      settings = windows_titled("Zentrel Settings", true);
      return settings.size() == 1 && count("settings window shown") == 1;
    })) << log();
    xdotool({"windowfocus", "--sync", settings[0]});
  }
  // Sets the short clip's chooser waiting for keys, reaching it with `keys`.
  void record_short_key(std::vector<std::string> keys) {
    const size_t waiting = count("settings: waiting for a key combination");
    keys.insert(keys.begin(), "key");
    xdotool(keys);
    ASSERT_TRUE(testing::wait_until(
        [&] { return count("settings: waiting for a key combination") == waiting + 1; }))
        << log();
  }
};

TEST_F(KeysProgram, ACombinationIsRecordedByPressingIt) {
  program_.write_config("output_dir = \"" + (program_.home() / "clips").string() +
                        "\"\nbuffer_seconds = 60\nshort_clip_seconds = 30\n"
                        "long_clip_seconds = 60\nalso_vertical = false\n"
                        "capture_method = \"screen-area\"\nstart_at_login = false\n"
                        "seen_onboarding = true\n");
  ASSERT_TRUE(program_.start_game("640x360+0+0"));
  start();
  ASSERT_TRUE(testing::wait_until([&] { return count("registered hotkeys (short=F10=true") == 1; }))
      << log();
  testing::OtherXClient other;
  ASSERT_TRUE(other.grab(XK_F8, ControlMask));

  ASSERT_NO_FATAL_FAILURE(open_settings());
  ASSERT_NO_FATAL_FAILURE(record_short_key({"ctrl+Tab", "Tab", "space"}));
  xdotool({"key", "ctrl+F8"});
  ASSERT_TRUE(testing::wait_until([&] { return count("settings: Ctrl+F8 refused") == 1; }))
      << log();
  EXPECT_EQ(testing::read_file(config_file()).find("Ctrl+F8"), std::string::npos);
  std::vector<std::string> alert;
  ASSERT_TRUE(testing::wait_until([&] {
    alert = windows_titled("Zentrel", true);
    return alert.size() == 1;
  })) << log();
  xdotool({"windowfocus", "--sync", alert[0]});
  xdotool({"key", "Return"});
  ASSERT_TRUE(testing::wait_until([&] { return windows_titled("Zentrel", true).empty(); }));

  // The alert gave the focus back to the chooser.
  ASSERT_NO_FATAL_FAILURE(record_short_key({"space"}));
  // (Ctrl+Alt+F-keys switch consoles on an X server's usual keymap.)
  xdotool({"key", "ctrl+shift+F10"});
  ASSERT_TRUE(testing::wait_until([&] {
    return testing::read_file(config_file()).find("short_clip_hotkey = \"Ctrl+Shift+F10\"") !=
           std::string::npos;
  })) << log();
  EXPECT_TRUE(testing::wait_until(
      [&] { return count("registered hotkeys (short=Ctrl+Shift+F10=true, long=F9=true)") == 1; }))
      << log();
  EXPECT_TRUE(other.can_grab(XK_F10)) << "bare F10 is let go";
}

}  // namespace
}  // namespace zentrel
