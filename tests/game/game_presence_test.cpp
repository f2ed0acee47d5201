#include "game/game_presence.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zentrel {
namespace {

// Any value that is valid text forces recording, the empty one included.
TEST(GamePresence, ForcedByTheEnvironmentWhenSetToText) {
  struct Case {
    std::optional<std::string> value;
    bool forced;
  };
  for (const Case& c :
       {Case{std::nullopt, false}, Case{"", true}, Case{"1", true}, Case{"\xff", false}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testing::ScopedEnv env("ZENTREL_FORCE_CAPTURE", c.value);
    EXPECT_EQ(capture_forced_by_environment(), c.forced);
  }
}

TEST(GamePresence, ForcedRecordingIsWantedWithoutAClient) {
  GamePresence plain, forced(/*capture_forced=*/true);
  EXPECT_FALSE(plain.wants_recording());
  EXPECT_TRUE(forced.wants_recording());
  plain.set_client_running(true);
  EXPECT_TRUE(plain.wants_recording());
}

}  // namespace
}  // namespace zentrel
