// The checks that stop the build on a message table with a number or a name
// given twice, or a name that does not follow the naming scheme.
#include "catalogs/catalog_check.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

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

}  // namespace
