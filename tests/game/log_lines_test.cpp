#include "game/log_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentrel::log_lines {
namespace {

// Lines as current clients write them: the client's own log, and Sober's
// log, which repeats each behind "info: Roblox: ".
const char* const kStamp = "2025-04-02T23:07:42.176Z,50.176777,359ff6c0,6 ";
const char* const kLevelWord = "2026-05-07T22:52:48.952Z,4.952679,86e206c0,6,Info ";
const char* const kSober = "info: Roblox: ";

TEST(LogLines, ClassifiesRealLines) {
  struct Case {
    std::string text;
    std::optional<Event> want;
  } cases[] = {
      {"[FLog::Output] ! Joining game '57274c8e-5cea-475a-abc1-10b70ffad4ef' place 91518178926661 "
       "at 10.26.0.137",
       InPlace{91518178926661, "57274c8e-5cea-475a-abc1-10b70ffad4ef", "10.26.0.137"}},
      {"[FLog::Output] ! Joining game 'abc' place 1818 at 1.2.3.4",
       InPlace{1818, "abc", "1.2.3.4"}},
      // A job id or address that is not plain text is left out, the place kept.
      {"[FLog::Output] ! Joining game 'a b' place 7 at 1.2.3.4;rm", InPlace{7, "", ""}},
      {"[FLog::Output] ! Joining game 'x' place 7", InPlace{7, "x", ""}},
      {"[FLog::Output] ! Joining game 'x' place 18446744073709551616 at 1.2.3.4", std::nullopt},
      {"[FLog::GameJoinUtil] GameJoinUtil::joinGamePostStandard: URL: "
       "https://gamejoin.roblox.com/v1/join-game BODY: "
       "{\"placeId\":738339342,\"gameJoinAttemptId\":"
       "\"0431CB36\"}",
       JoinRequest{738339342}},
      {"[FLog::GameJoinUtil] GameJoinUtil::initiateTeleportToPlace {\"placeId\":4242,",
       JoinRequest{4242}},
      {"[FLog::UgcExperienceController] UgcExperienceController: doTeleport: joinScriptUrl "
       "https://assetgame.roblox.com/Game/Join.ashx?ticketVersion=2&ticket={\"UserId\"%3a42%2c"
       "\"PlaceId\"%3a606849621%2c\"IsTeleport\"%3atrue}",
       Teleport{}},
      {"[FLog::UgcExperienceController] UgcExperienceController: doTeleport: url ", Teleport{}},
      {"[FLog::UgcExperienceController] UgcExperienceController: doTeleport: ticket ", Teleport{}},
      {"[FLog::UgcExperienceController] UgcExperienceController: "
       "finishTeleportWithJoinScriptPayload: begin",
       Teleport{}},
      {"[FLog::SessionTransitionFSM] Teleported.", Teleport{}},
      // Each server's end: the reason code decides.
      {"[FLog::Network] Sending disconnect with reason: 285", Disconnect{285}},
      {"[FLog::Network] Disconnection Notification. Reason: 285", Disconnect{285}},
      {"[FLog::Network] Sending disconnect with reason: 277", Disconnect{277}},
      {"[FLog::Network] Disconnect reason received: 262", Disconnect{262}},
      {"[DFLog::RbxTransportDummyClient] Disconnected from server for reason: Player: 285 "
       "(DisconnectClientInitiated)",
       Disconnect{285}},
      {"[DFLog::RbxTransportDummyClient] Connection closed by server for reason: RCC: 288 "
       "(DisconnectServerShutdown)",
       Disconnect{288}},
      {"[FLog::Network] Lost connection with reason : Lost connection to the game server, please "
       "reconnect",
       ConnectionLost{}},
      {"[FLog::Network] Connection lost: connectMode: Peer Disconnected, timeMS:10608, "
       "connectionTime 10540",
       ConnectionLost{}},
      {"[FLog::Network] Connection lost - Cannot contact server/client", ConnectionLost{}},
      {"[FLog::Network] Connection lost: 128.116.1.2|55000", ConnectionLost{}},
      {"[FLog::SingleSurfaceApp] leaveUGCGameInternal", Left{}},
      {"[FLog::SingleSurfaceApp] returnToLuaApp: (stage:UGCGame).", Left{}},
      {"[FLog::SessionTransitionFSM] Tearing down.", Left{}},
      {"[FLog::GameJoinLoadTime] Report game_join_loadtime: sid:b9c5c7ad-c98f-4a54-8198-"
       "3df40da6d5ea, clienttime:1778194368.4849998951, join_time:0.27513933799999978902, "
       "referral_page:ExperienceDetailsPage, placeid:9531918774, userid:1517913038, "
       "universeid:3550555214, ",
       JoinLoadTime{9531918774, 3550555214}},
      {"[FLog::CloseDataModel] Setting place ID 95206881", StudioPlace{95206881}},
      {"[FLog::CloseDataModel] Setting place ID 0", StudioPlace{0}},
      {"[FLog::StudioKeyEvents] open place (identifier = 1818) [start]", StudioPlace{1818}},
      // Lines around them that say nothing about the place.
      {"[FLog::Network] Connection lost", std::nullopt},
      {"[FLog::Network] Connection lost: connectMode: Disconnect ASAP, timeMS:80001, "
       "connectionTime 79901",
       std::nullopt},
      {"[FLog::Network] Connection lost: AckTimeout 0, IsOutgoingDataWaiting 0", std::nullopt},
      {"[FLog::Network] Time to disconnect replication data: 0.784300", std::nullopt},
      {"[FLog::Network] Sending disconnect with reason: x", std::nullopt},
      {"[FLog::Output] Sending disconnect with reason: 285", std::nullopt},  // a game's print
      {"[FLog::Network] serverId: 128.116.13.33|62347", std::nullopt},
      {"[FLog::GameJoinLoadTime] Report game_join_loadtime: sid:f2c6, placeid:9531918774, ",
       std::nullopt},
      {"[FLog::SingleSurfaceApp] launchUGCGameInternal", std::nullopt},
      {"[FLog::Output] Player chat: I lost connection yesterday", std::nullopt},
      {"[FLog::Output] leaveUGCGameInternal said by a game script", std::nullopt},
      {"doTeleport: joinScriptUrl without its tag", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    for (const std::string& prefix : {std::string(kStamp), std::string(kSober) + kStamp,
                                      std::string(kSober) + kLevelWord}) {
      SCOPED_TRACE(prefix + c.text);
      EXPECT_EQ(classify(prefix + c.text), c.want);
    }
  }
}

TEST(LogLines, ReadsTheLinesOwnTime) {
  struct Case {
    std::string line;
    std::optional<int64_t> want_ms;
  } cases[] = {
      {"1970-01-01T00:00:01.250Z,1.25,1,6 [FLog::Network] x", 1250},
      {"info: Roblox: 2026-03-22T18:17:49.032Z,329.032806,189f36c0,6 [FLog::SingleSurfaceApp] x",
       1774203469032},
      {"2024-02-29T23:59:59.999Z,0,0,6 x", 1709251199999},
      {"2024-13-01T00:00:00.000Z,0,0,6 x", std::nullopt},
      {"2024-01-01 00:00:00.000Z,0,0,6 x", std::nullopt},
      {"debug: rbx.jni: onGameLeaveBegin()", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(logged_at_ms(c.line), c.want_ms);
  }
}

}  // namespace
}  // namespace zentrel::log_lines
