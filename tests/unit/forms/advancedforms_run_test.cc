// advancedforms run as a process with a CGI environment: its early errors,
// how PATH_INFO names the form, the forms it does not serve and the request
// checks. None of these writes the configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "forms_run.h"
#include "qel_server.h"

namespace {

using namespace formsrun;

class AdvancedFormsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = "ServerRoot " + dir_.path() + "\nPort 8080\n";
    conf_ = dir_.write("etc/qelproxy.conf", text_);
    stat(conf_.c_str(), &before_);
  }
  Env post(const std::string& pathInfo, const std::string& body) const {
    return adminPost(dir_.path(), conf_, pathInfo, body);
  }
  Env get(const std::string& pathInfo) const {
    return {{"SERVER_ROOT", dir_.path()}, {"RULE_FILE", conf_}, {"REQUEST_METHOD", "GET"}, {"PATH_INFO", pathInfo}};
  }
  void expectUnchanged() const {
    struct stat now;
    ASSERT_EQ(stat(conf_.c_str(), &now), 0);
    EXPECT_EQ(qeltest::readFile(conf_), text_);
    EXPECT_EQ(now.st_mtim.tv_nsec, before_.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_mtim.tv_sec, before_.st_mtim.tv_sec);
  }
  qeltest::TempDir dir_;
  std::string text_;
  std::string conf_;
  struct stat before_ {};
};

TEST_F(AdvancedFormsRun, EarlyErrorsShowTheirTextOnTheIntroPage) {
  struct Case {
    const char* what;
    std::vector<std::string> unset;
    std::map<std::string, std::string> change;
    const char* message;
    int exitCode;
  };
  const Case cases[] = {
      {"no server root", {"SERVER_ROOT"}, {}, "testing2", 0},
      {"post without length", {"CONTENT_LENGTH"}, {}, "testing3", 1},
      {"no path info", {"PATH_INFO"}, {}, "testing4", 0},
      {"empty path info", {}, {{"PATH_INFO", ""}}, "testing4", 0},
      {"no rule file", {"RULE_FILE"}, {}, "testing5", 0},
      {"unreadable set", {}, {{"RULE_FILE", "/nonexistent/dir/qelproxy.conf"}}, "Unable to open configuration file", 0},
      // The early errors come in this order: the server root first.
      {"nothing set", {"SERVER_ROOT", "CONTENT_LENGTH", "PATH_INFO", "RULE_FILE"}, {}, "testing2", 0},
      {"neither path info nor rule file", {"PATH_INFO", "RULE_FILE"}, {}, "testing4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = post("/x/ZKT_INTRO", "A=1");
    for (const std::string& u : c.unset) env.erase(u);
    for (const auto& [k, v] : c.change) env[k] = v;
    FormsRun r = runForms(env, "A=1", QEL_ADVANCEDFORMS);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out.rfind("Content-type: text/html\nPragma: no-cache\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Advanced proxy server administration"), std::string::npos) << r.out;
    EXPECT_EQ(messageOf(r.out), c.message) << r.out;
    EXPECT_EQ(codeOf(r.out), "3");
  }
  expectUnchanged();
}

// The form is the last part of PATH_INFO after a '/', else after a '\';
// only the forms of the advanced catalog are served.
TEST_F(AdvancedFormsRun, PathInfoNamesTheFormAndOnlyAdvancedFormsAreServed) {
  struct Case {
    const char* pathInfo;
    const char* message;
    const char* code;
  };
  const Case cases[] = {
      {"/x/ZKT_INTRO", "Ready", "0"},
      {"/x/zkt_intro", "Ready", "0"},
      {"ZKT_INTRO", "Ready", "0"},
      // A bare word names no form: the intro page.
      {"PFMAN", "Ready", "0"},
      {"\\admin\\ZKT_INTRO", "Ready", "0"},
      // '/' wins over '\'.
      {"\\a/b\\ZKT_INTRO", "HTML form information not found: b\\ZKT_INTRO", "3"},
      {"/x/BASIC", "HTML form information not found: BASIC", "3"},
      {"/x/CFG_INTRO", "HTML form information not found: CFG_INTRO", "3"},
      {"/x/PFDEF", "HTML form information not found: PFDEF", "3"},
      {"/x/HLPSOCKS", "HTML form information not found: HLPSOCKS", "3"},
      {"/x/JHAPARMS", "HTML form information not found: JHAPARMS", "3"},
      {"/x/NOSUCH", "HTML form information not found: NOSUCH", "3"},
      {"/x/", "HTML form information not found: ", "3"},
      {"/x/<img src=x onerror=alert(1)>", "HTML form information not found: &lt;img src=x onerror=alert(1)&gt;", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pathInfo);
    for (bool posted : {false, true}) {
      FormsRun r = posted ? runForms(post(c.pathInfo, "A=1"), "A=1", QEL_ADVANCEDFORMS)
                          : runForms(get(c.pathInfo), "", QEL_ADVANCEDFORMS);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(messageOf(r.out), c.message) << r.out;
      EXPECT_EQ(codeOf(r.out), c.code);
      EXPECT_EQ(r.out.find("<img"), std::string::npos);
      // The intro page and its status block carry no help link.
      EXPECT_EQ(r.out.find("helplink"), std::string::npos) << r.out;
    }
  }
  expectUnchanged();
}

// A post changes nothing unless a logged-in administrator sent it from this
// server's own page, and a body must be whole and within its limit.
TEST_F(AdvancedFormsRun, RefusedPostsReadNoConfiguration) {
  struct Case {
    const char* what;
    Env change;
    std::vector<std::string> unset;
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {"no user", {}, {"REMOTE_USER"}, "A=1", "an administrator who has logged in"},
      {"foreign origin", {{"HTTP_ORIGIN", "http://evil.example"}}, {}, "A=1", "not posted from this server"},
      {"neither origin nor referer", {}, {"HTTP_ORIGIN"}, "A=1", "not posted from this server"},
      {"short body", {{"CONTENT_LENGTH", "100"}}, {}, "A=1", "shorter than its announced length"},
      {"body too long", {}, {}, std::string(1024 * 1024 + 1, 'a'), "longer than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = post("/x/ZKT_INTRO", c.body);
    for (const std::string& u : c.unset) env.erase(u);
    for (const auto& [k, v] : c.change) env[k] = v;
    // An unreadable set would show its own message if it were read.
    env["RULE_FILE"] = "/nonexistent/qelproxy.conf";
    FormsRun r = runForms(env, c.body, QEL_ADVANCEDFORMS);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(messageOf(r.out).find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(codeOf(r.out), "3");
  }
}

}  // namespace
