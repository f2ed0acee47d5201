// Status texts, glyphs, key equivalents and game names of the tray.
#include <gtest/gtest.h>

#include "game/game_resolver.h"
#include "support/test_support.h"
#include "ui/tray.h"
#include "ui/tray_texts.h"

namespace zentrel {
namespace {
using tray::StatusFacts;

constexpr uint64_t kTower = 1962086868;  // resolved from the cache below
constexpr uint64_t kLong = 606849621;
constexpr uint64_t kPokemon = 2;
constexpr uint64_t kOldOnly = 3;  // only the slug an earlier version kept

class TrayTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(home_.path() / ".config" / "Zentrel" / "games-cache.json",
                        R"({"1962086868": {"name": "Tower of Hell"},
                            "606849621": {"name": "The Really Long Name of a Game"},
                            "2": {"name": "Pokémon Brick Bronze", "old_folder": "pok-mon-brick"},
                            "3": "natural-disaster"})");
    names_.load_persisted();
  }
  testing::TempDir home_;
  game_resolver::GameNames names_{home_.path() / ".config" / "Zentrel" / "games-cache.json"};
};

TEST_F(TrayTexts, StatusLineForEachRow) {
  auto facts = [&](bool access, bool running, SessionPhase phase, uint64_t place, bool recording) {
    return StatusFacts{.screen_access = access,
                       .game_running = running,
                       .session = {.phase = phase, .place_id = place},
                       .recording = recording,
                       .buffered_seconds = 42,
                       .place_name = names_.name_for(place),
                       .place_slug = names_.old_folder_for(place)};
  };
  using P = SessionPhase;
  const std::pair<StatusFacts, std::string> rows[] = {
      {facts(false, true, P::InGame, kTower, true), "Idle · no display to record"},
      {facts(true, false, P::InGame, kTower, true), "Idle · Roblox not running"},
      {facts(true, true, P::InGame, kTower, true), "● Recording · Tower of Hell · 42s"},
      {facts(true, true, P::InGame, kPokemon, true), "● Recording · Pokémon Brick Bronze · 42s"},
      {facts(true, true, P::InGame, kOldOnly, true), "● Recording · Natural Disaster · 42s"},
      {facts(true, true, P::Joining, 123, true), "● Recording · place 123 · 42s"},
      {facts(true, true, P::NoLog, kTower, true), "● Recording · Roblox · 42s"},
      {facts(true, true, P::Lobby, kTower, true), "● Recording · Roblox · 42s"},
      {facts(true, true, P::NoLog, 0, false), "Idle · Roblox starting…"},
      {facts(true, true, P::Lobby, 0, false), "Idle · in Roblox menu"},
      {facts(true, true, P::Joining, kTower, false), "Idle · loading Tower of Hell…"},
      {facts(true, true, P::InGame, kLong, false), "Idle · in The Really Long Name … (starting…)"},
  };
  for (const auto& [f, text] : rows) EXPECT_EQ(tray::status_text(f), text);
  // 9:16 copies still to be made follow, whatever the rest says.
  StatusFacts waiting = facts(true, true, P::InGame, kTower, true);
  waiting.exports_waiting = 3;
  EXPECT_EQ(tray::status_text(waiting),
            "● Recording · Tower of Hell · 42s · 9:16 copies waiting: 3");
  waiting = facts(true, false, P::NoLog, 0, false);
  waiting.exports_waiting = 10;
  EXPECT_EQ(tray::status_text(waiting), "Idle · Roblox not running · 9:16 copies waiting: 10");
}

TEST_F(TrayTexts, GameDisplayNames) {
  // The name as written, not one made of its folder's name.
  EXPECT_EQ(tray::game_display_name(kTower, names_.name_for(kTower)), "Tower of Hell");
  EXPECT_EQ(tray::game_display_name(123, names_.name_for(123)), "place 123");
  EXPECT_EQ(tray::game_display_name(5, std::string("\u30dd\u30b1\u30e2\u30f3")),
            "\u30dd\u30b1\u30e2\u30f3");
  EXPECT_EQ(tray::game_display_name(5, std::string(""), std::string("old-one")), "Old One");
  EXPECT_EQ(tray::game_display_name(5, std::string("")), "place 5");
  const std::pair<std::string, std::string> slugs[] = {
      {"adopt-me", "Adopt Me"}, {"-a--b-", "A B"}, {"", ""}, {"ßig-égal", "SSig Égal"}};
  for (const auto& [slug, name] : slugs) EXPECT_EQ(tray::display_name_from_slug(slug), name);
}

TEST(TrayTextsPure, TruncateLabelCountsCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"exactly twenty-two ch.", "exactly twenty-two ch."},
      {"twenty-three characters", "twenty-three characte…"},
      {"ééééééééééééééééééééééé", "ééééééééééééééééééééé…"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tray::truncate_label(in), out) << in;
}

TEST(TrayTextsPure, GlyphFlashesAtMostTwoSeconds) {
  constexpr uint64_t kAt = 1'000'000;
  struct Case {
    bool recording;
    uint64_t at;
    uint8_t status;
    uint64_t now;
    std::string_view glyph;
  };
  const Case cases[] = {
      {false, 0, 0, kAt, "○"},
      {true, 0, 0, kAt, "●"},
      {true, kAt, 1, kAt + 2000, "✓"},
      {true, kAt, 1, kAt + 2001, "●"},
      {false, kAt, 2, kAt + 1, "✗"},
      {false, kAt, 2, kAt + 2001, "○"},
      {false, kAt, 1, kAt - 10'000, "✓"},
      {true, kAt, 0, kAt, "●"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tray::title_glyph(c.recording, c.at, c.status, c.now), c.glyph)
        << c.at << " " << int(c.status) << " " << c.now;
}

TEST(TrayTextsPure, SupportMailto) {
  EXPECT_EQ(tray::support_mailto(),
            "mailto:" ZENTREL_SUPPORT_EMAIL "?subject=Zentrel%201.0.1%20support");
}

}  // namespace
}  // namespace zentrel
