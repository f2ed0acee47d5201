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
    LogCapture log;
    EXPECT_EQ(ensure_or_prompt(*fake), c.allowed);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(fake->requests.load(), c.requests);
    // Once granted, later checks see it without asking.
    EXPECT_EQ(fake->available(), c.allowed);
  }
}

TEST(ScreenAccessX11, GrantedExactlyWhenTheDisplayOpens) {
  auto access = platform::make_x11_screen_access();
  {
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_FALSE(access->available());
    EXPECT_FALSE(access->request());
  }
  {
    testing::ScopedEnv dead_display("DISPLAY", ":4242");  // nothing listens there
    EXPECT_FALSE(access->available());
  }
  testing::Xvfb display;
  LogCapture log;
  EXPECT_TRUE(access->available());
  EXPECT_TRUE(ensure_or_prompt(*access));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO Screen Recording permission already granted"});
}

}  // namespace
}  // namespace zentrel::permissions
