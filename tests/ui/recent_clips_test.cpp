// The recent-clips submenu: ages, names, the scan of the output folder, and
// the submenu as a panel sees it.
#include "ui/recent_clips.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "clips/thumbnail.h"
#include "handoff/clip_feedback.h"
#include "support/test_support.h"
#include "ui/tray_fixture.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using recent_clips::WallTime;
using namespace std::chrono_literals;

// A fixed moment with a fraction of a second, so truncation shows.
const WallTime kNow = WallTime(std::chrono::seconds(1'750'000'000) + 250ms);

TEST(RecentClipsAge, WholeUnitsRoundedDown) {
  const struct {
    std::chrono::nanoseconds age;
    const char* text;
  } rows[] = {
      {0s, "0s ago"},     {999ms, "0s ago"},           {59s, "59s ago"},  {59s + 999ms, "59s ago"},
      {60s, "1m ago"},    {3599s, "59m ago"},          {3600s, "1h ago"}, {86399s, "23h ago"},
      {86400s, "1d ago"}, {86400s * 9 + 5s, "9d ago"}, {-1ms, "0s ago"},  {-3600s, "0s ago"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.age.count());
    EXPECT_EQ(recent_clips::age_text(kNow - row.age, kNow), row.text);
  }
}

TEST(RecentClipsName, GameFolderOrLegacyFileName) {
  const struct {
    std::string path;
    const char* name;
  } rows[] = {
      {"/v/Clips/adopt-me/2025-03-14-153012/landscape.mp4", "adopt-me"},
      {"/v/Clips/place123/2025-03-14-153012/landscape.mp4", "place123"},
      {"/v/Clips/_unsorted/2025-03-14-153012/landscape.mp4", "clip"},
      // A clip folder right in the output folder: the output folder's name.
      {"/v/Clips/2025-03-14-153012/landscape.mp4", "Clips"},
      {"/landscape.mp4", "clip"},
      {"landscape.mp4", "clip"},
      {"/v/Clips/bad\xff/c/landscape.mp4", "clip"},
      {"/v/Clips/roblox-clip-obby.mp4", "obby"},
      {"/v/Clips/obby/c/roblox-clip-obby.mp4", "obby"},
      {"/v/Clips/roblox-clip-tower-of-hell.mp4", "tower-of-hell"},
      // Time suffix: 19 bytes of "-", digits and "-".
      {"/v/Clips/roblox-clip-obby--2025-03-14-153012.mp4", "obby"},
      {"/v/Clips/roblox-clip-obby---2025-03-14-153012.mp4", "obby"},
      {"/v/Clips/roblox-clip-obby-2025-03-14--153012.mp4", "obby"},
      {"/v/Clips/roblox-clip---2025-03-14-153012.mp4", "--2025-03-14-153012"},
      {"/v/Clips/roblox-clip-obby-2025-03-14-15-30-12.mp4", "obby-2025-03-14-15-30-12"},
      {"/v/Clips/roblox-clip-obby-x025-03-14--153012.mp4", "obby-x025-03-14--153012"},
      {"/v/Clips/roblox-clip-é-2025-03-14--153012.mp4", "é"},
      {"/v/Clips/other.mp4", "other"},
      {"/v/Clips/\xff.mp4", "clip"},
      {"/v/Clips/", "clip"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(recent_clips::clip_name(row.path), row.name);
  }
}

TEST(RecentClipsName, LegacyFileNames) {
  EXPECT_TRUE(recent_clips::is_legacy_clip_name("roblox-clip-obby.mp4"));
  EXPECT_TRUE(recent_clips::is_legacy_clip_name("roblox-clip-.mp4"));
  EXPECT_FALSE(recent_clips::is_legacy_clip_name("roblox-clip-obby-vertical.mp4"));
  EXPECT_FALSE(recent_clips::is_legacy_clip_name("roblox-clip-obby.mov"));
  EXPECT_FALSE(recent_clips::is_legacy_clip_name("clip-obby.mp4"));
  EXPECT_FALSE(recent_clips::is_legacy_clip_name("landscape.mp4"));
}

TEST(RecentClipsEntries, IdsAndTexts) {
  const auto entries =
      recent_clips::entries({{"/v/adopt-me/2025-03-14-153012/landscape.mp4", kNow - 61s},
                             {"/v/odd\xff/roblox-clip-obby.mp4", kNow + 5s}},
                            kNow);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "recent:/v/adopt-me/2025-03-14-153012/landscape.mp4");
  EXPECT_EQ(entries[0].text, "adopt-me · 1m ago");
  EXPECT_EQ(entries[1].id, "recent:/v/odd\uFFFD/roblox-clip-obby.mp4");
  EXPECT_EQ(entries[1].text, "obby · 0s ago");
}

// Files with chosen modification times under a temporary output folder.
class RecentClipsScan : public ::testing::Test {
 protected:
  fs::path out() const { return dir_.path() / "Clips"; }
  fs::path add(const fs::path& relative, WallTime modified) {
    const fs::path path = out() / relative;
    testing::write_file(path, "clip");
    set_time(path, modified);
    return path;
  }
  static void set_time(const fs::path& path, WallTime modified) {
    const auto ns = modified.time_since_epoch().count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  std::vector<fs::path> paths() const {
    std::vector<fs::path> out_paths;
    for (const auto& clip : recent_clips::scan(out())) out_paths.push_back(clip.path);
    return out_paths;
  }
  // The names of `folder` in the order the file system lists them.
  static std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename());
    return names;
  }

  testing::TempDir dir_;
};

TEST_F(RecentClipsScan, MissingFolderGivesNothing) { EXPECT_TRUE(paths().empty()); }

TEST_F(RecentClipsScan, WhatCountsAsAClip) {
  const auto t = [](int s) { return kNow - std::chrono::seconds(100 - s); };
  const fs::path adopt = add("adopt-me/2025-03-14-153012/landscape.mp4", t(1));
  const fs::path unsorted = add("_unsorted/2025-03-14-153013/landscape.mp4", t(2));
  const fs::path legacy = add("roblox-clip-obby.mp4", t(3));
  add("roblox-clip-obby-vertical.mp4", t(90));
  add("notes.txt", t(90));
  add(".cache/2025-03-14-153014/landscape.mp4", t(90));  // dot folder: not scanned
  add("deep/a/b/landscape.mp4", t(90));                  // third level: not scanned
  const fs::path top = add("2025-03-14-153015/landscape.mp4", t(4));
  add("2025-03-14-153015/inner/landscape.mp4", t(90));  // under a clip: not scanned
  const fs::path legacy_in_folder = add("place7/old/roblox-clip-place7.mp4", t(0));
  add("place7/old/roblox-clip-place7-vertical.mp4", t(90));
  fs::create_directories(out() / "empty-game" / "half-written");

  EXPECT_EQ(paths(), (std::vector<fs::path>{top, legacy, unsorted, adopt, legacy_in_folder}));
  const auto entries = recent_clips::entries(recent_clips::scan(out()), kNow);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].text, "Clips · 1m ago");
  EXPECT_EQ(entries[1].text, "obby · 1m ago");
  EXPECT_EQ(entries[2].text, "clip · 1m ago");
  EXPECT_EQ(entries[3].text, "adopt-me · 1m ago");
  EXPECT_EQ(entries[4].text, "place7 · 1m ago");
}

