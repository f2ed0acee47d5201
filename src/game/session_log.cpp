#include "game/session_log.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "game/game_resolver.h"
#include "game/log_folders.h"
#include "game/log_lines.h"
#include "game/log_tail.h"

namespace zentrel {
namespace fs = std::filesystem;

// The follower's private state: the followed log and what was last said
// about the folders, so each is said once per run of the client.
class SessionLog::Follower {
 public:
  LogTail tail;
  std::optional<fs::path> announced_folder;
  bool announced_none = false;
  bool announced_studio = false;
};

std::shared_ptr<SessionLog> SessionLog::spawn(const GamePresence& game,
                                              game_resolver::GameNames& names,
                                              log_folders::Environment logs) {
  auto log = std::make_shared<SessionLog>(&names);
  spawn_detached([log, &game, logs = std::move(logs)] { log->run(game, logs); });
  return log;
}

void SessionLog::run(const GamePresence& game, const log_folders::Environment& logs) {
  run(game, logs, Timing{}, std::stop_token{});
  std::abort();  // an empty stop token never asks to stop
}

void SessionLog::run(const GamePresence& game, const log_folders::Environment& logs, Timing timing,
                     std::stop_token stop) {
  Follower follower;
  // A sleep that a stop request cuts short; the lock guards nothing.
  Mutex pause_mu;
  CondVar pause_cv;
  while (!stop.stop_requested()) {
    const auto pause = follow_once(game, logs, follower, timing);
    MutexLock lock(pause_mu);
    pause_cv.wait_for(pause_mu, stop, pause, [] { return false; });
  }
}

namespace {

// Says once which folder is followed, or that none exists and which were
// searched.
void announce(const log_folders::Search& found, std::span<const fs::path> searched,
              std::optional<fs::path>& announced_folder, bool& announced_none) {
  if (found.newest) {
    const fs::path folder = found.newest->parent_path();
    if (announced_folder != folder)
      spdlog::info("session-log: following the game client's logs in {}", folder.string());
    announced_folder = folder;
    announced_none = false;
    return;
  }
  if (!found.listed.empty() || announced_none) return;
  std::string names;
  for (const fs::path& folder : searched) names += (names.empty() ? "" : ", ") + folder.string();
  spdlog::info(
      "session-log: no game client log folder found (searched {}); recording whenever the "
      "game runs",
      names);
  announced_none = true;
  announced_folder.reset();
}

}  // namespace

std::chrono::milliseconds SessionLog::follow_once(const GamePresence& game,
                                                  const log_folders::Environment& logs,
                                                  Follower& follower, const Timing& timing) {
  if (!game.wants_recording()) {
    if (follower.tail.is_open()) {
      spdlog::info("session-log: Roblox gone, dropping log fd");
      follower.tail.close();
      set_phase(SessionPhase::NoLog);
    }
    follower.announced_folder.reset();
    follower.announced_none = false;
    follower.announced_studio = false;
    return timing.idle_pause;
  }

  const auto folders = log_folders::candidates(logs);
  const auto found = log_folders::search(folders);
  announce(found, folders, follower.announced_folder, follower.announced_none);
  // The studio's logs name no place: while it runs alone, its presence decides.
  const bool studio_alone = !game.capture_forced() && game.studio_alone();
  if (studio_alone && !follower.announced_studio)
    spdlog::info(
        "session-log: only the studio runs, whose logs name no place; recording "
        "whenever it runs");
  follower.announced_studio = studio_alone;
  set_logs_unreadable(found.listed.empty() || studio_alone);
  if (!found.newest) {
    set_phase(SessionPhase::NoLog);
    follower.tail.close();
    return timing.pass_pause;
  }

  LogTail& tail = follower.tail;
  // Truncated in place, or another file renamed over it: read it anew.
  const bool changed = tail.is_open() && tail.path() == *found.newest && tail.changed_on_disk();
  if (changed || !tail.is_open() || tail.path() != *found.newest) {
    spdlog::info("session-log: tailing {}", found.newest->string());
    if (!tail.open(*found.newest)) return timing.pass_pause;
    // Replaying the log from its start moves the phase to where it stands.
    set_phase(SessionPhase::Lobby);
  }

  // A flood of lines is read and applied a bounded batch at a time.
  constexpr size_t kBatchBytes = 1024 * 1024;
  for (bool more = true; more;) {
    const auto batch = tail.read_complete_lines(kBatchBytes, more);
    if (!batch.empty()) apply_lines(batch);
  }
  return timing.pass_pause;
}

void SessionLog::set_phase(SessionPhase phase) {
  MutexLock lock(mu_);
  if (phase == SessionPhase::Lobby || phase == SessionPhase::NoLog) {
    to_lobby();
    teleporting_ = false;
  }
  state_.phase = phase;
}

void SessionLog::set_logs_unreadable(bool unreadable) {
  MutexLock lock(mu_);
  state_.logs_unreadable = unreadable;
}

void SessionLog::to_lobby() {
  state_.phase = SessionPhase::Lobby;
  state_.job_id.clear();
  state_.server_address.clear();
}

SessionLog::State SessionLog::state() const {
  MutexLock lock(mu_);
  return state_;
}

void SessionLog::apply_lines(std::span<const std::string> lines) {
  MutexLock lock(mu_);
  for (const std::string& line : lines) {
    if (auto event = log_lines::classify(line)) apply(*event);
  }
}

void SessionLog::apply(log_lines::Event& event) {
  const bool in_game = state_.phase == SessionPhase::InGame;
  if (auto* at = std::get_if<log_lines::InPlace>(&event)) {
    if (!in_game || state_.place_id != at->place_id)
      spdlog::info("session-log: in game (place {})", at->place_id);
    state_.phase = SessionPhase::InGame;
    state_.place_id = at->place_id;
    state_.job_id = std::move(at->job_id);
    state_.server_address = std::move(at->server_address);
    teleporting_ = false;
    if (names_) names_->ensure_resolved(at->place_id);
  } else if (auto* request = std::get_if<log_lines::JoinRequest>(&event)) {
    if (state_.phase != SessionPhase::Joining && !in_game)
      spdlog::debug("session-log: joining place {}", request->place_id);
    to_lobby();
    state_.phase = SessionPhase::Joining;
    state_.place_id = request->place_id;
    if (names_) names_->ensure_resolved(request->place_id);
  } else if (std::holds_alternative<log_lines::Teleport>(event)) {
    // The player stays in the place, and recorded, until the in-place line
    // of the next one.
    if (!in_game) return;
    spdlog::debug("session-log: teleporting from place {}", state_.place_id);
    teleporting_ = true;
  } else if (std::holds_alternative<log_lines::ConnectionClosed>(event)) {
    if (teleporting_) return;
    if (in_game) spdlog::info("session-log: left the game (back to lobby)");
    to_lobby();
  } else if (std::holds_alternative<log_lines::Left>(event)) {
    if (in_game) spdlog::info("session-log: left the game (back to lobby)");
    to_lobby();
    teleporting_ = false;
  } else if (std::holds_alternative<log_lines::Disconnected>(event)) {
    if (in_game) spdlog::info("session-log: disconnected (back to lobby)");
    to_lobby();
    teleporting_ = false;
  }
}

namespace session_log {

bool log_access_blocked(const log_folders::Environment& logs) {
  const auto found = log_folders::search(log_folders::candidates(logs));
  return found.listed.empty() && found.refused;
}

}  // namespace session_log
}  // namespace zentrel
