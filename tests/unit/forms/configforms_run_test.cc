// configforms run as a process with a CGI environment: its early errors,
// the body refusals, the request checks and the forms it does not serve.
// None of these writes the configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "forms_run.h"
#include "qel_server.h"

namespace {

using namespace formsrun;

class ConfigFormsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = dir_.write("etc/qelproxy.conf", "ServerRoot " + dir_.path() + "\nPort 8080\n");
    stat(conf_.c_str(), &before_);
  }
  // A logged-in administrator's post from the server's own page.
  Env post(const std::string& form, const std::string& body) const {
    return {{"SERVER_ROOT", dir_.path()},    {"RULE_FILE", conf_},
            {"REQUEST_METHOD", "POST"},      {"CONTENT_LENGTH", std::to_string(body.size())},
            {"PATH_INFO", "/" + form},       {"REMOTE_USER", "admin"},
            {"HTTP_HOST", "127.0.0.1:8081"}, {"HTTP_ORIGIN", "http://127.0.0.1:8081"}};
  }
  void expectUnchanged() const {
    struct stat now;
    ASSERT_EQ(stat(conf_.c_str(), &now), 0);
    EXPECT_EQ(qeltest::readFile(conf_), "ServerRoot " + dir_.path() + "\nPort 8080\n");
    EXPECT_EQ(now.st_mtim.tv_nsec, before_.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_mtim.tv_sec, before_.st_mtim.tv_sec);
  }
  qeltest::TempDir dir_;
  std::string conf_;
  struct stat before_ {};
};

TEST_F(ConfigFormsRun, EarlyErrorsShowTheirMessageOnTheIntroPage) {
  struct Case {
    const char* what;
    const char* unset;
    std::map<std::string, std::string> change;
    const char* message;
    int exitCode;
  };
  const Case cases[] = {
      {"no server root", "SERVER_ROOT", {}, "Environment variable SERVER_ROOT is not set", 0},
      {"post without length", "CONTENT_LENGTH", {}, "Environment variable CONTENT_LENGTH not set", 1},
      {"no path info", "PATH_INFO", {}, "Environment variable PATH_INFO is not set", 0},
      {"empty path info", "", {{"PATH_INFO", ""}}, "Environment variable PATH_INFO is not set", 0},
      {"no rule file", "RULE_FILE", {}, "RULE_FILE environment variable not set", 0},
      {"unreadable set", "", {{"RULE_FILE", "/nonexistent/dir/qelproxy.conf"}}, "Unable to open configuration file", 0},
      {"advanced form", "", {{"PATH_INFO", "/x/ZKT_INTRO"}}, "HTML form information not found: ZKT_INTRO", 0},
      {"unknown form", "", {{"PATH_INFO", "/x/NOSUCH"}}, "HTML form information not found: NOSUCH", 0},
      {"form without handling", "", {{"PATH_INFO", "/x/CFG_INTRO"}}, "HTML form information not found: CFG_INTRO", 0},
      {"markup in the form name",
       "",
       {{"PATH_INFO", "/x/<img src=x onerror=alert(1)>"}},
       "HTML form information not found: &lt;img src=x onerror=alert(1)&gt;",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = post("CODEPAGE", "SERVERROOT=x");
    env.erase(c.unset);
    for (const auto& [k, v] : c.change) env[k] = v;
    FormsRun r = runForms(env, "SERVERROOT=x");
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out.rfind("Content-type: text/html\nPragma: no-cache\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Proxy server administration"), std::string::npos);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("<img"), std::string::npos);
    EXPECT_EQ(codeOf(r.out), "3");
  }
  expectUnchanged();
}

TEST_F(ConfigFormsRun, BodiesThatAreShortOrTooLongAreRefusedBeforeAnyForm) {
  Env env = post("CODEPAGE", "");
  env["CONTENT_LENGTH"] = "100";
  FormsRun shortBody = runForms(env, "SERVERROOT=x");
  EXPECT_NE(shortBody.out.find("shorter than its announced length"), std::string::npos) << shortBody.out;
  EXPECT_EQ(codeOf(shortBody.out), "3");
  env["CONTENT_LENGTH"] = std::to_string(1024 * 1024 + 1);
  FormsRun longBody = runForms(env, std::string(1024 * 1024 + 1, 'a'));
  EXPECT_NE(longBody.out.find("longer than 1 MiB"), std::string::npos) << longBody.out;
  EXPECT_EQ(codeOf(longBody.out), "3");
  env["CONTENT_LENGTH"] = "0";
  FormsRun empty = runForms(env);
  EXPECT_NE(empty.out.find("HTML form information not found: CODEPAGE"), std::string::npos) << empty.out;
  expectUnchanged();
}

// Which posts may change anything: the method, the logged-in user and the
// page the post came from, which must be this request's own host.
TEST_F(ConfigFormsRun, RequestChecksRefuseForeignOrAnonymousPosts) {
  struct Case {
    const char* what;
    Env change;
    std::vector<std::string> unset;
    const char* message;
  };
  const Case cases[] = {
      {"accepted: own origin", {}, {}, "HTML form information not found: CODEPAGE"},
      {"accepted: own referer without origin",
       {{"REFERER_URL", "http://127.0.0.1:8081/admin-bin/configforms/BASIC"}},
       {"HTTP_ORIGIN"},
       "HTML form information not found: CODEPAGE"},
      {"accepted: host in other case",
       {{"HTTP_HOST", "LOCALHOST:8081"}, {"HTTP_ORIGIN", "http://localhost:8081"}},
       {},
       "HTML form information not found: CODEPAGE"},
      {"no user", {}, {"REMOTE_USER"}, "an administrator who has logged in"},
      {"empty user", {{"REMOTE_USER", ""}}, {}, "an administrator who has logged in"},
      {"foreign origin", {{"HTTP_ORIGIN", "http://evil.example"}}, {}, "not posted from this server"},
      {"origin on another port", {{"HTTP_ORIGIN", "http://127.0.0.1:9999"}}, {}, "not posted from this server"},
      {"null origin", {{"HTTP_ORIGIN", "null"}}, {}, "not posted from this server"},
      {"origin wins over an own referer",
       {{"HTTP_ORIGIN", "http://evil.example"}, {"REFERER_URL", "http://127.0.0.1:8081/"}},
       {},
       "not posted from this server"},
      {"foreign referer",
       {{"REFERER_URL", "http://evil.example/127.0.0.1:8081"}},
       {"HTTP_ORIGIN"},
       "not posted from this server"},
      {"user information in the referer",
       {{"REFERER_URL", "http://127.0.0.1:8081@evil.example/"}},
       {"HTTP_ORIGIN"},
       "not posted from this server"},
      {"neither origin nor referer", {}, {"HTTP_ORIGIN"}, "not posted from this server"},
      {"no host", {}, {"HTTP_HOST"}, "not posted from this server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = "SERVERROOT=%2Ftmp";
    Env env = post("CODEPAGE", body);
    for (const std::string& u : c.unset) env.erase(u);
    for (const auto& [k, v] : c.change) env[k] = v;
    FormsRun r = runForms(env, body);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(codeOf(r.out), "3");
  }
  expectUnchanged();
}

TEST_F(ConfigFormsRun, AGetShowsTheFormWithoutRunningAnything) {
  Env env = post("CODEPAGE", "");
  env["REQUEST_METHOD"] = "GET";
  env.erase("CONTENT_LENGTH");
  env["QUERY_STRING"] = "<x>";
  FormsRun r = runForms(env);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("HTML form information not found: CODEPAGE"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("<x>"), std::string::npos);
  expectUnchanged();
}

}  // namespace
