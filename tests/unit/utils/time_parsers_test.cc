// HTTP dates, time spans, byte counts and span texts.
#include "server/utils/time_parsers.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "catalogs/messages.h"
#include "corvlib/catalog.h"
#include "corvlib/httime.h"
#include "trace_capture.h"

namespace {

constexpr time_t k19941106 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The start of the same day, 31777 seconds (8:49:37) earlier; the cases without seconds or with a
// zone offset count from here.
constexpr time_t k19941106Midnight = 784080000;

// Moves the runtime clock to a given UTC time for the life of the object.
class ClockAt {
 public:
  // The runtime clock is shifted, not stopped: it goes on running from the given time, so a test
  // may rely on the year but not on the exact second.
  explicit ClockAt(int64_t when) { HTTime_setOffset(when - static_cast<int64_t>(time(nullptr))); }
  // Puts the offset back to zero and not to an earlier value, so these objects are used one after
  // another and not nested.
  ~ClockAt() { HTTime_setOffset(0); }
};

// A case that parses to a time; the refused texts have a table type with a trace text instead.
struct DateCase {
  const char* text;
  time_t expected;
};

// The dotted form has no seconds, which is why its first case is 37 below the full date. Its zone
// is the local time's distance from UTC and is taken off: 14:30-0100 is 15:30 UTC, and 14:30+0130
// is 13:00 UTC.
TEST(HttpDate, TheFourFormsAndTheirVariants) {
  // The two-digit year 94 is read relative to the current year, so the clock is pinned to keep it
  // at 1994.
  ClockAt clock(1780272000);  // 1 June 2026
  const DateCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", k19941106},
      {"Sunday, 06-Nov-94 08:49:37 GMT", k19941106},
      {"Sun Nov  6 08:49:37 1994", k19941106},
      {"Sun Nov 06 08:49:37 1994 GMT", k19941106},
      {"  \tSun, 06 Nov 1994 08:49:37 gmt\r\n", k19941106},
      {"Sun,06   Nov  1994   08:49:37", k19941106},  // no zone: GMT
      {"1994.11.06T08:49-0000", k19941106 - 37},
      {"1994.11.06T14:30-0100", k19941106Midnight + 15 * 3600 + 30 * 60},
      {"1994.11.06T14:30+0130", k19941106Midnight + 13 * 3600},
      {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},  // past 32 bits, no wrap
      {"Fri, 31 Dec 2500 23:59:59 GMT", 16756761599},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
  };
  for (const DateCase& c : cases) EXPECT_EQ(parse_http_time(c.text), c.expected) << c.text;
}

// Zero is the one sign of failure, so the trace is what tells the reasons apart. A text whose
// layout does not fit is reported with the type that was tried; one whose layout fits but whose
// fields are out of range is reported as an illegal time. The last year accepted is 2500.
// 1970.01.01T00:30+0100 has valid fields but falls 1800 seconds before the epoch once the zone is
// taken off.
TEST(HttpDate, InvalidTextsGiveZeroWithTheirTraces) {
  struct Bad {
    const char* text;
    const char* trace;  // expected in the trace output, or ""
  };
  const Bad cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 +0000", "Not a valid type-2 time format \"Sun, 06 Nov 1994 08:49:37 +0000\""},
      {"Sun, 06 Nov 1994 08:49:37 EST", "type-2"},
      {"Sunday, 06-Nov-94 08:49:37 UTC", "type-1"},
      {"Sunday, 06-Nov-94", "type-1"},
      {"Sun, 06 Nov", "type-2"},
      {"Sun, 06 Nov 1994            ", "type-2"},
      {"Sun Nov  6 08:49", "type-4"},
      {"garbage", "Trying...... The Wrong time format: garbage"},
      {"", "type-4"},
      {",", "type-2"},
      {"Sun, 06 Nov 2501 08:49:37 GMT", "Parsed illegal time: 06.11.2501 08:49:37"},
      {"Wed, 31 Dec 1969 23:59:59 GMT", "Parsed illegal time: 31.12.1969 23:59:59"},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", "Parsed illegal time"},
      {"Sun, 06 Nov 1994 24:00:00 GMT", "Parsed illegal time"},
      {"Sun, 06 Nov 1994 08:60:00 GMT", "Parsed illegal time"},
      {"Sun, 00 Nov 1994 08:49:37 GMT", "Parsed illegal time"},
      {"Fri, 30 Feb 2024 08:49:37 GMT", "Parsed illegal time"},
      {"Sun, 0x Nov 1994 08:49:37 GMT", "Parsed illegal time"},
      {"Sun Nov 32 08:49:37 1994", "Parsed illegal time"},
      {"1994.13.06T14:30-0100", "Parsed illegal time"},
      {"1994.11.06T14:30Z0100", "Parsed illegal time"},  // no zone sign
      {"1970.01.01T00:30+0100", "Parsed illegal time"},  // before 1970 in UTC
  };
  for (const Bad& c : cases) {
    // A new capture for each case keeps the trace of one text from satisfying the check of the
    // next.
    TraceCapture trace({HT_TRACE_DATE});
    EXPECT_EQ(parse_http_time(c.text), 0) << c.text;
    EXPECT_NE(trace.text().find(c.trace), std::string::npos) << c.text;
  }
  EXPECT_EQ(parse_http_time(nullptr), 0);
}

