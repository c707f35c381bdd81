// Time family: HTTP dates, log stamps and day numbers, their round trips,
// the local time zone, and the clock seam.
#include "corvlib/httime.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kSunday1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Parses "Sun, 06 Nov 1994 08:49:37 GMT" back with the family's own month
// table and UTC conversion.
int64_t parseHttpDate(const char* text) {
  char day[4], mon[4];
  struct tm tm {};
  if (sscanf(text, "%3s, %d %3s %d %d:%d:%d GMT", day, &tm.tm_mday, mon, &tm.tm_year, &tm.tm_hour, &tm.tm_min,
             &tm.tm_sec) != 7)
    return INT64_MIN;
  tm.tm_mon = HTTime_monthNumber(mon);
  tm.tm_year -= 1900;
  return HTTime_fromGmt(&tm);
}

// Parses a GMT log stamp "06/Nov/1994:08:49:37 +0000".
int64_t parseLogStamp(const char* text) {
  char mon[4];
  struct tm tm {};
  if (sscanf(text, "%d/%3[A-Za-z]/%d:%d:%d:%d +0000", &tm.tm_mday, mon, &tm.tm_year, &tm.tm_hour, &tm.tm_min,
             &tm.tm_sec) != 6)
    return INT64_MIN;
  tm.tm_mon = HTTime_monthNumber(mon);
  tm.tm_year -= 1900;
  return HTTime_fromGmt(&tm);
}