TEST_F(RecentClipsScan, FiveNewestOfSevenInTwoGames) {
  std::vector<fs::path> clips;
  for (int i = 0; i < 7; ++i) {
    const std::string game = i % 2 ? "adopt-me" : "tower-of-hell";
    clips.push_back(add(fs::path(game) / ("clip" + std::to_string(i)) / "landscape.mp4",
                        kNow - std::chrono::seconds(60 * (7 - i)) + std::chrono::nanoseconds(i)));
  }
  EXPECT_EQ(paths(), (std::vector<fs::path>{clips[6], clips[5], clips[4], clips[3], clips[2]}));
}

TEST_F(RecentClipsScan, EqualTimesKeepListingOrder) {
  for (const char* name : {"roblox-clip-a.mp4", "roblox-clip-b.mp4", "roblox-clip-c.mp4"})
    add(name, kNow - 10s);
  add("g/1/landscape.mp4", kNow - 10s);
  add("g/2/landscape.mp4", kNow - 10s);
  add("roblox-clip-newer.mp4", kNow - 5s);
  std::vector<fs::path> expected = {out() / "roblox-clip-newer.mp4"};
  for (const std::string& name : listing(out())) {
    if (name == "roblox-clip-newer.mp4") continue;
    if (name != "g") {
      expected.push_back(out() / name);
      continue;
    }
    for (const std::string& inner : listing(out() / "g"))
      expected.push_back(out() / "g" / inner / "landscape.mp4");
  }
  expected.resize(5);
  EXPECT_EQ(paths(), expected);
}

