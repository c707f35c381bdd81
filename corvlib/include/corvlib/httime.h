// Time: wall-clock seconds and microseconds, HTTP dates, log stamps, day
// numbers, month names, and a seam that lets a test move the clock.
//
// Every wall-clock reading of the runtime goes through HTTime_now /
// HTTime_ofDay, so a test that installs an offset or a clock function moves
// them all (roll-over at midnight, schedules, expiry).
//
// The formatting functions are thread-safe (gmtime_r/localtime_r), write
// English day and month names whatever the locale, and never fail: times
// are clamped to the years 0 to 9999, so every field keeps its width. Local
// time follows the TZ setting as tzset() last read it.
#pragma once
#include <stdint.h>
#include <time.h>

#include "corvlib/export.h"

struct HTTimeOfDay {
  int64_t seconds;
  int32_t microseconds;
};

// Length of the buffers the formatting functions write into.
#define HT_HTTP_DATE_LEN 40  // "Sun, 06 Nov 1994 08:49:37 GMT" + NUL, with room
#define HT_LOG_STAMP_LEN 32

typedef int64_t (*HTTimeClockFn)(int32_t* microseconds);

CORV_BEGIN_DECLS

// Seconds since 1970 (UTC).
CORV_API int64_t HTTime_now(void);
// Seconds and microseconds (the second argument is reserved, pass 0).
CORV_API void HTTime_ofDay(HTTimeOfDay* record, int reserved);
// Milliseconds of a monotonic clock (not moved by the test seam).
CORV_API int64_t HTTime_monotonicMs(void);

// Test seam: an offset in seconds added to every wall-clock reading, or a
// whole clock function (NULL restores the system clock).
CORV_API void HTTime_setOffset(int64_t seconds);
CORV_API void HTTime_setClock(HTTimeClockFn clock);

// Month number 0-11 of a three-letter English month name (any case, only
// the first three characters are read); -1 when it is not one.
CORV_API int HTTime_monthNumber(const char* name);
// UTC broken-down time to seconds (timegm); fields are not normalised first.
CORV_API int64_t HTTime_fromGmt(const struct tm* fields);

// "Sun, 06 Nov 1994 08:49:37 GMT" of a time into buf (HT_HTTP_DATE_LEN);
// returns buf.
CORV_API char* HTTime_httpDate(int64_t seconds, char* buf);
// The same for now.
CORV_API char* HTTime_httpNow(char* buf);
// Log stamp of a time into buf (HT_LOG_STAMP_LEN), "21/Dec/2026:12:10:58 +0000";
// local time when gmt is 0, else GMT.
CORV_API char* HTTime_logStamp(int64_t seconds, int gmt, char* buf);
// Broken-down time with day of year (local when gmt is 0).
CORV_API void HTTime_logTime(int64_t seconds, int gmt, struct tm* out);
// Day number (days since 1970) of a time in local time (gmt 0) or GMT.
CORV_API int HTTime_dayNumber(int64_t seconds, int gmt);

// The day number of now (local when gmt is 0); changes at local midnight.
CORV_API int HTTime_today(int gmt);
// The log stamp with a choice of month: monthNames 1 gives "21/Dec/2026:...",
// 0 the month number "21/12/2026:..." (the logentrytimeformat setting).
CORV_API char* HTTime_logStampWith(int64_t seconds, int gmt, int monthNames, char* buf);
// Now broken down in local time or in GMT into out; returns out.
CORV_API struct tm* HTTime_local(struct tm* out);
CORV_API struct tm* HTTime_gmt(struct tm* out);
// Three-letter English name of a month 0-11 ("Jan") and of a weekday 0-6
// ("Sun"); "???" out of range.
CORV_API const char* HTTime_monthName(int month);
CORV_API const char* HTTime_dayName(int weekday);

CORV_END_DECLS

// A 64-bit time for a field whose stored form is 32-bit seconds (the
// request's HTDateStamp records): clamped to the field's range instead of
// wrapping, so a date after January 2038 stays a late date rather than
// turning negative (and -1 reads as "no date").
static inline int32_t HTTime_clamp32(int64_t seconds) {
  if (seconds > INT32_MAX) return INT32_MAX;
  if (seconds < INT32_MIN) return INT32_MIN;
  return (int32_t)seconds;  // C-compatible: this header is part of the runtime's C interface
}
