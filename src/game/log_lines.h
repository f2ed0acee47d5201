// The game client's log lines that say where the player is.
//
// Pure: classify() reads one trimmed line and names what it reports, or
// nothing. Lines are matched by the client's own log tags, so the same line
// counts whether it stands alone (the client's own log) or behind a prefix
// such as Sober's "info: Roblox: ". Any thread.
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

// Current clients' teleport ("doTeleport: joinScriptUrl"): the next in-place
// line names the place that follows.
struct Teleport {
  bool operator==(const Teleport&) const = default;
};

// "Time to disconnect replication data:": one server connection ended, by
// leaving the place or as part of a teleport.
struct ConnectionClosed {
  bool operator==(const ConnectionClosed&) const = default;
};

// Back to the client's menu ("leaveUGCGameInternal", "returnToLuaApp").
struct Left {
  bool operator==(const Left&) const = default;
};

// The connection to the server was lost ("Connection lost:",
// "Connection lost - Cannot contact server/client").
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};

using Event = std::variant<InPlace, JoinRequest, Teleport, ConnectionClosed, Left, Disconnected>;

// What `line` reports, or nothing for every other line (and for a known line
// whose place does not parse).
std::optional<Event> classify(std::string_view line);

}  // namespace zentrel::log_lines