// The whole output is compared, so a date that parses must write its format line and nothing else.
TEST(HttpDate, FormatTraces) {
  TraceCapture trace({HT_TRACE_DATE});
  parse_http_time("Sunday, 06-Nov-94 08:49:37 GMT");
  parse_http_time("Sun, 06 Nov 1994 08:49:37 GMT");
  parse_http_time("1994.11.06T08:49-0000");
  EXPECT_EQ(trace.text(),
            "Format...... Weekday, 00-Mon-00 00:00:00 GMT\n"
            "Format...... Wkd, 00 Mon 0000 00:00:00 GMT\n"
            "Format...... YYYY.MM.DDTHH:MM-0000\n");
}

// A two-digit year is placed at most ten years ahead of the clock, and anything later goes to the
// century before. In 2026, 36 is ten years ahead and stays 2036, while 37 would be eleven and
// becomes 1937.
TEST(HttpDate, TwoDigitYearsFollowTheClock) {
  {
    ClockAt clock(1780272000);  // 2026: 36 is 2036, 37 is 1937 (before 1970: no date)
    EXPECT_EQ(parse_http_time("Tuesday, 01-Jan-36 00:00:00 GMT"), 2082758400);
    TraceCapture trace({HT_TRACE_DATE});
    EXPECT_EQ(parse_http_time("Friday, 01-Jan-37 00:00:00 GMT"), 0);
    // The result is zero for any refused date, so the trace is the place where the chosen century
    // can be seen.
    EXPECT_NE(trace.text().find("01.01.1937"), std::string::npos);
  }
  {
    ClockAt clock(3168806400);  // 2070: 80 is 2080, 81 is 1981
    EXPECT_EQ(parse_http_time("Monday, 01-Jan-80 00:00:00 GMT"), 3471292800);
    EXPECT_EQ(parse_http_time("Thursday, 01-Jan-81 00:00:00 GMT"), 347155200);
  }
}

// Every prefix of every form, in a buffer of exactly its length, is read
// without reading past its end (the sanitizer build checks) and gives 0 or
// the full date's value.
TEST(HttpDate, ShortTextsAreReadWithinTheirLength) {
  const char* forms[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                         "1994.11.06T08:49-0000"};
  for (const char* form : forms) {
    // The clock is not pinned here; the prefixes are compared with what the same form gives now,
    // so the century chosen for 94 does not matter.
    time_t full = parse_http_time(form);
    for (size_t n = 0; n <= strlen(form); ++n) {
      // A heap block without spare room puts the first byte past the NUL outside the allocation,
      // where a sanitizer can catch a read of it. A larger stack buffer would hide it.
      std::unique_ptr<char[]> buf(new char[n + 1]);  // exactly the text and its NUL
      memcpy(buf.get(), form, n);
      buf[n] = '\0';
      time_t t = parse_http_time(buf.get());
      // Some prefixes are complete dates, such as the first form without " GMT", and give the full
      // value. A cut year such as "19" must not turn into some other date.
      EXPECT_TRUE(t == 0 || t == full) << buf.get();
    }
  }
}

