// HTTP dates, time spans, byte counts and span texts.
#include "server/utils/time_parsers.h"

#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "corvlib/catalog.h"
#include "corvlib/httime.h"
#include "corvlib/trace.h"
#include "server/utils/engine_messages.h"

namespace {

constexpr HTTraceComponent kTraceDate = HT_TRACE_DATE;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The C locale, for conversions that must not follow the process locale;
// (locale_t)0 when it cannot be made.
locale_t cLocale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// ---------------------------------------------------------------------------
// HTTP dates

// A date text after its leading blanks, read at fixed offsets. Every read is
// checked against the text's real length: past the end a character reads
// as NUL, which no field accepts.
struct DateText {
  const char* s;
  size_t n;

  char at(size_t i) const { return i < n ? s[i] : '\0'; }
  size_t left(size_t i) const { return i < n ? n - i : 0; }
  size_t skip(size_t i, const char* set) const {
    while (i < n && strchr(set, s[i]) && s[i] != '\0') ++i;
    return i;
  }
  // Two-digit field: "04" and " 4" both give 4; -1 when it is neither.
  int two(size_t i) const {
    char a = at(i), b = at(i + 1);
    if (!isDigit(b)) return -1;
    if (isDigit(a)) return (a - '0') * 10 + (b - '0');
    return a == ' ' ? b - '0' : -1;
  }
  // Four-digit field (years); -1 unless all four are digits.
  int four(size_t i) const {
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = at(i + k);
      if (!isDigit(c)) return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  }
  int month(size_t i) const { return left(i) >= 3 ? HTTime_monthNumber(s + i) : -1; }
  // After the seconds: blanks and line ends, then nothing or "GMT".
  bool gmtTail(size_t i) const {
    i = skip(i, " \t\r\n");
    return i >= n || (left(i) >= 3 && strncasecmp(s + i, "GMT", 3) == 0);
  }
};

struct DateFields {
  int year = -1;   // full year
  int month = -1;  // 0-11
  int day = -1;
  int hour = -1;
  int minute = -1;
  int second = -1;
  int64_t zone = 0;  // seconds east of UTC
};

// Places a two-digit year (years since 1900) in the latest century that
// keeps it at most 10 years after the current UTC year.
int centuryYear(int yy) {
  time_t now = static_cast<time_t>(HTTime_now());
  struct tm t;
  int current = gmtime_r(&now, &t) ? t.tm_year : 126;
  int k = current - yy + 10;
  int hundreds = k >= 0 ? k / 100 : -((-k + 99) / 100);
  return 1900 + yy + 100 * hundreds;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && leapYear(year) ? 29 : kDays[month];
}

// "Sunday, 06-Nov-94 08:49:37 GMT", r after the comma and blanks.
bool readRfc850(const DateText& r, DateFields& f) {
  if (r.n < 22) return false;
  f.day = r.two(0);
  f.month = r.month(3);
  int yy = r.two(7);
  f.year = yy < 0 ? -1 : centuryYear(yy);
  size_t p = r.skip(9, " \t");
  if (r.left(p) < 8) return false;
  f.hour = r.two(p);
  f.minute = r.two(p + 3);
  f.second = r.two(p + 6);
  return r.gmtTail(p + 8);
}

// "Sun, 06 Nov 1994 08:49:37 GMT", r after the comma and blanks.
bool readRfc1123(const DateText& r, DateFields& f) {
  if (r.n < 24) return false;
  f.day = r.two(0);
  size_t p = r.skip(2, " \t");
  f.month = r.month(p);
  p = r.skip(p + 3, " \t");
  f.year = r.four(p);
  p = r.skip(p + 4, " \t");
  if (r.left(p) < 8) return false;
  f.hour = r.two(p);
  f.minute = r.two(p + 3);
  f.second = r.two(p + 6);
  return r.gmtTail(p + 8);
}

// "YYYY.MM.DDTHH:MM-0000".
bool isIsoForm(const DateText& s) {
  return s.n >= 21 && isDigit(s.at(0)) && s.at(4) == '.' && s.at(7) == '.' && s.at(10) == 'T';
}

void readIso(const DateText& s, DateFields& f) {
  f.year = s.four(0);
  int mon = s.two(5);
  f.month = mon < 1 ? -1 : mon - 1;
  f.day = s.two(8);
  f.hour = s.two(11);
  f.minute = s.two(14);
  f.second = 0;
  int zh = s.two(17), zm = s.two(19);
  char sign = s.at(16);
  if (zh < 0 || zm < 0 || (sign != '+' && sign != '-')) {
    f.year = -1;  // not a zone: reject the date
    return;
  }
  f.zone = static_cast<int64_t>(zh) * 3600 + zm * 60;
  if (sign == '-') f.zone = -f.zone;
}

// "Sun Nov  6 08:49:37 1994".
bool readAsctime(const DateText& s, DateFields& f) {
  if (s.n < 24) return false;
  f.day = s.two(8);
  f.month = s.month(4);
  f.year = s.four(20);
  f.hour = s.two(11);
  f.minute = s.two(14);
  f.second = s.two(17);
  return true;
}

time_t toSeconds(const DateFields& f) {
  bool ok = f.second >= 0 && f.second <= 59 && f.minute >= 0 && f.minute <= 59 && f.hour >= 0 && f.hour <= 23 &&
            f.month >= 0 && f.month <= 11 && f.year >= 1970 && f.year <= 2500 && f.day >= 1 &&
            f.day <= daysInMonth(f.year, f.month);
  int64_t t = -1;
  if (ok) {
    struct tm tm {};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    t = HTTime_fromGmt(&tm) - f.zone;
  }
  if (t < 0) {
    HTTRACE(kTraceDate, "ERROR....... Parsed illegal time: %02d.%02d.%04d %02d:%02d:%02d\n", f.day, f.month + 1, f.year,
            f.hour, f.minute, f.second);
    return 0;
  }
  return static_cast<time_t>(t);
}

// ---------------------------------------------------------------------------
// Time spans

struct SpanUnit {
  const char* name;
  int64_t seconds;
};

constexpr SpanUnit kSpanUnits[] = {
    {"sec", 1},
    {"min", 60},
    {"hour", 3600},
    {"day", 86400},
    {"week", 604800},
    {"fortnight", 1209600},
    {"moon", 2419200},
    {"month", 2592000},
    {"year", 31536000},
    {"decade", 315360000},
    {"forever", 315360000},
};

enum class SpanResult { Ok, Bad, Overflow };

bool addProduct(int64_t& sum, int64_t a, int64_t b) {
  int64_t p;
  return !__builtin_mul_overflow(a, b, &p) && !__builtin_add_overflow(sum, p, &sum);
}

// Lower-cases the text and cuts trailing blanks and control characters;
// false when nothing but such characters is left.
bool prepareSpan(char* text) {
  size_t n = strlen(text);
  while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= ' ') text[--n] = '\0';
  for (size_t i = 0; i < n; ++i) text[i] = lower(text[i]);
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(text[i]) > ' ') return true;
  }
  return false;
}

