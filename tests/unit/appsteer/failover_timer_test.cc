// The timeout table: a switched-off application comes back after the retry
// interval on the runtime's clock, a permanent one never does.
#include <gtest/gtest.h>

#include "appsteer_fixture.h"
#include "corvlib/httime.h"
#include "plugins/appsteer/failover_timer.h"
#include "server/runtime/mutex_objects.h"

using appsteertest::RouterTables;

namespace {

class TimeoutTable : public RouterTables {
 protected:
  void TearDown() override {
    HTTime_setOffset(0);
    timeoutTableDestroy();
    RouterTables::TearDown();
  }
};

TEST_F(TimeoutTable, SwitchedOffApplicationsReturnAfterTheInterval) {
  ASSERT_EQ(parse("<Application> { EarName a Context-root /a } <Application> { EarName b Context-root /b }"), 0);
  ASSERT_EQ(timeoutTableCreate(2), 0);
  timeoutMarkPermanent(1);
  disablePrimaryChain(gCtxRootTable, 1);

  disablePrimaryChain(gCtxRootTable, 0);
  timeoutSwitchOff(0);
  timeoutSwitchOff(1);  // permanent: not waiting
  EXPECT_EQ(timeoutIsWaiting(0), 1);
  EXPECT_EQ(timeoutIsWaiting(1), 0);
  EXPECT_EQ(decision("/a/x"), 9);

  timeoutWalk(sysTime() + 59, 60);
  EXPECT_EQ(decision("/a/x"), 9);
  HTTime_setOffset(61);
  timeoutWalk(sysTime(), 60);
  EXPECT_EQ(timeoutIsWaiting(0), 0);
  EXPECT_EQ(decision("/a/x"), 1);
  EXPECT_EQ(decision("/b/x"), 9);  // switched off by its Enable key for good
}

TEST(TimeoutInterval, OutOfRangeIntervalsBecomeSixty) {
  struct Case {
    long configured;
    int used;
  } cases[] = {{0, 60}, {30, 60}, {59, 60}, {60, 60}, {300, 300}, {600, 600}, {601, 60}, {-5, 60}};
  for (const Case& c : cases) EXPECT_EQ(timeoutEffectiveInterval(c.configured), c.used) << c.configured;
}

}  // namespace
