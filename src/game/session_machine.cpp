#include "game/session_machine.h"

#include <algorithm>
#include <variant>

#include <spdlog/spdlog.h>

namespace zentrel {

void SessionMachine::start_log(bool mid_log) {
  to_lobby();
  unknown_before_ = mid_log;
}

void SessionMachine::stop_log() {
  to_lobby();
  now_.phase = SessionPhase::NoLog;
  unknown_before_ = false;
}

void SessionMachine::feed(std::string_view line) {
  auto event = log_lines::classify(line);
  if (!event) return;
  apply(*event, log_lines::logged_at_ms(line));
}

std::vector<PlaceSeen> SessionMachine::take_places_seen() { return std::move(places_seen_); }

void SessionMachine::apply(log_lines::Event& event, std::optional<int64_t> at_ms) {
  if (at_ms) last_at_ms_ = *at_ms;
  const int64_t at = last_at_ms_;
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, log_lines::InPlace>) {
          on_in_place(e, at);
        } else if constexpr (std::is_same_v<E, log_lines::JoinRequest>) {
          on_join_request(e);
        } else if constexpr (std::is_same_v<E, log_lines::Teleport>) {
          on_teleport(at);
        } else if constexpr (std::is_same_v<E, log_lines::Disconnect>) {
          on_disconnect(e, at);
        } else if constexpr (std::is_same_v<E, log_lines::ConnectionLost>) {
          on_connection_lost({});
        } else if constexpr (std::is_same_v<E, log_lines::Left>) {
          on_left();
        } else if constexpr (std::is_same_v<E, log_lines::JoinLoadTime>) {
          saw_place(e.place_id, e.universe_id);
        } else if constexpr (std::is_same_v<E, log_lines::StudioPlace>) {
          on_studio_place(e.place_id);
        }
      },
      event);
}

void SessionMachine::on_in_place(log_lines::InPlace& at, int64_t at_ms) {
  const bool in_game = now_.phase == SessionPhase::InGame;
  if (!in_game || now_.place_id != at.place_id)
    spdlog::info("session-log: in game (place {})", at.place_id);
  // The server this one replaces has not written its disconnect block yet
  // (or may not have: reading began mid-log); when it does, it is not ours.
  if ((in_game && server_live_) || unknown_before_)
    earlier_server_until_ms_ = at_ms + kEarlierServerWindowMs;
  unknown_before_ = false;
  now_.phase = SessionPhase::InGame;
  now_.place_id = at.place_id;
  now_.job_id = std::move(at.job_id);
  now_.server_address = std::move(at.server_address);
  server_live_ = true;
  teleporting_ = false;
  joined_at_ms_ = at_ms;
  saw_place(at.place_id, std::nullopt);
}

void SessionMachine::on_join_request(const log_lines::JoinRequest& request) {
  const bool in_game = now_.phase == SessionPhase::InGame;
  if (now_.phase != SessionPhase::Joining && !in_game)
    spdlog::debug("session-log: joining place {}", request.place_id);
  // Requested from a place: the connection it leaves ends as a teleport.
  const bool from_live_server = in_game && server_live_;
  to_lobby();
  teleporting_ = from_live_server;
  now_.phase = SessionPhase::Joining;
  now_.place_id = request.place_id;
  saw_place(request.place_id, std::nullopt);
}

void SessionMachine::on_teleport(int64_t at_ms) {
  if (now_.phase != SessionPhase::InGame || !server_live_ || teleporting_) return;
  // "Teleported." and its kin right after a join confirm that join.
  if (at_ms - joined_at_ms_ < kTeleportEchoMs) return;
  spdlog::debug("session-log: teleporting from place {}", now_.place_id);
  teleporting_ = true;
}

void SessionMachine::on_disconnect(const log_lines::Disconnect& disconnect, int64_t at_ms) {
  if (disconnect.reason != log_lines::kOwnLeaveReason) {
    on_connection_lost(fmt::format(": {} (reason {})", log_lines::reason_words(disconnect.reason),
                                   disconnect.reason));
    return;
  }
  if (earlier_server_until_ms_ && at_ms <= *earlier_server_until_ms_) {
    spdlog::debug("session-log: the previous server of place {} closed", now_.place_id);
    return;
  }
  if (teleporting_) {
    // The player stays in the place, and recorded, until the in-place line
    // of the next one.
    server_live_ = false;
    return;
  }
  if (now_.phase == SessionPhase::InGame)
    spdlog::info("session-log: left the game (back to lobby)");
  if (now_.phase == SessionPhase::InGame || now_.phase == SessionPhase::Joining) to_lobby();
}

void SessionMachine::on_connection_lost(std::string_view why) {
  if (now_.phase == SessionPhase::InGame)
    spdlog::info("session-log: disconnected (back to lobby){}", why);
  to_lobby();
}

void SessionMachine::on_left() {
  if (now_.phase == SessionPhase::InGame)
    spdlog::info("session-log: left the game (back to lobby)");
  to_lobby();
}

void SessionMachine::on_studio_place(uint64_t place_id) {
  if (place_id == 0) {
    to_lobby();
    return;
  }
  if (now_.phase != SessionPhase::InGame || now_.place_id != place_id)
    spdlog::info("session-log: the studio opened place {}", place_id);
  to_lobby();
  now_.phase = SessionPhase::InGame;
  now_.place_id = place_id;
  saw_place(place_id, std::nullopt);
}

void SessionMachine::saw_place(uint64_t place_id, std::optional<uint64_t> universe_id) {
  auto it = std::ranges::find(places_seen_, place_id, &PlaceSeen::place_id);
  if (it == places_seen_.end()) {
    places_seen_.push_back({place_id, universe_id});
  } else if (universe_id) {
    it->universe_id = universe_id;
  }
}

void SessionMachine::to_lobby() {
  now_.phase = SessionPhase::Lobby;
  now_.job_id.clear();
  now_.server_address.clear();
  server_live_ = false;
  teleporting_ = false;
  earlier_server_until_ms_.reset();
}

}  // namespace zentrel
