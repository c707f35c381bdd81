// Splitting in place: request-line fields, header elements, configuration
// lines and words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvlib/htfields.h"

namespace {

using Pieces = std::vector<std::string>;

template <class Next>
Pieces splitAll(const std::string& text, Next next) {
  std::string buf = text;
  char* cursor = buf.data();
  Pieces out;
  while (char* piece = next(&cursor)) {
    out.emplace_back(piece);
    if (out.size() > 100) break;  // a cursor that never moves
  }
  EXPECT_EQ(next(&cursor), nullptr);  // stays at the end
  return out;
}

TEST(Fields, BlankSeparatedWithQuotedFields) {
  struct {
    const char* in;
    Pieces out;
  } cases[] = {
      {"GET /index.html HTTP/1.1", {"GET", "/index.html", "HTTP/1.1"}},
      {"  GET\t\t/a \r\n", {"GET", "/a"}},
      {"Basic dXNlcjpwdw==", {"Basic", "dXNlcjpwdw=="}},
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"\"\" x", {"", "x"}},  // an empty quoted field is a field
      {"\"unterminated x", {"unterminated x"}},
      {"\"q\"tail", {"q", "tail"}},       // text after the closing quote
      {"mid\"dle x", {"mid\"dle", "x"}},  // a quote inside a word is a character
      {"", {}},
      {" \t ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAll(c.in, HTStr_nextField), c.out) << c.in;
  EXPECT_EQ(HTStr_nextField(nullptr), nullptr);
  char* none = nullptr;
  EXPECT_EQ(HTStr_nextField(&none), nullptr);
}

TEST(Fields, HeaderElementsCommaSeparated) {
  struct {
    const char* in;
    Pieces out;
  } cases[] = {
      {"no-cache, max-age=0", {"no-cache", "max-age=0"}},
      {"  close  ", {"close"}},
      {"a,,b, ,c,", {"a", "b", "c"}},  // empty elements do not end the walk
      {"private=\"Set-Cookie, Foo\", no-store", {"private=\"Set-Cookie, Foo\"", "no-store"}},
      {"x=\"a\\\",b\", y", {"x=\"a\\\",b\"", "y"}},  // an escaped quote stays inside
      {"100-continue", {"100-continue"}},
      {"keep alive , te", {"keep alive", "te"}},
      {"", {}},
      {" , ,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAll(c.in, HTStr_nextLine), c.out) << c.in;
}

TEST(ConfigLines, CommentCutByQuoteAndBackslashRules) {
  struct {
    const char* in;
    const char* out;
    int cut;
  } cases[] = {
      {"Pass /a/* /b/*   # mapped", "Pass /a/* /b/*   ", 1},
      {"# whole line", "", 1},
      {"Welcome \"a#b.html\" # c", "Welcome \"a#b.html\" ", 1},
      {"Welcome 'a#b' x", "Welcome 'a#b' x", 0},
      {"Pass \"/a #x", "Pass \"/a ", 1},              // no partner: ordinary quote
      {"Pass 'it\"s' #c", "Pass 'it\"s' ", 1},        // the other kind inside
      {"UserAgent a\\#b #c", "UserAgent a\\#b ", 1},  // "\#" stays, backslash too
      {"no comment", "no comment", 0},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    EXPECT_EQ(HTStr_cleanLine(buf.data()), c.cut) << c.in;
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
  EXPECT_EQ(HTStr_cleanLine(nullptr), 0);
}

Pieces wordsOf(const std::string& line, int* count = nullptr) {
  std::string buf = line;
  HTStr_cleanLine(buf.data());
  char* words[HT_WORDS_MAX + 1];
  int n = HTStr_words(buf.data(), words);
  if (count) *count = n;
  EXPECT_EQ(words[n], nullptr);
  return Pieces(words, words + n);
}

TEST(ConfigLines, WordsBlanksQuotesAndDirectiveFolding) {
  struct {
    const char* in;
    Pieces out;
  } cases[] = {
      {"Pass /a/* /b/* # c\n", {"Pass", "/a/*", "/b/*"}},
      {"DNS-Lookup on", {"DNSLookup", "on"}},  // word 0 only loses "-" and "_"
      {"dns_lookup parsing_failed_error", {"dnslookup", "parsing_failed_error"}},
      {"\x01Key\x1Fval\x7Fue\r\n", {"Key", "val\x7Fue"}},  // 1..32 split, 127 does not
      {"Name caf\xC3\xA9 \xA0x", {"Name", "caf\xC3\xA9", "\xA0x"}},
      {"AccessLog \"/var/log/my logs/a\"", {"AccessLog", "/var/log/my logs/a"}},
      {"UserAgent 'Mozilla 4*' x", {"UserAgent", "Mozilla 4*", "x"}},
      {"Welcome \"\" x", {"Welcome", "", "x"}},
      {"A \"b\"c", {"A", "b", "c"}},
      {"Name O'Reilly", {"Name", "O'Reilly"}},   // quote inside a word
      {"Name 'open x", {"Name", "'open", "x"}},  // quote without partner
      {"Welcome \"a#b\" # c", {"Welcome", "a#b"}},
      {"   \t\r\n", {}},
      {"# only", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(wordsOf(c.in), c.out) << c.in;
  char* words[HT_WORDS_MAX + 1];
  EXPECT_EQ(HTStr_words(nullptr, words), 0);
  EXPECT_EQ(words[0], nullptr);
}

TEST(ConfigLines, FiftyWordLimit) {
  auto lineOf = [](int n) {
    std::string line = "Dir";
    for (int i = 1; i < n; ++i) line += " w" + std::to_string(i);
    return line + "\n";
  };
  int count = 0;
  EXPECT_EQ(wordsOf(lineOf(49), &count).back(), "w48");
  EXPECT_EQ(count, 49);
  EXPECT_EQ(wordsOf(lineOf(50), &count).back(), "w49");
  EXPECT_EQ(count, 50);
  // More than fit: the vector is full, the count says "50 or more", and no
  // entry past the vector is written (ASan would see it).
  Pieces many = wordsOf(lineOf(80), &count);
  EXPECT_EQ(count, HT_WORDS_MAX);
  EXPECT_EQ(many.back(), "w49");
}

TEST(ConfigLines, LowerNormalisesNames) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"Active-Days", "activedays"}, {"HTTP_Proxy", "httpproxy"}, {"caf\xC3\x89", "caf\xC3\x89"}, {"--", ""}, {"", ""}};
  for (const auto& c : cases) {
    std::string buf = c.in;
    EXPECT_STREQ(HTStr_lower(buf.data()), c.out);
  }
  EXPECT_EQ(HTStr_lower(nullptr), nullptr);
}

}  // namespace
