#include "handoff/clip_feedback.h"
#include "handoff/requests.h"

#include <chrono>

#include <gtest/gtest.h>

namespace zentrel {
namespace {

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

TEST(ClipFeedback, LaterOutcomeWinsAndEveryOneCounts) {
  const uint64_t epoch = clip_feedback::EPOCH.load();
  const uint64_t before = now_ms();
  clip_feedback::record(clip_feedback::Outcome::kSaved);
  clip_feedback::record(clip_feedback::Outcome::kFailed);
  const uint64_t after = now_ms();
  EXPECT_EQ(clip_feedback::EPOCH.load(), epoch + 2);
  EXPECT_EQ(clip_feedback::LAST_STATUS.load(), 2);
  EXPECT_GE(clip_feedback::LAST_AT_MS.load(), before);
  EXPECT_LE(clip_feedback::LAST_AT_MS.load(), after);
}

TEST(RequestFlags, ManyRequestsBeforeATickGiveOneAction) {
  for (int i = 0; i < 3; ++i) settings_window::request_open();
  EXPECT_TRUE(settings_window::take_open_request());
  EXPECT_FALSE(settings_window::take_open_request());

  updater::request_check();
  updater::request_check();
  EXPECT_TRUE(updater::take_check_request());
  updater::request_check();  // asked again while the check runs: kept for the next tick
  EXPECT_TRUE(updater::take_check_request());
  EXPECT_FALSE(updater::take_check_request());
}

}  // namespace
}  // namespace zentrel