TEST(HttpDate, LocalAndCtimeTexts) {
  // The local time texts depend on the process's zone. tzset makes the library take up the changed
  // variable, here and again after it is removed.
  setenv("TZ", "UTC", 1);
  tzset();
  char buf[HT_LOCAL_TIME_LEN];
  time_t t = k19941106;
  EXPECT_STREQ(http_time_local(&t, buf), "Sun, 06 Nov 1994 08:49:37 UTC");
  EXPECT_STREQ(http_time_local(nullptr, buf), "");
  EXPECT_STREQ(CTIMEfunc(&t), "Sun Nov  6 08:49:37 1994\n");
  // The year of this time does not fit the int in struct tm, so the conversion fails. Both
  // functions must then give the same fallback text as for a null pointer.
  time_t huge = static_cast<time_t>(INT64_MAX);
  EXPECT_STREQ(CTIMEfunc(&huge), "- Event 0 -");
  EXPECT_STREQ(http_time_local(&huge, buf), "");
  EXPECT_STREQ(CTIMEfunc(nullptr), "- Event 0 -");
  unsetenv("TZ");
  tzset();
}

// The unit is what a number without a unit word is worth, in seconds. The expected value is in the
// parser's own measure: seconds for parse_time_spec, milliseconds for parse_millitime.
struct SpanCase {
  int unit;
  const char* text;
  int expected;
};

