// What the stand-in game writes to its client log, line by line and in the
// order the real clients write it. Each block names the log it was taken
// from: logs players pasted into Sober's and Fishstrap's bug reports
// (report numbers and dates below), or, where no pasted log shows a line,
// the launcher or test data that names it.
//
// Level column: "6" and "7" are the client's levels; some tags carry a level
// word after it ("6,Info", "6,Warning", "7,Warning", "6,Error") exactly where
// the pasted logs show one.
//
// Single-threaded: the stand-in's main loop owns the writer.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace sober {

// Where the lines go: "{time},{seconds},{thread},{level} {text}".
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void line(std::string_view level, std::string_view text) = 0;
};

// How a teleport reads in the log.
enum class TeleportForm {
  kJoinFirst,        // the new server's join before the old server's 285 (2025-11 on)
  kDisconnectFirst,  // the old server's 285 first, then the join (older clients)
  kUrlAndTicket,     // "doTeleport: url" / "doTeleport: ticket", then as kJoinFirst
};

// The player: joins, teleports, leaves and drops, with the addresses and ids
// of one stand-in server per join.
class Player {
 public:
  explicit Player(LineWriter* log) : log_(log) {}

  // The universe defaults to the place + 1 (the name server of the tests
  // answers by place).
  void join(uint64_t place, uint64_t universe) {
    if (!log_) return;
    next_server();
    join_head(place, universe);
    join_connect();
    join_tail();
  }

  void teleport(uint64_t place, uint64_t universe, TeleportForm form) {
    if (!log_) return;
    if (form == TeleportForm::kUrlAndTicket) {
      // Sober report #816 (2025-04-02): both lines end in a space.
      info("[FLog::UgcExperienceController] UgcExperienceController: doTeleport: url ");
      info("[FLog::UgcExperienceController] UgcExperienceController: doTeleport: ticket ");
    } else {
      info(join_script_url(place, universe));
    }
    if (form == TeleportForm::kDisconnectFirst) {
      old_server_closes();
      old_server_removed();
      join(place, universe);
      return;
    }
    // Named by launchers' test data, not seen in a pasted log.
    log_->line("6", "[FLog::SessionTransitionFSM] Teleported.");
    // Sober report #1447 (2025-11-07): the new server's join starts before
    // the old server's disconnect, which lands between its lines.
    info(
        "[FLog::UgcExperienceController] UgcExperienceController: "
        "finishTeleportWithJoinScriptPayload: begin");
    info(
        "[FLog::UgcExperienceController] UgcExperienceController: "
        "updateServerTypeAndSendAnalytics: sending event None_None");
    info(
        fmt::format("[FLog::UgcExperienceController] UgcExperienceController: "
                    "submitStartGameTask: scrips are loaded {}",
                    pointer(2)));
    next_server();
    join_head(place, universe);
    old_server_closes();
    join_connect();
    old_server_removed();
    join_tail();
  }

  // Leaving from the menu: the menu lines first, then the server's
  // disconnect with 285 (Sober #1275 2026-03-22 and #1317 2025-09-14 for
  // the order, #263 and Fishstrap #1357 2026-06-27 for the 285 block,
  // Sober #2220 2026-06-18 for the newer transport's lines). After a drop
  // only the menu lines remain (Sober #942 2025-06-03).
  void leave() {
    if (!log_ || !in_place_) return;
    in_place_ = false;
    log_->line("6", "[FLog::SingleSurfaceApp] returnToLuaApp: (stage:UGCGame).");
    log_->line("6", "[FLog::SingleSurfaceApp] leaveUGCGameInternal");
    log_->line("6,Warning",
               "[FLog::SurfaceController] SurfaceController[_:1]::pause destroyView:false.");
    info(
        fmt::format("[FLog::UgcExperienceController] UgcExperienceController: stop: begin "
                    "(blocking=true dataModel={})",
                    pointer(3)));
    if (!connected_) return;
    connected_ = false;
    info("[DFLog::NetworkClient] Client:Disconnect");
    net("[FLog::Network] Time to disconnect replication data: 0.784300");
    net("[FLog::Network] Sending disconnect with reason: 285");
    net("[FLog::Network] Sending disconnect with reason: 285");
    net("[FLog::Network] Connection lost");
    net("[FLog::Network] Connection lost: connectMode: Disconnect ASAP, timeMS:36072, "
        "connectionTime 2547");
    net("[FLog::Network] Connection lost: AckTimeout 0, IsOutgoingDataWaiting 0");
    net("[FLog::Network] Disconnection Notification. Reason: 285");
    transport_closes(285);
  }