TEST_F(RecentClipsScan, FindLandscapePrefersTheLandscapeFileAndFollowsLinks) {
  const fs::path folder = out() / "g" / "c";
  add("g/c/roblox-clip-old.mp4", kNow - 50s);
  EXPECT_EQ(recent_clips::find_landscape(folder)->path, folder / "roblox-clip-old.mp4");
  const fs::path target = add("elsewhere.bin", kNow - 7s);
  fs::create_symlink(target, folder / "landscape.mp4");
  const auto found = recent_clips::find_landscape(folder);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, folder / "landscape.mp4");
  EXPECT_EQ(found->modified, kNow - 7s);
  EXPECT_FALSE(recent_clips::find_landscape(out() / "missing"));
}

// What the tracker knows after each change of the folder, made by the
// program or by hand, is what a scan from nothing finds.
TEST_F(RecentClipsScan, TrackerFollowsTheFolderAsAScanFinds) {
  int tick = 0;
  const auto next = [&] { return kNow - std::chrono::hours(1) + std::chrono::seconds(++tick); };
  for (const char* game : {"adopt-me", "obby", "tower"})
    for (int c = 0; c < 3; ++c) add(fmt::format("{}/clip-{}/landscape.mp4", game, c), next());
  add("roblox-clip-old-2025-03-14-15-30-12.mp4", next());
  add("2025-03-14-153015/landscape.mp4", next());
  recent_clips::Tracker tracker(out());
  const auto same_as_a_scan = [&] {
    std::vector<std::pair<fs::path, WallTime>> known, scanned;
    for (const auto& clip : tracker.newest()) known.emplace_back(clip.path, clip.modified);
    for (const auto& clip : recent_clips::scan(out()))
      scanned.emplace_back(clip.path, clip.modified);
    return known == scanned && !scanned.empty();
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"the first listing", [] {}},
      {"a clip saved and told",
       [&] { tracker.saved(add("obby/clip-new/landscape.mp4", next())); }},
      {"a clip of a new game, made by hand",
       [&] { add("new-game/clip-0/landscape.mp4", next()); }},
      {"the newest clip folder deleted by hand",
       [&] { fs::remove_all(out() / "new-game" / "clip-0"); }},
      {"a clip's video deleted, its folder left",
       [&] { fs::remove(out() / "obby" / "clip-new" / "landscape.mp4"); }},
      {"a legacy clip in a clip folder", [&] {
         add("tower/clip-2/roblox-clip-tower.mp4", next());
         fs::remove(out() / "tower" / "clip-2" / "landscape.mp4");
       }},
      {"an old clip touched", [&] { set_time(out() / "adopt-me/clip-0/landscape.mp4", next()); }},
      {"a game folder renamed", [&] { fs::rename(out() / "adopt-me", out() / "adopt-me-2"); }},
      {"a game folder removed", [&] { fs::remove_all(out() / "adopt-me-2"); }},
      {"a clip folder moved in from elsewhere", [&] {
         const fs::path outside = dir_.path() / "elsewhere" / "landscape.mp4";
         testing::write_file(outside, "clip");
         set_time(outside, next());
         fs::rename(outside.parent_path(), out() / "tower" / "clip-moved");
       }},
      {"the output folder moved away and made again", [&] {
         fs::rename(out(), dir_.path() / "Clips-old");
         add("fresh/clip-0/landscape.mp4", next());
       }},
  };
  uint64_t seen = 0;  // none before the first listing
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_TRUE(testing::wait_until(
        [&] { return tracker.changes() != seen && same_as_a_scan(); }, 10s));
    seen = tracker.changes();
  }
}

// The submenu in a tray, read and used through a panel.
class RecentClipsMenu : public testing::TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    Config config = Config::defaults();
    config.output_dir = home_.path() / "Clips";
    ASSERT_TRUE(app_.config.save(config));
    windows_.populate_recent_clips_submenu = recent_clips::populate_recent_clips_submenu;
  }
  nlohmann::json recent() { return panel_.layout()["children"][7]["children"]; }
};

TEST_F(RecentClipsMenu, MissingFolderShowsTheHint) {
  Config config = *app_.config.cached();
  config.short_clip_hotkey = KeyCombo::function_key(6);
  ASSERT_TRUE(app_.config.save(config));
  build();
  const nlohmann::json entries = recent();
  ASSERT_EQ(entries.size(), 1u) << entries;
  EXPECT_EQ(entries[0].value("label", ""), "Press F6 in Roblox to clip") << "the configured key";
  EXPECT_FALSE(entries[0].value("enabled", true));
}