// Taking the table by reference lets the compiler work out its length, so a case can be added
// without changing a count.
template <size_t N>
void expectSpans(int (*parse)(char*, int, int*), const SpanCase (&cases)[N]) {
  for (const SpanCase& c : cases) {
    // The parsers write into the text they are given, so each case is copied from its literal
    // first; writing to a literal is undefined.
    std::string text = c.text;
    int out = -1;
    EXPECT_EQ(parse(text.data(), c.unit, &out), 1) << c.text;
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

// Parts are added up, and a number without a unit takes over the unit before it: "1 hour 30" is 31
// hours, not an hour and 30 minutes. Colon fields are hours, minutes and seconds from the left, so
// "1:2:3" is 3600 + 120 + 3. A moon is 28 days, a month 30, a year 365 and a decade 3650, without
// leap days.
TEST(TimeSpan, NumbersUnitsAndColons) {
  const SpanCase cases[] = {
      {60, "90", 90 * 60},
      {60, "1:30", 3600 + 30 * 60},
      {60, "1 hour, 30 min", 3600 + 30 * 60},
      {1, "2 days", 2 * 86400},
      {60, "1 hour 30", 3600 + 30 * 3600},
      {86400, "3", 3 * 86400},
      {1, "  1 HOUR \t\r\n", 3600},
      {1, "1:2:3", 3723},
      {1, "45 seconds", 45},
      {1, "2 weeks 1 fortnight", 2 * 604800 + 1209600},
      {1, "1 moon", 2419200},
      {1, "1 months", 2592000},
      {1, "2 years", 2 * 31536000},
      {1, "1 decade", 315360000},
      {1, "forever", 315360000},  // a unit word alone counts one of it
      {1, "day", 86400},
  };
  expectSpans(parse_time_spec, cases);
  // Trailing blanks are cut off but leading ones stay, so the caller's pointer still marks the
  // start of the text.
  char text[] = "  1 HOUR  ";
  int out;
  parse_time_spec(text, 1, &out);
  EXPECT_STREQ(text, "  1 hour");  // lower-cased and trimmed in place
}

// A failed parse returns 0 and also sets the result to 0, so the 7 put there beforehand must be
// gone. Signs and fractions are errors. A blank text fails as well but without a trace, since
// there is nothing in it to report.
TEST(TimeSpan, ErrorsAndTheirTraces) {
  struct Bad {
    const char* text;
    const char* trace;
  };
  const Bad cases[] = {
      {"1:2:3:4", "ERROR....... Too many colons in time specifier: 1:2:3:4\n"},
      {"5 parsecs", "ERROR....... Invalid time specifier: 5 parsecs\n"},
      {"-5", "ERROR....... Invalid time specifier: -5\n"},
      {"1.5 hours", "ERROR....... Invalid time specifier: 1.5 hours\n"},
      {"", ""},
      {" \t\n", ""},
  };
  for (const Bad& c : cases) {
    std::string text = c.text;
    int out = 7;
    TraceCapture trace({HT_TRACE_DATE});
    EXPECT_EQ(parse_time_spec(text.data(), 60, &out), 0) << c.text;
    EXPECT_EQ(out, 0) << c.text;
    EXPECT_EQ(trace.text(), c.trace);
  }
  int out = 7;
  EXPECT_EQ(parse_time_spec(nullptr, 1, &out), 0);
  EXPECT_EQ(out, 0);
}

// The int form clamps a value that 64 bits can hold and still reports success: 99999999999 becomes
// INT_MAX. What does not fit 64 bits is refused, be it the number itself, as with twenty nines, or
// the product, as with 9000000000000000 times the 315360000 seconds of a decade.
TEST(TimeSpan, OverflowSaturatesOrIsRefused) {
  char big[] = "99999999999 sec";
  int out = 0;
  EXPECT_EQ(parse_time_spec(big, 1, &out), 1);
  EXPECT_EQ(out, INT_MAX);
  int64_t wide = 0;
  char big2[] = "99999999999 sec";
  EXPECT_EQ(parse_time_spec64(big2, 1, &wide), 1);
  EXPECT_EQ(wide, 99999999999);
  char huge[] = "99999999999999999999";
  EXPECT_EQ(parse_time_spec64(huge, 1, &wide), 0);
  EXPECT_EQ(wide, 0);
  char product[] = "9000000000000000 decade";
  EXPECT_EQ(parse_time_spec64(product, 1, &wide), 0);
}

// The part before the milliseconds follows the rules of time spans and is multiplied by 1000: "2
// sec 500 millisec" is 2000 + 500. A number without a unit still counts in the given unit of
// seconds, so "3" is 3000 and not 3.
TEST(MilliTime, SpansAndMilliseconds) {
  const SpanCase cases[] = {
      {1, "2 sec 500 millisec", 2500},
      {1, "250 milliseconds", 250},
      {1, "250milli", 250},
      {1, "1 min, 5 millis", 60005},
      {1, "3", 3000},
      {60, "2", 120000},
      {1, "1:00", 3600000},
  };
  expectSpans(parse_millitime, cases);
  // Unlike "day" in a time span, "milli" needs a number. A valid millisecond part does not rescue
  // a bad part before it, as in "5 parsecs 3 millis".
  for (const char* bad : {"milli", "xyz 250 millis", "abc", "", "5 parsecs 3 millis"}) {
    std::string text = bad;
    int out = -1;
    EXPECT_EQ(parse_millitime(text.data(), 1, &out), 0) << bad;
    EXPECT_EQ(out, 0) << bad;
  }
  char text[] = "2 Sec 500 Millisec";
  int out;
  parse_millitime(text, 1, &out);
  EXPECT_STREQ(text, "2 sec 500 millisec");  // whole, for the caller's message

  // 3000000 seconds are 3000000000 milliseconds, more than an int holds: the int form clamps, the
  // 64-bit form gives the exact value.
  char big[] = "3000000 sec";
  EXPECT_EQ(parse_millitime(big, 1, &out), 1);
  EXPECT_EQ(out, INT_MAX);
  int64_t wide;
  char big2[] = "3000000 sec";
  EXPECT_EQ(parse_millitime64(big2, 1, &wide), 1);
  EXPECT_EQ(wide, 3000000000);
}

// The letter is the unit for a text that has none, and a unit in the text goes before it: "4KB"
// with 'B' is 4096. Units are powers of 1024, in either case. "2G" is 2147483648, one more than
// INT_MAX, and is clamped; negative counts clamp at INT_MIN.
TEST(ByteCount, UnitsLettersAndSaturation) {
  struct Case {
    const char* text;
    char letter;
    int expected;
  };
  const Case cases[] = {
      {"10", 'K', 10 * 1024},
      {"4KB", 'B', 4096},
      {"4 kbytes", 'B', 4096},
      {"1M", 'K', 1048576},
      {"1g", 'K', 1073741824},
      {"  -2K", 'B', -2048},
      {"7", 'b', 7},
      {"", 'K', 0},
      {"2G", 'K', INT_MAX},
      {"-3G", 'K', INT_MIN},
      {"99999999999999999999", 'B', INT_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bytes(c.text, c.letter), c.expected) << c.text;
  EXPECT_EQ(parse_bytes(nullptr, 'K'), 0);
  {
    TraceCapture trace({HT_TRACE_DATE});
    // An unknown letter makes the count plain bytes. The default 'K' does not step in, or this
    // would be 10240.
    EXPECT_EQ(parse_bytes("10X", 'K'), 10);
    EXPECT_EQ(trace.text(), "Unknown letter after byte count: 10X\n");
  }
  int64_t wide;
  EXPECT_EQ(parse_bytes64("4G", 'K', &wide), 1);
  EXPECT_EQ(wide, int64_t{4} << 30);
  EXPECT_EQ(parse_bytes64("9999999999999999999", 'B', &wide), 0);
  // 8589934592 is 2^33 and a G is 2^30, so the product is 2^63, one past the largest 64-bit value.
  // The number alone fits, so the multiplication has to be checked too.
  EXPECT_EQ(parse_bytes64("8589934592G", 'B', &wide), 0);
  EXPECT_EQ(wide, 0);
}

// The result is in kilobytes and the fraction is dropped towards zero after the unit is applied:
// 1.5M is 1536, 100B is 0 and -1.9 is -1. "nan" counts as 0, and a value too large for an int is
// clamped.
TEST(ByteCount, Kilobytes) {
  struct Case {
    const char* text;
    char letter;
    int expected;
  };
  const Case cases[] = {
      {"1.5M", 'K', 1536}, {"100B", 'K', 0},     {"2048b", 'K', 2}, {"10", 'M', 10240},       {"1.9", 'K', 1},
      {"-1.9", 'K', -1},   {"3G", 'K', 3145728}, {"nan", 'K', 0},   {"1e300G", 'K', INT_MAX}, {"", 'K', 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_Kbytes(c.text, c.letter), c.expected) << c.text;
  int64_t wide;
  // 3000G is 3145728000 kilobytes, which is beyond an int but exact in 64 bits.
  EXPECT_EQ(parse_Kbytes64("3000G", 'K', &wide), 1);
  EXPECT_EQ(wide, int64_t{3000} * 1048576);
  EXPECT_EQ(parse_Kbytes64("1e300", 'K', &wide), 0);
}

// A process whose numeric locale writes "1,5" still reads "1.5M".
TEST(ByteCount, KilobytesIgnoreTheNumericLocale) {
  // The locale is built in a directory of the test's own, so the result does not depend on which
  // locales the machine has installed.
  char dir[] = "/tmp/qellocXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0) << "localedef failed: the test needs the Debian package locales";
  // LOCPATH has to be set before setlocale, which looks there for the compiled locale.
  setenv("LOCPATH", dir, 1);
  ASSERT_TRUE(setlocale(LC_NUMERIC, "de_DE.UTF-8"));
  // Without this check the test could pass under the C locale and prove nothing.
  EXPECT_EQ(strtod("1,5", nullptr), 1.5);  // the locale is in force
  EXPECT_EQ(parse_Kbytes("1.5M", 'K'), 1536);
  EXPECT_EQ(parse_Kbytes("1,5M", 'K'), 0);  // 1 followed by the unknown letter ",": 1 byte
  // The locale holds for the whole process, so it is set back before the directory goes and before
  // other tests read numbers.
  setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  system((std::string("rm -rf ") + dir).c_str());
}

// The brief text depends on which parts are not zero: one part gives a number and a unit, several
// give a clock form, and days go in front. The verbose text lists its parts until there is a day,
// then changes to a clock: 86700 seconds are "1 days 0:05:00". Zero is "0 mins" in brief but empty
// in verbose.
TEST(SpanText, ShortAndVerbose) {
  // The shipped catalog is open here: its short English texts must not
  // replace the verbose defaults.
  HTCatalog_setDirectory(QEL_BINARY_DIR "/share/qelproxy/nls");
  ASSERT_TRUE(HTCatalog_open(HT_CATALOG_ENGINE, 0)) << "catalog 4 not built";
  struct Case {
    int seconds;
    const char* brief;
    const char* verbose;
  };
  const Case cases[] = {
      {0, "0 mins", ""},
      {45, "45 secs", "45 seconds"},
      {120, "2 mins", "2 minutes"},
      {125, " 0:02:05", "2 minutes, 5 seconds"},
      {3600, "1 hours", "1 hours"},
      {3660, "01:01", "1 hours, 1 minutes"},
      {3605, "01:00:05", "1 hours, 5 seconds"},
      {3661, "01:01:01", "1 hours, 1 minutes, 1 seconds"},
      {86400, "1 days", "1 days 0:00:00"},
      {86400 + 300, "1 days 5 mins", "1 days 0:05:00"},
      {90061, "1 days 01:01:01", "1 days 1:01:01"},
      {INT_MAX, "24855 days 03:14:07", "24855 days 3:14:07"},
  };
  for (const Case& c : cases) {
    // Both calls write to the same buffer, so the brief text is compared before the verbose one
    // replaces it.
    char out[HT_TIME_SPEC_LEN];
    EXPECT_STREQ(make_time_spec(&c.seconds, out), c.brief) << c.seconds;
    EXPECT_STREQ(make_time_specVerbose(&c.seconds, out), c.verbose) << c.seconds;
  }
}

// Builds a small catalog for a made-up locale and shows that a translated text is used where its
// conversions fit, and the built-in text where they do not.
TEST(SpanText, TranslatedCatalogTextsAndBadFormats) {
  char dir[] = "/tmp/qelcatXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string loc = std::string(dir) + "/xx_YY";
  ASSERT_EQ(system(("mkdir -p " + loc).c_str()), 0);
  {
    FILE* m = fopen((std::string(dir) + "/t.msg").c_str(), "w");
    ASSERT_TRUE(m);
    // 485 translated; 484 and 487 with conversions that do not fit their
    // arguments, which must not be used.
    fputs("$quote \"\n$set 1\n485 \"%d Minuten\"\n484 \"%s hours\"\n487 \"%s %d\"\n", m);
    fclose(m);
  }
  // The catalog has to lie in a directory named after the locale, below the one given to
  // HTCatalog_setDirectory, to be found once the locale is set.
  ASSERT_EQ(system(("gencat " + loc + "/qelproxy4.cat " + dir + "/t.msg").c_str()), 0);
  HTCatalog_setDirectory(dir);
  HTCatalog_setLocale("xx_YY");
  char out[HT_TIME_SPEC_LEN];
  int s = 120;
  EXPECT_STREQ(make_time_spec(&s, out), "2 Minuten");
  EXPECT_STREQ(make_time_specVerbose(&s, out), "2 Minuten");
  s = 7200;
  // With the catalog's "%s hours" the integer 2 would be read as a pointer, so the built-in format
  // has to be used here.
  EXPECT_STREQ(make_time_spec(&s, out), "2 hours");
  s = 86400 + 45;
  EXPECT_STREQ(make_time_spec(&s, out), "1 days 45 secs");
  // Directory and locale are shared by later tests, so they are set back before the temporary
  // catalog is deleted.
  HTCatalog_setLocale("en_US");
  HTCatalog_setDirectory(QEL_BINARY_DIR "/share/qelproxy/nls");
  system((std::string("rm -rf ") + dir).c_str());
}

// The form alone is judged: leading zeros pass, while a plus sign, a lone minus or a blank at
// either end does not. Null counts as not an integer.
TEST(StrIsInteger, OptionalMinusThenDigitsOnly) {
  for (const char* yes : {"0", "123", "-12", "007"}) EXPECT_EQ(HTStr_isInteger(yes), 1) << yes;
  for (const char* no : {"", "-", "--1", "+1", "1a", " 1", "1 ", "1.0"}) EXPECT_EQ(HTStr_isInteger(no), 0) << no;
  EXPECT_EQ(HTStr_isInteger(nullptr), 0);
}

}  // namespace
