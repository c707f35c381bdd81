// The ErrorPage directive: pages by error keyword into the configuration
// being loaded, its refusals, and a reload that drops a page while a request
// of the older configuration still reads it.
#include <string>

#include "config_fixture.h"
#include "corvlib/errorreply.h"
#include "server/config/error_pages.h"
#include "server/proxy/request/error_reply.h"

namespace {

using qeltest::ConfigTest;

TEST_F(ConfigTest, ErrorPageDirective) {
  std::string errors;
  HTConfigData* c = loadText(
      "ErrorPage badrequest /errors/bad.html\n"
      "Error-Page NotFound /errors/first.html\n"
      "errorpage notfound /errors/missing.html\n"
      "ErrorPage nosuchthing /x.html\n"
      "ErrorPage uritoolong\n",
      &errors);
  ASSERT_TRUE(c);
  EXPECT_STREQ(HTErrorPage_path(c, HTErrorPage_code("badrequest")), "/errors/bad.html");
  EXPECT_STREQ(HTErrorPage_path(c, HT_ERRINFO_NOT_FOUND), "/errors/missing.html");  // a later line replaces
  EXPECT_EQ(HTErrorPage_path(c, HT_ERRINFO_URI_TOO_LONG), nullptr);
  EXPECT_NE(errors.find("Unknown error type \"nosuchthing\"."), std::string::npos) << errors;
  EXPECT_NE(errors.find("No error file specified for error type \"uritoolong\"."), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Bad configuration directive"), std::string::npos) << errors;

  // A request holding this configuration keeps its pages across a reload
  // that drops one; the new configuration has only what its file says.
  setCurrentConfig(lthd);
  ASSERT_EQ(HTConfig_current(lthd), c);
  dir.write("qelproxy.conf", "ErrorPage badrequest /errors/other.html\n");
  HTConfigData* next = load();
  ASSERT_NE(next, c);
  EXPECT_STREQ(HTErrorPage_path(next, HT_ERRINFO_BAD_REQUEST), "/errors/other.html");
  EXPECT_EQ(HTErrorPage_path(next, HT_ERRINFO_NOT_FOUND), nullptr);
  EXPECT_STREQ(HTErrorPage_path(c, HT_ERRINFO_BAD_REQUEST), "/errors/bad.html");
  EXPECT_STREQ(HTErrorPage_path(c, HT_ERRINFO_NOT_FOUND), "/errors/missing.html");
  releaseCurrentConfig(lthd);
}

TEST(ErrorKeywords, NumbersTheServerAssigns) {
  struct Case {
    const char* keyword;
    int number;
  } cases[] = {{"badrequest", 24},        {"NOHOST", 81},     {"preconditionfailed", 45}, {"methoddisabled", 19},
               {"expectationfailed", 53}, {"uritoolong", 97}, {"headerstoolarge", 98},    {"byrule", 7},
               {"notfound", 16}};
  for (const Case& c : cases) {
    EXPECT_EQ(HTErrorPage_code(c.keyword), c.number) << c.keyword;
    EXPECT_EQ(HTErrorPage_code(HTErrorPage_keyword(c.number)), c.number);
  }
  EXPECT_EQ(HTErrorPage_code("bad request"), -1);
  EXPECT_EQ(HTErrorPage_code(nullptr), -1);
  EXPECT_EQ(HTErrorPage_keyword(0), nullptr);
  // Every keyword names one number.
  for (int n = 0; n < HT_ERROR_NUMBERS; ++n) {
    if (const char* k = HTErrorPage_keyword(n)) {
      EXPECT_EQ(HTErrorPage_code(k), n) << k;
    }
  }
}

}  // namespace
