// The autostart entry under a temporary home: quoting of the program's path,
// each state the entry can be in, and the desktop's own validator.
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "support/test_support.h"

namespace zentrel::platform {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(AutostartExec, QuotesThePathAndReadsItBack) {
  const struct {
    std::string program;
    std::string value;  // as written after "Exec="
  } rows[] = {
      {"/usr/bin/zentrel", "/usr/bin/zentrel"},
      {"zentrel", "zentrel"},
      {"/opt/zentrel-1.0/zentrel_x+y", "/opt/zentrel-1.0/zentrel_x+y"},
      {"/home/a b/My Apps/zentrel", R"("/home/a b/My Apps/zentrel")"},
      {"/home/a/100%/zentrel", R"("/home/a/100%%/zentrel")"},
      {"/home/a/%f/zentrel", R"("/home/a/%%f/zentrel")"},
      {R"(/home/a/$HOME/"q"/`x`/zentrel)", R"("/home/a/\\$HOME/\\"q\\"/\\`x\\`/zentrel")"},
      {R"(/home/a/back\slash/zentrel)", R"("/home/a/back\\\\slash/zentrel")"},
      {"/home/a/it's (new) & <odd>;|*?#~/zentrel", R"("/home/a/it's (new) & <odd>;|*?#~/zentrel")"},
      {"/home/é/zentrel", "\"/home/é/zentrel\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program);
    auto value = exec_value(row.program);
    ASSERT_TRUE(value) << value.error().chain();
    EXPECT_EQ(*value, row.value);
    EXPECT_EQ(exec_arguments(*value), std::vector<std::string>{row.program});
  }
  EXPECT_FALSE(exec_value("/home/a\nb/zentrel"));
  EXPECT_FALSE(exec_value("/home/a\tb/zentrel"));
  EXPECT_FALSE(exec_value("/home/\xff/zentrel"));
  EXPECT_EQ(exec_arguments(R"(/usr/bin/zentrel --quiet "two words" %U)"),
            (std::vector<std::string>{"/usr/bin/zentrel", "--quiet", "two words", "%U"}));
  // "\s" is a space once the value is read, and unquoted spaces separate.
  EXPECT_EQ(exec_arguments(R"(/usr/bin/a\sb)"), (std::vector<std::string>{"/usr/bin/a", "b"}));
  EXPECT_FALSE(exec_arguments(R"("/usr/bin/zentrel)"));
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(program_, "#!/bin/sh\n");
    testing::write_file(other_, "#!/bin/sh\n");
  }
  fs::path entry() const { return home_.path() / "config" / "autostart" / "zentrel.desktop"; }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  const fs::path program_ = home_.path() / "My Apps" / "Zentrel 100%.app" / "zentrel";
  const fs::path other_ = home_.path() / "Old Copy" / "zentrel";
};

TEST_F(Autostart, EntryPathFollowsTheConfigFolder) {
  EXPECT_EQ(autostart_entry_path(), entry());
  {
    ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(autostart_entry_path(), home_.path() / ".config" / "autostart" / "zentrel.desktop");
  }
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(autostart_entry_path(), home_.path() / ".config" / "autostart" / "zentrel.desktop");
  }
}

TEST_F(Autostart, EachStateOfTheEntry) {
  const std::string ours = "Exec=" + *exec_value(program_) + "\n";
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: no file
    AutostartStatus status;
  } rows[] = {
      {"absent", std::nullopt, AutostartStatus::kAbsent},
      {"ours", "[Desktop Entry]\nType=Application\n" + ours, AutostartStatus::kEnabled},
      {"ours with arguments",
       "[Desktop Entry]\nExec = " + *exec_value(program_) + " --from-login %U\n",
       AutostartStatus::kEnabled},
      {"hidden", "[Desktop Entry]\n" + ours + "Hidden=true\n", AutostartStatus::kHidden},
      {"hidden false", "[Desktop Entry]\n" + ours + "Hidden=false\n", AutostartStatus::kEnabled},
      {"switched off in GNOME", "[Desktop Entry]\n" + ours + "X-GNOME-Autostart-enabled=false\n",
       AutostartStatus::kHidden},
      {"another copy", "[Desktop Entry]\nExec=\"" + other_.string() + "\"\n",
       AutostartStatus::kOtherProgram},
      {"a name on PATH", "[Desktop Entry]\nExec=zentrel\n", AutostartStatus::kOtherProgram},
      {"no Exec", "[Desktop Entry]\nType=Application\n", AutostartStatus::kOtherProgram},
      {"Exec in another group", "[Desktop Action x]\n" + ours, AutostartStatus::kOtherProgram},
      {"broken quoting", "[Desktop Entry]\nExec=\"" + program_.string() + "\n",
       AutostartStatus::kOtherProgram},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove(entry(), ec);
    if (row.text) testing::write_file(entry(), *row.text);
    EXPECT_EQ(autostart_status(program_), row.status) << describe(autostart_status(program_));
  }
}

TEST_F(Autostart, LinkToTheProgramCountsAsTheProgram) {
  const fs::path link = home_.path() / "bin" / "zentrel";
  fs::create_directories(link.parent_path());
  fs::create_symlink(program_, link);
  testing::write_file(entry(), "[Desktop Entry]\nExec=" + link.string() + "\n");
  EXPECT_EQ(autostart_status(program_), AutostartStatus::kEnabled);
}

TEST_F(Autostart, RegisterWritesAValidEntryAndUnregisterRemovesIt) {
  for (const fs::path& program :
       {program_, home_.path() / R"(odd $dir "with" `quotes` \ and é)" / "zentrel"}) {
    SCOPED_TRACE(program);
    ASSERT_TRUE(register_autostart(program));
    EXPECT_EQ(autostart_status(program), AutostartStatus::kEnabled);
    EXPECT_EQ(autostart_status(other_), AutostartStatus::kOtherProgram);
    auto check = run_and_capture({"desktop-file-validate", entry().string()});
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->status.success()) << check->stdout_text << check->stderr_text;
    EXPECT_EQ(check->stdout_text, "") << testing::read_file(entry());
    // The installed icon, so the desktop's startup settings show it.
    EXPECT_NE(testing::read_file(entry()).find("\nIcon=" ZENTREL_APP_ID "\n"), std::string::npos)
        << testing::read_file(entry());
  }
  // Another copy's entry is replaced by ours.
  ASSERT_TRUE(register_autostart(other_));
  ASSERT_TRUE(register_autostart(program_));
  EXPECT_EQ(autostart_status(program_), AutostartStatus::kEnabled);
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  ASSERT_TRUE(unregister_autostart());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(autostart_status(program_), AutostartStatus::kAbsent);
  EXPECT_TRUE(unregister_autostart()) << "nothing to remove is fine";
}

