// Trace control and message catalogs.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "corvlib/catalog.h"
#include "corvlib/lthd.h"
#include "corvlib/trace.h"

namespace {

// Checks that trace output follows its switches, that header text shown in a trace hides
// credential values, and that message texts come from a catalog file ahead of the built-in table.
// Trace lines go to a temporary file, which is closed and then read back whole as one string. The
// trace switches, catalog directory and locale outlast a single call, so the tests reset them at
// the end.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Trace, ComponentsLevelsModulesAndFile) {
  HTTrace_setAll(0);
  HTTrace_setLevel(0);
  EXPECT_FALSE(HTTrace_isOn(HT_TRACE_TIMER));
  HTTrace_setComponent(HT_TRACE_TIMER, 1);
  EXPECT_TRUE(HTTrace_isOn(HT_TRACE_TIMER));
  EXPECT_FALSE(HTTrace_isOn(HT_TRACE_DATE));
  // The component alone is not enough here: a message level must also be within the set level.
  // Level 0 shuts out 22, while 44 lets 22 through and still shuts out 66.
  EXPECT_FALSE(HTTrace_isOnAt(HT_TRACE_TIMER, 22));
  HTTrace_setLevel(44);
  EXPECT_TRUE(HTTrace_isOnAt(HT_TRACE_TIMER, 22));
  EXPECT_FALSE(HTTrace_isOnAt(HT_TRACE_TIMER, 66));
  HTTrace_setComponent(93, 1);  // out of range: ignored
  EXPECT_FALSE(HTTrace_isOn(93));
  EXPECT_EQ(HTTrace_componentInfo(93, nullptr), -1);
  HTTraceComponentInfo info{};
  EXPECT_EQ(HTTrace_componentInfo(77, &info), 77);
  EXPECT_STREQ(info.name, "timer");
  HTTrace_setAll(0);
  EXPECT_FALSE(HTTrace_isOn(HT_TRACE_TIMER));
  // A module switches on a group of components by name, here both startup and listen; an unknown
  // name returns false.
  EXPECT_TRUE(HTTrace_setModule("BASE", 1));
  EXPECT_TRUE(HTTrace_isOn(HT_TRACE_STARTUP));
  EXPECT_FALSE(HTTrace_setModule("nosuchmodule", 1));

  char path[] = "/tmp/qeltraceXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed, since HTTrace_setFile takes a path and not a descriptor.
  close(fd);
  ASSERT_EQ(HTTrace_setFile(path), 0);
  HTTRACE(HT_TRACE_STARTUP, "Timer....... table created.\n");
  HTTRACE(HT_TRACE_LISTEN, "never %d\n", 5);  // "listen" is in base: printed
  HTTrace_setComponent(HT_TRACE_LISTEN, 0);
  HTTRACE(HT_TRACE_LISTEN, "not printed\n");
  // Closing comes before the read, so that no line is still waiting in a buffer when the file is
  // compared.
  HTTrace_close();
  EXPECT_EQ(slurp(path), "Timer....... table created.\nnever 5\n");
  unlink(path);
  HTTrace_setAll(0);
}

// A header section shown in a trace keeps every line but the values of
// the credential and cookie headers, whatever the case or spacing of
// their names; names that merely contain such a name stay.
TEST(Trace, HeaderTextHidesCredentialValues) {
  LTHD* l = HTThreadCtx_current();
  // The second case has no space after its first colon and no final line end: the result gains a
  // space before "(hidden)" but no line end. In the fourth, "Cookie:" inside the request line's
  // path is not taken for a header.
  struct Case {
    const char* section;
    const char* shown;
  } cases[] = {
      {"CONNECT h:443 HTTP/1.0\r\nHost: h:443\r\nProxy-Authorization: Basic c2VjcmV0\r\n"
       "Cookie: id=s3cret; theme=dark\r\nAuthorization: Bearer t0ken\r\n\r\n",
       "CONNECT h:443 HTTP/1.0\r\nHost: h:443\r\nProxy-Authorization: (hidden)\r\n"
       "Cookie: (hidden)\r\nAuthorization: (hidden)\r\n\r\n"},
      {"authorization:Basic x\ncookie : a=b", "authorization: (hidden)\ncookie : (hidden)"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; Path=/\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 200 OK\r\nSet-Cookie: (hidden)\r\nContent-Length: 2\r\n\r\n"},
      {"GET /Cookie:x HTTP/1.1\r\nX-Cookie: a=1\r\nCookie2: $Version=1\r\nSet-Authorization\r\n",
       "GET /Cookie:x HTTP/1.1\r\nX-Cookie: a=1\r\nCookie2: $Version=1\r\nSet-Authorization\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    EXPECT_STREQ(HTTrace_headerText(c.section, l), c.shown);
  }
  EXPECT_STREQ(HTTrace_headerText(nullptr, l), "(null)");
}

TEST(Catalog, ShippedCatalogAndGencatOverride) {
  // An entry is the set, the message number and the text. Message 900 is looked up to show that
  // the table still serves what the catalog file lacks.
  static const HTCatalogEntry table[] = {{1, 466, "OK"}, {1, 900, "builtin only"}};
  HTCatalog_registerBuiltins(4, table, 2);
  HTCatalog_setDirectory(QEL_BINARY_DIR "/share/qelproxy/nls");
  ASSERT_TRUE(HTCatalog_open(4, 0)) << "catalog 4 not built";
  // The fallback is empty and the table has no 1049, so this text can only come from the opened
  // catalog file.
  EXPECT_STREQ(HTCatalog_text(4, 1, 1049, ""), "QEL-CAT4-1049");
  EXPECT_STREQ(HTCatalog_message(4, 1, 900), "builtin only");
  EXPECT_STREQ(HTCatalog_text(4, 1, 99999, "fallback"), "fallback");

  // A catalog built here with gencat overrides the built-in text.
  char dir[] = "/tmp/qelcatXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  // Catalogs are looked up as directory, locale, then qelproxy and the catalog number, so catalog
  // 4 must lie at xx_YY/qelproxy4.cat.
  std::string loc = std::string(dir) + "/xx_YY";
  ASSERT_EQ(system(("mkdir -p " + loc).c_str()), 0);
  {
    std::ofstream m(std::string(dir) + "/t.msg");
    // The $quote line makes the double quotes delimiters, so gencat drops the outer pair, keeps
    // the escaped ones as text and turns \n into a line end.
    m << "$quote \"\n$set 1\n466 \"Fine \\\"quoted\\\"\\n\"\n";
  }
  std::string cmd = "gencat " + loc + "/qelproxy4.cat " + dir + "/t.msg";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // Catalog 4 is already open from the shipped directory; the lookups below show that a new
  // directory and locale take effect all the same.
  HTCatalog_setDirectory(dir);
  HTCatalog_setLocale("xx_YY");
  EXPECT_STREQ(HTCatalog_text(4, 1, 466, "OK"), "Fine \"quoted\"\n");
  // Neither the new file nor the table has 467, so the caller's own text comes back.
  EXPECT_STREQ(HTCatalog_text(4, 1, 467, "Created"), "Created");
  EXPECT_FALSE(HTCatalog_open(5, 0));  // no catalog 5 there, nor under en_US
  HTCatalog_setLocale(nullptr);
  HTCatalog_setDirectory(nullptr);
  ASSERT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
}

}  // namespace
