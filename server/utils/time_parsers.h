// Conversions shared by the configuration parsers, the cache and the plug-in
// interface: HTTP dates to seconds, time spans and byte counts with units to
// numbers, spans back to text, and the integer test of user and group parts.
//
// Every parser reports bad input through its result and a trace line
// (HT_TRACE_DATE); none writes to the error log. Numbers are read
// without regard to the process locale.
//
// The exported int forms keep their int results and saturate (INT_MAX or
// INT_MIN) where a value does not fit; the 64-bit forms below them report
// such a value, so a directive parser can refuse it.
#pragma once
#include <limits.h>
#include <stdint.h>
#include <time.h>

#include "server/utils/engine_export.h"

// Length of the buffer http_time_local writes into (at most 119 characters).
#define HT_LOCAL_TIME_LEN 120
// Length of the buffer make_time_spec and make_time_specVerbose write into.
#define HT_TIME_SPEC_LEN 64

// Seconds since 1970 (UTC) of an HTTP date in one of four forms:
//   "Sun, 06 Nov 1994 08:49:37 GMT"   (RFC 1123)
//   "Sunday, 06-Nov-94 08:49:37 GMT"  (RFC 850; the two-digit year is placed
//                                      in the latest century that keeps it
//                                      at most 10 years after this year)
//   "1994.11.06T08:49-0000"           (local fields and their zone offset)
//   "Sun Nov  6 08:49:37 1994"        (asctime)
// Years 1970 to 2500. 0 when the text is null or not a valid date, so 0 also
// stands for "no date".
HT_EXPORT time_t parse_http_time(const char* text);

// Local time "%a, %d %b %Y %H:%M:%S %Z" into buf (HT_LOCAL_TIME_LEN bytes);
// an empty text when the time cannot be broken down. Returns buf.
HT_EXPORT char* http_time_local(const time_t* seconds, char* buf);

// The ctime text of a time (with its line end), or "- Event 0 -" when the
// time cannot be converted. The text lives in a per-thread buffer that the
// thread's next call overwrites.
HT_EXPORT const char* CTIMEfunc(const time_t* seconds);

// Time span in seconds. A bare number is multiplied by `unit` (1, 60 or
// 86400 by the callers); units ("sec", "min", "hour", "day", "week",
// "fortnight", "moon", "month", "year", "decade", "forever") and colon
// forms (h:m:s) are accepted and summed. Lower-cases and trims the text in
// place. 1 on success, 0 on error (*out is then 0).
HT_EXPORT int parse_time_spec(char* text, int unit, int* out);
// Time span in milliseconds: a span as parse_time_spec reads it, or one
// that ends in a number of "milli..." seconds ("2 sec 500 millisec").
HT_EXPORT int parse_millitime(char* text, int unit, int* out);

// Byte count of a number with an optional unit letter (B, K, M, G, any case;
// only the first letter counts); `letter` applies when the number has none.
// An unknown letter is traced and the number taken as bytes.
HT_EXPORT int parse_bytes(const char* text, char letter);
// The same in kilobytes from a decimal fraction ("1.5M" is 1536), truncated
// towards zero.
HT_EXPORT int parse_Kbytes(const char* text, char letter);

// A span of seconds as text into out (HT_TIME_SPEC_LEN bytes): "0 mins",
// "1 hours", "01:01", "1 days 01:01:01", ...
HT_EXPORT char* make_time_spec(const int* seconds, char* out);
// The same spelled out: "1 hours, 1 minutes, 1 seconds" or "2 days 1:00:00";
// an empty text for 0.
HT_EXPORT char* make_time_specVerbose(const int* seconds, char* out);

// 1 when the text is an optional "-" followed by one or more decimal digits
// and nothing else.
HT_EXPORT int HTStr_isInteger(const char* text);

// 64-bit forms: 1 when the text reads and the value fits in 64 bits, else 0
// with *out = 0. The time-span forms fail on bad syntax too; the byte forms
// read as their int forms do and fail only on overflow.
int parse_time_spec64(char* text, int64_t unit, int64_t* out);
int parse_millitime64(char* text, int64_t unit, int64_t* out);
int parse_bytes64(const char* text, char letter, int64_t* out);
int parse_Kbytes64(const char* text, char letter, int64_t* out);
