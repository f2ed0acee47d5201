// What the player is doing, learned by following the game client's own log.
//
// The client writes one plain-text log per run; log_folders.h says where the
// Linux clients put them. A follower thread polls those folders, follows the
// newest "*_Player_*_last.log" among them (while only the studio runs, the
// newest "*_Studio_*_last.log"), reads it from its last line that tells where
// it stands (found backward from the end, whatever its size) and keeps
// reading its new complete lines; a SessionMachine (session_machine.h) turns
// them into the phase and the current place, which the follower publishes
// here. Every place seen is handed to the GameNames it was made with (if
// any) so its name is fetched in the background.
//
// When no log can tell what the player does (no log folder exists or none can
// be listed, or only the studio runs, whose logs say which place it edits but
// not whether it plays) the state says so, and the game's presence alone
// decides whether to record.
//
// A replay or batch is published under one hold of the lock, so readers
// never see half of one; lookups are requested after the lock is released.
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
#include "game/session_machine.h"

namespace zentrel {

class LogTail;

// One per process, shared by the follower thread, the Controller and the tray.
// state() is thread-safe: readers copy what they need under the lock. The
// follower (run) or apply_lines feeds it, one of them at a time.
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

  // Applies a batch of complete, trimmed log lines in order and publishes
  // the outcome under one lock hold, so readers never see half a batch. Not
  // while run() runs (tests and tools).
  void apply_lines(std::span<const std::string> lines);

  State state() const;

 private:
  class Follower;
  // One pass of the follower loop; returns the pause before the next one.
  std::chrono::milliseconds follow_once(const GamePresence& game,
                                        const log_folders::Environment& logs, Follower& follower,
                                        const Timing& timing);
  // Reads the open log's new lines into the machine.
  void read_new_lines(LogTail& tail);
  // Copies what the machine says into the shared state (with
  // `logs_unreadable` when given), then asks for the names of the places it
  // saw.
  void publish(std::optional<bool> logs_unreadable);

  // Constant after construction.
  game_resolver::GameNames* const names_;

  // Fed by one thread at a time: the follower, or apply_lines' caller.
  SessionMachine machine_;

  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_);
};

namespace session_log {

// True only when no log folder of `logs` can be listed and listing one of
// them failed for lack of permission (the phase then cannot be known); false
// when one lists or all are missing. Looks again on each call. Thread-safe.
bool log_access_blocked(const log_folders::Environment& logs);

}  // namespace session_log
}  // namespace zentrel
