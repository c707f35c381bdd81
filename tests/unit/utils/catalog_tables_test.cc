// The checks that stop the build on a message table with a number or a name
// given twice, or a name that does not follow the naming scheme; every
// engine message has a text; a message number without a catalog entry does
// not compile.
#include "catalogs/catalog_check.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "catalogs/messages.h"
#include "server/utils/engine_messages.h"

namespace {

// Runs the check and hands back what it reported.
std::string check(const std::vector<catgen::Row>& rows, const char* prefix, bool* sound) {
  char* text = nullptr;
  size_t size = 0;
  FILE* report = open_memstream(&text, &size);
  *sound = catgen::checkTable(rows, prefix, report);
  fclose(report);
  std::string out(text, size);
  free(text);
  return out;
}

TEST(CatalogTables, ShippedTablesPass) {
  const std::vector<catgen::Row> cat4 = {
#define QEL_MSG(set, number, name, text) {set, number, #name, text},
#include "catalogs/cat4.def"
#undef QEL_MSG
  };
  const std::vector<catgen::Row> cat5 = {
#define QEL_MSG(set, number, name, text) {set, number, #name, text},
#include "catalogs/cat5.def"
#undef QEL_MSG
  };
  bool sound = false;
  EXPECT_EQ(check(cat4, "HT_MSG_", &sound), "");
  EXPECT_TRUE(sound);
  EXPECT_EQ(check(cat5, "HTC_MSG_", &sound), "");
  EXPECT_TRUE(sound);
}

TEST(CatalogTables, FaultyTablesAreRefused) {
  struct Case {
    std::vector<catgen::Row> rows;
    const char* report;  // empty: the table passes
  } const cases[] = {
      {{{1, 10, "HT_MSG_A", "a"}, {1, 11, "HT_MSG_A", "b"}}, "catgen: name HT_MSG_A given to messages 1.10 and 1.11\n"},
      {{{1, 10, "HT_MSG_A", "a"}, {1, 10, "HT_MSG_B", "b"}},
       "catgen: message 1.10 defined twice (HT_MSG_A, HT_MSG_B)\n"},
      {{{1, 10, "HTC_MSG_A", "a"}},
       "catgen: message 1.10: name HTC_MSG_A is not HT_MSG_ followed by upper-case words\n"},
      {{{1, 10, "HT_MSG_Lower_case", "a"}},
       "catgen: message 1.10: name HT_MSG_Lower_case is not HT_MSG_ followed by upper-case words\n"},
      {{{1, 10, "HT_MSG_", "a"}}, "catgen: message 1.10: name HT_MSG_ is not HT_MSG_ followed by upper-case words\n"},
      // One number in two sets is two messages.
      {{{1, 10, "HT_MSG_A", "a"}, {2, 10, "HT_MSG_B", "b"}}, ""},
  };
  for (const Case& c : cases) {
    bool sound = true;
    EXPECT_EQ(check(c.rows, "HT_MSG_", &sound), c.report);
    EXPECT_EQ(sound, c.report[0] == '\0') << c.report;
  }
}

// Every engine message a name stands for has a text, so no error-log line
// is a bare time stamp; the two that used to be have theirs.
TEST(CatalogTables, EveryEngineMessageHasItsText) {
#define QEL_MSG(set, number, name, text) EXPECT_STRNE(HTMsg(name), "") << #name;
#include "catalogs/cat4.def"
#undef QEL_MSG
  EXPECT_STREQ(HTMsg(HT_MSG_CACHE_NOT_INITIALIZED), "Cache was not initialized, caching is disabled.\n");
  EXPECT_STREQ(HTMsg(HT_MSG_CACHE_READ_ERROR), "HTLoadCacheToStream: Read error, read returns %d");
  EXPECT_EQ(HT_MSG_CACHE_NOT_INITIALIZED, 132);
  EXPECT_EQ(HT_MSG_CACHE_READ_ERROR, 219);
}

// A message number is made only from a number the table has: the compiler
// refuses any other.
TEST(CatalogTables, AMessageNumberWithoutAnEntryDoesNotCompile) {
  auto compile = [](int number, std::string* output) {
    const std::string dir = std::string(QEL_BINARY_DIR) + "/tests";
    const std::string source = dir + "/message_number_" + std::to_string(number) + ".cc";
    FILE* f = fopen(source.c_str(), "w");
    if (!f) return -1;
    fprintf(f, "#include \"catalogs/messages.h\"\nint n = HTMsgNumber(%d);\n", number);
    fclose(f);
    const std::string command =
        std::string(QEL_CXX_COMPILER) + " -std=c++20 -fsyntax-only -I" + QEL_SOURCE_DIR + " " + source + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) output->append(buffer, n);
    int status = pclose(p);
    remove(source.c_str());
    return status;
  };
  std::string known, unknown;
  EXPECT_EQ(compile(219, &known), 0) << known;
  EXPECT_NE(compile(131, &unknown), 0);
  EXPECT_NE(unknown.find("messageNumberWithoutCatalogEntry"), std::string::npos) << unknown;
}

}  // namespace