SpanResult readSpan(char* text, int64_t unit, int64_t* out) {
  *out = 0;
  if (!text || !prepareSpan(text)) return SpanResult::Bad;
  std::string_view s(text);
  size_t i = 0;
  int64_t total = 0;
  int colons = 0;
  bool first = true;
  bool overflow = false;
  static constexpr int64_t kColonFactor[3] = {3600, 60, 1};
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t digitsAt = i;
    int64_t value = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, s[i] - '0', &value)) {
        overflow = true;
      }
      ++i;
    }
    bool hadDigits = i > digitsAt;
    while (i < s.size() && isBlank(s[i])) ++i;
    if (i >= s.size() && first) {
      if (!addProduct(total, value, unit)) overflow = true;
      break;
    }
    first = false;
    const SpanUnit* u = nullptr;
    for (const SpanUnit& cand : kSpanUnits) {
      if (s.substr(i).starts_with(cand.name)) {
        u = &cand;
        break;
      }
    }
    if (u) {
      // A unit word without a number counts one of it ("forever").
      if (!addProduct(total, hadDigits ? value : 1, u->seconds)) overflow = true;
      while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || s[i] == ',')) ++i;
      continue;
    }
    if (i < s.size() && s[i] != ':') {
      HTTRACE(kTraceDate, "ERROR....... Invalid time specifier: %s\n", text);
      return SpanResult::Bad;
    }
    if (colons >= 3) {
      HTTRACE(kTraceDate, "ERROR....... Too many colons in time specifier: %s\n", text);
      return SpanResult::Bad;
    }
    if (!addProduct(total, value, kColonFactor[colons++])) overflow = true;
    if (i < s.size()) ++i;  // the colon
  }
  if (overflow) return SpanResult::Overflow;
  *out = total;
  return SpanResult::Ok;
}