// An installed copy is started by its name, as the package's own desktop
// entry does, and TryExec lets the desktop skip the entry once the package is
// gone; a copy elsewhere (a build tree) is started by its full path.
TEST_F(Autostart, InstalledByNameBuildTreeByPath) {
  const fs::path bin = home_.path() / "usr" / "bin";
  const fs::path installed = bin / "zentrel";
  const fs::path build_tree = home_.path() / "src" / "zentrel" / "build" / "zentrel";
  const fs::path linked = home_.path() / "usr" / "lib" / "zentrel" / "zentrel";
  for (const fs::path& p : {installed, build_tree, linked, other_}) {
    testing::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  const fs::path link_bin = home_.path() / "links";
  fs::create_directories(link_bin);
  fs::create_symlink(linked, link_bin / "zentrel");
  const fs::path not_executable = home_.path() / "plain" / "zentrel";
  testing::write_file(not_executable, "");
  const std::string path_with_bin = "/nonexistent:" + bin.string() + ":/usr/bin";
  const struct {
    const char* name;
    fs::path program;
    std::string path_env;
    fs::path command;
  } rows[] = {
      {"installed, on PATH", installed, path_with_bin, "zentrel"},
      {"installed, PATH without it", installed, "/usr/bin:/bin", installed},
      {"build tree", build_tree, path_with_bin, build_tree},
      {"another zentrel first on PATH", installed,
       other_.parent_path().string() + ":" + bin.string(), installed},
      {"the name on PATH links to it", linked, link_bin.string(), "zentrel"},
      {"an empty or relative PATH entry is not looked in", installed, ":usr/bin", installed},
      {"a file that cannot run is skipped", installed,
       not_executable.parent_path().string() + ":" + bin.string(), "zentrel"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(launch_command(row.program, row.path_env), row.command);
  }

  for (const auto& [program, command] :
       {std::pair{installed, std::string("zentrel")}, std::pair{build_tree, build_tree.string()}}) {
    SCOPED_TRACE(program);
    ScopedEnv path("PATH", path_with_bin);
    ASSERT_TRUE(register_autostart(program));
    const std::string text = testing::read_file(entry());
    EXPECT_NE(text.find("\nExec=" + command + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTryExec=" + command + "\n"), std::string::npos) << text;
    EXPECT_EQ(autostart_status(program), AutostartStatus::kEnabled);
    auto check = run_and_capture({"desktop-file-validate", entry().string()});
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->status.success()) << check->stdout_text << check->stderr_text;
    EXPECT_EQ(check->stdout_text, "") << text;
  }
  // The name's entry runs whichever copy PATH finds first.
  {
    ScopedEnv path("PATH", path_with_bin);
    ASSERT_TRUE(register_autostart(installed));
  }
  ScopedEnv path("PATH", other_.parent_path().string() + ":" + bin.string());
  EXPECT_EQ(autostart_status(installed), AutostartStatus::kOtherProgram);
  EXPECT_EQ(autostart_status(other_), AutostartStatus::kEnabled);
}

TEST_F(Autostart, FailuresLeaveNothingBehind) {
  EXPECT_FALSE(register_autostart("relative/zentrel"));
  EXPECT_FALSE(register_autostart("/home/a\nb/zentrel"));
  EXPECT_FALSE(fs::exists(entry()));
  // The autostart folder's place taken by a file.
  testing::write_file(entry().parent_path(), "not a folder");
  auto failed = register_autostart(program_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain().find("autostart"), std::string::npos) << failed.error().chain();
  EXPECT_EQ(autostart_status(program_), AutostartStatus::kAbsent);
}

}  // namespace
}  // namespace zentrel::platform
