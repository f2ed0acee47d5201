// Where the player is, from the game client's log lines in the order written.
//
// A plain value: the session-log follower feeds it every line of the log it
// follows and publishes what it says (session_log.h). It follows the
// session as a sequence of servers, not of lines: each server's disconnect
// block is judged by the server it ends. After a teleport marker, or once a
// newer server's "Joining game" line came first (current clients write the
// new server's join before the old server's disconnect block), the old
// server's own-leave block (reason 285) is the teleport's and keeps the
// player in the new place. A 285 block of the current server is a leave;
// any other reason is a lost connection, a kick or a shutdown. Times are the
// lines' own stamps, not when they were read. One thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/log_lines.h"

namespace zentrel {

enum class SessionPhase {
  NoLog,    // no client log is followed
  Lobby,    // a log is followed, the player is not in a place
  Joining,  // the client is joining place_id
  InGame,   // the player is in place_id
};

// What the log says now.
struct SessionPlace {
  SessionPhase phase = SessionPhase::NoLog;
  uint64_t place_id = 0;  // meaningful only in Joining and InGame
  // The server of the place, from the in-place line; empty when unknown or
  // not InGame.
  std::string job_id;
  std::string server_address;
  bool operator==(const SessionPlace&) const = default;
};

// A place the log named, for the name lookup.
struct PlaceSeen {
  uint64_t place_id = 0;
  std::optional<uint64_t> universe_id;  // when the log named it too
  bool operator==(const PlaceSeen&) const = default;
};

class SessionMachine {
 public:
  // How long after a server joined ahead of its predecessor's disconnect
  // block that block may still arrive and be taken as the predecessor's.
  static constexpr int64_t kEarlierServerWindowMs = 60'000;
  // A teleport marker this soon after a join belongs to that join.
  static constexpr int64_t kTeleportEchoMs = 10'000;

  // Phase NoLog.
  SessionMachine() = default;

  // A log was (re)opened: phase Lobby, nothing known. `mid_log`: reading
  // starts past the log's start, so whether a server was live before the
  // first in-place line cannot be known.
  void start_log(bool mid_log);
  // No log is followed: phase NoLog.
  void stop_log();

  // Applies one trimmed log line (most lines change nothing).
  void feed(std::string_view line);
  // Applies one recognised line written at `at_ms` (the previous line's time
  // when the line has no stamp of its own).
  void apply(log_lines::Event& event, std::optional<int64_t> at_ms);

  const SessionPlace& now() const { return now_; }
  // The places named since the last call, each once, in order.
  std::vector<PlaceSeen> take_places_seen();

 private:
  void on_in_place(log_lines::InPlace& at, int64_t at_ms);
  void on_join_request(const log_lines::JoinRequest& request);
  void on_teleport(int64_t at_ms);
  void on_disconnect(const log_lines::Disconnect& disconnect, int64_t at_ms);
  void on_connection_lost(std::string_view why);
  void on_left();
  void on_studio_place(uint64_t place_id);
  void saw_place(uint64_t place_id, std::optional<uint64_t> universe_id);
  void to_lobby();

  SessionPlace now_;
  // The current server has not ended (InGame from an in-place line).
  bool server_live_ = false;
  // A teleport from the current server is under way.
  bool teleporting_ = false;
  // Whether a server might have been live before the first in-place line.
  bool unknown_before_ = false;
  // An earlier server's disconnect block may still come, until this time.
  std::optional<int64_t> earlier_server_until_ms_;
  int64_t joined_at_ms_ = 0;
  int64_t last_at_ms_ = 0;
  std::vector<PlaceSeen> places_seen_;
};

}  // namespace zentrel