int saturateInt(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Stores a 64-bit span into an int result: an overflow saturates.
int spanToInt(SpanResult r, int64_t value, int* out) {
  if (r == SpanResult::Bad) return 0;
  *out = r == SpanResult::Overflow ? INT_MAX : saturateInt(value);
  return 1;
}

// Milliseconds of a span whose last number is followed by "milli...".
SpanResult readMillis(char* text, int64_t unit, int64_t* out) {
  int64_t seconds;
  SpanResult r = readSpan(text, unit, &seconds);
  if (r == SpanResult::Ok) {
    if (__builtin_mul_overflow(seconds, 1000, out)) r = SpanResult::Overflow;
    return r;
  }
  *out = 0;
  if (!text) return SpanResult::Bad;
  char* milli = strstr(text, "milli");
  if (!milli) return r;
  char* end = milli;
  while (end > text && isBlank(end[-1])) --end;
  char* start = end;
  while (start > text && isDigit(start[-1])) --start;
  if (start == end) return SpanResult::Bad;
  int64_t ms = 0;
  auto [ptr, ec] = std::from_chars(start, end, ms);
  if (ec != std::errc() || ptr != end) return SpanResult::Overflow;
  int64_t lead = 0;
  bool leadText = false;
  for (char* p = text; p < start; ++p) leadText = leadText || !isBlank(*p);
  if (leadText) {
    // The leading span is read from a copy, so the caller's text stays whole
    // for its error message.
    std::string head(text, static_cast<size_t>(start - text));
    SpanResult lr = readSpan(head.data(), unit, &lead);
    if (lr != SpanResult::Ok) return lr;
    if (__builtin_mul_overflow(lead, 1000, &lead)) return SpanResult::Overflow;
  }
  if (__builtin_add_overflow(lead, ms, out)) {
    *out = 0;
    return SpanResult::Overflow;
  }
  return SpanResult::Ok;
}

// ---------------------------------------------------------------------------
// Byte counts

// The unit letter after a number: the first character after blanks and
// control characters, or the caller's letter when there is none.
char unitLetter(const char* p, char letter) {
  while (*p && static_cast<unsigned char>(*p) <= ' ') ++p;
  char c = *p ? *p : letter;
  return c ? upper(c) : 'B';
}

const char* skipSpace(const char* p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  return p;
}

// Reads a signed decimal integer as strtol does, saturating on overflow.
const char* readInteger(const char* p, int64_t* value, bool* overflow) {
  p = skipSpace(p);
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t v = 0;
  while (isDigit(*p)) {
    int d = *p - '0';
    if (!*overflow && (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, negative ? -d : d, &v))) {
      *overflow = true;
      v = negative ? INT64_MIN : INT64_MAX;
    }
    ++p;
  }
  *value = v;
  return p;
}

int shiftOf(char letter, const char* text) {
  switch (letter) {
    case 'B': return 0;
    case 'K': return 10;
    case 'M': return 20;
    case 'G': return 30;
    default: HTTRACE(kTraceDate, "Unknown letter after byte count: %s\n", text); return 0;
  }
}

// Byte count saturated to 64 bits; false when it did not fit.
bool readBytes(const char* text, char letter, int64_t* out) {
  *out = 0;
  if (!text) return true;
  int64_t v = 0;
  bool overflow = false;
  const char* p = readInteger(text, &v, &overflow);
  int shift = shiftOf(unitLetter(p, letter), text);
  if (overflow || __builtin_mul_overflow(v, int64_t{1} << shift, out)) {
    *out = v < 0 ? INT64_MIN : INT64_MAX;
    return false;
  }
  return true;
}

// Kilobytes of a decimal fraction with a unit, saturated to 64 bits; false
// when it did not fit or is not a finite number.
bool readKbytes(const char* text, char letter, int64_t* out) {
  *out = 0;
  if (!text) return true;
  // strtod under the C locale: "1.5" is one and a half in every locale.
  locale_t cl = cLocale();
  char* ptr = nullptr;
  double v = cl ? strtod_l(text, &ptr, cl) : strtod(text, &ptr);
  double factor;
  switch (char c = unitLetter(ptr, letter)) {
    case 'B': factor = 1.0 / 1024; break;
    case 'K': factor = 1; break;
    case 'M': factor = 1024; break;
    case 'G': factor = 1048576; break;
    default:
      shiftOf(c, text);  // traces the unknown letter
      factor = 1.0 / 1024;
  }
  v = std::trunc(v * factor);
  if (std::isnan(v)) return false;  // "nan" is no size
  if (!std::isfinite(v) || v >= 9223372036854775807.0 || v < -9223372036854775808.0) {
    *out = v < 0 ? INT64_MIN : INT64_MAX;
    return false;
  }
  *out = static_cast<int64_t>(v);
  return true;
}

