// What a screen-cast stream is, from what the portal reports and offers.
#include "platform/screencast_portal.h"

#include <gtest/gtest.h>

namespace zentrel::platform {
namespace {

TEST(ScreenCastSourceType, WhatThePortalOffersDecidesAMislabelledStream) {
  struct Case {
    uint32_t reported, available, expected;
  } cases[] = {
      {kSourceWindow, kSourceMonitor, kSourceMonitor},  // the wlroots backend's outputs
      {0, kSourceMonitor, kSourceMonitor},              // no type given
      {kSourceWindow, kSourceMonitor | kSourceWindow, kSourceWindow},
      {kSourceMonitor, kSourceMonitor | kSourceWindow, kSourceMonitor},
      {0, kSourceMonitor | kSourceWindow, 0},  // either: unknown stays unknown
      {kSourceVirtual, kSourceMonitor | kSourceVirtual, kSourceVirtual},
  };
  for (const Case& c : cases)
    EXPECT_EQ(offered_source_type(c.reported, c.available), c.expected)
        << "reported " << c.reported << ", available " << c.available;
}

}  // namespace
}  // namespace zentrel::platform
