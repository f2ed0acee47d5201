// What the player is doing, learned by following the game client's own log.
//
// The client writes one plain-text log per run; log_folders.h says where the
// Linux clients put them. A follower thread polls those folders, follows the
// newest "*_Player_*_last.log" among them, replays it from the start and
// keeps reading its new complete lines; the lines it recognises (log_lines.h)
// move the shared SessionLog between phases and name the current place. Every
// place seen is handed to the GameNames it was made with (if any) so its name
// is fetched in the background.
//
// When no log can tell what the player does (no log folder exists or none can
// be listed, or only the studio runs, whose logs name no place) the state
// says so, and the game's presence alone decides whether to record.
//
// Lock order: the SessionLog lock is taken before the game-name cache lock
// (lookups are requested while it is held).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include "base/mutex.h"

#include "base/thread_annotations.h"
#include "game/game_presence.h"
#include "game/game_resolver.h"
#include "game/log_folders.h"
#include "game/log_lines.h"

namespace zentrel {

enum class SessionPhase {
  NoLog,    // no client log is followed
  Lobby,    // a log is followed, the player is not in a place
  Joining,  // the client is joining place_id
  InGame,   // the player is in place_id
};

// One per process, shared by the follower thread, the Controller and the tray.
// All methods are thread-safe; readers copy what they need under the lock.
class SessionLog {
 public:
  struct State {
    SessionPhase phase = SessionPhase::NoLog;
    uint64_t place_id = 0;  // meaningful only in Joining and InGame
    // The server of the place, from the in-place line; empty when unknown or
    // not InGame.
    std::string job_id;
    std::string server_address;
    // No client log can say what the player does (see above).
    bool logs_unreadable = false;
  };

  // Pauses between passes of the follower.
  struct Timing {
    std::chrono::milliseconds pass_pause{500};   // while a game client runs
    std::chrono::milliseconds idle_pause{1000};  // while none does
  };

  // Phase NoLog. Places seen are looked up in `names` (which outlives this);
  // none: no lookups.
  explicit SessionLog(game_resolver::GameNames* names = nullptr) : names_(names) {}
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Creates the shared SessionLog and starts its follower thread, which holds
  // a share and runs run() for the life of the process. Ends the process if
  // the thread cannot start. `game` outlives the process's threads.
  static std::shared_ptr<SessionLog> spawn(const GamePresence& game,
                                           game_resolver::GameNames& names,
                                           log_folders::Environment logs);

  // The follower loop on the calling thread, with the standard pauses;
  // never returns. Logs are followed while `game` says a client runs (or
  // recording is forced), in the log folders of `logs`.
  [[noreturn]] void run(const GamePresence& game, const log_folders::Environment& logs);
  // The follower loop until `stop` is requested (tests and tools). Only one
  // run per object at a time.
  void run(const GamePresence& game, const log_folders::Environment& logs, Timing timing,
           std::stop_token stop);

  // Applies a batch of complete, trimmed log lines in order, under one lock
  // hold, so readers never see half a batch. Used by the follower.
  void apply_lines(std::span<const std::string> lines);

  State state() const;

 private:
  class Follower;
  // One pass of the follower loop; returns the pause before the next one.
  std::chrono::milliseconds follow_once(const GamePresence& game,
                                        const log_folders::Environment& logs, Follower& follower,
                                        const Timing& timing);
  void set_phase(SessionPhase phase);
  void set_logs_unreadable(bool unreadable);
  // Moves to the lobby, forgetting the server.
  void to_lobby() REQUIRES(mu_);
  // Applies one recognised line.
  void apply(log_lines::Event& event) REQUIRES(mu_);

  // Constant after construction.
  game_resolver::GameNames* const names_;

  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_);
  // A teleport is under way: the connection it closes is not a leave.
  bool teleporting_ GUARDED_BY(mu_) = false;
};

namespace session_log {

// True only when no log folder of `logs` can be listed and listing one of
// them failed for lack of permission (the phase then cannot be known); false
// when one lists or all are missing. Looks again on each call. Thread-safe.
bool log_access_blocked(const log_folders::Environment& logs);

}  // namespace session_log
}  // namespace zentrel
