#include "config/permissions.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/screen_access.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace zentrel::permissions {
namespace {

using platform::ScreenAccess;
using testing::LogCapture;

const std::string kPrompt =
    "WARN Screen Recording permission not yet granted; the X display cannot be opened (is "
    "DISPLAY set?). Recording starts once it opens.";

struct Case {
  const char* name;
  bool granted;
  bool grant_on_request;
  bool allowed;
  int requests;
  std::vector<std::string> lines;
};

TEST(EnsureOrPrompt, LogsAndAnswersForEachState) {
  const Case cases[] = {
      {"already granted",
       true,
       false,
       true,
       0,
       {"INFO Screen Recording permission already granted"}},
      {"granted when asked",
       false,
       true,
       true,
       1,
       {kPrompt, "INFO Screen Recording permission granted in-session"}},
      {"refused",
       false,
       false,
       false,
       1,
       {kPrompt,
        "WARN Screen Recording permission still not granted; capture will produce no frames."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<testing::FakeScreenAccess>(c.granted, c.grant_on_request);
    platform::ScopedFake<ScreenAccess> scoped(platform::screen_access_seam(), fake);
    LogCapture log;
    EXPECT_EQ(ensure_or_prompt(), c.allowed);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(fake->requests.load(), c.requests);
    // Once granted, later checks see it without asking.
    EXPECT_EQ(platform::preflight_screen_capture_access(), c.allowed);
  }
}

TEST(ScreenAccessX11, GrantedExactlyWhenTheDisplayOpens) {
  {
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_FALSE(platform::preflight_screen_capture_access());
    EXPECT_FALSE(platform::request_screen_capture_access());
  }
  {
    testing::ScopedEnv dead_display("DISPLAY", ":4242");  // nothing listens there
    EXPECT_FALSE(platform::preflight_screen_capture_access());
  }
  testing::Xvfb display;
  LogCapture log;
  EXPECT_TRUE(platform::preflight_screen_capture_access());
  EXPECT_TRUE(ensure_or_prompt());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO Screen Recording permission already granted"});
}

}  // namespace
}  // namespace zentrel::permissions
