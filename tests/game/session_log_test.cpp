#include "game/session_log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "game/game_resolver.h"
#include "game/log_tail.h"
#include "support/http_server.h"
#include "support/test_support.h"

namespace zentrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpServer;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

std::string in_place(uint64_t place) {
  return fmt::format(
      "2024-05-01T10:00:00.000Z,12.5,1a2b,6 [FLog::Output] ! Joining game "
      "'0f1e2d3c-aaaa-bbbb-cccc-0123456789ab' place {} at 128.116.1.2",
      place);
}
std::string join_request(const std::string& place_text) {
  return "2024-05-01T10:00:00.000Z,11.0,1a2b,6 [FLog::GameJoinUtil] "
         "GameJoinUtil::joinGamePostStandard: URL: https://gamejoin.example/v1/join-game "
         "Body: {\"placeId\":" +
         place_text + ",\"isTeleport\":false}";
}
std::string teleport_request(uint64_t place) {
  return fmt::format(
      "2024-05-01T10:00:00.000Z,40.0,1a2b,6 [FLog::GameJoinUtil] "
      "GameJoinUtil::initiateTeleportToPlace: URL: https://gamejoin.example/v1/join-game "
      "Body: {{\"placeId\":{},\"isTeleport\":true}}",
      place);
}
const std::string kLost =
    "2024-05-01T10:05:00.000Z,300.0,1a2b,6 [FLog::Network] Connection lost: 128.116.1.2|55000";
// Current clients' lines (Sober writes each also behind "info: Roblox: ").
const std::string kDoTeleport =
    "2026-03-22T18:18:15.775Z,355.7,189f36c0,6 [FLog::UgcExperienceController] "
    "UgcExperienceController: doTeleport: joinScriptUrl https://assetgame.roblox.com/Game/"
    "Join.ashx?ticketVersion=2&ticket={\"UserId\"%3a42%2c\"PlaceId\"%3a4242%2c}";
const std::string kReplicationEnded =
    "2026-03-22T18:18:16.000Z,356.0,189f36c0,7 [FLog::Network] Time to disconnect replication "
    "data: 0.784300";
const std::string kLeaveApp =
    "2026-03-22T18:18:16.100Z,356.1,189f36c0,6 [FLog::SingleSurfaceApp] leaveUGCGameInternal";
const std::string kReturnToApp =
    "info: Roblox: 2026-03-22T18:18:16.200Z,356.2,189f36c0,6 [FLog::SingleSurfaceApp] "
    "returnToLuaApp: ... App has been initialized, returning from game.";
const std::string kCannotContact =
    "info: Roblox: 2026-05-07T21:35:40.608Z,10.6,8b3f06c0,7 [FLog::Network] Connection lost - "
    "Cannot contact server/client";

// The follower's lines about phases and files; which folder it follows is
// said once per run and checked on its own.
bool is_session_line(const std::string& line) {
  if (line.starts_with("INFO session-log: following ")) return false;
  return line.starts_with("INFO session-log: ") || line.starts_with("DEBUG session-log: ");
}

class SessionLogBase : public ::testing::Test {
 protected:
  std::vector<std::string> session_lines() const {
    std::vector<std::string> out;
    for (auto& line : capture_.lines())
      if (is_session_line(line)) out.push_back(line);
    return out;
  }

  TempDir root_;
  LogCapture capture_{spdlog::level::debug};
};

class ApplyLinesTest : public SessionLogBase {};

