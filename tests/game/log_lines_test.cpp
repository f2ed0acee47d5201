#include "game/log_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentrel::log_lines {
namespace {

// Lines as current clients write them: the client's own log, and Sober's
// log, which repeats each behind "info: Roblox: ".
const char* const kStamp = "2025-04-02T23:07:42.176Z,50.176777,359ff6c0,6 ";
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
      {"[FLog::Network] Time to disconnect replication data: 0.784300", ConnectionClosed{}},
      {"[FLog::SingleSurfaceApp] leaveUGCGameInternal", Left{}},
      {"[FLog::SingleSurfaceApp] returnToLuaApp: ... App has been initialized, returning from "
       "game.",
       Left{}},
      {"[FLog::Network] Connection lost: connectMode: Peer Disconnected, timeMS:10608, "
       "connectionTime 10540",
       Disconnected{}},
      {"[FLog::Network] Connection lost: AckTimeout 0, IsOutgoingDataWaiting 0", Disconnected{}},
      {"[FLog::Network] Connection lost - Cannot contact server/client", Disconnected{}},
      // Lines around them that say nothing about the place.
      {"[FLog::Network] Connection lost", std::nullopt},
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
    for (const std::string& prefix : {std::string(kStamp), std::string(kSober) + kStamp}) {
      SCOPED_TRACE(prefix + c.text);
      EXPECT_EQ(classify(prefix + c.text), c.want);
    }
  }
}

}  // namespace
}  // namespace zentrel::log_lines
