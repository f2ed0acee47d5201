#include "game/log_lines.h"

#include <array>
#include <chrono>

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
constexpr std::string_view kExperienceTag = "[FLog::UgcExperienceController]";
constexpr std::array<std::string_view, 2> kTeleportTexts = {"doTeleport: ",
                                                            "finishTeleportWithJoinScriptPayload"};
constexpr std::string_view kTeleported = "[FLog::SessionTransitionFSM] Teleported.";
constexpr std::array<std::string_view, 3> kLeftLines = {
    "[FLog::SingleSurfaceApp] leaveUGCGameInternal", "[FLog::SingleSurfaceApp] returnToLuaApp",
    "[FLog::SessionTransitionFSM] Tearing down"};
// Lines that carry the reason code of a server's end, and the text just
// before the code.
constexpr std::array<std::string_view, 3> kReasonTexts = {"Sending disconnect with reason: ",
                                                          "Disconnection Notification. Reason: ",
                                                          "Disconnect reason received: "};
// The newer transport: "Disconnected from server for reason: Player: 285
// (DisconnectClientInitiated)", "Connection closed by server for reason:
// RCC: 288 (DisconnectServerShutdown)".
constexpr std::string_view kTransportReason = " for reason: ";
constexpr std::string_view kTransportTag = "[DFLog::RbxTransport";
constexpr std::string_view kLostWithReason = "Lost connection with reason : ";
constexpr std::string_view kCannotContact = "Connection lost - Cannot contact server/client";
constexpr std::string_view kConnectionLost = "[FLog::Network] Connection lost: ";
// "Connection lost: …" lines written in every server's end block, the
// client's own leave included: they say nothing about why.
constexpr std::array<std::string_view, 2> kLostDetails = {"connectMode: Disconnect ASAP",
                                                          "AckTimeout "};
constexpr std::string_view kLoadTime = "[FLog::GameJoinLoadTime] Report game_join_loadtime: ";
constexpr std::string_view kStudioPlace = "[FLog::CloseDataModel] Setting place ID ";
constexpr std::string_view kStudioOpen = "[FLog::StudioKeyEvents] open place (identifier = ";
constexpr std::string_view kSoberPrefix = "info: Roblox: ";

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::string_view up_to_space(std::string_view text) { return text.substr(0, text.find(' ')); }

std::string_view leading_digits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return text.substr(0, n);
}

// The number right after `key` in `line`.
template <class T>
std::optional<T> number_after(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return parse_decimal<T>(leading_digits(line.substr(at + key.size())));
}

// Whether the client itself writes `text` right after one of its log tags
// ("[FLog::Network] {text}", "[DFLog::…] {text}"). Game scripts' output
// ("[FLog::Output] …") does not count: a player's chat can say anything.
bool client_says(std::string_view line, std::string_view text) {
  for (size_t at = line.find(text); at != std::string_view::npos;
       at = line.find(text, at + 1)) {
    const std::string_view before = line.substr(0, at);
    if (!before.ends_with("] ")) continue;
    const size_t open = before.rfind('[');
    if (open == std::string_view::npos) continue;
    const std::string_view tag = before.substr(open);
    if ((tag.starts_with("[FLog::") || tag.starts_with("[DFLog::")) &&
        !tag.starts_with("[FLog::Output]"))
      return true;
  }
  return false;
}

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

// The digits right after "placeId": of a join or teleport request (no
// white space skipped).
std::optional<JoinRequest> join_request(std::string_view line) {
  if (!contains(line, kJoinUtilTag)) return std::nullopt;
  if (!contains(line, kJoinRequest) && !contains(line, kTeleportRequest)) return std::nullopt;
  if (auto place = number_after<uint64_t>(line, kPlaceIdKey)) return JoinRequest{*place};
  return std::nullopt;
}

bool is_teleport(std::string_view line) {
  if (contains(line, kTeleported)) return true;
  if (!contains(line, kExperienceTag)) return false;
  for (std::string_view text : kTeleportTexts)
    if (contains(line, text)) return true;
  return false;
}

