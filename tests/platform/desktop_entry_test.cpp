// The desktop's files as an install lays them out (cmake --install into a
// private folder): the desktop entry passes the desktop's validator, names
// the windows' class and the installed icons, and its actions ask the
// running copy for a clip with a command line the program takes.
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "base/subprocess.h"
#include "platform/app_id.h"
#include "platform/autostart.h"
#include "support/test_support.h"

namespace zentrel::platform {
namespace {
namespace fs = std::filesystem;

// The keys of one group of a desktop entry, in order.
std::vector<std::pair<std::string, std::string>> group(const std::string& text,
                                                       const std::string& name) {
  std::vector<std::pair<std::string, std::string>> keys;
  bool in_group = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('[')) {
      in_group = line == "[" + name + "]";
      continue;
    }
    const size_t eq = line.find('=');
    if (in_group && eq != std::string::npos)
      keys.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

std::string value(const std::vector<std::pair<std::string, std::string>>& keys,
                  std::string_view key) {
  for (const auto& [k, v] : keys)
    if (k == key) return v;
  return "";
}

TEST(DesktopEntry, TheInstalledEntryValidatesAndItsActionsSaveClips) {
  testing::TempDir root;
  auto install = run_and_capture({"env", "DESTDIR=" + root.path().string(), "cmake", "--install",
                                  testing::build_dir().string(), "--prefix", "/usr"});
  ASSERT_TRUE(install) << install.error().chain();
  ASSERT_TRUE(install->status.success()) << install->stdout_text << install->stderr_text;
  const fs::path share = root.path() / "usr" / "share";
  const fs::path entry = share / "applications" / (std::string(kAppId) + ".desktop");

  auto check = run_and_capture({"desktop-file-validate", entry.string()});
  ASSERT_TRUE(check) << check.error().chain();
  EXPECT_TRUE(check->status.success()) << check->stdout_text << check->stderr_text;
  EXPECT_EQ(check->stdout_text, "");

  const std::string text = testing::read_file(entry);
  const auto main = group(text, "Desktop Entry");
  EXPECT_EQ(value(main, "Name"), kAppName);
  EXPECT_EQ(value(main, "StartupWMClass"), kAppName);  // the windows' class
  EXPECT_EQ(value(main, "Exec"), "zentrel");
  EXPECT_EQ(value(main, "TryExec"), "zentrel");
  EXPECT_EQ(value(main, "Icon"), kAppId);
  EXPECT_TRUE(
      fs::is_regular_file(share / "icons/hicolor/scalable/apps" / (std::string(kAppId) + ".svg")));
  EXPECT_TRUE(fs::is_regular_file(share / "icons/hicolor/symbolic/apps" /
                                  (std::string(kPanelIconName) + ".svg")));

  EXPECT_EQ(value(main, "Actions"), "save-short-clip;save-long-clip;");
  const struct {
    std::string id, name;
    command_line::ClipLength length;
  } actions[] = {{"save-short-clip", "Save short clip", command_line::ClipLength::kShort},
                 {"save-long-clip", "Save long clip", command_line::ClipLength::kLong}};
  for (const auto& action : actions) {
    SCOPED_TRACE(action.id);
    const auto keys = group(text, "Desktop Action " + action.id);
    EXPECT_EQ(value(keys, "Name"), action.name);
    const auto args = exec_arguments(value(keys, "Exec"));
    ASSERT_TRUE(args);
    ASSERT_FALSE(args->empty());
    EXPECT_EQ(args->front(), "zentrel");
    const std::vector<std::string_view> rest(args->begin() + 1, args->end());
    const command_line::Command command = command_line::parse(rest);
    ASSERT_TRUE(std::holds_alternative<command_line::Clip>(command));
    EXPECT_EQ(std::get<command_line::Clip>(command).length, action.length);
  }
}

}  // namespace
}  // namespace zentrel::platform