TEST(HTTime, HttpDatesAndGmtLogStamps) {
  struct {
    int64_t seconds;
    const char* http;
    const char* stamp;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "01/Jan/1970:00:00:00 +0000"},
      {kSunday1994, "Sun, 06 Nov 1994 08:49:37 GMT", "06/Nov/1994:08:49:37 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "29/Feb/2000:00:00:00 +0000"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT", "31/Dec/1969:23:59:59 +0000"},
      {1798200000, "Fri, 25 Dec 2026 12:00:00 GMT", "25/Dec/2026:12:00:00 +0000"},
      // Out of range: clamped, fields keep their widths.
      {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT", "31/Dec/9999:23:59:59 +0000"},
      {INT64_MIN, "Sat, 01 Jan 0000 00:00:00 GMT", "01/Jan/0000:00:00:00 +0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    char http[HT_HTTP_DATE_LEN], stamp[HT_LOG_STAMP_LEN];
    EXPECT_EQ(HTTime_httpDate(c.seconds, http), http);
    EXPECT_STREQ(http, c.http);
    EXPECT_EQ(HTTime_logStamp(c.seconds, 1, stamp), stamp);
    EXPECT_STREQ(stamp, c.stamp);
  }
  char numbered[HT_LOG_STAMP_LEN];
  EXPECT_STREQ(HTTime_logStampWith(kSunday1994, 1, 0, numbered), "06/11/1994:08:49:37 +0000");
}

TEST(HTTime, FormattedDatesParseBackToTheSameSecond) {
  for (int64_t t = -86400LL * 365 * 3; t < 86400LL * 365 * 80; t += 86400LL * 29 + 3601 * 7 + 13) {
    char http[HT_HTTP_DATE_LEN], stamp[HT_LOG_STAMP_LEN];
    ASSERT_EQ(parseHttpDate(HTTime_httpDate(t, http)), t) << http;
    ASSERT_EQ(parseLogStamp(HTTime_logStamp(t, 1, stamp)), t) << stamp;
    ASSERT_EQ(HTTime_dayNumber(t, 1), t >= 0 ? t / 86400 : (t - 86399) / 86400);
  }
}

// Runs a test body under a fixed POSIX time zone, restoring the old one.
class LocalZone : public ::testing::Test {
 protected:
  void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(LocalZone, StampsAndDaysFollowTheLocalZone) {
  const int64_t lateEvening = 784152000;   // Sun, 06 Nov 1994 20:00:00 GMT
  const int64_t earlyMorning = 784090800;  // Sun, 06 Nov 1994 03:00:00 GMT
  const int gmtDay = HTTime_dayNumber(lateEvening, 1);
  ASSERT_EQ(gmtDay, HTTime_dayNumber(earlyMorning, 1));
  char stamp[HT_LOG_STAMP_LEN];

  use("XST-05:30");  // 5 h 30 east of Greenwich
  EXPECT_STREQ(HTTime_logStamp(kSunday1994, 0, stamp), "06/Nov/1994:14:19:37 +0530");
  EXPECT_STREQ(HTTime_logStamp(kSunday1994, 1, stamp), "06/Nov/1994:08:49:37 +0000");
  EXPECT_EQ(HTTime_dayNumber(lateEvening, 0), gmtDay + 1);  // already 01:30 on the 7th
  EXPECT_EQ(HTTime_dayNumber(lateEvening, 1), gmtDay);
  struct tm tm;
  HTTime_logTime(lateEvening, 0, &tm);
  EXPECT_EQ(tm.tm_mday, 7);
  EXPECT_EQ(tm.tm_yday, 310);

  use("YST+08");  // 8 h west
  EXPECT_STREQ(HTTime_logStamp(kSunday1994, 0, stamp), "06/Nov/1994:00:49:37 -0800");
  EXPECT_EQ(HTTime_dayNumber(earlyMorning, 0), gmtDay - 1);  // still the 5th, 19:00
  HTTime_logTime(earlyMorning, 0, &tm);
  EXPECT_EQ(tm.tm_mday, 5);
  EXPECT_EQ(tm.tm_yday, 308);
  // The HTTP date is GMT whatever the zone.
  char http[HT_HTTP_DATE_LEN];
  EXPECT_STREQ(HTTime_httpDate(kSunday1994, http), "Sun, 06 Nov 1994 08:49:37 GMT");
}

int64_t fixedClock(int32_t* microseconds) {
  if (microseconds) *microseconds = 250000;
  return kSunday1994;
}

TEST_F(LocalZone, EveryReadingOfNowGoesThroughTheSeam) {
  use("UTC0");
  HTTime_setClock(fixedClock);
  char http[HT_HTTP_DATE_LEN];
  EXPECT_STREQ(HTTime_httpNow(http), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HTTime_today(1), kSunday1994 / 86400);
  EXPECT_EQ(HTTime_today(0), kSunday1994 / 86400);
  struct tm tm;
  EXPECT_EQ(HTTime_gmt(&tm), &tm);
  EXPECT_EQ(tm.tm_hour, 8);
  EXPECT_EQ(HTTime_local(&tm)->tm_min, 49);
  HTTimeOfDay now;
  HTTime_ofDay(&now, 0);
  EXPECT_EQ(now.microseconds, 250000);
  HTTime_setClock(nullptr);

  // An offset moves the system clock: a year ahead is 365 days later.
  const int before = HTTime_today(1);
  HTTime_setOffset(86400LL * 365);
  const int after = HTTime_today(1);
  HTTime_setOffset(0);
  EXPECT_GE(after - before, 365);
  EXPECT_LE(after - before, 366);  // the real clock may cross midnight
}

TEST(HTTime, NamesAndBadArguments) {
  EXPECT_STREQ(HTTime_monthName(0), "Jan");
  EXPECT_STREQ(HTTime_monthName(11), "Dec");
  EXPECT_STREQ(HTTime_monthName(12), "???");
  EXPECT_STREQ(HTTime_dayName(6), "Sat");
  EXPECT_STREQ(HTTime_dayName(-1), "???");
  for (int m = 0; m < 12; ++m) EXPECT_EQ(HTTime_monthNumber(HTTime_monthName(m)), m);
  EXPECT_EQ(HTTime_httpDate(0, nullptr), nullptr);
  EXPECT_EQ(HTTime_logStamp(0, 1, nullptr), nullptr);
  HTTime_logTime(0, 1, nullptr);
  EXPECT_EQ(HTTime_gmt(nullptr), nullptr);
}

// Each thread formats its own times; a formatter sharing a static buffer
// would hand one thread's date to another.
TEST(HTTime, FormattingIsThreadSafe) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([k, &failures] {
      const int64_t base = 86400LL * 365 * (k + 1) * 7;
      for (int i = 0; i < 3000; ++i) {
        char http[HT_HTTP_DATE_LEN], stamp[HT_LOG_STAMP_LEN];
        const int64_t t = base + i * 3607;
        if (parseHttpDate(HTTime_httpDate(t, http)) != t) ++failures[k];
        if (parseLogStamp(HTTime_logStamp(t, 1, stamp)) != t) ++failures[k];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(failures[k], 0) << "thread " << k;
}

}  // namespace