TEST_F(ApplyLinesTest, Table) {
  using P = SessionPhase;
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    P phase;
    uint64_t place;  // checked in Joining and InGame
    std::vector<std::string> logged;
  } cases[] = {
      {"in place", {in_place(1818)}, P::InGame, 1818, {"INFO session-log: in game (place 1818)"}},
      {"in place twice logs once",
       {"x [FLog::Output] ! Joining game 'abc' place 1818 at 1.2.3.4", in_place(1818)},
       P::InGame,
       1818,
       {"INFO session-log: in game (place 1818)"}},
      {"another place logs again",
       {in_place(1818), in_place(1819)},
       P::InGame,
       1819,
       {"INFO session-log: in game (place 1818)", "INFO session-log: in game (place 1819)"}},
      {"join request",
       {join_request("1818")},
       P::Joining,
       1818,
       {"DEBUG session-log: joining place 1818"}},
      {"join request with a space after the key", {join_request(" 1818")}, P::NoLog, 0, {}},
      {"join then in place",
       {join_request("1818"), in_place(1818)},
       P::InGame,
       1818,
       {"DEBUG session-log: joining place 1818", "INFO session-log: in game (place 1818)"}},
      {"teleport from a place",
       {in_place(1818), teleport_request(4242)},
       P::Joining,
       4242,
       {"INFO session-log: in game (place 1818)"}},
      {"lost in game",
       {in_place(1818), kLost},
       P::Lobby,
       0,
       {"INFO session-log: in game (place 1818)",
        "INFO session-log: disconnected (back to lobby)"}},
      {"lost while joining",
       {join_request("1818"), kLost},
       P::Lobby,
       0,
       {"DEBUG session-log: joining place 1818"}},
      {"lost without a log", {kLost}, P::Lobby, 0, {}},
      {"teleport keeps the place until the next in-place line",
       {in_place(1818), kDoTeleport, kReplicationEnded, "noise", in_place(4242)},
       P::InGame,
       4242,
       {"INFO session-log: in game (place 1818)", "DEBUG session-log: teleporting from place 1818",
        "INFO session-log: in game (place 4242)"}},
      {"teleport not yet arrived",
       {in_place(1818), kDoTeleport, kReplicationEnded},
       P::InGame,
       1818,
       {"INFO session-log: in game (place 1818)",
        "DEBUG session-log: teleporting from place 1818"}},
      {"leaving ends the connection",
       {in_place(1818), kReplicationEnded, kLeaveApp, kReturnToApp},
       P::Lobby,
       0,
       {"INFO session-log: in game (place 1818)",
        "INFO session-log: left the game (back to lobby)"}},
      {"back to the menu alone",
       {in_place(1818), kReturnToApp},
       P::Lobby,
       0,
       {"INFO session-log: in game (place 1818)",
        "INFO session-log: left the game (back to lobby)"}},
      {"leave ends a teleport",
       {in_place(1818), kDoTeleport, kLeaveApp, kReplicationEnded},
       P::Lobby,
       0,
       {"INFO session-log: in game (place 1818)", "DEBUG session-log: teleporting from place 1818",
        "INFO session-log: left the game (back to lobby)"}},
      {"cannot contact the server",
       {"info: Roblox: " + in_place(1818), kCannotContact},
       P::Lobby,
       0,
       {"INFO session-log: in game (place 1818)",
        "INFO session-log: disconnected (back to lobby)"}},
      {"teleport outside a place changes nothing", {kDoTeleport}, P::NoLog, 0, {}},
      {"plus sign accepted",
       {"[FLog::Output] ! Joining game 'a' place +77 at x"},
       P::InGame,
       77,
       {"INFO session-log: in game (place 77)"}},
      {"lines that match nothing",
       {"[FLog::Output] ! Joining game 'a' place 18446744073709551616 at x",
        "[FLog::Output] ! Joining game 'a' place + at x",
        "[FLog::Output] ! Joining game 'a' place 12, at x",
        "[FLog::Output] ! Joining game without a quote place 5",
        "GameJoinUtil::joinGamePostStandard {\"placeId\":5}",  // no log tag
        "[FLog::GameJoinUtil] GameJoinUtil::joinGamePostStandard {\"placeId\":\"5\"}",
        "[FLog::GameJoinUtil] something else {\"placeId\":5}", "[FLog::Network] Connection lost",
        "", "plain text"},
       P::NoLog,
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = session_lines().size();
    SessionLog log;
    log.apply_lines(c.lines);
    const SessionLog::State state = log.state();
    EXPECT_EQ(state.phase, c.phase);
    if (c.phase == P::Joining || c.phase == P::InGame) {
      EXPECT_EQ(state.place_id, c.place);
    }
    auto lines = session_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()), c.logged);
  }
}

