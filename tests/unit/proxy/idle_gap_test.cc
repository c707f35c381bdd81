// The smoothed idle gap that decides whether a persistent connection waits
// for its next request or is parked.
#include <gtest/gtest.h>

#include "server/proxy/driver/request_driver.h"

namespace {

TEST(IdleGap, ASteadyGapBecomesTheAverage) {
  struct Case {
    int start;
    long gap;
  };
  // From the first request's 800 ms down, from nothing up, and a gap equal
  // to the start.
  const Case cases[] = {{800, 100}, {800, 2000}, {0, 100}, {0, 59999}, {50, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " gap " << c.gap);
    int average = c.start;
    for (int i = 0; i < 200; ++i) average = HTSession_smoothIdleGap(average, c.gap);
    // The shift rounds down, so from below the average stops within an
    // eighth of the gap; it never goes beyond it.
    EXPECT_LE(average, c.gap);
    EXPECT_GE(average, c.gap - c.gap / 8 - 1);
    if (c.start >= c.gap) {
      EXPECT_EQ(average, c.gap);
    }
  }
}

TEST(IdleGap, OneMeasureWeighsAnEighth) {
  EXPECT_EQ(HTSession_smoothIdleGap(800, 0), 700);
  EXPECT_EQ(HTSession_smoothIdleGap(800, 800), 800);
  EXPECT_EQ(HTSession_smoothIdleGap(0, 800), 100);
}

}  // namespace
