// The texts and the glyph the tray shows: the menu's labels (one table
// below), status line, title glyph, clip item labels, key equivalents and
// game names. Pure functions over facts read elsewhere, except
// read_status_facts and format_status, which read the App. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/app.h"
#include "game/session_log.h"
#include "platform/status_item.h"

namespace zentrel {

class Recorder;

namespace tray {

inline constexpr std::string_view kGlyphIdle = "○";
inline constexpr std::string_view kGlyphRecording = "●";
inline constexpr std::string_view kGlyphSaved = "✓";
inline constexpr std::string_view kGlyphFailed = "✗";
// How long a clip outcome replaces the usual glyph.
inline constexpr uint64_t kFlashMs = 2000;

// The menu's fixed labels, top to bottom.
inline constexpr std::string_view kAppName = "Zentrel";
inline constexpr std::string_view kRecentClipsLabel = "Recent Clips";
inline constexpr std::string_view kOpenFolderLabel = "Open clips folder";
inline constexpr std::string_view kSettingsLabel = "Settings…";
inline constexpr std::string_view kChooseSourceLabel = "Choose what to record…";  // Wayland only
inline constexpr std::string_view kCheckUpdatesLabel = "Check for Updates…";
inline constexpr std::string_view kSupportLabel = "Contact Support…";
inline constexpr std::string_view kQuitLabel = "Quit Zentrel";
// The icon's tooltip: a left or right click opens the menu.
inline constexpr std::string_view kTooltip = "Zentrel — click for menu";

// The status line's texts. "{}" is the game's name, then (recording) the
// seconds held.
inline constexpr std::string_view kStatusNoDisplay = "Idle · no display to record";
inline constexpr std::string_view kStatusNotRunning = "Idle · Roblox not running";
inline constexpr std::string_view kStatusRecording = "● Recording · {} · {}s";
inline constexpr std::string_view kStatusStarting = "Idle · Roblox starting…";
inline constexpr std::string_view kStatusLobby = "Idle · in Roblox menu";
inline constexpr std::string_view kStatusLoading = "Idle · loading {}…";
inline constexpr std::string_view kStatusInGame = "Idle · in {} (starting…)";
// After the rest while any wait.
inline constexpr std::string_view kStatusExportsWaiting = " · 9:16 copies waiting: {}";
// The game's name while no place is known.
inline constexpr std::string_view kGameUnnamed = "Roblox";
// "Clip last {seconds} seconds".
inline constexpr std::string_view kClipLabel = "Clip last {} seconds";

// What the status line is made of, read in this order, one lock at a time.
struct StatusFacts {
  bool screen_access = false;
  bool game_running = false;
  SessionLog::State session;
  bool recording = false;
  uint64_t buffered_seconds = 0;
  // The name of the session's game, when known.
  std::optional<std::string> place_name;
  // While it is not: the folder name an earlier version kept for the place.
  std::optional<std::string> place_slug;
  uint64_t exports_waiting = 0;
};

// Reads the facts: screen access, the game (or forced recording), the
// session, the recorder and its ring.
StatusFacts read_status_facts(const App& app, const std::shared_ptr<Recorder>& recorder,
                              const std::shared_ptr<SessionLog>& session);
// The status line for `facts`.
std::string status_text(const StatusFacts& facts);
// Both in one.
std::string format_status(const App& app, const std::shared_ptr<Recorder>& recorder,
                          const std::shared_ptr<SessionLog>& session);

// True when the recorder records and its back end reports it running.
bool is_recording(const std::shared_ptr<Recorder>& recorder);

// The title glyph: ✓ or ✗ up to kFlashMs after the latest clip outcome (a
// clock read before the outcome counts as no time elapsed), else ● while
// recording and ○ otherwise. `last_at_ms` 0 means no outcome yet.
std::string_view title_glyph(bool recording, uint64_t last_at_ms, uint8_t last_status,
                             uint64_t now_ms);

// "Clip last {seconds} seconds".
std::string clip_label(uint32_t seconds);

// The game's name as it is written ("Pokémon Brick Bronze"); while only an
// old folder name is known, the name made of it ("tower-of-hell" → "Tower
// Of Hell"); else "place {place_id}". An empty name counts as unknown.
std::string game_display_name(uint64_t place_id, const std::optional<std::string>& name,
                              const std::optional<std::string>& slug = std::nullopt);
// The name made of a slug: pieces between "-", empty ones dropped, each
// with its first character upper-cased, joined with one space.
std::string display_name_from_slug(std::string_view slug);

// At most 22 characters: longer texts become their first 21 and "…".
std::string truncate_label(std::string_view text);

}  // namespace tray
}  // namespace zentrel