// Current clients' lines, `s` seconds into a session, as Sober's client log
// writes them (its own log repeats each behind "info: Roblox: ").
std::string at(double s, std::string_view text) {
  const int minute = static_cast<int>(s / 60);
  return fmt::format("2026-05-07T22:{:02}:{:06.3f}Z,{:.6f},86e206c0,6 {}", minute,
                     s - minute * 60.0, s, text);
}
std::string join(double s, std::string_view job, uint64_t place) {
  return at(s, fmt::format("[FLog::Output] ! Joining game '{}' place {} at 10.202.1.10", job, place));
}
// The block a server's end writes, with its reason code.
std::vector<std::string> ended(double s, uint32_t reason) {
  return {at(s, "[FLog::Network] Time to disconnect replication data: 0.125100"),
          at(s, fmt::format("[FLog::Network] Sending disconnect with reason: {}", reason)),
          at(s, "[FLog::Network] Connection lost"),
          at(s, "[FLog::Network] Connection lost: connectMode: Disconnect ASAP, timeMS:80001, "
                "connectionTime 79901"),
          at(s + 0.01, fmt::format("[FLog::Network] Disconnection Notification. Reason: {}", reason))};
}
std::vector<std::string> back_to_menu(double s) {
  return {at(s, "[FLog::SingleSurfaceApp] returnToLuaApp: (stage:UGCGame)."),
          at(s, "[FLog::SingleSurfaceApp] leaveUGCGameInternal")};
}
const std::string kTeleportUrl =
    "[FLog::UgcExperienceController] UgcExperienceController: doTeleport: url ";
const std::string kTeleportTicket =
    "[FLog::UgcExperienceController] UgcExperienceController: doTeleport: ticket ";