// ---------------------------------------------------------------------------
// Span texts

// Conversion letters of a format ("%d hours" gives "d"); "?" for anything
// that is not a plain conversion.
bool formatIs(const char* format, const char* kinds) {
  const char* k = kinds;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && strchr("-+ #0123456789.", *p)) ++p;
    if (*p == '\0' || *k != *p) return false;
    ++k;
  }
  return *k == '\0';
}

// The message's text when its conversions are the expected ones, else the
// default; a catalog text that would read the wrong arguments is not used.
const char* spanText(HTMsgNumber number, const char* kinds, const char* fallback) {
  const char* t = HTMsg(number);
  return t && formatIs(t, kinds) ? t : fallback;
}

// The verbose texts share their numbers with the short ones but have their
// own English defaults; a catalog text is used when it is not the short
// English default (that is, when it is a translation).
const char* verboseText(HTMsgNumber number, const char* kinds, const char* fallback) {
  const char* t = HTMsg(number);
  const char* shortDefault = HTCatalog_builtin(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, number);
  if (!t || (shortDefault && strcmp(t, shortDefault) == 0)) return fallback;
  return formatIs(t, kinds) ? t : fallback;
}

// Appends a formatted text to a span text of HT_TIME_SPEC_LEN bytes, cut
// to fit.
CORV_PRINTF(2, 3) void appendf(char* out, const char* format, ...) {
  size_t used = strlen(out);
  if (used + 1 >= HT_TIME_SPEC_LEN) return;
  va_list args;
  va_start(args, format);
  vsnprintf(out + used, HT_TIME_SPEC_LEN - used, format, args);
  va_end(args);
}

struct SpanParts {
  int days, hours, minutes, seconds;
};

SpanParts splitSpan(int s) {
  int rest = s % 86400;
  return {s / 86400, rest / 3600, rest % 3600 / 60, rest % 60};
}

}  // namespace

// ---------------------------------------------------------------------------

time_t parse_http_time(const char* text) {
  if (!text) return 0;
  while (isBlank(*text)) ++text;
  DateFields f;
  if (const char* comma = strchr(text, ',')) {
    const char* r = comma + 1;
    while (isBlank(*r)) ++r;
    DateText rest{r, strlen(r)};
    if (rest.at(2) == '-') {
      HTTRACE(kTraceDate, "Format...... Weekday, 00-Mon-00 00:00:00 GMT\n");
      if (!readRfc850(rest, f)) {
        HTTRACE(kTraceDate, "ERROR....... Not a valid type-1 time format \"%s\"\n", text);
        return 0;
      }
    } else {
      HTTRACE(kTraceDate, "Format...... Wkd, 00 Mon 0000 00:00:00 GMT\n");
      if (!readRfc1123(rest, f)) {
        HTTRACE(kTraceDate, "ERROR....... Not a valid type-2 time format \"%s\"\n", text);
        return 0;
      }
    }
    return toSeconds(f);
  }
  DateText s{text, strlen(text)};
  if (isIsoForm(s)) {
    HTTRACE(kTraceDate, "Format...... YYYY.MM.DDTHH:MM-0000\n");
    readIso(s, f);
    return toSeconds(f);
  }
  HTTRACE(kTraceDate, "Trying...... The Wrong time format: %s\n", text);
  HTTRACE(kTraceDate, "Format...... Wkd Mon 00 00:00:00 0000 GMT\n");
  if (!readAsctime(s, f)) {
    HTTRACE(kTraceDate, "ERROR....... Not a valid type-4 time format \"%s\"\n", text);
    return 0;
  }
  return toSeconds(f);
}

char* http_time_local(const time_t* seconds, char* buf) {
  if (!buf) return nullptr;
  buf[0] = '\0';
  struct tm t;
  if (!seconds || !localtime_r(seconds, &t)) return buf;
  // Day and month names are the English ones whatever the process locale.
  locale_t c = cLocale();
  size_t n = c ? strftime_l(buf, HT_LOCAL_TIME_LEN, "%a, %d %b %Y %H:%M:%S %Z", &t, c)
               : strftime(buf, HT_LOCAL_TIME_LEN, "%a, %d %b %Y %H:%M:%S %Z", &t);
  if (n == 0) buf[0] = '\0';
  return buf;
}

