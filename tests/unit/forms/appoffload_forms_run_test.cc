// The application offload forms of advancedforms, run as a CGI program on a
// configuration with CR LF lines: the ApplicationProxy section they write
// keeps the library's layout line for line, the application router's own
// reader takes it, and the engine loads the set as before; refused posts
// leave the file byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adv_post.h"
#include "cfg_dump.h"
#include "qel_server.h"
#include "tests/unit/appsteer/appsteer_fixture.h"

namespace {

using namespace formsrun;

// Each test works on its own configuration file in its own directory. Every post starts the
// program afresh, so what one post did reaches the next only through that file, and the order of
// posts in a test matters.
class AppOffloadForms : public appsteertest::RouterTables {
 protected:
  void SetUp() override {
    RouterTables::SetUp();
    head_ = "ServerRoot " + dir_.path() + "\r\nPort 8080\r\n";
    conf_ = dir_.write("etc/qelproxy.conf", head_);
    // Taken before any post, so the later comparison shows only what the written section adds to
    // the engine's messages.
    baseErrors_ = qeltest::cfgDump(conf_).errors;
  }
  FormsRun post(const std::string& form, const Fields& fields) const {
    return advPost(dir_.path(), conf_, form, fields);
  }
  // Checks the status code and hands back the whole page for further checks. It returns a value,
  // so it can only use EXPECT: a wrong code is reported, but the test goes on.
  std::string posted(const std::string& form, const Fields& fields, const char* code = "1") const {
    FormsRun r = post(form, fields);
    EXPECT_EQ(codeOf(r.out), code) << form << ": " << statusMessage(r.out);
    return r.out;
  }
  // The settings as the list page posts them, with an action.
  Fields list(const char* action, Fields more = {}) const {
    // Every list post carries the three settings as well as its action. Keeping them constant
    // means that adding or enabling a row leaves the settings lines alone.
    Fields f = {{"RETRYINTV", "120"}, {"ADMINPORT", "6070"}, {"DNXPORT", "9090"}, {"ACTION", action}};
    f.insert(f.end(), more.begin(), more.end());
    return f;
  }
  std::string file() const { return qeltest::readFile(conf_); }

