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
  log_folders::Watch folders;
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

namespace {

// A line the log can be read on from, without what came before it. Judged
// as the forward read will see it: whole, valid UTF-8, trimmed.
bool is_anchor_line(std::string_view line) {
  if (!utf8::is_valid(line)) return false;
  while (!line.empty() && (line.back() == ' ' || (line.back() >= '\t' && line.back() <= '\r')))
    line.remove_suffix(1);
  const auto event = log_lines::classify(line);
  return event && log_lines::is_anchor(*event);
}

}  // namespace

std::chrono::milliseconds SessionLog::follow_once(const GamePresence& game,
                                                  const log_folders::Environment& logs,
                                                  Follower& follower, const Timing& timing) {
  LogTail& tail = follower.tail;
  if (!game.wants_recording()) {
    if (tail.is_open()) {
      spdlog::info("session-log: Roblox gone, dropping log fd");
      tail.close();
    }
    machine_.stop_log();
    // Nothing is unreadable while no client runs: a value left from the
    // studio would hold when the player starts.
    publish(false);
    follower.announced_folder.reset();
    follower.announced_none = false;
    follower.announced_studio = false;
    return timing.idle_pause;
  }

  const auto folders = log_folders::candidates(logs);
  // The studio's logs say which place it edits, not whether it plays: while
  // it runs alone, they name its clips and its presence decides recording.
  const bool studio_alone = !game.capture_forced() && game.studio_alone();
  const auto found = follower.folders.look(
      folders, studio_alone ? log_folders::LogKind::kStudio : log_folders::LogKind::kPlayer);
  announce(found, folders, follower.announced_folder, follower.announced_none);
  if (studio_alone && !follower.announced_studio)
    spdlog::info(
        "session-log: only the studio runs, whose logs do not say when it plays; recording "
        "whenever it runs");
  follower.announced_studio = studio_alone;
  const bool unreadable = found.listed.empty() || studio_alone;
  if (!found.newest) {
    tail.close();
    machine_.stop_log();
    publish(unreadable);
    return timing.pass_pause;
  }

  // Truncated in place, or another file renamed over it: read it anew.
  const bool changed = tail.is_open() && tail.path() == *found.newest && tail.changed_on_disk();
  if (changed || !tail.is_open() || tail.path() != *found.newest) {
    spdlog::info("session-log: tailing {}", found.newest->string());
    if (!tail.open(*found.newest, is_anchor_line)) {
      publish(unreadable);
      return timing.pass_pause;
    }
    machine_.start_log(tail.started_mid_file());
  }
  read_new_lines(tail);
  publish(unreadable);
  return timing.pass_pause;
}

void SessionLog::read_new_lines(LogTail& tail) {
  // A flood of lines is read a bounded batch at a time; what they say is
  // published once they are all in.
  constexpr size_t kBatchBytes = 1024 * 1024;
  for (bool more = true; more;) {
    for (const std::string& line : tail.read_complete_lines(kBatchBytes, more))
      machine_.feed(line);
  }
}

void SessionLog::publish(std::optional<bool> logs_unreadable) {
  const SessionPlace& now = machine_.now();
  {
    MutexLock lock(mu_);
    state_.phase = now.phase;
    state_.place_id = now.place_id;
    state_.job_id = now.job_id;
    state_.server_address = now.server_address;
    if (logs_unreadable) state_.logs_unreadable = *logs_unreadable;
  }
  for (const PlaceSeen& seen : machine_.take_places_seen())
    if (names_) names_->ensure_resolved(seen.place_id, seen.universe_id);
}

SessionLog::State SessionLog::state() const {
  MutexLock lock(mu_);
  return state_;
}

void SessionLog::apply_lines(std::span<const std::string> lines) {
  for (const std::string& line : lines) machine_.feed(line);
  publish(std::nullopt);
}

namespace session_log {

bool log_access_blocked(const log_folders::Environment& logs) {
  return log_folders::access_refused(log_folders::candidates(logs));
}

}  // namespace session_log
}  // namespace zentrel
