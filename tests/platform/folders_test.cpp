#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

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

// What another user could plant at the usual name (a link, a file, a folder
// of theirs) never stops a start: a fresh private folder with a name of its
// own stands in, the planted one untouched. Under $TMPDIR only our folder
// in it counts.
TEST(Folders, APlantedTempFolderGivesWayToAFreshPrivateOne) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"link", [](const fs::path& p) { fs::create_directory_symlink("/tmp", p); }},
      {"file", [](const fs::path& p) { testing::write_file(p, "x"); }},
      {"someone else's",
       [](const fs::path& p) {
         fs::create_directory(p);
         // Only root can hand a folder to another user; CI runs as root.
         if (::chown(p.c_str(), 12345, 12345) != 0) GTEST_SKIP() << "needs root to chown";
       }},
  };
  for (const auto& c : cases) {
    for (const bool under_tmpdir : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (under_tmpdir ? " under TMPDIR" : " in /tmp"));
      TempDir root;
      const fs::path planted = under_tmpdir ? root.path() / "zentrel" : private_dir(root.path());
      c.plant(planted);
      if (::testing::Test::IsSkipped()) return;
      const fs::file_time_type planted_at =
          fs::symlink_status(planted).type() == fs::file_type::directory
              ? fs::last_write_time(planted)
              : fs::file_time_type{};
      auto dir = under_tmpdir ? temp_dir_in(root.path()) : private_temp_dir_under(root.path());
      ASSERT_TRUE(dir) << dir.error().chain();
      EXPECT_EQ(dir->parent_path(), root.path());
      const std::string prefix = planted.filename().string() + "-";
      EXPECT_TRUE(dir->filename().string().starts_with(prefix)) << *dir;
      EXPECT_EQ(dir->filename().string().size(), prefix.size() + 6) << *dir;
      struct stat st;
      ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::getuid());
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      // Usable as ours: the folders below pass the private checks.
      EXPECT_TRUE(TempFolder(*dir).open("segments"));
      if (planted_at != fs::file_time_type{}) {
        EXPECT_EQ(fs::last_write_time(planted), planted_at) << "the planted folder untouched";
      }
      // A second start gets a folder of its own again.
      auto again = under_tmpdir ? temp_dir_in(root.path()) : private_temp_dir_under(root.path());
      ASSERT_TRUE(again);
      EXPECT_NE(*again, *dir);
    }
  }
}

// Our own folder under $TMPDIR, or none yet, is used as it is.
TEST(Folders, TmpdirOfOursIsUsedAsItIs) {
  TempDir root;
  EXPECT_EQ(temp_dir_in(root.path()), root.path());
  ASSERT_TRUE(TempFolder(root.path()).open());
  EXPECT_EQ(temp_dir_in(root.path()), root.path());
}

// A process is told by its pid and start time: ours runs, a pid used again
// by a later process does not pass, garbled tags name none.
TEST(Folders, ProcessTagsNameOnlyTheProcessThatMadeThem) {
  const std::string ours = own_process_tag();
  EXPECT_TRUE(ours.starts_with(std::to_string(::getpid()) + "."));
  EXPECT_TRUE(process_tag_alive(ours));
  const std::string pid = ours.substr(0, ours.find('.'));
  for (const std::string& tag :
       {pid + ".1", pid + "." + ours.substr(ours.find('.') + 1) + "0", pid, std::string("."),
        std::string("x.1"), std::string("-1.5"), std::string("0.0"), std::string("")})
    EXPECT_FALSE(process_tag_alive(tag)) << tag;
  auto dead = Subprocess::spawn({.argv = {"true"}});
  ASSERT_TRUE(dead);
  const pid_t dead_pid = dead->pid();
  ASSERT_TRUE(dead->wait());
  EXPECT_FALSE(process_exists(dead_pid));
  EXPECT_TRUE(process_exists(::getpid()));
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  EXPECT_TRUE(process_started_by(::getpid(), now_ns));
  // Made long before this process started: someone else's pid before us.
  EXPECT_FALSE(process_started_by(::getpid(), 1));
  EXPECT_FALSE(process_started_by(dead_pid, now_ns));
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
