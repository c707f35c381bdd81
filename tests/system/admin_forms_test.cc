// The administration programs through the real server: configforms run as
// a CGI program behind Basic authentication with a password file made by
// qelpasswd, driven by libcurl.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "curl_request.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

// The administration mapping of the shipped configuration, on a test root.
std::string adminConfig() {
  return BaseConfig().text() +
         "Protection WebAdmin {\n"
         "  ServerId \"Proxy administration\"\n"
         "  AuthType Basic\n"
         "  PasswdFile @ROOT@/etc/webadmin.passwd\n"
         "  Mask All@127.*\n"
         "}\n"
         "Protect /admin-bin/configforms* WebAdmin\n"
         "Protect /admin-bin/helppages* WebAdmin\n"
         "Exec /admin-bin/* " +
         std::filesystem::canonical(buildProgram("../admin-bin")).string() + "/*\n";
}

class AdminForms : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<QelServer>(ServerOptions(adminConfig()));
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    std::string passwd = server_->root() + "/etc/webadmin.passwd";
    FILE* p =
        popen(("'" + buildProgram("qelpasswd") + "' Q-adduser '" + passwd + "' admin Administrator").c_str(), "w");
    ASSERT_NE(p, nullptr);
    fputs("adm1n pw\n", p);
    ASSERT_EQ(pclose(p), 0);
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::string origin() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  static CurlReply send(const std::string& path, const std::string& credentials, const std::string& method = "GET",
                        const std::string& body = "", const std::vector<std::string>& headers = {}) {
    CurlRequest r;
    r.method = method;
    r.path = path;
    r.credentials = credentials;
    r.body = body;
    r.headers = headers;
    return curlSend(server_->port(), r);
  }
  static std::unique_ptr<QelServer> server_;
};
std::unique_ptr<QelServer> AdminForms::server_;

TEST_F(AdminForms, OnlyACheckedAdministratorGetsThePages) {
  struct Case {
    const char* credentials;
    long status;
  };
  const Case cases[] = {{"", 401}, {"admin:wrong", 401}, {"nobody:adm1n pw", 401}, {"admin:adm1n pw", 200}};
  for (const Case& c : cases) {
    CurlReply r = send("/admin-bin/configforms/CFG_INTRO", c.credentials);
    EXPECT_EQ(r.status, c.status) << c.credentials;
    if (c.status == 200) {
      EXPECT_NE(r.body.find("Proxy server administration"), std::string::npos) << r.body;
      EXPECT_NE(r.headers.find("Pragma: no-cache"), std::string::npos) << r.headers;
    } else {
      EXPECT_EQ(r.body.find("Proxy server administration"), std::string::npos);
    }
  }
}

// The help pages and their frames, behind the same login; a frame query
// that is no plain help key gets the error page.
TEST_F(AdminForms, HelpPagesAndFrames) {
  struct Case {
    const char* path;
    const char* credentials;
    long status;
    const char* present;
  };
  const Case cases[] = {
      {"/admin-bin/helppages/HLPFRAME?HLPBASIC", "", 401, nullptr},
      {"/admin-bin/helppages/HLPBASIC", "admin:bad", 401, nullptr},
      {"/admin-bin/helppages/HLPFRAME?HLPBASIC", "admin:adm1n pw", 200, "src=\"HLPBASIC\""},
      {"/admin-bin/helppages/HLPBASIC", "admin:adm1n pw", 200, "Help: the basic settings"},
      {"/admin-bin/helppages/HLPFRAME?%22%3E%3Cscript%3E", "admin:adm1n pw", 200, "id=\"error\""},
      {"/admin-bin/qelpasswd", "admin:adm1n pw", 500, nullptr},  // not a program of the directory
  };
  for (const Case& c : cases) {
    CurlReply r = send(c.path, c.credentials);
    EXPECT_EQ(r.status, c.status) << c.path << "\n" << r.body;
    if (c.present) {
      EXPECT_NE(r.body.find(c.present), std::string::npos) << c.path << "\n" << r.body;
    }
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  }
}

TEST_F(AdminForms, MarkupInTheFormNameShowsAsText) {
  CurlReply r = send("/admin-bin/configforms/%3Cimg%20src=x%20onerror=alert(1)%3E", "admin:adm1n pw");
  ASSERT_EQ(r.status, 200) << r.body << r.headers;
  EXPECT_EQ(r.body.find("<img"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("HTML form information not found: &lt;img src=x onerror=alert(1)&gt;"), std::string::npos)
      << r.body;
}

// A post from the server's own page reaches the form; one from elsewhere,
// or by GET, changes nothing and says why. The configuration stays as it was.
TEST_F(AdminForms, PostsAreCheckedForTheirOriginBeforeAnyForm) {
  std::string conf = server_->root() + "/etc/qelproxy.conf";
  std::string before = readFile(conf);
  struct Case {
    std::vector<std::string> headers;
    const char* message;
  };
  const Case cases[] = {
      {{"Origin: " + origin()}, "HTML form information not found: BASIC"},
      {{"Referer: " + origin() + "/admin-bin/configforms/BASIC"}, "HTML form information not found: BASIC"},
      {{"Origin: http://evil.example"}, "not posted from this server"},
      {{}, "not posted from this server"},
  };
  for (const Case& c : cases) {
    CurlReply r =
        send("/admin-bin/configforms/BASIC", "admin:adm1n pw", "POST", "SERVERROOT=%2Ftmp%0D%0APort+1", c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("data-code=\"3\""), std::string::npos);
  }
  EXPECT_EQ(readFile(conf), before);
}

}  // namespace
