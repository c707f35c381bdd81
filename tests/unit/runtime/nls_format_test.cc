// Positional and plain message formatting.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "server/runtime/nls_format.h"

namespace {

// Formats through a non-literal format, as catalog texts arrive.
std::string nls(const char* fmt, ...) {
  // nlsVsprintf is passed no size, so the buffer must exceed the longest text of these tests, 3002
  // characters plus the terminator.
  char buffer[4096];
  va_list args;
  va_start(args, fmt);
  int n = nlsVsprintf(buffer, fmt, args);
  va_end(args);
  // The return value must be the length without the terminator, as with vsprintf. Each call of
  // nls() checks this besides the text.
  EXPECT_EQ(n, static_cast<int>(strlen(buffer)));
  return buffer;
}

std::string plain(const char* fmt, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

TEST(NlsFormat, ReordersStringsAndIntegers) {
  const char* swap = "%2$s-%1$s";
  EXPECT_EQ(nls(swap, "a", "b"), "b-a");
  const char* sentence = "%2$s is %1$d";
  EXPECT_EQ(nls(sentence, 42, "answer"), "answer is 42");
  // Argument 2 is printed twice, first padded on the left to five columns, then without a width.
  // The minus flag pads 7 on the right to four columns.
  const char* around = "100%% [%2$5s|%1$-4d] %2$s%%";  // repeats, %% and text around
  EXPECT_EQ(nls(around, 7, "ab"), "100% [   ab|7   ] ab%");
  // The unused argument still occupies a place: the int 2 has to be stepped over before "three"
  // can be fetched as argument 3.
  const char* skips = "%3$s/%1$s";  // argument 2 is never printed
  EXPECT_EQ(nls(skips, "one", 2, "three"), "three/one");
  const char* catalog = "%1$u active, <br>%2$u maximum";
  EXPECT_EQ(nls(catalog, 3u, 40u), "3 active, <br>40 maximum");
}

TEST(NlsFormat, ReadsEachArgumentWithItsType) {
  int marker = 0;
  void* p = &marker;
  // Arguments can only be fetched in the order they were passed, each with its own type. The
  // backward format names the last one first, so all types must be known before the first fetch.
  // 1LL << 40 and 1 << 33 do not fit in 32 bits, so a fetch that is too narrow changes the text.
  const char* forward = "%1$s %2$d %3$f %4$p %5$lld %6$zu %7$Lf %8$c %9$ld";
  const char* backward = "%9$ld %8$c %7$Lf %6$zu %5$lld %4$p %3$f %2$d %1$s";
  std::string expectForward = plain("%s %d %f %p %lld %zu %Lf %c %ld", "str", -12, 2.5, p, 1LL << 40,
                                    static_cast<size_t>(1) << 33, 1.25L, 'x', -7L);
  EXPECT_EQ(nls(forward, "str", -12, 2.5, p, 1LL << 40, static_cast<size_t>(1) << 33, 1.25L, 'x', -7L), expectForward);
  std::string expectBackward = plain("%ld %c %Lf %zu %lld %p %f %d %s", -7L, 'x', 1.25L, static_cast<size_t>(1) << 33,
                                     1LL << 40, p, 2.5, -12, "str");
  EXPECT_EQ(nls(backward, "str", -12, 2.5, p, 1LL << 40, static_cast<size_t>(1) << 33, 1.25L, 'x', -7L),
            expectBackward);
  // Doubles in registers of their own, mixed with integers and strings.
  const char* mixed = "%3$.1f<%1$s>%2$.2e";
  // 0.25 lies exactly halfway between 0.2 and 0.3 and rounds to the even digit, hence 0.2.
  EXPECT_EQ(nls(mixed, "s", 1.5e10, 0.25), "0.2<s>1.50e+10");
}

TEST(NlsFormat, OtherFormatsAreOrdinaryPrintfFormats) {
  const char* cases[] = {
      "%s and %1$s",  // mixed with a plain conversion
      "%2$s %s",      // mixed the other way
      "%s then %s",   // plain
  };
  for (const char* fmt : cases) EXPECT_EQ(nls(fmt, "a", "b"), plain(fmt, "a", "b")) << fmt;
  const char* starred = "%1$*2$d|";  // a '*' width is not reordered here
  EXPECT_EQ(nls(starred, 7, 4), plain(starred, 7, 4));
  EXPECT_EQ(nls("no conversion at all"), "no conversion at all");
}

TEST(NlsFormat, ThirtyOnePositionalConversionsAndThirtyTwo) {
  // The format counts down, so for 31 the expected text runs 310,300, and so on to 10. Both rounds
  // pass 32 arguments; in the first the last one stays unread.
  for (int count : {31, 32}) {
    std::string fmt, expect;
    for (int n = count; n >= 1; --n) {
      fmt += "%" + std::to_string(n) + "$d,";
      expect += std::to_string(n * 10) + ",";
    }
    EXPECT_EQ(nls(fmt.c_str(), 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190,
                  200, 210, 220, 230, 240, 250, 260, 270, 280, 290, 300, 310, 320),
              expect)
        << count;
  }
}

TEST(NlsFormat, LongPositionalFormatIsNotCut) {
  std::string fmt(3000, 'x');
  fmt += "%2$s%1$s";
  EXPECT_EQ(nls(fmt.c_str(), "A", "B"), std::string(3000, 'x') + "BA");
}

TEST(NlsFormat, BoundedBufferStreamAndNullFormat) {
  const char* swap = "%2$s-%1$s";
  char small[5];
  // The result is the full length of def-abc, 7, although five bytes hold only four characters and
  // the terminator.
  EXPECT_EQ(nlsSnprintf(small, sizeof small, swap, "abc", "def"), 7);
  EXPECT_STREQ(small, "def-");
  EXPECT_EQ(nlsSnprintf(small, sizeof small, "%s", "abcdefgh"), 8);
  EXPECT_STREQ(small, "abcd");
  // With no buffer and size 0 the call only measures.
  EXPECT_EQ(nlsSnprintf(nullptr, 0, swap, "abc", "def"), 7);

  char buffer[16] = "untouched";
  EXPECT_EQ(nlsSprintf(buffer, nullptr), 0);
  // A null format must still end the buffer at its start; otherwise the old text would remain.
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(nlsPrintf(nullptr), 0);

  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(nlsFprintf(f, swap, "x", "yz"), 4);
  EXPECT_EQ(nlsFprintf(f, "|%d", 5), 2);
  // A stream open for update must be repositioned between writing and reading.
  rewind(f);
  char back[32] = {};
  ASSERT_NE(fgets(back, sizeof back, f), nullptr);
  EXPECT_STREQ(back, "yz-x|5");
  fclose(f);
}

}  // namespace