const std::string kTeleportScript =
    "[FLog::UgcExperienceController] UgcExperienceController: doTeleport: joinScriptUrl "
    "https://assetgame.roblox.com/Game/Join.ashx?ticketVersion=2&ticket={\"PlaceId\"%3a20}";

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Whole sequences as current clients write them; each also behind Sober's
// prefix and with garbage between the lines.
TEST_F(ApplyLinesTest, ServersInTheOrderCurrentClientsWriteThem) {
  using P = SessionPhase;
  const char* A = "aaaaaaaa-0000-4000-8000-000000000001";
  const char* B = "bbbbbbbb-0000-4000-8000-000000000002";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    P phase;
    uint64_t place;
    std::string job;  // checked in InGame
    std::vector<std::string> logged;
  } cases[] = {
      {"teleport, the new server's join first",
       concat({{join(1, A, 10), at(60, kTeleportScript), join(62, B, 20)}, ended(62.3, 285)}),
       P::InGame, 20, B,
       {"INFO session-log: in game (place 10)", "DEBUG session-log: teleporting from place 10",
        "INFO session-log: in game (place 20)",
        "DEBUG session-log: the previous server of place 20 closed",
        "DEBUG session-log: the previous server of place 20 closed"}},
      {"server switch without a marker, the new join first",
       concat({{join(1, A, 10), join(62, B, 10)}, ended(62.3, 285)}),
       P::InGame, 10, B,
       {"INFO session-log: in game (place 10)",
        "DEBUG session-log: the previous server of place 10 closed",
        "DEBUG session-log: the previous server of place 10 closed"}},
      {"teleport, the old server's end first",
       concat({{join(1, A, 10), at(60, kTeleportScript)}, ended(60.2, 285), {join(62, B, 20)}}),
       P::InGame, 20, B,
       {"INFO session-log: in game (place 10)", "DEBUG session-log: teleporting from place 10",
        "INFO session-log: in game (place 20)"}},
      {"teleport by url and ticket, then Teleported after the join",
       concat({{join(1, A, 10), at(60, kTeleportUrl), at(60, kTeleportTicket),
                at(60.1, "[FLog::UgcExperienceController] UgcExperienceController: "
                         "finishTeleportWithJoinScriptPayload: begin"),
                join(62, B, 20), at(62.2, "[FLog::SessionTransitionFSM] Teleported.")},
               ended(62.4, 285)}),
       P::InGame, 20, B,
       {"INFO session-log: in game (place 10)", "DEBUG session-log: teleporting from place 10",
        "INFO session-log: in game (place 20)",
        "DEBUG session-log: the previous server of place 20 closed",
        "DEBUG session-log: the previous server of place 20 closed"}},
      {"still teleporting: the place is kept",
       concat({{join(1, A, 10), at(60, kTeleportScript)}, ended(60.2, 285)}),
       P::InGame, 10, A,
       {"INFO session-log: in game (place 10)", "DEBUG session-log: teleporting from place 10"}},
      {"leave: the 285 block, then the menu",
       concat({{join(1, A, 10)}, ended(90, 285), back_to_menu(91)}),
       P::Lobby, 0, "",
       {"INFO session-log: in game (place 10)", "INFO session-log: left the game (back to lobby)"}},
      {"leave: the 285 block alone", concat({{join(1, A, 10)}, ended(90, 285)}), P::Lobby, 0, "",
       {"INFO session-log: in game (place 10)", "INFO session-log: left the game (back to lobby)"}},
      {"leave soon after a teleport whose old server ended late",
       concat({{join(1, A, 10), join(62, B, 20)}, ended(62.3, 285), ended(70, 285),
               back_to_menu(71)}),
       P::Lobby, 0, "",
       {"INFO session-log: in game (place 10)", "INFO session-log: in game (place 20)",
        "DEBUG session-log: the previous server of place 20 closed",
        "DEBUG session-log: the previous server of place 20 closed",
        "DEBUG session-log: the previous server of place 20 closed",
        "DEBUG session-log: the previous server of place 20 closed",
        "INFO session-log: left the game (back to lobby)"}},
      {"a later 285 is the new server's own leave",
       concat({{join(1, A, 10), join(62, B, 20)}, ended(62.3, 285), ended(200, 285)}),
       P::Lobby, 0, "",
       {"INFO session-log: in game (place 10)", "INFO session-log: in game (place 20)",
        "DEBUG session-log: the previous server of place 20 closed",
        "DEBUG session-log: the previous server of place 20 closed",
        "INFO session-log: left the game (back to lobby)"}},
      {"dropped (277), the dialog then the menu",
       concat({{join(1, A, 10),
                at(400, "[FLog::Network] Lost connection with reason : Lost connection to the "
                        "game server, please reconnect")},
               ended(400.1, 277), back_to_menu(402)}),
       P::Lobby, 0, "",
       {"INFO session-log: in game (place 10)",
        "INFO session-log: disconnected (back to lobby)"}},
      {"dropped (262)",
       {join(1, A, 10), at(10.6, "[FLog::Network] Disconnect reason received: 262"),
        at(10.6, "[FLog::Network] Connection lost"),
        at(10.6, "[FLog::Network] Connection lost: AckTimeout 0, IsOutgoingDataWaiting 0")},
       P::Lobby, 0, "",
       {"INFO session-log: in game (place 10)",
        "INFO session-log: disconnected (back to lobby): lost connection (reason 262)"}},
      {"teleport that fails with 262 on the new server",
       concat({{join(1, A, 10), at(60, kTeleportScript), join(62, B, 20)}, ended(62.3, 285),
               {at(62.5, "[FLog::Network] Disconnect reason received: 262")}}),
       P::Lobby, 0, "",
       {"INFO session-log: in game (place 10)", "DEBUG session-log: teleporting from place 10",
        "INFO session-log: in game (place 20)",
        "DEBUG session-log: the previous server of place 20 closed",
        "DEBUG session-log: the previous server of place 20 closed",
        "INFO session-log: disconnected (back to lobby): lost connection (reason 262)"}},
      {"kicked (267)", concat({{join(1, A, 10)}, ended(30, 267)}), P::Lobby, 0, "",
       {"INFO session-log: in game (place 10)",
        "INFO session-log: disconnected (back to lobby): kicked from the game (reason 267)"}},
      {"server shut down (274)", concat({{join(1, A, 10)}, ended(30, 274)}), P::Lobby, 0, "",
       {"INFO session-log: in game (place 10)",
        "INFO session-log: disconnected (back to lobby): the server shut down (reason 274)"}},
      {"the newer transport's own leave",
       {join(1, A, 10),
        at(30, "[DFLog::RbxTransportDummyClient] Disconnected from server for reason: Player: "
               "285 (DisconnectClientInitiated)")},
       P::Lobby, 0, "",
       {"INFO session-log: in game (place 10)", "INFO session-log: left the game (back to lobby)"}},
      {"the newer transport's shutdown",
       {join(1, A, 10),
        at(30, "[DFLog::RbxTransportDummyClient] Connection closed by server for reason: RCC: "
               "288 (DisconnectServerShutdown)")},
       P::Lobby, 0, "",
       {"INFO session-log: in game (place 10)",
        "INFO session-log: disconnected (back to lobby): the server shut down (reason 288)"}},
  };
  for (const auto& c : cases) {
    for (const std::string prefix : {"", "info: Roblox: "}) {
      SCOPED_TRACE(c.name + (prefix.empty() ? "" : " (Sober's log)"));
      const size_t before = session_lines().size();
      SessionLog log;
      std::vector<std::string> lines;
      for (const std::string& line : c.lines) {
        lines.push_back(prefix + line);
        lines.push_back(prefix + at(0, "[FLog::Network] serverId: 128.116.13.33|62347"));
        lines.push_back("\xef\xbf\xbd junk");
      }
      log.apply_lines(lines);
      const SessionLog::State state = log.state();
      EXPECT_EQ(state.phase, c.phase);
      if (c.phase == P::InGame) {
        EXPECT_EQ(state.place_id, c.place);
        EXPECT_EQ(state.job_id, c.job);
      }
      auto logged = session_lines();
      EXPECT_EQ(std::vector<std::string>(logged.begin() + before, logged.end()), c.logged);
    }
  }
}