  // A dropped connection. 277: the client lost the server (Sober #1095,
  // 2025-07-29); 279: the connection attempt failed (Sober #942,
  // 2025-06-03); any other code: the server sent it (262 in Sober #1972 and
  // #1977, 2026-05-07; 318 in #2220). The player then sees the error dialog:
  // "leave" writes the menu lines.
  void drop(int code) {
    if (!log_ || !connected_) return;
    connected_ = false;
    if (code == 277) {
      net("[FLog::Network] Connection lost - Cannot contact server/client");
      net(fmt::format("[FLog::Network] Lost connection to {}: ID_CONNECTION_LOST", server_id()));
      log_->line("6", "[FLog::Output] Session Transition FSM: Error Occurred.");
      log_->line("6",
                 "[FLog::Warning] Warning: Failed to translate string with key: "
                 "InGame.ConnectionError.DisconnectConnectionLost");
      log_->line("7,Warning",
                 "[FLog::Network] Lost connection with reason : Lost connection to "
                 "the game server, please reconnect");
      net("[FLog::Network] Time to disconnect replication data: 0.461931");
      net("[FLog::Network] Sending disconnect with reason: 277");
      net(fmt::format("[FLog::Network] Replicator destroyed: {}", pointer(1)));
    } else if (code == 279) {
      net("[FLog::Network] Connection lost");
      net("[FLog::Network] Connection lost: connectMode: Requested Connection, timeMS:15334, "
          "connectionTime 5330");
      net("[FLog::Network] Connection lost: AckTimeout 0, IsOutgoingDataWaiting 1");
      net("[FLog::Network] Connection attempt failed");
      log_->line("6", fmt::format("[FLog::Output] Server reached at {}, but handshake failed. "
                                  "Connection attempt failed.",
                                  server_id()));
      log_->line("6", "[FLog::Output] Session Transition FSM: Error Occurred.");
      log_->line("6",
                 "[FLog::Warning] Warning: Failed to translate string with key: "
                 "InGame.ConnectionError.DisconnectRaknetErrors");
    } else {
      net(fmt::format("[FLog::Network] Disconnect reason received: {}", code));
      net("[FLog::Network] Connection lost");
      net("[FLog::Network] Connection lost: connectMode: Peer Disconnected, timeMS:10608, "
          "connectionTime 10540");
      net("[FLog::Network] Connection lost: AckTimeout 0, IsOutgoingDataWaiting 0");
      net(fmt::format("[FLog::Network] Disconnection Notification. Reason: {}", code));
    }
  }

  // The newer transport's wording alone (Sober #2220 2026-06-18, Fishstrap
  // #1357 2026-06-27; both show "Player: 285").
  void drop_rbx_transport(int code) {
    if (!log_ || !connected_) return;
    connected_ = false;
    info("[DFLog::NetworkClient] Client:Disconnect");
    transport_closes(code);
  }

 private:
  void info(std::string_view text) { log_->line("6,Info", text); }
  void net(std::string_view text) { log_->line("7", text); }

  void next_server() {
    ++servers_;
    connected_ = true;
    in_place_ = true;
  }

  // NetworkClient:Create to binding the socket (Sober #1447 2025-11-07 up to
  // the in-place line; the lines after it as in Sober #1977 2026-05-07).
  void join_head(uint64_t place, uint64_t universe) {
    net("[FLog::Network] NetworkClient:Create");
    log_->line("6", fmt::format("[FLog::Output] AnalyticsSessionId is {}.", session_id()));
    log_->line("6", fmt::format("[FLog::Output] ! Joining game '{}' place {} at {}", job_id(),
                                place, rcc_address()));
    log_->line("6", fmt::format("[FLog::GameJoinLoadTime] Report game_join_loadtime: sid:{}, "
                                "clienttime:{}.1710000038, join_time:0.32269199399999948241, "
                                "referral_page:ExperienceDetailsPage, placeid:{}, userid:{}, "
                                "universeid:{}, ",
                                session_id(), std::time(nullptr), place, kUserId, universe));
    info(
        fmt::format("[DFLog::NetworkClient] Transport selection: useRbxTransportEnabled=false, "
                    "selectedTransport=RakNet, rccPort={}, DatacenterId=449",
                    port()));
    net(
        fmt::format("[FLog::Network] UDMUX Address = {0}, Port = {1} | RCC Server Address = {2}, "
                    "Port = {1}",
                    kUdmuxAddress, port(), rcc_address()));
    net("[FLog::Network] binding socket on inaddr_any:0");
  }

  // Sober #1841 (2026-03-26) and #1977 (2026-05-07).
  void join_connect() {
    log_->line("6", fmt::format("[FLog::Output] Connecting to UDMUX server {0}:{1}, and RCC "
                                "server {2}:{1}",
                                kUdmuxAddress, port(), rcc_address()));
    info(
        fmt::format("[DFLog::NetworkClient] RbxTransport DummyClient will connect to server "
                    "{0}:{1}, ruppConfig directServerReturn = true, rccAddr = {2}:{1}",
                    kUdmuxAddress, port() + 1000, rcc_address()));
  }