// A key another program holds is not offered.
TEST_F(RecentClipsMenu, HintOffersTheOtherWaysWhileTheKeyIsHeldElsewhere) {
  app_.clip_keys.record(ClipKeys::Clip::kShort, KeyCombo::function_key(10), true);
  build();
  const nlohmann::json entries = recent();
  ASSERT_EQ(entries.size(), 1u) << entries;
  EXPECT_EQ(entries[0].value("label", ""),
            "F10 is taken by another program: use the menu or `zentrel --clip short` to clip");
}

TEST_F(RecentClipsMenu, NewClipListedFirstOnTheNextTickAndChosenClipRevealed) {
  const fs::path old_clip =
      home_.path() / "Clips" / "adopt-me" / "2025-03-14-153012" / "landscape.mp4";
  testing::write_file(old_clip, "old");
  fs::last_write_time(old_clip, fs::file_time_type::clock::now() - 2h);
  build();
  // The tracker lists the folder on its own thread; a tick shows what it found.
  ASSERT_TRUE(testing::wait_until([&] {
    tray_->tick();
    return recent()[0].value("label", "") == "adopt-me · 2h ago";
  }));
  nlohmann::json entries = recent();
  ASSERT_EQ(entries.size(), 1u) << entries;
  EXPECT_TRUE(entries[0].value("enabled", false));
  EXPECT_FALSE(entries[0].contains("shortcut"));

  // A new clip in the same game folder leaves the output folder's time alone;
  // the tracker sees it, with or without a recorded outcome.
  const fs::path new_clip =
      old_clip.parent_path().parent_path() / "2025-03-14-160000" / "landscape.mp4";
  testing::write_file(new_clip, "new");
  app_.clip_outcome.record(ClipOutcome::Kind::kSaved, 1, new_clip.string());
  ASSERT_TRUE(testing::wait_until([&] {
    tray_->tick();
    return recent().size() == 2u;
  }));
  entries = recent();
  ASSERT_EQ(entries.size(), 2u) << entries;
  const std::string newest = entries[0].value("label", "");
  EXPECT_TRUE(newest == "adopt-me · 0s ago" || newest == "adopt-me · 1s ago") << newest;
  EXPECT_EQ(entries[1].value("label", ""), "adopt-me · 2h ago");

  ASSERT_TRUE(panel_.click(newest));
  EXPECT_TRUE(testing::wait_until([&] {
    platform::process_events(10);
    return opener_->revealed() == std::vector<fs::path>{new_clip};
  }));
}

// A clip with a thumbnail shows it as the entry's icon; one without has none.
TEST_F(RecentClipsMenu, ClipsShowTheirThumbnails) {
  testing::ScopedEnv cache("XDG_CACHE_HOME", (home_.path() / "cache").string());
  const fs::path clips = home_.path() / "Clips" / "obby";
  const fs::path with = clips / "2025-03-14-160000" / "landscape.mp4";
  const fs::path without = clips / "2025-03-14-150000" / "landscape.mp4";
  testing::write_file(with, "new");
  testing::write_file(without, "old");
  fs::last_write_time(without, fs::file_time_type::clock::now() - 2h);
  const std::optional<fs::path> still = thumbnail::path_for(with);
  ASSERT_TRUE(still);
  fs::create_directories(still->parent_path());
  auto made =
      run_and_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                       "color=c=red:size=320x180", "-frames:v", "1", "-y", still->string()});
  ASSERT_TRUE(made && made->status.success());
  build();
  // The tracker lists the folder on its own thread; a tick shows what it found.
  ASSERT_TRUE(testing::wait_until([&] {
    tray_->tick();
    return recent().size() == 2u;
  }));
  const nlohmann::json entries = recent();
  ASSERT_EQ(entries.size(), 2u) << entries;
  ASSERT_TRUE(entries[0].contains("icon-data")) << entries[0];
  const QByteArray png =
      QByteArray::fromBase64(QByteArray::fromStdString(entries[0]["icon-data"].get<std::string>()));
  EXPECT_TRUE(png.startsWith("\x89PNG")) << "the panel gets the picture";
  EXPECT_FALSE(entries[1].contains("icon-data")) << entries[1];
}

}  // namespace
}  // namespace zentrel
