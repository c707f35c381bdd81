// The authentication-file lexer and the field reader.
#include <gtest/gtest.h>

#include <string>

#include "auth_fixture.h"
#include "corvlib/list.h"
#include "server/auth/auth_fields.h"
#include "server/auth/auth_lex.h"

namespace {

using authtest::textStream;

// Every token of a stream up to the end, written as "8:word 4 2 ... 1".
std::string tokens(const std::string& text, int quoted = 0, int keep = 0) {
  LTHD* lthd = authtest::threadContext();
  FILE* f = textStream(text);
  HTLex_reset(lthd);
  HTLex_setQuoted(quoted, keep, lthd);
  std::string out;
  for (int i = 0; i < 100; ++i) {
    int t = HTLex_next(f, lthd);
    if (!out.empty()) out += ' ';
    out += std::to_string(t);
    if (t == LEX_ALPH_STR || t == LEX_TMPL_STR) out += std::string(":") + HTLex_text(lthd);
    if (t == LEX_EOF) break;
  }
  fclose(f);
  return out;
}

struct LexCase {
  const char* input;
  int quoted;
  int keep;
  const char* expected;
};

TEST(AuthLexer, TokensOfLines) {
  const LexCase cases[] = {
      {"a,b\n", 0, 0, "8:a 4 8:b 2 1"},
      {"*.html\n", 0, 0, "9:*.html 2 1"},
      {"(x) @ 10.*:}!\n", 0, 0, "5 8:x 6 7 9:10.* 3 10 11 2 1"},
      // '#' comments the rest of the line only at the start of a token.
      {"word#tail more\n", 0, 0, "8:word#tail 8:more 2 1"},
      {"word #comment, (x)\nnext\n", 0, 0, "8:word 2 8:next 2 1"},
      {"# whole line\n\nx\n", 0, 0, "2 2 8:x 2 1"},
      // Quoted strings: separators inside are part of the word.
      {"\"two words: here\" x\n", 1, 0, "8:two words: here 8:x 2 1"},
      {"\"two words\"\n", 1, 1, "8:\"two words\" 2 1"},
      {"\"a b\"\n", 0, 0, "8:\"a 8:b\" 2 1"},
      // Windows line ends, a last line without one, blanks and tabs.
      {"a\r\n\tb  \r\nc", 0, 0, "8:a 2 8:b 2 8:c 1"},
      // Every byte value is data: 0xFF (Latin-1 y with diaeresis) does not end the input.
      {"j\xffrg, after\nmore\n", 0, 0, "8:j\xffrg 4 8:after 2 8:more 2 1"},
      {"", 0, 0, "1"},
  };
  for (const LexCase& c : cases) {
    EXPECT_EQ(tokens(c.input, c.quoted, c.keep), c.expected) << "input: " << c.input;
  }
}

TEST(AuthLexer, LongWordsAreCutAndLinesCounted) {
  std::string longWord(300, 'w');
  std::string out = tokens(longWord + " x\n");
  EXPECT_EQ(out, "8:" + std::string(HT_LEX_TOKEN_MAX, 'w') + " 8:x 2 1");

  LTHD* lthd = authtest::threadContext();
  FILE* f = textStream("a\nb\n\nc\n");
  HTLex_reset(lthd);
  while (HTLex_next(f, lthd) != LEX_EOF) {
  }
  EXPECT_EQ(HTLex_lineNumber(lthd), 5);
  fclose(f);
}

TEST(AuthLexer, PushBackAndStrings) {
  LTHD* lthd = authtest::threadContext();
  ASSERT_EQ(lex_fromString("john, mary@1.2.3.4", lthd), 1);
  EXPECT_EQ(HTLex_next(nullptr, lthd), LEX_ALPH_STR);
  HTLex_pushBack(LEX_ALPH_STR, lthd);
  EXPECT_EQ(HTLex_next(nullptr, lthd), LEX_ALPH_STR);  // before any character is read
  EXPECT_STREQ(HTLex_text(lthd), "john");
  EXPECT_EQ(HTLex_next(nullptr, lthd), LEX_ITEM_SEP);
  EXPECT_EQ(HTLex_next(nullptr, lthd), LEX_ALPH_STR);
  EXPECT_EQ(HTLex_next(nullptr, lthd), LEX_AT_SIGN);
  EXPECT_EQ(HTLex_next(nullptr, lthd), LEX_ALPH_STR);
  EXPECT_STREQ(HTLex_text(lthd), "1.2.3.4");
  EXPECT_EQ(HTLex_next(nullptr, lthd), LEX_EOF);

  EXPECT_EQ(lex_fromString(std::string(HT_LEX_STRING_MAX, 'x').c_str(), lthd), 1);
  EXPECT_EQ(lex_fromString(std::string(HT_LEX_STRING_MAX + 1, 'x').c_str(), lthd), 0);
  ASSERT_EQ(lex_fromString("*.x", lthd), 1);
  EXPECT_EQ(HTLex_next(nullptr, lthd), LEX_TMPL_STR);
  EXPECT_STREQ(HTLex_itemText(LEX_TMPL_STR, lthd), "template string: *.x");
  EXPECT_STREQ(HTLex_itemText(99, lthd), "UNKNOWN-LEX-ITEM");
}

TEST(AuthLexer, IsNumber) {
  EXPECT_EQ(HTLex_isNumber(""), 0);
  EXPECT_EQ(HTLex_isNumber("123"), 1);
  EXPECT_EQ(HTLex_isNumber("12a"), 0);
  EXPECT_EQ(HTLex_isNumber(nullptr), 0);
}

TEST(AuthFields, FieldsAndLists) {
  FILE* f = textStream("  john  : se cret \t:rest\r\nlonguser:x\n");
  char buf[6];
  EXPECT_EQ(HTAAFile_readField(f, buf, 5), ':');
  EXPECT_STREQ(buf, "john");
  EXPECT_EQ(HTAAFile_readField(f, buf, 5), ':');
  EXPECT_STREQ(buf, "se cr");  // cut at max characters, the rest skipped to the ':'
  EXPECT_EQ(HTAAFile_readField(f, buf, 5), '\r');
  EXPECT_STREQ(buf, "rest");
  EXPECT_EQ(getc(f), '\r');  // the line end is put back
  EXPECT_EQ(getc(f), '\n');
  EXPECT_EQ(HTAAFile_readFieldEx(f, buf, 0, 1, 5), ':');  // over-long field skipped to its ':'
  EXPECT_STREQ(buf, "longu");
  EXPECT_EQ(HTAAFile_readField(f, buf, 5), '\n');
  EXPECT_EQ(getc(f), '\n');
  EXPECT_EQ(HTAAFile_readField(f, buf, 5), EOF);
  fclose(f);

  f = textStream(" GET , HEAD,, PUT : rest\n");
  HTList* list = HTList_new();
  EXPECT_EQ(HTAAFile_readList(f, list, nullptr, 12, nullptr), 3);
  EXPECT_STREQ(static_cast<char*>(HTList_slot(list, 0)), "GET");
  EXPECT_STREQ(static_cast<char*>(HTList_slot(list, 2)), "PUT");
  char rest[16];
  EXPECT_EQ(HTAAFile_readField(f, rest, 15), '\n');
  EXPECT_STREQ(rest, "rest");
  while (void* item = HTList_pop(list)) free(item);
  HTList_delete(list);
  fclose(f);
}

}  // namespace
