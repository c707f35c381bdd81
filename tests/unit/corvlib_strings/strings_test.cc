// Heap strings, case folding, numbers, %-decoding, search, trim and hash.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/value.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(HeapStrings, CopyAndCatReplaceFreeAndAlias) {
  char* s = nullptr;
  EXPECT_STREQ(HTSACopy(&s, "abc"), "abc");
  EXPECT_STREQ(HTSACat(&s, "def"), "abcdef");
  EXPECT_STREQ(HTSACat(&s, nullptr), "abcdef");  // NULL appends nothing
  // Copying or appending a piece of the string itself (ASan catches a
  // use-after-free here).
  EXPECT_STREQ(HTSACat(&s, s + 3), "abcdefdef");
  EXPECT_STREQ(HTSACopy(&s, s + 6), "def");
  EXPECT_EQ(HTSACopy(&s, nullptr), nullptr);
  EXPECT_EQ(s, nullptr);
  EXPECT_STREQ(HTSACat(&s, "x"), "x");  // onto nothing: a copy
  free(s);
  EXPECT_EQ(HTSACopy(nullptr, "a"), nullptr);
}

TEST(CaseFolding, AsciiLettersOnlyBytesUnsigned) {
  struct {
    const char *a, *b;
    int expected;  // sign
  } cases[] = {
      {"Content-Type", "content-type", 0},
      {"abc", "abd", -1},
      {"ABD", "abc", 1},
      {"abc", "ab", 1},
      {"", "", 0},
      {"\xC4", "\xE4", -1},  // bytes above 127 are not folded
      {"a", "\xC4", -1},     // and compare as unsigned bytes
      {"[", "a", -1},        // '[' (0x5B) sorts before 'a', not after 'A'
      {nullptr, nullptr, 0},
      {nullptr, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(sign(strcasecomp(c.a, c.b)), c.expected);
    EXPECT_EQ(sign(HTKeyword_compare(c.a, c.b)), c.expected);
  }
  EXPECT_EQ(strncasecomp("chunked, gzip", "CHUNKED", 7), 0);
  EXPECT_NE(strncasecomp("chunk", "CHUNKED", 7), 0);
  EXPECT_EQ(HTKeyword_ncompare("Max-Age=5", "max-age", 7), 0);
  EXPECT_EQ(strncasecomp("a", "b", 0), 0);
  EXPECT_EQ(HTChar_upper('q'), 'Q');
  EXPECT_EQ(HTChar_upper('Q'), 'Q');
  EXPECT_EQ(HTChar_upper(0xE4), 0xE4);
  EXPECT_EQ(HTChar_upper(-28), -28);
}

TEST(CaseFolding, HeaderKeywordsKeepDashAndUnderscoreDirectivesDoNot) {
  // "Content_Length" must not pass for Content-Length in a request header.
  EXPECT_NE(HTKeyword_compare("Content_Length", "Content-Length"), 0);
  EXPECT_NE(HTKeyword_compare("ContentLength", "content-length"), 0);
  for (const char* spelling : {"DNS-Lookup", "dns_lookup", "DnsLookup", "-dns--lookup_"})
    EXPECT_EQ(HTKeyword_compareDirective(spelling, "dnslookup"), 0) << spelling;
  EXPECT_LT(HTKeyword_compareDirective("dns-look", "dnslookup"), 0);
  EXPECT_GT(HTKeyword_compareDirective("dnslookups", "dns_lookup"), 0);
  EXPECT_NE(HTKeyword_compareDirective("dnslookup", ""), 0);
}

TEST(Numbers, DecimalTextAndLength) {
  struct {
    long long value;
    const char* text;
  } cases[] = {{0, "0"},
               {7, "7"},
               {-7, "-7"},
               {1234567890, "1234567890"},
               {LLONG_MAX, "9223372036854775807"},
               {LLONG_MIN, "-9223372036854775808"}};
  for (const auto& c : cases) {
    char buf[HT_INT_TEXT_SIZE];
    memset(buf, 'x', sizeof buf);
    int length = -1;
    EXPECT_EQ(HTInt_toText(c.value, buf, &length), buf);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(length, static_cast<int>(strlen(c.text)));
  }
  char buf[HT_INT_TEXT_SIZE];
  EXPECT_STREQ(HTInt_toText(42, buf, nullptr), "42");
  EXPECT_EQ(HTInt_toText(1, nullptr, nullptr), nullptr);
}

TEST(PercentDecoding, UnEscapeKeepsBadEscapesAndNul) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"/a%20b", "/a b"},
      {"%41%62%3d", "Ab="},
      {"%2541", "%41"},              // one pass: the decoded "%" is not decoded again
      {"100%", "100%"},              // nothing after "%"
      {"%4", "%4"},                  // one digit, then the end
      {"%zz%4g", "%zz%4g"},          // not hexadecimal: kept literally
      {"%%41", "%A"},                // the first "%" is kept, the second decodes
      {"/x%00.html", "/x%00.html"},  // never a NUL inside the text
      {"%ff", "\xff"},
      {"a+b", "a+b"},  // "+" is not a blank in a path
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    EXPECT_STREQ(HTUnEscape(buf.data()), c.out) << c.in;
  }
  EXPECT_EQ(HTUnEscape(nullptr), nullptr);
}