  // Sober #1977 (2026-05-07); the server's prefix as in Sober #2220.
  void join_tail() {
    info(fmt::format("[DFLog::NetworkClient] Connection accepted from {}", server_id()));
    net(fmt::format("[FLog::Network] serverId: {}", server_id()));
    net(fmt::format("[FLog::Network] Replicator created for player {}", server_id()));
    net(fmt::format("[FLog::Network] Replicator created: {}", pointer(0)));
    log_->line("6", fmt::format("[FLog::Output] Server Prefix: 0.726.19.7261142_{:%Y%m%dT%H%M%S}"
                                "Z_RCC_{:05x}",
                                fmt::gmtime(std::time(nullptr)), servers_));
  }

  // The previous server's end during a teleport (Sober #1447 2025-11-07).
  void old_server_closes() {
    net("[FLog::Network] Time to disconnect replication data: 0.322530");
    for (int i = 0; i < 3; ++i) net("[FLog::Network] Sending disconnect with reason: 285");
  }
  void old_server_removed() {
    net("[FLog::Network] Client:Disconnect");
    net("[FLog::Network] NetworkClient:Remove");
  }

  void transport_closes(int code) {
    info("[DFLog::RbxTransportDummyClient] Ping thread exiting");
    info("[DFLog::RbxTransportDummyClient] Stopped ping thread");
    info("[DFLog::RbxTransportDummyClient] Stopped time sync thread");
    info(
        fmt::format("[DFLog::RbxTransportDummyClient] Disconnected from server for reason: "
                    "Player: {}",
                    code));
    log_->line("6,Error", fmt::format("[logGroup] Client Peer updating state from Connected -> "
                                      "Closing: application requested close with reason Player: "
                                      "{0}, reason Player: {0}",
                                      code));
  }

  // The teleport ticket as in Sober #1131 (2025-07-23): quotes and braces
  // plain, ':' and ',' escaped.
  std::string join_script_url(uint64_t place, uint64_t universe) const {
    return fmt::format(
        "[FLog::UgcExperienceController] UgcExperienceController: doTeleport: joinScriptUrl "
        "https://assetgame.roblox.com/Game/Join.ashx?ticketVersion=2&ticket={{\"UserId\"%3a{}%2c"
        "\"PlaceId\"%3a{}%2c\"UniverseId\"%3a{}%2c\"IsTeleport\"%3atrue%2c\"JoinTypeId\"%3a4%2c"
        "\"GameJoinMetadata\"%3a{{\"JoinSource\"%3a0}}}}",
        kUserId, place, universe);
  }

  unsigned pid() const { return static_cast<unsigned>(::getpid()); }
  std::string job_id() const {
    return fmt::format("8f1c2b7e-{:04x}-4000-8000-{:012x}", servers_, pid());
  }
  std::string session_id() const {
    return fmt::format("b9c5c7ad-{:04x}-4a54-8198-{:012x}", servers_, pid());
  }
  std::string pointer(int which) const {
    return fmt::format("0x7fbd{:04x}{:02x}{:02x}", pid() & 0xFFFF, servers_ & 0xFF, which);
  }
  std::string rcc_address() const { return fmt::format("10.0.0.{}", servers_ % 250 + 1); }
  unsigned port() const { return 50000 + servers_; }
  std::string server_id() const { return fmt::format("{}|{}", kUdmuxAddress, port()); }

  static constexpr std::string_view kUdmuxAddress = "127.0.0.1";
  static constexpr uint64_t kUserId = 1;

  LineWriter* log_;
  unsigned servers_ = 0;
  bool connected_ = false;  // to a server
  bool in_place_ = false;   // in a place's screens, connected or showing the drop dialog
};

// The studio's lines. The place line and the view line are what Vinegar's
// presence reads from the studio (its studiorpc, 2025-12-26); the play-test
// lines appear only in a launcher's test data.
class Studio {
 public:
  explicit Studio(LineWriter* log) : log_(log) {}

  void open(uint64_t place) {
    if (!log_) return;
    log_->line("6", fmt::format("[FLog::CloseDataModel] Setting place ID {}", place));
    log_->line("6", "[FLog::RobloxDocManager] Setting current doc to type 0");
  }
  void close() {
    if (log_) log_->line("6", "[FLog::RobloxDocManager] Setting current doc to type -1");
  }
  void play_test() {
    if (log_)
      log_->line("6",
                 "[FLog::AssetDataModelManager] Setting StudioGameStateType to "
                 "StudioGameStateType_PlayClient");
  }
  void end_play_test() {
    if (log_) log_->line("6", "[FLog::StudioKeyEvents] end play test");
  }

 private:
  LineWriter* log_;
};

}  // namespace sober
