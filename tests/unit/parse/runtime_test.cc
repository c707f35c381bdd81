// The runtime pieces request parsing stands on: the method table, the
// authentication schemes, the negotiation lists and the reply header lines.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <thread>

#include "corvlib/accept.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/respheader.h"

namespace {

TEST(MethodTable, BuiltInsAndDefaults) {
  struct Case {
    const char* name;
    int number;
    int enabled;
  } cases[] = {
      {"HEAD", 1, HT_METHOD_IS_ENABLED},  {"GET", 2, HT_METHOD_IS_ENABLED},      {"POST", 3, HT_METHOD_IS_ENABLED},
      {"PUT", 4, HT_METHOD_IS_DISABLED},  {"DELETE", 5, HT_METHOD_IS_DISABLED},  {"OPTIONS", 6, HT_METHOD_IS_ENABLED},
      {"TRACE", 7, HT_METHOD_IS_ENABLED}, {"CONNECT", 8, HT_METHOD_IS_DISABLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HTMethodTab_number(c.name), c.number);
    EXPECT_STREQ(HTMethodTab_name(c.number), c.name);
    EXPECT_EQ(HTMethodTab_isEnabled(c.number), c.enabled);
  }
  // Eight methods and a count of 9: number 0, the answer for an unknown name, takes a place too.
  // The count is thus the next free number.
  EXPECT_EQ(HTMethodTab_count(), 9);
  EXPECT_EQ(HTMethodTab_flags(HT_METHOD_POST), HT_METHOD_WITH_BODY);
  // Unknown names and numbers.
  for (const char* name : {"get", "FROB", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(HTMethodTab_number(name), 0);
  }
  // The number 9 is the first past the built-in methods, so it catches a bound that is off by one.
  for (int n : {0, -1, 9, 1000}) {
    EXPECT_EQ(HTMethodTab_isEnabled(n), HT_METHOD_IS_UNKNOWN);
    EXPECT_EQ(HTMethodTab_name(n), nullptr);
    EXPECT_EQ(HTMethodTab_enable(n, nullptr), -1);
  }
}

TEST(MethodTable, DefineEnableAndPerThreadTables) {
  // A new table already holds the built-in methods, which is why the first own definition gets
  // number 9 and PUT can be enabled in it below.
  HTMethodTab* table = HTMethodTab_new();
  EXPECT_EQ(HTMethodTab_defineIn(table, "PROPFIND", HT_METHOD_WITH_BODY), 9);
  EXPECT_EQ(HTMethodTab_defineIn(table, "MKCOL", 0), 10);
  // Defining a name again keeps its number and replaces its flags; the old flags are not merged
  // in.
  EXPECT_EQ(HTMethodTab_defineIn(table, "PROPFIND", HT_METHOD_RESPONSE_BUFFERING), 9);
  EXPECT_EQ(HTMethodTab_flagsIn(table, 9), HT_METHOD_RESPONSE_BUFFERING);
  EXPECT_EQ(HTMethodTab_countIn(table), 11);
  EXPECT_EQ(HTMethodTab_isEnabledIn(table, 10), HT_METHOD_IS_ENABLED);
  // A name has to be a token. Blanks, colons, line ends and the empty name give 0, which is no
  // usable method number.
  for (const char* bad : {"BAD NAME", "", "A:B", "X\r\n"}) EXPECT_EQ(HTMethodTab_defineIn(table, bad, 0), 0);
  EXPECT_EQ(HTMethodTab_disable(10, table), 0);
  EXPECT_EQ(HTMethodTab_isEnabledIn(table, 10), HT_METHOD_IS_DISABLED);
  EXPECT_EQ(HTMethodTab_enable(HT_METHOD_PUT, table), 0);
  EXPECT_EQ(HTMethodTab_setFlags(HT_METHOD_PUT, table, 3), 0);
  EXPECT_EQ(HTMethodTab_flagsIn(table, HT_METHOD_PUT), 3u);

  // The default table does not see any of it.
  EXPECT_EQ(HTMethodTab_number("PROPFIND"), 0);
  EXPECT_EQ(HTMethodTab_isEnabled(HT_METHOD_PUT), HT_METHOD_IS_DISABLED);

  // A thread that installs the table sees it through the thread forms;
  // another thread keeps the default.
  EXPECT_EQ(HTMethodTab_setCurrent(table), HTMethodTab_default());
  EXPECT_EQ(HTMethodTab_number("MKCOL"), 10);
  EXPECT_EQ(HTMethodTab_isEnabled(HT_METHOD_PUT), HT_METHOD_IS_ENABLED);
  // The start value is neither of the possible answers 0 and 10, so it would show if the thread
  // had never stored its result.
  int seen = -1;
  std::thread other([&] { seen = HTMethodTab_number("MKCOL"); });
  other.join();
  EXPECT_EQ(seen, 0);
  HTMethodTab_free(table);  // also drops it as the current table
  EXPECT_EQ(HTMethodTab_current(), HTMethodTab_default());
  HTMethodTab_free(HTMethodTab_default());  // the default table stays
  EXPECT_EQ(HTMethodTab_number("GET"), 2);
}

TEST(MethodTable, TableFills) {
  HTMethodTab* table = HTMethodTab_new();
  int last = 0;
  // The bound is higher than the number of free places, as the built-in methods already take some,
  // so the loop ends at the break when the table is full.
  for (int i = 0; i < HT_METHOD_MAX; ++i) {
    int n = HTMethodTab_defineIn(table, ("M" + std::to_string(i)).c_str(), 0);
    if (!n) break;
    last = n;
  }
  // The numbers run from 0 to HT_METHOD_MAX - 1, and the last free one must be usable before a
  // definition fails.
  EXPECT_EQ(last, HT_METHOD_MAX - 1);
  EXPECT_EQ(HTMethodTab_defineIn(table, "ONE-MORE", 0), 0);
  EXPECT_EQ(HTMethodTab_countIn(table), HT_METHOD_MAX);
  HTMethodTab_free(table);
}

TEST(AuthSchemes, NamesNumbersAndLists) {
  EXPECT_EQ(HTAuthScheme_number("Basic"), HT_AUTH_BASIC);
  EXPECT_EQ(HTAuthScheme_number("basic"), HT_AUTH_BASIC);
  EXPECT_EQ(HTAuthScheme_number("New"), HT_AUTH_NEW);
  EXPECT_EQ(HTAuthScheme_number("Bearer"), -1);
  EXPECT_EQ(HTAuthScheme_number(nullptr), -1);
  EXPECT_STREQ(HTAuthScheme_name(2), "Basic");
  EXPECT_STREQ(HTAuthScheme_name(3), "New");
  EXPECT_NE(HTAuthScheme_name(0), nullptr);
  EXPECT_EQ(HTAuthScheme_name(4), nullptr);
  EXPECT_EQ(HTAuthScheme_name(-1), nullptr);
  HTList* schemes = HTList_new();
  // The numbers themselves are stored as the list's objects, so scheme 0 is a null pointer. A
  // search that took a null object for the end of the list would stop here and miss the entries
  // behind it.
  HTList_append(schemes, reinterpret_cast<void*>(intptr_t{0}));
  HTList_append(schemes, reinterpret_cast<void*>(intptr_t{HT_AUTH_BASIC}));
  HTList_append(schemes, reinterpret_cast<void*>(intptr_t{HT_AUTH_NEW}));
  EXPECT_EQ(HTAuthScheme_find(schemes, 0), 0);
  // The result is a position in the list, not a scheme number: the third entry is at 2. That is
  // why "not found" has to be -1, as 0 is a valid position.
  EXPECT_EQ(HTAuthScheme_find(schemes, HT_AUTH_NEW), 2);
  EXPECT_EQ(HTAuthScheme_find(schemes, HT_AUTH_ANONYMOUS), -1);
  EXPECT_EQ(HTAuthScheme_find(nullptr, HT_AUTH_BASIC), -1);
  HTList_delete(schemes);
}

TEST(Accept, TypeMatching) {
  struct Case {
    const char* pattern;
    const char* type;
    int match;
  } cases[] = {
      {"*/*", "text/html", 1},
      {"*", "image/png", 1},
      {"text/*", "TEXT/plain", 1},
      {"text/*", "textual/x", 0},
      {"text/html", "Text/HTML", 1},
      {"text/html", "text/htmlx", 0},
      {"text/html; level=1", "text/html;charset=utf-8", 1},
      {"text/*", "text", 0},
      {"image/png", "image/*", 0},
      {nullptr, "text/html", 0},
      {"text/html", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern ? c.pattern : "-") + " ~ " + (c.type ? c.type : "-"));
    EXPECT_EQ(HTAccept_matches(c.pattern, c.type), c.match);
  }
}

TEST(Accept, ListsAndBestConversion) {
  // A zeroed record is enough for these calls. What they allocate belongs to its pool, so
  // HTPool_destroy comes last, after the lists have been used and deleted.
  LTHD t{};
  HTList* list = HTList_new();
  HTAccept_addConversion(list, "text/*", "www/present", nullptr, HTQuality_make(0.5, 1, 2, &t), &t);
  HTAccept_addConversion(list, "text/html", "www/present", nullptr, nullptr, &t);
  HTAccept_addConversion(list, "image/png", "www/present", nullptr, HTQuality_make(0, 0, 0, &t), &t);
  HTAccept_addConversion(list, "*/*", "www/present", nullptr, HTQuality_makeLow(&t), &t);
  EXPECT_EQ(HTAccept_addConversion(nullptr, "a/b", "c", nullptr, nullptr, &t), nullptr);
  EXPECT_EQ(HTList_length(list), 4);
  EXPECT_STREQ(HTAccept_bestConversion(list, "text/html")->from, "text/html");
  EXPECT_STREQ(HTAccept_bestConversion(list, "text/plain")->from, "text/*");
  // q 0 means "not acceptable": the catch-all takes it.
  EXPECT_STREQ(HTAccept_bestConversion(list, "image/png")->from, "*/*");
  EXPECT_DOUBLE_EQ(HTAccept_bestConversion(list, "x/y")->quality.q, HT_QUALITY_LOW);
  EXPECT_EQ(HTAccept_bestConversion(nullptr, "x/y"), nullptr);

  HTList* langs = HTList_new();
  EXPECT_NE(HTAccept_addLanguage(langs, "de", 0.5, &t), nullptr);
  // An empty or null name adds nothing and returns null, so the list still has one item.
  EXPECT_EQ(HTAccept_addLanguage(langs, "", 1, &t), nullptr);
  EXPECT_EQ(HTAccept_addCharset(langs, nullptr, 1, &t), nullptr);
  EXPECT_EQ(HTList_length(langs), 1);
  HTList_delete(list);
  HTList_delete(langs);
  HTPool_destroy(&t);
}

TEST(RespHeader, SetAddGetRemove) {
  LTHD t{};
  // Writes the lines in reply order as "name=value;", so one comparison covers order, spelling,
  // duplicates and empty values.
  auto lines = [&] {
    std::string out;
    for (const HTRespHeaderLine* l = HTRespHeader_first(&t); l; l = l->next) {
      out += std::string(l->name) + "=" + l->value + ";";
    }
    return out;
  };
  EXPECT_EQ(HTRespHeader_set("Expires", "a", HT_RESPHEADER_IF_ABSENT, &t), 0);
  // The name is already there in another letter case, so nothing changes, and that counts as
  // success and not as an error.
  EXPECT_EQ(HTRespHeader_set("expires", "b", HT_RESPHEADER_IF_ABSENT, &t), 0);
  EXPECT_EQ(HTRespHeader_add("Set-Cookie", "x=1", &t), 0);
  // A colon at the end of the name is accepted and dropped, while one inside a name is refused
  // further down.
  EXPECT_EQ(HTRespHeader_set("Set-Cookie:", "y=2", HT_RESPHEADER_APPEND, &t), 0);
  EXPECT_EQ(HTRespHeader_add("Vary", "", &t), 0);
  EXPECT_EQ(lines(), "Expires=a;Set-Cookie=x=1;Set-Cookie=y=2;Vary=;");
  // Replace: the first line of the name takes the value, later ones go.
  EXPECT_EQ(HTRespHeader_set("SET-COOKIE", "z=3", HT_RESPHEADER_REPLACE, &t), 0);
  // The line keeps its place and the spelling it was first given, although the call wrote the name
  // in capitals.
  EXPECT_EQ(lines(), "Expires=a;Set-Cookie=z=3;Vary=;");
  // Replacing a name that has no line yet adds one at the end.
  EXPECT_EQ(HTRespHeader_set("Content-Length", "5", HT_RESPHEADER_REPLACE, &t), 0);
  EXPECT_STREQ(HTRespHeader_get("content-length", &t), "5");
  EXPECT_EQ(HTRespHeader_get("Missing", &t), nullptr);
  // No line breaks, no odd names.
  for (auto [name, value] : {std::pair{"X", "a\r\nInjected: 1"}, std::pair{"X\nY", "a"}, std::pair{"A B", "a"},
                             std::pair{"", "a"}, std::pair{"A:B", "a"}}) {
    EXPECT_EQ(HTRespHeader_set(name, value, HT_RESPHEADER_APPEND, &t), -1);
  }
  // A null value is an error, unlike the empty value that Vary was given above.
  EXPECT_EQ(HTRespHeader_set("X", nullptr, HT_RESPHEADER_APPEND, &t), -1);
  EXPECT_EQ(HTRespHeader_remove("vary", &t), 1);
  EXPECT_EQ(HTRespHeader_remove("vary", &t), 0);
  // The refused calls have left no trace: no X line was stored, not even in part.
  EXPECT_EQ(lines(), "Expires=a;Set-Cookie=z=3;Content-Length=5;");
  HTRespHeader_clear(&t);
  EXPECT_EQ(HTRespHeader_first(&t), nullptr);
  HTPool_destroy(&t);
}

}  // namespace
