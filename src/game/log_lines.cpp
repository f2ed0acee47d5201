#include "game/log_lines.h"

#include <array>

#include "base/parse.h"

namespace zentrel::log_lines {
namespace {

constexpr std::string_view kInPlaceMarker = "[FLog::Output] ! Joining game '";
constexpr std::string_view kPlaceSeparator = "' place ";
constexpr std::string_view kAddressSeparator = " at ";
constexpr std::string_view kJoinUtilTag = "[FLog::GameJoinUtil]";
constexpr std::string_view kJoinRequest = "GameJoinUtil::joinGamePostStandard";
constexpr std::string_view kTeleportRequest = "GameJoinUtil::initiateTeleportToPlace";
constexpr std::string_view kPlaceIdKey = "\"placeId\":";
constexpr std::string_view kTeleport = "[FLog::UgcExperienceController]";
constexpr std::string_view kTeleportText = "doTeleport: joinScriptUrl";
constexpr std::string_view kConnectionClosed =
    "[FLog::Network] Time to disconnect replication data:";
constexpr std::string_view kSurfaceAppTag = "[FLog::SingleSurfaceApp]";
constexpr std::array<std::string_view, 2> kLeftTexts = {"leaveUGCGameInternal", "returnToLuaApp"};
constexpr std::array<std::string_view, 2> kDisconnected = {
    "[FLog::Network] Connection lost:",
    "[FLog::Network] Connection lost - Cannot contact server/client"};

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::string_view up_to_space(std::string_view text) { return text.substr(0, text.find(' ')); }

// Job ids are GUIDs and addresses are IPv4 or IPv6 text; anything else in
// their place (the log is another program's) is dropped rather than carried
// into clip files.
std::string plain_token(std::string_view text, std::string_view extra) {
  constexpr size_t kMaxBytes = 64;
  if (text.empty() || text.size() > kMaxBytes) return {};
  for (char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && extra.find(c) == std::string_view::npos) return {};
  }
  return std::string(text);
}

// "...Joining game '{job}' place {P} at {address}": the text after the first
// marker (up to a further marker), the place up to its first space, and the
// address as the next word.
std::optional<InPlace> in_place(std::string_view line) {
  const size_t at = line.find(kInPlaceMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kInPlaceMarker.size());
  if (size_t again = rest.find(kInPlaceMarker); again != std::string_view::npos)
    rest = rest.substr(0, again);
  const size_t sep = rest.find(kPlaceSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view job = rest.substr(0, sep);
  rest = rest.substr(sep + kPlaceSeparator.size());
  const std::string_view place_text = up_to_space(rest);
  const auto place = parse_decimal<uint64_t>(place_text);
  if (!place) return std::nullopt;
  rest = rest.substr(place_text.size());
  std::string_view address;
  if (rest.starts_with(kAddressSeparator))
    address = up_to_space(rest.substr(kAddressSeparator.size()));
  return InPlace{*place, plain_token(job, "-{}"), plain_token(address, ".:[]")};
}

// The digits right after "placeId": of a join or teleport request.
std::optional<JoinRequest> join_request(std::string_view line) {
  if (!contains(line, kJoinUtilTag)) return std::nullopt;
  if (!contains(line, kJoinRequest) && !contains(line, kTeleportRequest)) return std::nullopt;
  const size_t at = line.find(kPlaceIdKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kPlaceIdKey.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  const auto place = parse_decimal<uint64_t>(rest.substr(0, digits));
  if (!place) return std::nullopt;
  return JoinRequest{*place};
}

}  // namespace

std::optional<Event> classify(std::string_view line) {
  if (contains(line, kInPlaceMarker)) {
    if (auto event = in_place(line)) return Event{std::move(*event)};
  }
  if (auto request = join_request(line)) return Event{*request};
  if (contains(line, kTeleport) && contains(line, kTeleportText)) return Event{Teleport{}};
  if (contains(line, kConnectionClosed)) return Event{ConnectionClosed{}};
  if (contains(line, kSurfaceAppTag)) {
    for (std::string_view text : kLeftTexts)
      if (contains(line, text)) return Event{Left{}};
  }
  for (std::string_view text : kDisconnected)
    if (contains(line, text)) return Event{Disconnected{}};
  return std::nullopt;
}

}  // namespace zentrel::log_lines
