#include "app/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// The game-name cache an earlier version kept beside config.toml moves to
// the cache folder once; a cache already there is never overwritten.
TEST(MoveOldGameCache, MovesOnceAndNeverOverwrites) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& old_file, const fs::path& cache_file)> make;
    bool moves;
  };
  const std::string names = R"({"1818": "crossroads"})";
  const Case cases[] = {
      {"old file only", [&](const fs::path& o, const fs::path&) { testing::write_file(o, names); },
       true},
      {"nothing to move", [](const fs::path&, const fs::path&) {}, false},
      {"cache already there",
       [&](const fs::path& o, const fs::path& c) {
         testing::write_file(o, names);
         testing::write_file(c, "{}");
       },
       false},
      {"old file is a link",
       [&](const fs::path& o, const fs::path&) {
         testing::write_file(o.parent_path() / "elsewhere.json", names);
         fs::create_symlink("elsewhere.json", o);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path old_file = dir.path() / "config" / "Zentrel" / "games-cache.json";
    const fs::path cache_file = dir.path() / "cache" / "zentrel" / "games-cache.json";
    fs::create_directories(old_file.parent_path());
    c.make(old_file, cache_file);
    const std::string cache_before =
        fs::exists(cache_file) ? testing::read_file(cache_file) : std::string();
    testing::LogCapture log;
    EXPECT_EQ(startup::move_old_game_cache(old_file, cache_file), c.moves);
    if (c.moves) {
      EXPECT_EQ(testing::read_file(cache_file), names);
      EXPECT_FALSE(fs::exists(fs::symlink_status(old_file)));
      EXPECT_TRUE(log.contains("INFO moved the game cache " + old_file.string() + " → " +
                               cache_file.string()));
      EXPECT_FALSE(startup::move_old_game_cache(old_file, cache_file)) << "once";
    } else {
      EXPECT_EQ(fs::exists(cache_file) ? testing::read_file(cache_file) : std::string(),
                cache_before);
      EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
    }
  }
}

// Settings and cache on different file systems: rename refuses, a copy moves.
TEST(MoveOldGameCache, CrossesFileSystems) {
  TempDir settings;
  std::error_code ec;
  const fs::path other = "/dev/shm";
  struct stat a {
  }, b{};
  if (::stat(settings.path().c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0 ||
      a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at " << other;
  const fs::path cache_root = other / ("zentrel-test-cache-" + std::to_string(::getpid()));
  const fs::path old_file = settings.path() / "games-cache.json";
  const fs::path cache_file = cache_root / "zentrel" / "games-cache.json";
  testing::write_file(old_file, R"({"1818": "crossroads"})");
  EXPECT_TRUE(startup::move_old_game_cache(old_file, cache_file));
  EXPECT_EQ(testing::read_file(cache_file), R"({"1818": "crossroads"})");
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(cache_file.parent_path()), {}),
            std::vector<fs::path>{cache_file})
      << "no partial copy left";
  fs::remove_all(cache_root, ec);
}

// Paths in the log: quotes, backslashes and control characters escaped.
TEST(QuotedForLog, EscapesWhatWouldReadAmbiguously) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me/Clips", R"("/home/me/Clips")"},
      {"a \"b\" c\\d", R"("a \"b\" c\\d")"},
      {"line\nbreak", R"("line\nbreak")"},
      {std::string("tab\tdel\x7f"), R"("tab\u{9}del\u{7f}")"},
      {"Vidéos", R"("Vidéos")"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(startup::quoted_for_log(text), logged) << text;
}

}  // namespace
}  // namespace zentrel
