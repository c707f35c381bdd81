// When the log writer starts the cache agent: interval, time of day and
// midnight, and a cache found offline.
#include "log_fixture.h"
#include "server/config/static_config.h"
#include "server/utils/log_cache_agent.h"

namespace logtest {
namespace {

std::atomic<int> g_starts{0};
std::atomic<int> g_online{1};

const HTCacheAgentHooks kHooks = {
    [] { return 0; },
    [](LTHD*) { return g_online.load(); },
    [](LTHD*) {
      ++g_starts;
      return 0;
    },
    nullptr,
};

class CacheAgent : public LogTest {
 protected:
  HTConfigData* c = nullptr;
  void SetUp() override {
    LogTest::SetUp();
    c = configure("ServerRoot @DIR@\nCaching on\n");
    c->autoCacheRefresh = 1;
    g_starts = 0;
    g_online = 1;
    HTLog_cacheAgentReset();
    HTLog_setCacheAgentHooks(&kHooks);
  }
  void TearDown() override {
    HTLog_setCacheAgentHooks(nullptr);
    HTLog_cacheAgentReset();
    LogTest::TearDown();
  }
  // Moves the clock to a local time of the test day plus `days`.
  void at(int days, int hour, int minute) {
    g_clock.store(kNoon - (12 * 3600 + 10 * 60 + 58) + days * 86400 + hour * 3600 + minute * 60);
  }
};

TEST(CacheAgentInterval, IsDueAcrossMidnight) {
  const struct {
    int now, base, interval, days, due;
  } cases[] = {
      {1800, 84600, 3600, 1, 1},  // last run 23:30, due at 00:30 the next day
      {1799, 84600, 3600, 1, 0}, {4599, 1000, 3600, 0, 0}, {4600, 1000, 3600, 0, 1}, {0, 0, 3600, 2, 1},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(HTCacheAgent_intervalDue(t.now, t.base, t.interval, t.days), t.due)
        << t.now << " " << t.base << " " << t.days;
  }
}

TEST_F(CacheAgent, RefreshTimeStartsItOnceADayAtTheFirstCheckAfterTheTime) {
  c->cacheRefreshTime = 12 * 3600;
  at(0, 11, 59);
  EXPECT_EQ(HTLog_cacheAgentSchedule(c, lthd), 0);
  at(0, 12, 5);
  EXPECT_EQ(HTLog_cacheAgentSchedule(c, lthd), 1);
  HTLog_cacheAgentRan(HTTime_today(0), 12 * 3600 + 5 * 60);
  at(0, 18, 0);
  EXPECT_EQ(HTLog_cacheAgentSchedule(c, lthd), 0);
  at(1, 11, 0);
  EXPECT_EQ(HTLog_cacheAgentSchedule(c, lthd), 0);
  at(1, 12, 0);
  EXPECT_EQ(HTLog_cacheAgentSchedule(c, lthd), 1);
  EXPECT_EQ(g_starts.load(), 2);
  // At midnight the refresh time rules: no start then.
  EXPECT_EQ(HTLog_cacheAgentMidnight(c, lthd), 0);
}

TEST_F(CacheAgent, WithoutScheduleItStartsAtMidnightUnlessCachingIsOff) {
  EXPECT_EQ(HTLog_cacheAgentSchedule(c, lthd), 0);
  EXPECT_EQ(HTLog_cacheAgentMidnight(c, lthd), 1);
  HTMyStaticConfig.cachingOff = 1;
  EXPECT_EQ(HTLog_cacheAgentMidnight(c, lthd), 0);
  HTMyStaticConfig.cachingOff = 0;
  c->autoCacheRefresh = 0;
  EXPECT_EQ(HTLog_cacheAgentMidnight(c, lthd), 0);
  EXPECT_EQ(g_starts.load(), 1);
}

TEST_F(CacheAgent, AnOfflineCacheTurnsTheScheduleOffWithoutTouchingTheConfiguration) {
  c->cacheReloadInterval = 3600;
  g_online = 0;
  std::string errors = qeltest::errorLines([&] { EXPECT_EQ(HTLog_cacheAgentSchedule(c, lthd), 0); });
  EXPECT_NE(errors.find("Cannot start Cache Agent, caching is disabled"), std::string::npos) << errors;
  g_online = 1;
  EXPECT_EQ(HTLog_cacheAgentSchedule(c, lthd), 0);
  EXPECT_EQ(HTLog_cacheAgentMidnight(c, lthd), 0);
  EXPECT_EQ(g_starts.load(), 0);
  EXPECT_EQ(c->cacheReloadInterval, 3600);
  EXPECT_EQ(c->autoCacheRefresh, 1);
}

}  // namespace
}  // namespace logtest
