#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel::platform {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

fs::path private_dir(const fs::path& root) {
  return root / ("zentrel-" + std::to_string(::getuid()));
}

TEST(Folders, PrivateTempFolderIsMadeOwnerOnly) {
  TempDir root;
  ::umask(022);
  auto dir = private_temp_dir_under(root.path());
  ASSERT_TRUE(dir) << dir.error().chain();
  EXPECT_EQ(*dir, private_dir(root.path()));
  struct stat st;
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A loosened folder of ours is tightened again.
  ::chmod(dir->c_str(), 0777);
  ASSERT_TRUE(private_temp_dir_under(root.path()));
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Folders, PrivateTempFolderRefusesWhatOthersCouldPlant) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* says;
  };
  const Case cases[] = {
      {"link", [](const fs::path& p) { fs::create_directory_symlink("/tmp", p); },
       "is not a real folder"},
      {"file", [](const fs::path& p) { testing::write_file(p, "x"); }, "is not a real folder"},
      {"someone else's",
       [](const fs::path& p) {
         fs::create_directory(p);
         // Only root can hand a folder to another user; CI runs as root.
         if (::chown(p.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to chown";
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.plant(private_dir(root.path()));
    if (::testing::Test::IsSkipped()) return;
    auto dir = private_temp_dir_under(root.path());
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().message().find(c.says), std::string::npos) << dir.error().chain();
  }
}

TEST(Folders, TmpdirWinsWhenSet) {
  ScopedEnv tmp("TMPDIR", "/var/tmp/mine");
  auto dir = temp_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "/var/tmp/mine");
}

TEST(Folders, UserFoldersFollowTheEnvironment) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(config_dir(), home.path() / ".config");
  EXPECT_EQ(videos_dir(), home.path() / "Videos");
  testing::write_file(home.path() / ".config" / "user-dirs.dirs",
                      "# written by xdg-user-dirs-update\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  EXPECT_EQ(videos_dir(), home.path() / "Filme");
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(config_dir(), home.path() / ".config");
  ScopedEnv absolute("XDG_CONFIG_HOME", "/etc/xdg-mine");
  EXPECT_EQ(config_dir(), fs::path("/etc/xdg-mine"));
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(home_or_tmp(), fs::path("/tmp"));
}

// The XDG base folders: an absolute variable wins, a relative one is ignored,
// and the home folder's default needs a home.
TEST(Folders, BaseFoldersFollowTheirVariables) {
  struct Base {
    const char* variable;
    std::optional<fs::path> (*get)();
    const char* below_home;  // none: no default without the variable
  };
  const Base bases[] = {
      {"XDG_CONFIG_HOME", config_dir, ".config"},
      {"XDG_STATE_HOME", state_dir, ".local/state"},
      {"XDG_CACHE_HOME", cache_dir, ".cache"},
      {"XDG_RUNTIME_DIR", runtime_dir, nullptr},
  };
  TempDir home;
  for (const Base& base : bases) {
    SCOPED_TRACE(base.variable);
    const std::optional<fs::path> by_default =
        base.below_home ? std::optional(home.path() / base.below_home) : std::nullopt;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv unset(base.variable, std::nullopt);
    EXPECT_EQ(base.get(), by_default);
    ScopedEnv empty(base.variable, "");
    EXPECT_EQ(base.get(), by_default);
    ScopedEnv relative(base.variable, "relative/ignored");
    EXPECT_EQ(base.get(), by_default);
    ScopedEnv absolute(base.variable, "/srv/mine");
    EXPECT_EQ(base.get(), fs::path("/srv/mine"));
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(base.get(), fs::path("/srv/mine"));
    ScopedEnv neither(base.variable, std::nullopt);
    EXPECT_EQ(base.get(), std::nullopt);
  }
}

}  // namespace
}  // namespace zentrel::platform
