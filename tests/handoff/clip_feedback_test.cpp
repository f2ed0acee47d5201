#include "handoff/clip_feedback.h"
#include "handoff/requests.h"

#include <gtest/gtest.h>

namespace zentrel {
namespace {

TEST(ClipFeedback, LaterOutcomeWinsAndEveryOneCounts) {
  ClipOutcome outcome;
  EXPECT_EQ(outcome.latest().at_ms, 0u);
  EXPECT_EQ(outcome.latest().kind, ClipOutcome::Kind::kNone);
  outcome.record(ClipOutcome::Kind::kSaved, 1000);
  outcome.record(ClipOutcome::Kind::kFailed, 2000);
  EXPECT_EQ(outcome.epoch(), 2u);
  EXPECT_EQ(outcome.latest().kind, ClipOutcome::Kind::kFailed);
  EXPECT_EQ(outcome.latest().at_ms, 2000u);
}

TEST(RequestFlags, ManyRequestsBeforeATickGiveOneAction) {
  MainThreadRequests requests;
  for (int i = 0; i < 3; ++i) requests.request_settings();
  EXPECT_TRUE(requests.take_settings_request());
  EXPECT_FALSE(requests.take_settings_request());

  requests.request_update_check();
  requests.request_update_check();
  EXPECT_TRUE(requests.take_update_check_request());
  requests.request_update_check();  // asked again while the check runs: kept for the next tick
  EXPECT_TRUE(requests.take_update_check_request());
  EXPECT_FALSE(requests.take_update_check_request());
}

}  // namespace
}  // namespace zentrel
