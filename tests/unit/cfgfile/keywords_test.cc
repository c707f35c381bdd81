// Directive keywords, the rule by which a line belongs to a directive, and
// the word operations the edits share.
#include <stdlib.h>
#include <string.h>

#include "cfg_fixture.h"

namespace {

// One line judged against one keyword id. The same line appears with several ids to show that it
// belongs to one directive and not to another whose name starts alike.
struct Membership {
  const char* line;
  int id;
  bool belongs;
};

// A two-word name wins over its first word: "GC Advisor" is not a GC line. It counts as that name
// with exactly one space or with the words joined; with two spaces the line belongs to neither.
// The last two rows take the ids just outside the table, which must give 0.
TEST(CfgKeywords, ALineBelongsToADirectiveAsTheEngineReadsIt) {
  const Membership cases[] = {
      {"Port 80\n", CFG_KW_PORT, true},
      {"PORT 80\n", CFG_KW_PORT, true},
      {"   \tPort 80\n", CFG_KW_PORT, true},
      {"Portable 80\n", CFG_KW_PORT, false},
      {"# Port 80\n", CFG_KW_PORT, false},
      // The engine ignores case, "-" and "_" in directive names.
      {"Dns_Lookup on\n", CFG_KW_DNS_LOOKUP, true},
      {"DNSLookup on\n", CFG_KW_DNS_LOOKUP, true},
      {"FTP-Proxy http://p/\n", CFG_KW_FTP_PROXY, true},
      {"GC Advisor mod:fn\n", CFG_KW_GC_ADVISOR, true},
      {"GC Advisor mod:fn\n", CFG_KW_GC, false},
      {"GC ON\n", CFG_KW_GC, true},
      {"GC  Advisor mod:fn\n", CFG_KW_GC_ADVISOR, false},
      {"GC  Advisor mod:fn\n", CFG_KW_GC, false},
      {"GCAdvisor mod:fn\n", CFG_KW_GC_ADVISOR, true},
      {"gc-advisor mod:fn\n", CFG_KW_GC_ADVISOR, true},
      {"Proxy Advisor /x mod:fn\n", CFG_KW_PROXY_ADVISOR, true},
      {"Proxy Advisor /x mod:fn\n", CFG_KW_PROXY, false},
      {"ProxyAdvisor /x mod:fn\n", CFG_KW_PROXY_ADVISOR, true},
      {"Proxy /a/* http://b/*\n", CFG_KW_PROXY, true},
      {"Proxy /a/* http://b/*\n", CFG_KW_PROXY_ADVISOR, false},
      {"<ModuleBegin> ApplicationProxy\n", CFG_KW_MODULEBEGIN, true},
      {"Port 80\n", -1, false},
      {"Port 80\n", CFG_KEYWORD_COUNT, false},
  };
  for (const Membership& c : cases) {
    // The other fields stay zero, so the line has no neighbours and the answer rests on its text.
    CfgLine line{};
    snprintf(line.text, sizeof line.text, "%s", c.line);
    EXPECT_EQ(CfgIsDirective(&line, c.id), c.belongs ? 1 : 0) << c.line << " / " << c.id;
  }
}

// Ids are positions in the table, 0 to 245, so adding or moving a keyword shifts the numbers
// checked here. Names come back in lower case, while the lookup ignores case, "-" and "_" but not
// a doubled space.
TEST(CfgKeywords, NamesAndIdsOfTheTable) {
  EXPECT_EQ(CFG_KEYWORD_COUNT, 246);
  EXPECT_STREQ(CfgKeywordName(0), "<application>");
  EXPECT_STREQ(CfgKeywordName(178), "port");
  EXPECT_STREQ(CfgKeywordName(243), "dnx_conf_file");
  EXPECT_STREQ(CfgKeywordName(245), "welcome");
  EXPECT_EQ(CfgKeywordName(-1), nullptr);
  EXPECT_EQ(CfgKeywordName(246), nullptr);
  const std::pair<const char*, int> ids[] = {
      {"port", 178},          {"Port", 178},         {"definepicsrule", 62}, {"DefineServiceInfo", 65},
      {"Proxy Advisor", 185}, {"ProxyAdvisor", 185}, {"proxy  advisor", -1}, {"GCAdvisor", 114},
      {"Context_Root", 57},   {"<ModuleBegin>", 1},  {"nonsense", -1},       {"", -1},
  };
  for (const auto& [name, id] : ids) EXPECT_EQ(CfgKeywordId(name), id) << name;
  EXPECT_EQ(CfgKeywordId(nullptr), -1);
}

// An allocated result as a string ("(null)" for NULL), freed.
std::string taken(char* text) {
  // The marker keeps NULL apart from an allocated empty string. The operations differ in this:
  // CfgNthToken gives "" when there is no such token, CfgFirstWord gives NULL for empty text.
  std::string out = text ? text : "(null)";
  free(text);
  return out;
}

TEST(CfgKeywords, WordOperations) {
  // Leading blanks are skipped, and a blank or "#" ends the word, so "Port" is compared with
  // "port" whatever follows.
  EXPECT_EQ(CfgSameWord("  Port 80", "port#x"), 1);
  EXPECT_EQ(CfgSameWord("Port", "Ports"), 0);
  EXPECT_EQ(CfgSameWord("", ""), 0);
  EXPECT_EQ(CfgSameWord(nullptr, "a"), 0);
  // The result points at the rest of the line from the second word on, comment and line end
  // included, not at a copy of that word.
  EXPECT_STREQ(CfgSecondWord("Port  80 # c\n"), "80 # c\n");
  EXPECT_EQ(CfgSecondWord("Port # 80\n"), nullptr);
  EXPECT_EQ(CfgSecondWord("# Port 80\n"), nullptr);
  EXPECT_EQ(CfgSecondWord("Port\n"), nullptr);
  EXPECT_STREQ(CfgNextWord("  Port \t80\n"), "80\n");
  EXPECT_EQ(taken(CfgNthToken("Pass /a/*\t/b/*\n", 2)), "/a/*");
  // Tokens count from 1, and 0 gives the first one as well.
  EXPECT_EQ(taken(CfgNthToken("Pass /a/*\n", 0)), "Pass");
  EXPECT_EQ(taken(CfgNthToken("Pass\n", 3)), "");
  EXPECT_EQ(taken(CfgNthToken(nullptr, 1)), "");
  EXPECT_EQ(taken(CfgFirstWord("@ user@host")), "user");
  EXPECT_EQ(taken(CfgFirstWord("")), "(null)");
  EXPECT_EQ(taken(CfgStrDup("")), "(null)");
  char quoted[] = "\"a b\"";
  EXPECT_STREQ(CfgUnquote(quoted), "a b");
  char onlyQuotes[] = "\"\"";
  // An empty pair of quotes becomes one space, not an empty string.
  EXPECT_STREQ(CfgUnquote(onlyQuotes), " ");
  // These operations change the text in place, so it must be a writable array. It goes from
  // "a,b;c" with its line end and "rest" to "a b c", and the cut at the first space leaves "a".
  char line[] = "a,b;c\r\nrest";
  CfgReplaceChars(line, ",;", ' ');
  CfgCutEol(line);
  EXPECT_STREQ(line, "a b c");
  CfgCutAt(line, ' ');
  EXPECT_STREQ(line, "a");
}

TEST(CfgKeywords, SameLineComparesWordByWord) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"Port 80\n", "port   80", 1},
      {"Port 80 # main port\n", "Port 80\n", 1},
      {"Port 80\n", "Port 81\n", 0},
      {"Port 80\n", "Port 80 threadnum 4\n", 0},
      {"Pass /a/* /b/*\n", "  PASS\t/A/*   /B/*\n", 1},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(CfgSameLine(a, b), same) << a << " ~ " << b;
  EXPECT_EQ(CfgSameLine(nullptr, "a"), 0);
}

}  // namespace