TEST_F(ApplyLinesTest, InPlaceNamesTheServerUntilLeaving) {
  SessionLog log;
  log.apply_lines(std::vector<std::string>{in_place(1818)});
  EXPECT_EQ(log.state().job_id, "0f1e2d3c-aaaa-bbbb-cccc-0123456789ab");
  EXPECT_EQ(log.state().server_address, "128.116.1.2");
  log.apply_lines(std::vector<std::string>{kLeaveApp});
  EXPECT_EQ(log.state().job_id, "");
  EXPECT_EQ(log.state().server_address, "");
}

// Lookups go to a loopback server; the cache file lands in a temporary folder.
TEST_F(ApplyLinesTest, PlacesSeenAreResolvedInTheBackground) {
  HttpServer server;
  ScopedEnv web_env("ZENTREL_WEB_BASE_URL", server.base_url());
  server.set("/universes/v1/places/3131/universe", {.body = R"({"universeId": 31})"});
  server.set("/v1/games?universeIds=31", {.body = R"({"data": [{"name": "Natural Disaster"}]})"});
  game_resolver::GameNames names(root_.path() / "config" / "Zentrel" / "games-cache.json");
  SessionLog log(&names);
  log.apply_lines(std::vector<std::string>{join_request("3131"), in_place(3131)});
  EXPECT_TRUE(testing::wait_until([&] { return names.slug_for(3131) == "natural-disaster"; }));
  EXPECT_TRUE(testing::wait_until([&] { return names.lookups_running() == 0; }));
}

// A place whose universe the log names is looked up by its universe alone.
TEST_F(ApplyLinesTest, AUniverseTheLogNamesSparesTheFirstLookup) {
  HttpServer server;
  ScopedEnv web_env("ZENTREL_WEB_BASE_URL", server.base_url());
  server.set("/v1/games?universeIds=3550555214", {.body = R"({"data": [{"name": "Blox Fruits"}]})"});
  game_resolver::GameNames names(root_.path() / "config" / "Zentrel" / "games-cache.json");
  SessionLog log(&names);
  log.apply_lines(std::vector<std::string>{
      in_place(9531918774),
      "info: Roblox: 2026-05-07T22:52:48.951Z,4.951169,86e206c0,6 [FLog::GameJoinLoadTime] "
      "Report game_join_loadtime: sid:b9c5c7ad, clienttime:1778194368.48, join_time:0.27, "
      "referral_page:ExperienceDetailsPage, placeid:9531918774, userid:1517913038, "
      "universeid:3550555214, "});
  EXPECT_TRUE(testing::wait_until([&] { return names.slug_for(9531918774) == "blox-fruits"; }));
  EXPECT_TRUE(testing::wait_until([&] { return names.lookups_running() == 0; }));
  EXPECT_EQ(server.request_count("/universes/v1/places/9531918774/universe"), 0u);
}

// A follower thread over a real log folder under a temporary home.
class FollowerTest : public SessionLogBase {
 protected:
  FollowerTest() {
    fs::create_directories(folder());
    game_.set_client_running(true);
  }
  void TearDown() override {
    follower_ = {};  // stop before the folders and variables go
    SessionLogBase::TearDown();
  }

  fs::path folder() const { return root_.path() / "users" / "bob" / ".var/app/org.vinegarhq.Sober/data/sober/appData/logs";
  }
  fs::path log_path(const std::string& name) const { return folder() / name; }

  static void write(const fs::path& path, const std::string& text, bool append = true) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
  }
  static void set_age(const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  void start() { start_with(game_); }
  void start_with(const GamePresence& game) {
    follower_ = std::jthread([log = log_, &game](std::stop_token stop) {
      log->run(game, log_folders::current(),
               SessionLog::Timing{.pass_pause = 10ms, .idle_pause = 10ms}, stop);
    });
  }
  bool wait_for(SessionPhase phase, uint64_t place = 0) {
    return testing::wait_until([&] {
      auto s = log_->state();
      return s.phase == phase &&
             (place == 0 || (phase != SessionPhase::Joining && phase != SessionPhase::InGame) ||
              s.place_id == place);
    });
  }
  std::string tailing(const std::string& name) const {
    return "INFO session-log: tailing " + log_path(name).string();
  }

  ScopedEnv home_env_{"HOME", (root_.path() / "users" / "bob").string()};
  ScopedEnv user_env_{"USER", "bob"};
  GamePresence game_;
  std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
  std::jthread follower_;
};

