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

// Two waiting requests each hear their own outcome, whichever came last;
// one nobody waits for is never taken for theirs.
TEST(ClipFeedback, EachWaitingRequestHearsItsOwnOutcome) {
  ClipOutcome outcome;
  const uint64_t first = outcome.new_request_id();
  const uint64_t second = outcome.new_request_id();
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_FALSE(outcome.told_for(first));
  outcome.record(ClipOutcome::Kind::kFailed, 1000, "Slow down", second);
  outcome.record(ClipOutcome::Kind::kSaved, 1100, "/clips/a.mp4", first);
  outcome.record(ClipOutcome::Kind::kFailed, 1200, "a key press's refusal");
  EXPECT_EQ(outcome.told_for(first)->detail, "/clips/a.mp4");
  EXPECT_EQ(outcome.told_for(second)->kind, ClipOutcome::Kind::kFailed);
  EXPECT_FALSE(outcome.told_for(0));
  EXPECT_EQ(outcome.told().detail, "a key press's refusal");
  // Only the last few are kept.
  for (int i = 0; i < 8; ++i)
    outcome.record(ClipOutcome::Kind::kSaved, 2000, "later", outcome.new_request_id());
  EXPECT_FALSE(outcome.told_for(first));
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
