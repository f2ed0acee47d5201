// The game client's log lines that say where the player is.
//
// Pure: classify() reads one trimmed line and names what it reports, or
// nothing. Lines are matched by the client's own log tags, so the same line
// counts whether it stands alone (the client's own log), behind a prefix
// such as Sober's "info: Roblox: ", or with a level word after the level
// number ("…,6,Info [FLog::…]"). Any thread.
//
// A session is a sequence of servers: each "Joining game" line starts one,
// and each server's end is a block of lines ("Time to disconnect replication
// data", "Sending disconnect with reason: N", "Connection lost…",
// "Disconnection Notification. Reason: N") whose reason code says why it
// ended: 285 is the client's own leave or server switch, anything else a lost
// connection, a kick or a shutdown. session_machine.h decides which server a
// block ends; this file only reads the lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zentrel::log_lines {

// "[FLog::Output] ! Joining game '{job}' place {place} at {address}": the
// client is connected to a server of the place.
struct InPlace {
  uint64_t place_id = 0;
  std::string job_id;          // the server's job id, empty when not quoted
  std::string server_address;  // empty when the line names none
  bool operator==(const InPlace&) const = default;
};

// A join or teleport request naming the place ("placeId": of older clients).
struct JoinRequest {
  uint64_t place_id = 0;
  bool operator==(const JoinRequest&) const = default;
};

// A teleport from the current server is under way ("doTeleport:
// joinScriptUrl", "doTeleport: url", "doTeleport: ticket",
// "finishTeleportWithJoinScriptPayload", "[FLog::SessionTransitionFSM]
// Teleported."): the server's disconnect block that goes with it is not a
// leave.
struct Teleport {
  bool operator==(const Teleport&) const = default;
};

// A server connection ended with a reason code ("Sending disconnect with
// reason: N", "Disconnection Notification. Reason: N", "Disconnect reason
// received: N", the newer transport's "… for reason: Player: N (…)").
struct Disconnect {
  uint32_t reason = 0;
  bool operator==(const Disconnect&) const = default;
};

// The connection was lost, with no code on the line ("Lost connection with
// reason : …", "Connection lost - Cannot contact server/client", "Connection
// lost: connectMode: Peer Disconnected", older clients' "Connection lost:
// {address}").
struct ConnectionLost {
  bool operator==(const ConnectionLost&) const = default;
};

// Back to the client's menu ("returnToLuaApp", "leaveUGCGameInternal") or
// the client closing ("[FLog::SessionTransitionFSM] Tearing down").
struct Left {
  bool operator==(const Left&) const = default;
};

// "[FLog::GameJoinLoadTime] Report game_join_loadtime: … placeid:P, …
// universeid:N,": the universe of a place just joined.
struct JoinLoadTime {
  uint64_t place_id = 0;
  uint64_t universe_id = 0;
  bool operator==(const JoinLoadTime&) const = default;
};

// The studio opened a place ("[FLog::CloseDataModel] Setting place ID N",
// "[FLog::StudioKeyEvents] open place (identifier = N)"); 0 when it left
// the place unbound (a new place).
struct StudioPlace {
  uint64_t place_id = 0;
  bool operator==(const StudioPlace&) const = default;
};

using Event = std::variant<InPlace, JoinRequest, Teleport, Disconnect, ConnectionLost, Left,
                           JoinLoadTime, StudioPlace>;

// The reason code of the client's own leave or server switch.
inline constexpr uint32_t kOwnLeaveReason = 285;

// What `line` reports, or nothing for every other line (and for a known line
// whose number does not parse).
std::optional<Event> classify(std::string_view line);

// Whether the event starts a stretch of the log that can be read without
// what came before it: a server joined or requested, the menu, a studio
// place. Reading a log from its last such line gives where it stands now.
bool is_anchor(const Event& event);

// The line's own UTC time ("2026-03-22T18:17:49.032Z,…" at its start or
// behind Sober's prefix) in milliseconds since the epoch; nothing when the
// line has no such stamp.
std::optional<int64_t> logged_at_ms(std::string_view line);

// A few words on a non-leave reason code, for the log: "kicked", "server
// shut down", "lost connection".
std::string_view reason_words(uint32_t reason);

}  // namespace zentrel::log_lines