TEST_F(FollowerTest, UnfinishedLineWaitsAndIsAppliedOnce) {
  const std::string name = "0.600.0_20240501T100000Z_Player_A1B2C_last.log";
  const std::string line = in_place(1818);
  const size_t cut = line.size() - std::string("18 at 128.116.1.2").size();  // "... place 18"
  write(log_path(name), "boot\n" + in_place(1818) + "\n" + kLost + "\n" + line.substr(0, cut));
  start();
  ASSERT_TRUE(wait_for(SessionPhase::Lobby));

  write(log_path(name), line.substr(cut) + "\n");
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 1818));
  write(log_path(name), kLost + "\n");
  ASSERT_TRUE(wait_for(SessionPhase::Lobby));

  EXPECT_EQ(session_lines(), (std::vector<std::string>{
                                 tailing(name),
                                 "INFO session-log: in game (place 1818)",
                                 "INFO session-log: disconnected (back to lobby)",
                                 "INFO session-log: in game (place 1818)",
                                 "INFO session-log: disconnected (back to lobby)",
                             }));
}

TEST_F(FollowerTest, NewerLogTakesOverAndIsReplayedFromItsStart) {
  write(log_path("1_Player_A_last.log"), in_place(1818) + "\n");
  set_age(log_path("1_Player_A_last.log"), 100s);
  start();
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 1818));

  write(log_path("2_Player_B_last.log"), "boot\n");
  ASSERT_TRUE(wait_for(SessionPhase::Lobby));
  write(log_path("2_Player_B_last.log"), teleport_request(4242) + "\n");
  ASSERT_TRUE(wait_for(SessionPhase::Joining, 4242));

  auto lines = session_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), tailing("2_Player_B_last.log")), 1);
}

TEST_F(FollowerTest, OnlyPlayerLastLogsAreFollowed) {
  write(log_path("1_Player_A_last.log"), in_place(1818) + "\n");
  set_age(log_path("1_Player_A_last.log"), 100s);
  for (const char* decoy : {"2_Player_B.log", "2_Studio_B_last.log", "2_Player_B_last.log.1",
                            "2_player_B_last.log", "2_Player_B_last.LOG"})
    write(log_path(decoy), in_place(9999) + "\n");
  start();
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 1818));
  write(log_path("1_Player_A_last.log"), kLost + "\n");
  ASSERT_TRUE(wait_for(SessionPhase::Lobby));

  EXPECT_EQ(session_lines(), (std::vector<std::string>{
                                 tailing("1_Player_A_last.log"),
                                 "INFO session-log: in game (place 1818)",
                                 "INFO session-log: disconnected (back to lobby)",
                             }));
}

// A FIFO named like the newest log is skipped with one line; the real log
// is followed. Opening the FIFO would block the follower for good.
TEST_F(FollowerTest, FifoNamedLikeALogIsSkipped) {
  write(log_path("1_Player_A_last.log"), in_place(1818) + "\n");
  set_age(log_path("1_Player_A_last.log"), 100s);
  ASSERT_EQ(::mkfifo(log_path("2_Player_B_last.log").c_str(), 0600), 0);
  start();
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 1818));
  write(log_path("1_Player_A_last.log"), kLost + "\n");
  ASSERT_TRUE(wait_for(SessionPhase::Lobby));
  const std::string skipped = "WARN session-log: skipping " +
                              log_path("2_Player_B_last.log").string() + ": not a regular file";
  const auto all = capture_.lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), skipped), 1);
  auto lines = session_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), tailing("1_Player_A_last.log")), 1);
}

TEST_F(FollowerTest, OddBytesAndOverlongLines) {
  const std::string name = "1_Player_A_last.log";
  write(log_path(name),
        std::string("\0\0", 2) + "[FLog::Output] ! Joining game 'a' place 1818\r\n" + "bad \xff " +
            in_place(7777) + "\n" +                           // not UTF-8: lost
            kLost + "\n" +                                    // read after it
            std::string(LogTail::kMaxLineBytes + 100, 'x'));  // unfinished, too long
  start();
  ASSERT_TRUE(wait_for(SessionPhase::Lobby));
  // The overlong line was dropped while the first pass read up to it, before
  // that pass applied its lines; what follows its line feed is read as usual.
  write(log_path(name), "yyy\n" + in_place(3232) + "\n");
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 3232));

  EXPECT_EQ(session_lines(), (std::vector<std::string>{
                                 tailing(name),
                                 "DEBUG session-log: skipping a line longer than 65536 bytes",
                                 "INFO session-log: in game (place 1818)",
                                 "INFO session-log: disconnected (back to lobby)",
                                 "INFO session-log: in game (place 3232)",
                             }));
}

