// The configuration file reader: words, rest of line, comments, refused
// lines, line numbers, block sections and the parser registry.
#include <string.h>

#include <string>
#include <vector>

#include "config_fixture.h"
#include "server/config/config_reader.h"

namespace {

using qeltest::errorLines;
using qeltest::occurrences;
using qeltest::TempDir;

struct Seen {
  std::vector<std::string> words;
  std::string rest;
  int count;
  int line;
};

std::vector<Seen> g_seen;

// Claims every directive and records what it was handed.
int recordAll(HTConfigReader* reader, HTConfigData*, char** words, char* rest, int count, FILE*, LTHD*) {
  Seen s{{}, rest ? rest : "", count, reader->lineNumber};
  for (int i = 0; i < count; ++i) s.words.push_back(words[i]);
  g_seen.push_back(s);
  return 1;
}

// Claims "known" only.
int recordKnown(HTConfigReader* reader, HTConfigData* c, char** words, char* rest, int count, FILE* f, LTHD* l) {
  return strcmp(words[0], "known") == 0 ? recordAll(reader, c, words, rest, count, f, l) : 0;
}

// "block {" reads its section up to "}"; every line of the section is
// recorded with a "section:" prefix on word 0.
int readBlock(HTConfigReader* reader, HTConfigData*, char** words, char*, int, FILE* file, LTHD* lthd) {
  if (strcmp(words[0], "block") != 0) return 0;
  HTConfigWords inner;
  char* rest = nullptr;
  int count = 0;
  while (HTConfigReader_nextDirective(reader, inner, &rest, &count, file, 1, lthd)) {
    if (strcmp(inner[0], "}") == 0) break;
    g_seen.push_back({{std::string("section:") + inner[0]}, rest, count, reader->lineNumber});
  }
  return 1;
}

class Reader : public testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    reader = HTConfigReader_new();
  }
  void TearDown() override { HTConfigReader_delete(reader); }

  // Loads a file of the given text; returns the result and the error lines.
  int loadText(const std::string& text, std::string* errors = nullptr) {
    path = dir.write("test.conf", text);
    int rc = 0;
    std::string lines = errorLines([&] { rc = HTConfigReader_loadFile(reader, nullptr, path.c_str(), nullptr); });
    if (errors) *errors = lines;
    return rc;
  }

  HTConfigReader* reader = nullptr;
  TempDir dir;
  std::string path;
};

TEST_F(Reader, SplitsWordsAndKeepsTheRestOfTheLine) {
  HTConfigReader_addParser(reader, recordAll, "all");
  struct Case {
    const char* line;
    std::vector<std::string> words;
    const char* rest;
  } cases[] = {
      // The comment is cut; the blanks before it stay in the rest.
      {"Pass /a/* /b/*   # mapped\n", {"pass", "/a/*", "/b/*"}, "/a/* /b/*   "},
      // A "#" inside quotes is no comment.
      {"Welcome \"a # b\" idx # c\n", {"welcome", "a # b", "idx"}, "\"a # b\" idx "},
      {"Welcome 'x#y' z\n", {"welcome", "x#y", "z"}, "'x#y' z\n"},
      // A backslash keeps "#" in the text, both characters.
      {"AddType .x\\#y z\n", {"addtype", ".x\\#y", "z"}, ".x\\#y z\n"},
      // The directive is folded; the arguments keep their spelling.
      {"DNS-Lookup On\n", {"dnslookup", "On"}, "On\n"},
      {"dns_lookup on\n", {"dnslookup", "on"}, "on\n"},
      {"DnsLookup on\n", {"dnslookup", "on"}, "on\n"},
      {"IgnoreLogging parsing_failed_error\n", {"ignorelogging", "parsing_failed_error"}, "parsing_failed_error\n"},
      // Tabs and CR are blanks; the rest keeps the line end.
      {"\tPort\t8080\r\n", {"port", "8080"}, "8080\r\n"},
      // The last line needs no line end.
      {"Port 81", {"port", "81"}, "81"},
  };
  for (const Case& c : cases) {
    g_seen.clear();
    ASSERT_EQ(loadText(c.line), 0) << c.line;
    ASSERT_EQ(g_seen.size(), 1u) << c.line;
    EXPECT_EQ(g_seen[0].words, c.words) << c.line;
    EXPECT_EQ(g_seen[0].count, static_cast<int>(c.words.size())) << c.line;
    EXPECT_EQ(g_seen[0].rest, c.rest) << c.line;
  }
}

