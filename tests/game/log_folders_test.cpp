#include "game/log_folders.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel::log_folders {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLog = "2.702.0.632_20260112T133051Z_Player_0a72b_last.log";

class LogFoldersTest : public ::testing::Test {
 protected:
  Environment env() const {
    return {.home = home_, .data_home = std::nullopt, .wine_prefix = std::nullopt, .user = "bob"};
  }
  static fs::path put_log(const fs::path& folder, const char* name = kLog,
                          std::chrono::seconds age = 0s) {
    testing::write_file(folder / name, "boot\n");
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
    return folder / name;
  }

  testing::TempDir root_;
  fs::path home_ = root_.path() / "home" / "bob";
};

// Each layout a Linux client writes, found on its own.
TEST_F(LogFoldersTest, FindsEachClientsLayout) {
  const fs::path wine_prefix = root_.path() / "games" / "roblox-prefix";
  const fs::path data_home = root_.path() / "data";
  struct Case {
    std::string name;
    fs::path folder;
    Environment env;
  } cases[] = {
      {"Sober", home_ / ".var/app/org.vinegarhq.Sober/data/sober/appData/logs", env()},
      {"$WINEPREFIX, another Wine user",
       wine_prefix / "drive_c/users/steamuser/AppData/Local/Roblox/logs",
       {.home = home_, .wine_prefix = wine_prefix, .user = "bob"}},
      {"Vinegar's prefix",
       home_ / ".local/share/vinegar/prefixes/studio/drive_c/users/bob/AppData/Local/Roblox/logs",
       env()},
      {"Vinegar's shared AppData", home_ / ".local/share/vinegar/appdata/Roblox/logs", env()},
      {"Vinegar under $XDG_DATA_HOME",
       data_home / "vinegar/appdata/Roblox/logs",
       {.home = home_, .data_home = data_home, .user = "bob"}},
      {"Vinegar as a flatpak",
       home_ / ".var/app/org.vinegarhq.Vinegar/data/vinegar/appdata/Roblox/logs", env()},
      {"~/.wine", home_ / ".wine/drive_c/users/bob/AppData/Local/Roblox/logs", env()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_.path() / "home");
    fs::remove_all(root_.path() / "games");
    fs::remove_all(data_home);
    const fs::path log = put_log(c.folder);
    const auto folders = candidates(c.env);
    const Search found = search(folders);
    EXPECT_EQ(found.newest, log);
    EXPECT_EQ(found.listed, std::vector<fs::path>{c.folder});
  }
}

TEST_F(LogFoldersTest, NewestAcrossFoldersWinsAndOnlyPlayerLogsCount) {
  const fs::path sober = home_ / ".var/app/org.vinegarhq.Sober/data/sober/appData/logs";
  const fs::path wine = home_ / ".wine/drive_c/users/bob/AppData/Local/Roblox/logs";
  put_log(sober, kLog, 60s);
  const fs::path newer = put_log(wine, "0.1_20260112T140000Z_Player_1_last.log", 5s);
  put_log(wine, "0.1_20260112T150000Z_Studio_1_last.log", 0s);  // the studio's: not followed
  put_log(sober, "2.7_20260112T150000Z_Player_2.log", 0s);      // not a "_last.log"
  EXPECT_EQ(search(candidates(env())).newest, newer);

  // Equal times: the folder searched first wins.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(sober / kLog, now);
  fs::last_write_time(newer, now);
  EXPECT_EQ(search(candidates(env())).newest, sober / kLog);
}

TEST_F(LogFoldersTest, NoFolderListsNothing) {
  const Search found = search(candidates(env()));
  EXPECT_FALSE(found.newest);
  EXPECT_TRUE(found.listed.empty());
  EXPECT_FALSE(found.refused);
}

}  // namespace
}  // namespace zentrel::log_folders

namespace zentrel::log_folders {
namespace {

// Sets a folder's own modification time `age` back, as a folder untouched
// for a while is.
void settle(const fs::path& folder, std::chrono::seconds age) {
  fs::last_write_time(folder, fs::file_time_type::clock::now() - age);
}

// A folder is read again only when it changed; otherwise only the newest
// file it gave is looked at. Each step: what changed, the answer, and
// whether the folder's entries were read.
TEST(LogFolderWatch, ReadsAFolderOnlyWhenItChanged) {
  testing::TempDir root;
  const fs::path logs = root.path() / "logs";
  fs::create_directories(logs);
  const auto put = [&](const char* name, std::chrono::seconds age) {
    testing::write_file(logs / name, "boot\n");
    fs::last_write_time(logs / name, fs::file_time_type::clock::now() - age);
  };
  put("1_Player_A_last.log", 300s);
  put("2_Player_B_last.log", 200s);
  settle(logs, 100s);
  const std::vector<fs::path> folders = {logs, root.path() / "missing"};
  Watch watch;

  struct Step {
    std::string change;
    std::function<void()> make;
    LogKind kind;
    std::optional<std::string> newest;
    size_t folders_read;
  } steps[] = {
      {"first look", [] {}, LogKind::kPlayer, "2_Player_B_last.log", 1},
      {"nothing changed", [] {}, LogKind::kPlayer, "2_Player_B_last.log", 0},
      {"the newest log grows",
       [&] { testing::write_file(logs / "2_Player_B_last.log", "boot\nmore\n"); },
       LogKind::kPlayer, "2_Player_B_last.log", 0},
      {"a new log", [&] { put("3_Player_C_last.log", 0s); }, LogKind::kPlayer,
       "3_Player_C_last.log", 1},
      {"changed a second ago still reads", [] {}, LogKind::kPlayer, "3_Player_C_last.log", 1},
      {"settled: its time changed once more", [&] { settle(logs, 100s); }, LogKind::kPlayer,
       "3_Player_C_last.log", 1},
      {"nothing changed since", [] {}, LogKind::kPlayer, "3_Player_C_last.log", 0},
      {"the newest removed, the folder not yet seen to change",
       [&] {
         fs::remove(logs / "3_Player_C_last.log");
         settle(logs, 100s);
       },
       LogKind::kPlayer, "2_Player_B_last.log", 1},
      {"the studio's logs asked for", [&] { put("4_Studio_D_last.log", 50s); settle(logs, 90s); },
       LogKind::kStudio, "4_Studio_D_last.log", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.make();
    const Search found = watch.look(folders, step.kind);
    EXPECT_EQ(found.newest ? std::optional(found.newest->filename().string()) : std::nullopt,
              step.newest);
    EXPECT_EQ(watch.folders_read(), step.folders_read);
    EXPECT_EQ(found.listed, std::vector<fs::path>{logs});
    // The same answer as a full search gives.
    EXPECT_EQ(found.newest, search(folders, step.kind).newest);
  }
}

}  // namespace
}  // namespace zentrel::log_folders