// Binary garbage in the log (thousands of invalid "lines") is read past in
// one pass: the join behind it counts at once, not a pass per garbage line.
TEST_F(FollowerTest, GarbageIsReadPastInOnePass) {
  std::string garbage;
  for (int i = 0; i < 2000; ++i) garbage += "\xff\xfe junk\n";
  write(log_path("1_Player_A_last.log"), garbage + in_place(4545) + "\n");
  // One pass, then a pause longer than the test.
  follower_ = std::jthread([log = log_, this](std::stop_token stop) {
    log->run(game_, log_folders::current(), SessionLog::Timing{.pass_pause = 1h, .idle_pause = 1h},
             stop);
  });
  EXPECT_TRUE(wait_for(SessionPhase::InGame, 4545));
}

// A log emptied in place (": > log") or replaced by another file renamed
// over its name is read anew from its start.
TEST_F(FollowerTest, TruncatedOrReplacedLogIsReadAnew) {
  const std::string name = "1_Player_A_last.log";
  write(log_path(name), in_place(1818) + "\n" + kLost + "\n" + std::string(4000, 'x') + "\n");
  start();
  ASSERT_TRUE(wait_for(SessionPhase::Lobby));
  ASSERT_TRUE(capture_.contains("session-log: in game (place 1818)"));

  write(log_path(name), "", /*append=*/false);
  write(log_path(name), in_place(5555) + "\n");
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 5555));

  const fs::path other = folder() / "incoming.tmp";
  write(other, std::string(9000, 'y') + "\n" + in_place(6666) + "\n");
  fs::last_write_time(other, fs::last_write_time(log_path(name)));
  fs::rename(other, log_path(name));
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 6666));
  auto lines = session_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), tailing(name)), 3);
}

// However large the log, it is read from its last line that says where the
// player is: a join 12 MiB back still counts, and lines before it are not
// replayed. A link named like a log that points out of the folder is never
// followed.
TEST_F(FollowerTest, LongLogIsReadFromWhereItStands) {
  testing::TempDir elsewhere;
  const fs::path sparse = elsewhere.path() / "huge";
  { std::ofstream(sparse) << in_place(9999) << "\n"; }
  fs::resize_file(sparse, 20ull << 30);  // 20 GiB of holes
  ASSERT_EQ(::symlink(sparse.c_str(), log_path("2_Player_B_last.log").c_str()), 0);

  const std::string name = "1_Player_A_last.log";
  write(log_path(name), in_place(1818) + "\n" + kLost + "\n" + in_place(3232) + "\n");
  {
    std::ofstream out(log_path(name), std::ios::app);
    const std::string filler(1023, 'z');
    for (int i = 0; i < 12 * 1024; ++i) out << filler << "\n";  // 12 MiB of other lines
  }
  set_age(log_path(name), 0s);
  start();
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 3232));
  EXPECT_FALSE(capture_.contains("place 1818")) << "read from its start";
  EXPECT_FALSE(capture_.contains("place 9999"));
  EXPECT_TRUE(capture_.contains("WARN session-log: skipping " +
                                log_path("2_Player_B_last.log").string() +
                                ": a link out of the log folder"));
}

// Read from the new server's join, the old server's end written after it is
// still the teleport's.
TEST_F(FollowerTest, ReadingFromATeleportsJoinKeepsThePlace) {
  const std::string name = "1_Player_A_last.log";
  std::string text = join(1, "a", 10) + "\n" + join(62, "b", 20) + "\n";
  for (const std::string& line : ended(62.3, 285)) text += "info: Roblox: " + line + "\n";
  write(log_path(name), text);
  start();
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 20));
  EXPECT_FALSE(capture_.contains("place 10)"));
  EXPECT_FALSE(capture_.contains("left the game"));
}