  qeltest::TempDir dir_;
  std::string head_;
  std::string conf_;
  std::string baseErrors_;
};

TEST_F(AppOffloadForms, TheSectionKeepsItsLayoutAndTheRouterReadsIt) {
  posted("APPOFFLOAD", list("7"));
  // An add on an empty list opens the details of row 1.
  std::string details = posted("APPOFFLOAD", list("1", {{"ACTIONA", "2"}, {"LISTC", "0"}}));
  EXPECT_NE(details.find("name=\"CURROW\" value=\"1\""), std::string::npos) << details;
  // A new block is shown as preloaded.
  EXPECT_NE(details.find("value=\"preloaded\" checked>"), std::string::npos) << details;
  // CURROW 1 is one past the end of the empty list, so this post appends a block. The codes mix a
  // comma, a blank, a tab and a trailing blank on purpose; the file must hold them as 500,502,503.
  std::string shown = posted("APPOFFLOADDET", {{"CURROW", "1"},
                                               {"APPEAR", "shop.ear"},
                                               {"APPDIST", "preloaded"},
                                               {"CONROOT1", "/shop/*"},
                                               {"NONQUILLONEABLEURI1", "/shop/admin/*"},
                                               {"EXCEPTIONCODES", "500, 502\t503 "}});
  EXPECT_EQ(statusMessage(shown), "The requested configuration changes have been completed successfully.");
  // Nothing in the details post enables the application, so a new row starts out as Disabled.
  EXPECT_NE(shown.find("<tr><td><p>1</td><td width=\"450\"><p>shop.ear</td><td width=\"98\"><p>Disabled</td></tr>"),
            std::string::npos)
      << shown;
  posted("APPOFFLOAD", list("1", {{"ACTIONA", "2"}, {"LISTC", "1"}}));
  posted("APPOFFLOADDET",
         {{"CURROW", "2"}, {"APPEAR", "news.ear"}, {"APPDIST", "quilloncds"}, {"CONROOT1", "/news/*"}});
  // After row 2 comes row 3.
  details = posted("APPOFFLOAD", list("1", {{"ACTIONA", "2"}, {"LISTC", "2"}}));
  EXPECT_NE(details.find("name=\"CURROW\" value=\"3\""), std::string::npos) << details;
  // This row exists only to be deleted again. Being the last one, its removal leaves rows 1 and 2
  // with their numbers.
  posted("APPOFFLOADDET", {{"CURROW", "3"}, {"APPEAR", "tmp.ear"}, {"CONROOT1", "/tmp/*"}});
  // Action 5 with LISTEN 1 turns row 1 from Disabled to "Enable yes"; news.ear is not selected and
  // stays at "Enable no".
  posted("APPOFFLOAD", list("5", {{"LISTEN", "1"}}));
  // A details post with every text empty deletes the application.
  posted("APPOFFLOADDET", {{"CURROW", "3"}, {"APPEAR", ""}, {"CONROOT1", ""}, {"EXCEPTIONCODES", ""}});

  // Comparing the whole file also proves that the CR LF lines of the head survive, while the added
  // lines end in a bare LF. A field left empty gets no line: news.ear has neither a
  // NonQuillonableURI nor status codes. No trace of tmp.ear may remain.
  EXPECT_EQ(file(), head_ +
                        "<ModuleBegin> ApplicationProxy\n"
                        "\t\tAppSteerLocalDNXPort 9090\n"
                        "\t\tAppSteerAdminPort 6070\n"
                        "\t\tAppsteerRetryInterval 120\n"
                        "\t\t<Application> {\n"
                        "\t\tEarName shop.ear\n"
                        "\t\tDistributionType PreLoaded\n"
                        "\t\tEnable yes\n"
                        "\t\tContext-root /shop/*\n"
                        "\t\tNonQuillonableURI /shop/admin/*\n"
                        "\t\tHTTPFailoverStatusCodes 500,502,503\n"
                        "\t\t}\n"
                        "\t\t<Application> {\n"
                        "\t\tEarName news.ear\n"
                        "\t\tDistributionType CDSManaged\n"
                        "\t\tEnable no\n"
                        "\t\tContext-root /news/*\n"
                        "\t\t}\n"
                        "<ModuleEnd>\n");
  // Saved as shown, the list page changes nothing.
  std::string before = file();
  posted("APPOFFLOAD", list("7"));
  EXPECT_EQ(file(), before);

  // The reader fills the global settings and table checked below. The count is asserted, not just
  // expected, because the checks after it index apps[0] and apps[1].
  ASSERT_EQ(parseAppSteerConfig(conf_.c_str()), 0);
  EXPECT_EQ(gAppSteerSettings.retryInterval, 120);
  EXPECT_EQ(gAppSteerSettings.adminPort, 6070);
  EXPECT_EQ(gAppSteerSettings.localPort, 9090);
  ASSERT_EQ(gAppTable.count, 2);
  EXPECT_EQ(gAppTable.apps[0].enable, 1);
  EXPECT_EQ(gAppTable.apps[1].enable, 0);
  EXPECT_EQ(gAppTable.apps[0].statusCount, 3);
  EXPECT_EQ(gAppTable.apps[0].statuses[2], 503);
  EXPECT_EQ(qeltest::cfgDump(conf_).errors, baseErrors_);
}

// Every refusal leaves the file as it was, byte for byte.
TEST_F(AppOffloadForms, RefusalsLeaveTheFileAsItWas) {
  // The refusals need one existing application: CURROW 1 then means a change to a stored row, and
  // CURROW 4 lies beyond row 2, the next free one.
  posted("APPOFFLOAD", list("1", {{"ACTIONA", "2"}, {"LISTC", "0"}}));
  posted("APPOFFLOADDET", {{"CURROW", "1"}, {"APPEAR", "shop.ear"}, {"CONROOT1", "/shop/*"}});
  struct Case {
    const char* form;
    Fields fields;
    const char* message;  // the beginning of the status message
  };
  // Each case breaks one rule: a number outside its range, no row selected, a missing name, or a
  // character that would upset the file's syntax. A line break would start a directive of its own,
  // and a "}" could end the Application block early.
  const Case cases[] = {
      {"APPOFFLOAD", {{"ACTION", "7"}, {"RETRYINTV", "30"}}, "Incorrect value:"},
      {"APPOFFLOAD", {{"ACTION", "7"}, {"RETRYINTV", "601"}}, "Incorrect value: RETRYINTV"},
      {"APPOFFLOAD", {{"ACTION", "7"}, {"ADMINPORT", "1024"}}, "Incorrect value: ADMINPORT"},
      {"APPOFFLOAD", {{"ACTION", "7"}, {"DNXPORT", "9090\r\nServerInit evil.so:init"}}, "Incorrect value: A value"},
      {"APPOFFLOAD", {{"ACTION", "3"}, {"LISTEDT", "0"}}, "There are no entries to modify."},
      {"APPOFFLOAD", {{"ACTION", "4"}}, "There are no entries to modify."},
      {"APPOFFLOADDET",
       {{"CURROW", "1"}, {"APPEAR", "shop.ear"}, {"NONQUILLONEABLEURI1", "/a}"}},
       "Incorrect value: APPEAR, CONROOT1"},
      {"APPOFFLOADDET", {{"CURROW", "1"}, {"APPEAR", "shop ear"}}, "Incorrect value: APPEAR, CONROOT1"},
      {"APPOFFLOADDET", {{"CURROW", "1"}, {"CONROOT1", "/x/*"}}, "Required fields are missing"},
      {"APPOFFLOADDET",
       {{"CURROW", "1"}, {"APPEAR", "shop.ear"}, {"EXCEPTIONCODES", "50x"}},
       "Incorrect value: EXCEPTIONCODES"},
      {"APPOFFLOADDET", {{"CURROW", "4"}, {"APPEAR", "shop.ear"}}, "Error writing to configuration file"},
  };
  const std::string before = file();
  // The file is not restored between cases, so a case that did write would make the later
  // comparisons fail too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    FormsRun r = post(c.form, c.fields);
    EXPECT_EQ(codeOf(r.out), "3");
    // rfind with position 0 can only match at the very start, so this tests that the message
    // begins with the given text.
    EXPECT_EQ(statusMessage(r.out).rfind(c.message, 0), 0u) << statusMessage(r.out);
    EXPECT_EQ(file(), before);
  }
}

}  // namespace