TEST_F(Reader, RefusesLinesWithoutArgumentsOrWithTooManyWords) {
  HTConfigReader_addParser(reader, recordAll, "all");
  std::string words49 = "Many";
  for (int i = 1; i < 49; ++i) words49 += " w" + std::to_string(i);
  std::string words50 = words49 + " w49";
  std::string errors;
  ASSERT_EQ(loadText("Caching\n" + words50 + "\n" + words49 + "\n\n# only a comment\n   \n", &errors), 0);
  EXPECT_EQ(occurrences(errors, "Insufficient parameters for directive: Caching"), 1) << errors;
  EXPECT_EQ(occurrences(errors, "Too many arguments on one line in config file, max: 50"), 1) << errors;
  // Each message has its place on a line of its own.
  EXPECT_EQ(occurrences(errors, "at line 1 of " + path), 1) << errors;
  EXPECT_EQ(occurrences(errors, "at line 2 of " + path), 1) << errors;
  // Only the 49-word line reaches the parsers; empty and comment lines are
  // skipped silently but counted.
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].count, 49);
  EXPECT_EQ(g_seen[0].line, 3);
  EXPECT_EQ(reader->lineNumber, 6);
}

TEST_F(Reader, AnOverLongLineIsRefusedWholeAndItsTailIsNotADirective) {
  HTConfigReader_addParser(reader, recordAll, "all");
  // The cut at 1023 bytes would fall right before "Fail".
  std::string longLine = "NoCaching " + std::string(1013, 'a') + " Fail /secret/*\n";
  std::string exact = "NoCaching " + std::string(1012, 'b') + "\n";  // 1023 bytes with its line end
  std::string errors;
  ASSERT_EQ(loadText("\n" + longLine + "Port 9\n" + exact, &errors), 0);
  EXPECT_EQ(occurrences(errors, "line 2 of configuration file " + path + " is longer than 1023 bytes"), 1) << errors;
  EXPECT_EQ(occurrences(errors, "longer than"), 1) << errors;
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].words[0], "port");
  EXPECT_EQ(g_seen[0].line, 3);
  EXPECT_EQ(g_seen[1].words[0], "nocaching");
  EXPECT_EQ(g_seen[1].words[1].size(), 1012u);
}

TEST_F(Reader, UnclaimedDirectivesAndUnreadableFiles) {
  HTConfigReader_addParser(reader, recordKnown, "known");
  std::string errors;
  EXPECT_EQ(loadText("Known yes\nFrob-Nicate 1\n", &errors), 0);
  EXPECT_EQ(occurrences(errors, "Bad configuration directive: \"frobnicate\"."), 1) << errors;
  EXPECT_EQ(occurrences(errors, "at line 2 of " + path), 1) << errors;
  EXPECT_EQ(g_seen.size(), 1u);

  std::string missing = dir.path() + "/missing.conf";
  errors = errorLines([&] { EXPECT_EQ(HTConfigReader_loadFile(reader, nullptr, missing.c_str(), nullptr), 1); });
  EXPECT_EQ(occurrences(errors, "Can't open configuration file: " + missing + ", errno:  2"), 1) << errors;
  errors = errorLines([&] { EXPECT_EQ(HTConfigReader_loadFile(reader, nullptr, dir.path().c_str(), nullptr), 1); });
  EXPECT_EQ(occurrences(errors, "Can't open configuration file: " + dir.path()), 1) << errors;
}

TEST_F(Reader, BlockSectionsReadTheirOwnLines) {
  HTConfigReader_addParser(reader, readBlock, "block");
  HTConfigReader_addParser(reader, recordAll, "all");
  std::string errors;
  ASSERT_EQ(loadText("Block {\n  alone\n\n  Key-Word value # c\n}\nAfter x\n", &errors), 0);
  // A lone word inside a section is the section's: no message 957.
  EXPECT_EQ(errors.find("Insufficient"), std::string::npos) << errors;
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0].words[0], "section:alone");
  EXPECT_EQ(g_seen[1].words[0], "section:KeyWord");  // folded, but its case kept
  EXPECT_EQ(g_seen[1].line, 4);
  EXPECT_EQ(g_seen[2].words[0], "after");
  EXPECT_EQ(g_seen[2].line, 6);
}

TEST_F(Reader, ParsersAreTriedInOrderAndTheRegistryHoldsTwenty) {
  ASSERT_EQ(HTConfigReader_addParser(reader, recordKnown, "first"), 1);
  for (int i = 1; i < HT_CONFIG_PARSERS_MAX; ++i) ASSERT_EQ(HTConfigReader_addParser(reader, recordAll, "more"), 1);
  EXPECT_EQ(HTConfigReader_addParser(reader, recordAll, "21st"), 0);
  EXPECT_EQ(reader->parsers[HT_CONFIG_PARSERS_MAX], nullptr);
  ASSERT_EQ(loadText("known 1\nother 2\n"), 0);
  // Both lines are claimed once each: "known" by the first parser.
  EXPECT_EQ(g_seen.size(), 2u);
}

}  // namespace