const char* CTIMEfunc(const time_t* seconds) {
  thread_local char buf[64];
  if (!seconds || !ctime_r(seconds, buf)) return "- Event 0 -";
  return buf;
}

int parse_time_spec(char* text, int unit, int* out) {
  if (!out) return 0;
  *out = 0;
  int64_t v;
  SpanResult r = readSpan(text, unit, &v);
  return spanToInt(r, v, out);
}

int parse_millitime(char* text, int unit, int* out) {
  if (!out) return 0;
  *out = 0;
  int64_t v;
  SpanResult r = readMillis(text, unit, &v);
  return spanToInt(r, v, out);
}

int parse_time_spec64(char* text, int64_t unit, int64_t* out) {
  if (!out) return 0;
  SpanResult r = readSpan(text, unit, out);
  if (r != SpanResult::Ok) *out = 0;
  return r == SpanResult::Ok;
}

int parse_millitime64(char* text, int64_t unit, int64_t* out) {
  if (!out) return 0;
  SpanResult r = readMillis(text, unit, out);
  if (r != SpanResult::Ok) *out = 0;
  return r == SpanResult::Ok;
}

int parse_bytes(const char* text, char letter) {
  int64_t v;
  readBytes(text, letter, &v);
  return saturateInt(v);
}

int parse_Kbytes(const char* text, char letter) {
  int64_t v;
  readKbytes(text, letter, &v);
  return saturateInt(v);
}

int parse_bytes64(const char* text, char letter, int64_t* out) {
  int64_t v;
  bool ok = readBytes(text, letter, &v);
  if (out) *out = ok ? v : 0;
  return ok;
}

int parse_Kbytes64(const char* text, char letter, int64_t* out) {
  int64_t v;
  bool ok = readKbytes(text, letter, &v);
  if (out) *out = ok ? v : 0;
  return ok;
}

char* make_time_spec(const int* seconds, char* out) {
  if (!out) return nullptr;
  out[0] = '\0';
  if (!seconds) return out;
  SpanParts p = splitSpan(*seconds);
  char part[HT_TIME_SPEC_LEN] = "";
  if (p.hours != 0) {
    if (p.seconds != 0) {
      appendf(part, "%02d:%02d:%02d", p.hours, p.minutes, p.seconds);
    } else if (p.minutes != 0) {
      appendf(part, "%02d:%02d", p.hours, p.minutes);
    } else {
      appendf(part, spanText(HT_MSG_SPAN_HOURS, "d", "%d hours"), p.hours);
    }
  } else if (p.seconds == 0) {
    appendf(part, spanText(HT_MSG_SPAN_MINS, "d", "%d mins"), p.minutes);
  } else if (p.minutes == 0) {
    appendf(part, spanText(HT_MSG_SPAN_SECS, "d", "%d secs"), p.seconds);
  } else {
    appendf(part, " 0:%02d:%02d", p.minutes, p.seconds);
  }
  if (p.days < 1) {
    appendf(out, "%s", part);
  } else if (p.hours == 0 && p.minutes == 0 && p.seconds == 0) {
    appendf(out, spanText(HT_MSG_SPAN_DAYS, "d", "%d days"), p.days);
  } else {
    appendf(out, spanText(HT_MSG_SPAN_DAYS_AND_REST, "ds", "%d days %s"), p.days, part);
  }
  return out;
}

char* make_time_specVerbose(const int* seconds, char* out) {
  if (!out) return nullptr;
  out[0] = '\0';
  if (!seconds) return out;
  SpanParts p = splitSpan(*seconds);
  if (p.days >= 1) {
    appendf(out, verboseText(HT_MSG_SPAN_DAYS, "d", "%d days"), p.days);
    appendf(out, " %d:%02d:%02d", p.hours, p.minutes, p.seconds);
    return out;
  }
  struct {
    int value;
    HTMsgNumber number;
    const char* text;
  } const parts[] = {{p.hours, HT_MSG_SPAN_HOURS, "%d hours"},
                     {p.minutes, HT_MSG_SPAN_MINS, "%d minutes"},
                     {p.seconds, HT_MSG_SPAN_SECS, "%d seconds"}};
  for (const auto& part : parts) {
    if (part.value == 0) continue;
    if (out[0]) appendf(out, ", ");
    appendf(out, verboseText(part.number, "d", part.text), part.value);
  }
  return out;
}

int HTStr_isInteger(const char* text) {
  if (!text) return 0;
  if (*text == '-') ++text;
  if (!isDigit(*text)) return 0;
  while (isDigit(*text)) ++text;
  return *text == '\0';
}