bool is_left(std::string_view line) {
  for (std::string_view text : kLeftLines)
    if (contains(line, text)) return true;
  return false;
}

std::optional<uint32_t> reason_code(std::string_view line) {
  for (std::string_view text : kReasonTexts) {
    if (!client_says(line, text)) continue;
    if (auto code = number_after<uint32_t>(line, text)) return code;
  }
  if (contains(line, kTransportTag)) {
    // "for reason: {who}: {code} ({name})"
    const size_t at = line.find(kTransportReason);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + kTransportReason.size());
    const size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    return parse_decimal<uint32_t>(leading_digits(rest.substr(colon + 2)));
  }
  return std::nullopt;
}

bool is_connection_lost(std::string_view line) {
  if (client_says(line, kLostWithReason) || contains(line, kCannotContact)) return true;
  const size_t at = line.find(kConnectionLost);
  if (at == std::string_view::npos) return false;
  const std::string_view detail = line.substr(at + kConnectionLost.size());
  for (std::string_view quiet : kLostDetails)
    if (detail.starts_with(quiet)) return false;
  return true;
}

std::optional<JoinLoadTime> join_load_time(std::string_view line) {
  if (!contains(line, kLoadTime)) return std::nullopt;
  const auto place = number_after<uint64_t>(line, "placeid:");
  const auto universe = number_after<uint64_t>(line, "universeid:");
  if (!place || !universe) return std::nullopt;
  return JoinLoadTime{*place, *universe};
}

std::optional<StudioPlace> studio_place(std::string_view line) {
  for (std::string_view key : {kStudioPlace, kStudioOpen}) {
    if (!contains(line, key)) continue;
    if (auto place = number_after<uint64_t>(line, key)) return StudioPlace{*place};
  }
  return std::nullopt;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(static_cast<int>(y)) / month(m) / day(d)).time_since_epoch().count();
}

std::optional<int> digits_at(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<Event> classify(std::string_view line) {
  if (contains(line, kInPlaceMarker)) {
    if (auto event = in_place(line)) return Event{std::move(*event)};
  }
  if (auto request = join_request(line)) return Event{*request};
  if (is_teleport(line)) return Event{Teleport{}};
  if (auto code = reason_code(line)) return Event{Disconnect{*code}};
  if (is_connection_lost(line)) return Event{ConnectionLost{}};
  if (is_left(line)) return Event{Left{}};
  if (auto load = join_load_time(line)) return Event{*load};
  if (auto studio = studio_place(line)) return Event{*studio};
  return std::nullopt;
}

bool is_anchor(const Event& event) {
  return std::holds_alternative<InPlace>(event) || std::holds_alternative<JoinRequest>(event) ||
         std::holds_alternative<Left>(event) || std::holds_alternative<StudioPlace>(event);
}

std::optional<int64_t> logged_at_ms(std::string_view line) {
  if (line.starts_with(kSoberPrefix)) line.remove_prefix(kSoberPrefix.size());
  // "YYYY-MM-DDTHH:MM:SS.mmmZ"
  if (line.size() < 24 || line[4] != '-' || line[7] != '-' || line[10] != 'T' ||
      line[13] != ':' || line[16] != ':' || line[19] != '.' || line[23] != 'Z')
    return std::nullopt;
  const auto y = digits_at(line, 0, 4), mo = digits_at(line, 5, 2), d = digits_at(line, 8, 2);
  const auto h = digits_at(line, 11, 2), mi = digits_at(line, 14, 2), s = digits_at(line, 17, 2);
  const auto ms = digits_at(line, 20, 3);
  if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60)
    return std::nullopt;
  const int64_t days = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
  return ((days * 24 + *h) * 60 + *mi) * 60'000 + int64_t{*s} * 1000 + *ms;
}

std::string_view reason_words(uint32_t reason) {
  switch (reason) {
    case 267:
      return "kicked from the game";
    case 274:
    case 275:
    case 288:
      return "the server shut down";
    default:
      return "lost connection";
  }
}

}  // namespace zentrel::log_lines
