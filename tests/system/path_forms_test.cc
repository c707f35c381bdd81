// The rules see one form of every path: doubled, leading and encoded
// slashes ("/docs//prot/a", "///docs/prot/a", "/docs/%2fprot/a") meet the
// Protect, Fail and address-mask rules of "/docs/prot/a", for local
// documents and for a reverse proxy, while the proxy forwards the URL as
// the client sent it. A Proxy rule whose replacement fixes the origin's
// authority never lets the rest of the client's URL move the target. The
// real server program, the raw-socket client and the scriptable origin.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

// carol-pw (traditional DES).
const char* kPasswd = "carol:czzwWmi1oK54E\n";
const char* kCarol = "Authorization: Basic Y2Fyb2w6Y2Fyb2wtcHc=\r\n";  // carol:carol-pw

HttpResponse get(int port, const std::string& target, const std::string& headers = "") {
  RawClient c(port);
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n");
  return parseResponse(c.readResponse(8000));
}

// Every way of writing "/<top>/<area>/s.html" that a file system reads as
// that path.
std::vector<std::string> formsOf(const std::string& top, const std::string& area) {
  return {
      "/" + top + "//" + area + "/s.html",   "/" + top + "/%2f" + area + "/s.html",
      "/" + top + "/%2F" + area + "/s.html", "///" + top + "///" + area + "//s.html",
      "//" + top + "/" + area + "/s.html",   "/" + top + "/%2F%2f" + area + "%2Fs.html",
  };
}

class PathForms : public testing::Test {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<OriginServer>([](const OriginRequest& r) {
      return OriginScript{send(httpResponse(200, {"Content-Type: text/plain"}, "origin " + r.target))};
    });
    etc_.write("passwd", kPasswd);
    const std::string origin = "http://127.0.0.1:" + std::to_string(origin_->port());
    std::string config = BaseConfig().text() +
                         "Protection staff {\n"
                         "  ServerId \"Staff\"\n"
                         "  PasswdFile " +
                         etc_.path() +
                         "/passwd\n"
                         "  Mask carol\n"
                         "}\n"
                         "Protection tenNet {\n"
                         "  Mask Anybody@10.*\n"
                         "}\n"
                         "Protect /docs/prot/* staff\n"
                         "Protect /docs/near/* tenNet\n"
                         "Fail /docs/private/*\n"
                         "Pass /docs/* @ROOT@/docs/*\n"
                         "Protect /rv/prot/* staff\n"
                         "Protect /rv/near/* tenNet\n"
                         "Fail /rv/private/*\n"
                         "Proxy /rv/* " +
                         origin + "/*\n";
    server_ = std::make_unique<QelServer>(ServerOptions{config});
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    for (const char* area : {"prot", "near", "private", "open"}) {
      server_->dir().write(std::string("docs/") + area + "/s.html", std::string("file of ") + area + "\n");
    }
  }
  int port() const { return server_->port(); }
  TempDir etc_;
  std::unique_ptr<OriginServer> origin_;
  std::unique_ptr<QelServer> server_;
};

TEST_F(PathForms, EverySlashFormMeetsTheRulesOfItsPath) {
  struct Case {
    const char* area;
    int status;  // without credentials, from 127.0.0.1
  };
  const Case cases[] = {{"prot", 401}, {"near", 403}, {"private", 403}, {"open", 200}};
  for (const char* top : {"docs", "rv"}) {
    for (const Case& c : cases) {
      for (const std::string& form : formsOf(top, c.area)) {
        SCOPED_TRACE(form);
        const int before = origin_->requestCount();
        HttpResponse r = get(port(), form);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.status, c.status);
        if (c.status != 200) {
          EXPECT_EQ(origin_->requestCount(), before) << "a refused request reached the origin";
        }
      }
    }
  }
}

TEST_F(PathForms, CredentialsOpenTheFileAndTheOriginGetsTheUrlAsSent) {
  for (const std::string& form : formsOf("docs", "prot")) {
    SCOPED_TRACE(form);
    HttpResponse r = get(port(), form, kCarol);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "file of prot\n");
  }
  // What the template takes of the URL as sent goes out unchanged; a form
  // the template does not fit as sent goes out in the form the rules met.
  const std::pair<std::string, std::string> forwarded[] = {
      {"/rv//prot/s.html", "//prot/s.html"},
      {"/rv/%2fprot/s.html?a=%2F", "/%2fprot/s.html?a=%2F"},
      {"///rv/prot/s.html", "/prot/s.html"},
  };
  for (const auto& [sent, target] : forwarded) {
    SCOPED_TRACE(sent);
    HttpResponse r = get(port(), sent, kCarol);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "origin " + target);
    EXPECT_EQ(origin_->last().target, target);
  }
}

// A replacement with the wildcard right after its port: the rest of the
// client's URL must not become a user part, a longer port or another host.
TEST(ProxyRuleTarget, TheSubstitutedUrlKeepsTheRulesHostAndPort) {
  OriginServer origin([](const OriginRequest& r) { return OriginScript{send(httpResponse(200, {}, r.target))}; });
  OriginServer other([](const OriginRequest&) { return OriginScript{send(httpResponse(200, {}, "other"))}; });
  const std::string port = std::to_string(origin.port());
  const std::string otherPort = std::to_string(other.port());
  QelServer server(ServerOptions{BaseConfig().text() + "Proxy /rv* http://127.0.0.1:" + port +
                                 "*\n"
                                 "Proxy /free/* http://*\n"});
  ASSERT_TRUE(server.ready()) << server.stderrText();

  HttpResponse r = get(server.port(), "/rv/item");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/item");
  r = get(server.port(), "/rv?q=1");
  EXPECT_EQ(r.status, 200) << "an empty path still goes to the rule's server";

  for (const std::string& target : std::vector<std::string>{
           "/rv@localhost:" + port + "/x", "/rv@127.0.0.1:" + otherPort + "/x", "/rv:" + otherPort + "@127.0.0.1/x",
           "/rv.localhost/x", "/rv1/x", "/rv%40localhost:" + port + "/x"}) {
    SCOPED_TRACE(target);
    r = get(server.port(), target);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 403);
  }
  EXPECT_EQ(origin.requestCount(), 2);
  EXPECT_EQ(other.requestCount(), 0);
  // A replacement that leaves the host to the URL is the operator's choice.
  r = get(server.port(), "/free/127.0.0.1:" + otherPort + "/y");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "other");
}

}  // namespace
