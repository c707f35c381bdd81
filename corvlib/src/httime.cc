// Wall-clock time with a test seam, month names, UTC conversion, HTTP dates,
// log stamps and day numbers.
#include "corvlib/httime.h"

#include <string.h>
#include <strings.h>
#include <sys/time.h>

#include <atomic>

namespace {
// Supplies the current time and turns epoch seconds into broken-down fields, fixed-width date
// texts and day numbers. Current-time callers go through HTTime_ofDay, which reads the two
// process-wide atomics here: an installed clock wins, otherwise the offset is added to the system
// clock. Conversions from seconds go through breakDown, which clamps the value and fills a struct
// tm; DateText then writes its fields into the caller's buffer.
std::atomic<int64_t> g_offset{0};
std::atomic<HTTimeClockFn> g_clock{nullptr};

const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Times are clamped to the years 0 to 9999, so every field of a date text
// has its fixed width.
constexpr int64_t kFirstSecond = -62167219200;  // 0000-01-01 00:00:00 UTC
constexpr int64_t kLastSecond = 253402300799;   // 9999-12-31 23:59:59 UTC

void breakDown(int64_t seconds, int gmt, struct tm* out) {
  if (seconds < kFirstSecond) seconds = kFirstSecond;
  if (seconds > kLastSecond) seconds = kLastSecond;
  time_t t = static_cast<time_t>(seconds);
  // If the conversion fails, the epoch is converted instead, and if that fails too the fields are
  // zeroed. Callers check no result, so out must hold set values on every path.
  if ((gmt ? gmtime_r(&t, out) : localtime_r(&t, out)) == nullptr) {
    t = 0;
    if (gmt ? !gmtime_r(&t, out) : !localtime_r(&t, out)) memset(out, 0, sizeof *out);
  }
}

// Appends text to a date being built.
struct DateText {
  char* out;
  void text(const char* s) {
    while (*s) *out++ = *s++;
  }
  void ch(char c) { *out++ = c; }
  // A number in exactly `width` digits (leading zeros, higher digits dropped).
  void num(long value, int width) {
    if (value < 0) value = -value;
    // Digits are written from the right, so 7 in width 2 gives "07".
    for (int i = width - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    out += width;
  }
  // "HH:MM:SS"
  void clock(const struct tm& tm) {
    num(tm.tm_hour, 2);
    ch(':');
    num(tm.tm_min, 2);
    ch(':');
    num(tm.tm_sec, 2);
  }
  void end() { *out = '\0'; }
};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1 and year 399
  // of that era, not era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. For 1970-01-01 the year becomes 1969, era 4, yoe
  // 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

void HTTime_ofDay(HTTimeOfDay* record, int) {
  if (!record) return;
  // The installed clock's seconds are taken as they are, without the offset. Presetting us to 0
  // covers a clock that does not fill it in.
  if (HTTimeClockFn fn = g_clock.load(std::memory_order_relaxed)) {
    int32_t us = 0;
    record->seconds = fn(&us);
    record->microseconds = us;
    return;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  record->seconds = static_cast<int64_t>(ts.tv_sec) + g_offset.load(std::memory_order_relaxed);
  record->microseconds = static_cast<int32_t>(ts.tv_nsec / 1000);
}

int64_t HTTime_now(void) {
  HTTimeOfDay t;
  HTTime_ofDay(&t, 0);
  return t.seconds;
}

int64_t HTTime_monotonicMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Neither the offset nor an installed clock affects this value, so it suits measuring intervals;
  // it is not a date.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void HTTime_setOffset(int64_t seconds) { g_offset.store(seconds); }
// Passing NULL goes back to the system clock plus offset.
void HTTime_setClock(HTTimeClockFn clock) { g_clock.store(clock); }

int HTTime_monthNumber(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < 12; ++i) {
    // Only three letters are compared, in either case, so "November" and "NOV" both give 10.
    // Months count from 0, as in tm_mon.
    if (strncasecmp(name, kMonths[i], 3) == 0) return i;
  }
  return -1;
}

int64_t HTTime_fromGmt(const struct tm* fields) {
  if (!fields) return -1;
  // timegm normalises the struct it is given, so it works on a copy and the caller's fields stay
  // unchanged.
  struct tm copy = *fields;
  return static_cast<int64_t>(timegm(&copy));
}

const char* HTTime_monthName(int month) { return month >= 0 && month < 12 ? kMonthNames[month] : "???"; }

const char* HTTime_dayName(int weekday) { return weekday >= 0 && weekday < 7 ? kDayNames[weekday] : "???"; }

char* HTTime_httpDate(int64_t seconds, char* buf) {
  if (!buf) return buf;
  struct tm tm;
  breakDown(seconds, 1, &tm);
  // The text takes 29 characters, so buf needs room for 30 bytes with the terminator.
  DateText d{buf};  // "Sun, 06 Nov 1994 08:49:37 GMT"
  d.text(HTTime_dayName(tm.tm_wday));
  d.text(", ");
  d.num(tm.tm_mday, 2);
  d.ch(' ');
  d.text(HTTime_monthName(tm.tm_mon));
  d.ch(' ');
  d.num(tm.tm_year + 1900L, 4);
  d.ch(' ');
  d.clock(tm);
  d.text(" GMT");
  d.end();
  return buf;
}

char* HTTime_httpNow(char* buf) { return HTTime_httpDate(HTTime_now(), buf); }

char* HTTime_logStampWith(int64_t seconds, int gmt, int monthNames, char* buf) {
  if (!buf) return buf;
  struct tm tm;
  breakDown(seconds, gmt, &tm);
  long offset = gmt ? 0 : tm.tm_gmtoff / 60;  // minutes east of Greenwich
  // With month names buf needs 27 bytes, with month numbers 26.
  DateText d{buf};                            // "21/Dec/2026:12:10:58 +0000"
  d.num(tm.tm_mday, 2);
  d.ch('/');
  if (monthNames)
    d.text(HTTime_monthName(tm.tm_mon));
  else
    d.num(tm.tm_mon + 1, 2);
  d.ch('/');
  d.num(tm.tm_year + 1900L, 4);
  d.ch(':');
  d.clock(tm);
  d.ch(' ');
  d.ch(offset < 0 ? '-' : '+');
  // The sign is already written, so hours and minutes are split from the magnitude: -210 minutes
  // gives "-0330".
  if (offset < 0) offset = -offset;
  d.num(offset / 60, 2);
  d.num(offset % 60, 2);
  d.end();
  return buf;
}

char* HTTime_logStamp(int64_t seconds, int gmt, char* buf) { return HTTime_logStampWith(seconds, gmt, 1, buf); }

void HTTime_logTime(int64_t seconds, int gmt, struct tm* out) {
  if (out) breakDown(seconds, gmt, out);
}

int HTTime_dayNumber(int64_t seconds, int gmt) {
  struct tm tm;
  breakDown(seconds, gmt, &tm);
  // The date is taken in the chosen zone before it is counted, so with gmt 0 the number changes at
  // local midnight.
  return static_cast<int>(daysFromCivil(static_cast<int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                        static_cast<unsigned>(tm.tm_mday)));
}

int HTTime_today(int gmt) { return HTTime_dayNumber(HTTime_now(), gmt); }

struct tm* HTTime_local(struct tm* out) {
  if (out) breakDown(HTTime_now(), 0, out);
  return out;
}

struct tm* HTTime_gmt(struct tm* out) {
  if (out) breakDown(HTTime_now(), 1, out);
  return out;
}
