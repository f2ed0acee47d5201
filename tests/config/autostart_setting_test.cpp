// Start at login for the running program (this test binary) under a
// temporary home: start-up's sync with the setting and the settings
// window's switch.
#include "config/autostart_setting.h"

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using platform::AutostartStatus;
using testing::ScopedEnv;

class AutostartSetting : public ::testing::Test {
 protected:
  fs::path entry() const { return home_.path() / ".config" / "autostart" / "zentrel.desktop"; }
  static std::string exec_line(const fs::path& program) {
    return "Exec=" + *platform::exec_value(program) + "\n";
  }
  void write_entry(const std::string& body) {
    testing::write_file(entry(), "[Desktop Entry]\nType=Application\nName=Zentrel\n" + body);
  }
  Config wanting(bool start_at_login) const {
    Config config = Config::defaults();
    config.start_at_login = start_at_login;
    return config;
  }

  testing::TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  const fs::path self_ = *platform::current_exe();
};

TEST_F(AutostartSetting, SetEnabledRegistersAndUnregistersThisProgram) {
  EXPECT_EQ(autostart_setting::status(), AutostartStatus::kAbsent);
  ASSERT_TRUE(autostart_setting::set_enabled(true));
  EXPECT_TRUE(autostart_setting::is_enabled());
  EXPECT_NE(testing::read_file(entry()).find(exec_line(self_)), std::string::npos);
  ASSERT_TRUE(autostart_setting::set_enabled(false));
  EXPECT_EQ(autostart_setting::status(), AutostartStatus::kAbsent);
  EXPECT_FALSE(fs::exists(entry()));

  fs::remove(entry().parent_path());
  testing::write_file(entry().parent_path(), "a file where the folder goes");
  auto failed = autostart_setting::set_enabled(true);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().chain().empty());
}

TEST_F(AutostartSetting, SyncBringsTheEntryInLineWithTheSetting) {
  const std::string marker = "# left alone\n";
  const struct {
    const char* name;
    std::optional<std::string> entry;  // none: no file
    bool wanted;
    const char* line;
    AutostartStatus after;
    bool untouched;
  } rows[] = {
      {"wanted and registered", exec_line(self_) + marker, true,
       "INFO autostart entry already matches config (start_at_login=true)",
       AutostartStatus::kEnabled, true},
      {"unwanted and hidden", exec_line(self_) + "Hidden=true\n" + marker, false,
       "INFO autostart entry already matches config (start_at_login=false)",
       AutostartStatus::kHidden, true},
      // Switched off in the desktop's own tool: the user's choice stays.
      {"wanted and hidden", exec_line(self_) + "Hidden=true\n" + marker, true,
       "INFO login item switched off in the desktop's startup settings; left as it is",
       AutostartStatus::kHidden, true},
      {"wanted and switched off in GNOME",
       exec_line(self_) + "X-GNOME-Autostart-enabled=false\n" + marker, true,
       "INFO login item switched off in the desktop's startup settings; left as it is",
       AutostartStatus::kHidden, true},
      {"wanted and absent", std::nullopt, true, "INFO writing the autostart entry",
       AutostartStatus::kEnabled, false},
      {"wanted, another copy registered", exec_line("/opt/Other/zentrel") + marker, true,
       "INFO writing the autostart entry", AutostartStatus::kEnabled, false},
      {"unwanted and registered", exec_line(self_) + marker, false,
       "INFO removing the autostart entry", AutostartStatus::kAbsent, false},
      {"unwanted and absent", std::nullopt, false,
       "INFO autostart entry already matches config (start_at_login=false)",
       AutostartStatus::kAbsent, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(entry(), ec);
    if (row.entry) write_entry(*row.entry);
    testing::LogCapture log;
    autostart_setting::sync_with_config(wanting(row.wanted));
    EXPECT_EQ(log.lines(), std::vector<std::string>{row.line});
    EXPECT_EQ(autostart_setting::status(), row.after);
    if (row.entry) {
      EXPECT_EQ(testing::read_file(entry()).find(marker) != std::string::npos, row.untouched);
    }
  }
}

TEST_F(AutostartSetting, SyncFailureIsLoggedAndStartUpGoesOn) {
  testing::write_file(entry().parent_path(), "a file where the folder goes");
  testing::LogCapture log;
  autostart_setting::sync_with_config(wanting(true));
  const auto warned = log.matching("WARN login-item sync failed (start_at_login=true): ");
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_NE(warned[0].find("autostart"), std::string::npos) << warned[0];
  EXPECT_EQ(log.lines().front(), "INFO writing the autostart entry");
}

}  // namespace
}  // namespace zentrel
