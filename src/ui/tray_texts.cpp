#include "ui/tray_texts.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <QString>

#include "base/utf8.h"
#include "platform/screen_access.h"
#include "recording/recorder.h"
#include "recording/segment.h"

namespace zentrel::tray {
namespace {

std::string game_label(const StatusFacts& facts) {
  return truncate_label(
      game_display_name(facts.session.place_id, facts.place_name, facts.place_slug));
}

}  // namespace

bool is_recording(const std::shared_ptr<Recorder>& recorder) {
  // What the state loop last found: the main thread never waits for a
  // recorder busy starting or stopping.
  return recorder && recorder->published().status == CaptureStatus::kRunning;
}

StatusFacts read_status_facts(const App& app, const std::shared_ptr<Recorder>& recorder,
                              const std::shared_ptr<SessionLog>& session) {
  StatusFacts facts;
  facts.screen_access = app.desktop.screen_access.get()->available();
  facts.game_running = app.game.wants_recording();
  facts.exports_waiting = app.clip_outcome.exports_waiting();
  if (session) {
    facts.session = session->state();
    facts.place_name = app.game_names.name_for(facts.session.place_id);
    if (!facts.place_name) facts.place_slug = app.game_names.old_folder_for(facts.session.place_id);
  }
  if (recorder) {
    const recorder::Published published = recorder->published();
    facts.recording = published.status == CaptureStatus::kRunning;
    facts.buffered_seconds = published.buffered_seconds;
  }
  return facts;
}

// The status line without the copies waiting.
static std::string activity_text(const StatusFacts& facts) {
  if (!facts.screen_access) return std::string(kStatusNoDisplay);
  if (!facts.game_running) return std::string(kStatusNotRunning);
  const SessionPhase phase = facts.session.phase;
  if (facts.recording) {
    const std::string game = (phase == SessionPhase::NoLog || phase == SessionPhase::Lobby)
                                 ? std::string(kGameUnnamed)
                                 : game_label(facts);
    return fmt::format(kStatusRecording, game, facts.buffered_seconds);
  }
  switch (phase) {
    case SessionPhase::NoLog:
      return std::string(kStatusStarting);
    case SessionPhase::Lobby:
      return std::string(kStatusLobby);
    case SessionPhase::Joining:
      return fmt::format(kStatusLoading, game_label(facts));
    case SessionPhase::InGame:
      return fmt::format(kStatusInGame, game_label(facts));
  }
  return std::string(kStatusStarting);
}

std::string status_text(const StatusFacts& facts) {
  std::string text = activity_text(facts);
  if (facts.exports_waiting > 0) text += fmt::format(kStatusExportsWaiting, facts.exports_waiting);
  return text;
}

std::string format_status(const App& app, const std::shared_ptr<Recorder>& recorder,
                          const std::shared_ptr<SessionLog>& session) {
  return status_text(read_status_facts(app, recorder, session));
}

std::string_view title_glyph(bool recording, uint64_t last_at_ms, uint8_t last_status,
                             uint64_t now_ms) {
  if (last_at_ms != 0) {
    const uint64_t elapsed = now_ms > last_at_ms ? now_ms - last_at_ms : 0;
    if (elapsed <= kFlashMs && last_status == 1) return kGlyphSaved;
    if (elapsed <= kFlashMs && last_status == 2) return kGlyphFailed;
  }
  return recording ? kGlyphRecording : kGlyphIdle;
}

std::string clip_label(uint32_t seconds) { return fmt::format(kClipLabel, seconds); }

std::string display_name_from_slug(std::string_view slug) {
  std::string out;
  size_t start = 0;
  while (start <= slug.size()) {
    size_t end = slug.find('-', start);
    if (end == std::string_view::npos) end = slug.size();
    const std::string_view piece = slug.substr(start, end - start);
    if (!piece.empty()) {
      const size_t first = std::max<size_t>(1, utf8::sequence_length(piece, 0));
      const QString head = QString::fromUtf8(piece.data(), static_cast<qsizetype>(first)).toUpper();
      if (!out.empty()) out += ' ';
      out += head.toStdString();
      out += piece.substr(first);
    }
    start = end + 1;
  }
  return out;
}

std::string game_display_name(uint64_t place_id, const std::optional<std::string>& name,
                              const std::optional<std::string>& slug) {
  if (name && !name->empty()) return *name;
  if (slug && !slug->empty()) return display_name_from_slug(*slug);
  return fmt::format("place {}", place_id);
}

std::string truncate_label(std::string_view text) {
  constexpr size_t kMaxChars = 22;
  size_t chars = 0;
  size_t cut = 0;  // byte offset after the 21st character
  for (size_t pos = 0; pos < text.size();
       pos += std::max<size_t>(1, utf8::sequence_length(text, pos))) {
    ++chars;
    if (chars == kMaxChars) cut = pos;
  }
  if (chars <= kMaxChars) return std::string(text);
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace zentrel::tray