TEST(PercentDecoding, FormValueRules) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"a%20b", "a b"}, {"%2541", "%41"},  // the scan goes on after the new byte
      {"%4a%4A", "JJ"}, {"%G1", "\x01"},   // a non-digit counts as 0
      {"%1G", "\x10"},  {"x%zz", "x"},     // 0 ends the text
      {"ab%", "ab%"},                      // fewer than two characters after "%"
      {"ab%4", "ab%4"}, {"%%%41", ""},     // the first "%" takes "%%": two non-digits, byte 0
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    HTUnescapeInPlace(buf.data());
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
  std::string form = "tracelog=%7Euser%2Fa+b.log";
  HTPlusToSpace(form.data());
  HTUnescapeInPlace(form.data());
  EXPECT_STREQ(form.c_str(), "tracelog=~user/a b.log");
  HTPlusToSpace(nullptr);
  HTUnescapeInPlace(nullptr);
}

TEST(Search, CaseFindTrimReplace) {
  const char* line = "Connection: Keep-Alive, CLOSE";
  EXPECT_EQ(HTStr_caseFind(line, "close"), line + 24);
  EXPECT_EQ(HTStr_caseFind(line, "keep-alive,"), line + 12);
  EXPECT_EQ(HTStr_caseFind(line, "closed"), nullptr);  // runs off the end
  EXPECT_EQ(HTStr_caseFind(line, ""), line);
  EXPECT_STREQ(HTStr_caseFind("aaAB", "ab"), "AB");  // restarts after a partial match
  EXPECT_EQ(HTStr_caseFind(nullptr, "a"), nullptr);

  char value[] = " \t text/html \r\n";
  EXPECT_STREQ(HTStr_trim(value), "text/html");
  char blank[] = " \t\r\n";
  EXPECT_STREQ(HTStr_trim(blank), "");
  EXPECT_EQ(HTStr_trim(nullptr), nullptr);

  char path[] = "C:\\etc\\qel\\proxy.cnf";
  EXPECT_STREQ(HTStr_replaceChar(path, '\\', '/'), "C:/etc/qel/proxy.cnf");
  char same[] = "abc";
  EXPECT_STREQ(HTStr_replaceChar(same, '\0', 'x'), "abc");
}

TEST(Html, EscapedForTextAndQuotedAttributes) {
  char* out = HTStr_escapeHtml("a<b>&\"c\" 'd' \xC4");
  EXPECT_STREQ(out, "a&lt;b&gt;&amp;&quot;c&quot; &#39;d&#39; \xC4");
  free(out);
  out = HTStr_escapeHtml(nullptr);
  EXPECT_STREQ(out, "");
  free(out);
}

TEST(Hash, StableFnv1aAndBuckets) {
  // Published FNV-1a 32-bit values: every engine of an array must agree.
  EXPECT_EQ(HTStr_hash("", 0), 0x811c9dc5u);
  EXPECT_EQ(HTStr_hash("a", 0), 0xe40c292cu);
  EXPECT_EQ(HTStr_hash("foobar", 0), 0xbf9cf968u);
  EXPECT_EQ(HTStr_hash("foobar", 37), 0xbf9cf968u % 37);
  EXPECT_NE(HTStr_hash("/etc/passwd", 0), HTStr_hash("/ETC/PASSWD", 0));
  EXPECT_EQ(HTStr_hash("\xff\xfe", 0), HTStr_hash("\xff\xfe", 0));
  EXPECT_EQ(HTStr_hash(nullptr, 37), 0u);
}

TEST(SwitchWords, OnOffNeitherAndTheFlagTest) {
  struct {
    const char* word;
    int expected;  // 1 on, 0 off, -1 neither
  } cases[] = {
      {"on", 1},  {"ON", 1},  {"Yes", 1},    {"true", 1}, {"1", 1},       {"enable", 1},   {"Enabled", 1},
      {"off", 0}, {"No", 0},  {"FALSE", 0},  {"0", 0},    {"disable", 0}, {"disabled", 0}, {"onward", -1},
      {"", -1},   {"10", -1}, {"10000", -1}, {"o", -1},   {nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word ? c.word : "(null)");
    EXPECT_EQ(HTValue_onOff(c.word), c.expected);
    int on = 7;
    EXPECT_EQ(HTValue_flag(c.word, &on), c.expected >= 0 ? 1 : 0);
    EXPECT_EQ(on, c.expected >= 0 ? c.expected : 7);  // untouched for other words
  }
  EXPECT_EQ(HTValue_flag("off", nullptr), 1);
}

}  // namespace