TEST_F(FollowerTest, GameClientGoingAwayDropsTheLog) {
  const std::string name = "1_Player_A_last.log";
  write(log_path(name), in_place(1818) + "\n");
  start();
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 1818));

  game_.set_client_running(false);
  ASSERT_TRUE(wait_for(SessionPhase::NoLog));
  EXPECT_EQ(capture_.matching("INFO session-log: Roblox gone, dropping log fd").size(), 1u);

  game_.set_client_running(true);
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 1818));
  EXPECT_EQ(capture_.matching(tailing(name)).size(), 2u);
}

TEST_F(FollowerTest, ForcedCaptureFollowsWithoutAClient) {
  const GamePresence forced(/*capture_forced=*/true);  // and no client
  write(log_path("1_Player_A_last.log"), in_place(1818) + "\n");
  start_with(forced);
  EXPECT_TRUE(wait_for(SessionPhase::InGame, 1818));
  follower_ = {};
}

TEST_F(FollowerTest, VanishedFolderMeansNoLog) {
  write(log_path("1_Player_A_last.log"), in_place(1818) + "\n");
  start();
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 1818));
  fs::remove_all(folder());
  EXPECT_TRUE(wait_for(SessionPhase::NoLog));
  EXPECT_FALSE(session_log::log_access_blocked(log_folders::current()));
}

// With no log folder at all the phase cannot be known: the state says so,
// and says it once; a folder appearing later is followed.
TEST_F(FollowerTest, WithoutAnyLogFolderThePhaseIsUnknowable) {
  fs::remove_all(folder());
  start();
  ASSERT_TRUE(testing::wait_until([&] { return log_->state().logs_unreadable; }));
  EXPECT_EQ(log_->state().phase, SessionPhase::NoLog);
  ASSERT_TRUE(
      testing::wait_until([&] { return capture_.contains("no game client log folder found"); }));

  fs::create_directories(folder());
  write(log_path("1_Player_A_last.log"), in_place(1818) + "\n");
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 1818));
  EXPECT_TRUE(testing::wait_until([&] { return !log_->state().logs_unreadable; }));
  EXPECT_EQ(capture_.matching("no game client log folder found").size(), 1u);
  EXPECT_EQ(
      capture_
          .matching("INFO session-log: following the game client's logs in " + folder().string())
          .size(),
      1u);
}

// The studio's logs say which place it edits, not when it plays: while it
// runs alone, its presence decides recording and its log names the place.
// Once no client runs, nothing is unreadable any more.
TEST_F(FollowerTest, StudioAloneNamesItsPlaceButCannotSayWhenItPlays) {
  write(log_path("1_Player_A_last.log"), in_place(1818) + "\n");
  set_age(log_path("1_Player_A_last.log"), 100s);
  write(log_path("2_Studio_B_last.log"),
        "2026-05-07T22:00:01.000Z,1.0,1a2b,6 [FLog::CloseDataModel] Setting place ID 4321\n");
  game_.store_scan(/*studio_alone=*/true, {});
  start();
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 4321));
  EXPECT_TRUE(log_->state().logs_unreadable);

  game_.set_client_running(false);
  EXPECT_TRUE(testing::wait_until([&] {
    const auto state = log_->state();
    return state.phase == SessionPhase::NoLog && !state.logs_unreadable;
  }));
  game_.store_scan(/*studio_alone=*/false, {});
  game_.set_client_running(true);
  ASSERT_TRUE(wait_for(SessionPhase::InGame, 1818));
  EXPECT_FALSE(log_->state().logs_unreadable);
}

// Runs `check` without root's power to read anything: in a child process
// that has dropped to the "nobody" user when this one is root.
bool as_unprivileged(const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not drop privileges";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(LogAccess, BlockedOnlyWhenListingIsDenied) {
  TempDir root;
  const fs::path home = root.path() / "users" / "bob";
  const fs::path folder = home / ".var/app/org.vinegarhq.Sober/data/sober/appData/logs";
  log_folders::Environment logs{.home = home, .user = "bob"};
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);

  EXPECT_FALSE(session_log::log_access_blocked(logs)) << "missing";
  testing::write_file(folder, "not a folder");
  EXPECT_FALSE(session_log::log_access_blocked(logs)) << "regular file";
  fs::remove(folder);
  fs::create_directories(folder);
  EXPECT_FALSE(session_log::log_access_blocked(logs)) << "readable";
  fs::permissions(folder, fs::perms::none);
  EXPECT_TRUE(as_unprivileged([&] { return session_log::log_access_blocked(logs); })) << "denied";
  fs::permissions(folder, fs::perms::owner_all);
}

}  // namespace
}  // namespace zentrel
