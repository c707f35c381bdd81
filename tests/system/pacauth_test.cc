// The pacauth plug-in in the real server: the scripted daemon installed
// as <root>/bin/pacd decides, curl's requests get 200, 407 or 401, a
// daemon that reports an error leaves the protected requests answered
// with 503, a stale binding file ends nobody, and the server's stop ends
// the daemon.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "curl_request.h"
#include "origin_server.h"
#include "pac_root.h"
#include "qel_server.h"

namespace qeltest {
namespace {

bool logged(const PacRoot& root, const std::string& line) {
  return eventually(
      [&] {
        for (const std::string& l : root.daemonLog()) {
          if (l == line) return true;
        }
        return false;
      },
      2000);
}

class PacauthServer : public testing::Test {
 protected:
  void start(const std::string& script, const std::string& clientExtra = "", std::vector<std::string> env = {}) {
    root_.script("port " + std::to_string(freePort()) + "\n" + script);
    std::string port = readFile(root_.path() + "/pacd.script").substr(5);
    root_.clientConfig(atoi(port.c_str()), clientExtra);
    std::string plugin = QEL_PACAUTH_PLUGIN;
    ServerOptions o;
    o.config =
        "ServerRoot @ROOT@\n"
        "HostName 127.0.0.1\n"
        "ErrorLog var/log/error.log\n"
        "Caching off\n"
        "ServerInit " +
        plugin + ":pacauth_auth_init " + root_.path() +
        "\n"
        "Authorization /* " +
        plugin +
        ":pacauth_auth_policy\n"
        "Authorization http://* " +
        plugin +
        ":pacauth_auth_policy\n"
        "Authorization file:* " +
        plugin +
        ":pacauth_auth_policy\n"
        "ServerTerm " +
        plugin +
        ":pacauth_shutdown\n"
        "Protection pacarea {\n"
        "  ServerId \"Pac users\"\n"
        "  AuthType Basic\n"
        "  Mask All\n"
        "}\n"
        "Protect /* pacarea\n"
        "Protect http://* pacarea\n"
        "Protect file:* pacarea\n"
        "Pass file:///* @ROOT@/docs/*\n"
        "Proxy http://* http://*\n"
        "Pass /* @ROOT@/docs/*\n";
    o.readyTimeoutMs = 60000;
    o.env = env;
    server_ = std::make_unique<QelServer>(o);
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    server_->dir().write("docs/doc.html", "a local document\n");
  }

  int port() const { return server_->port(); }
  // curl's request through the server as a proxy (-x ... -U credentials),
  // or for its local document (-u credentials).
  CurlReply proxied(const std::string& credentials, const std::string& path = "/x") {
    CurlRequest r;
    r.path = origin_.url(path);
    r.credentials = credentials;
    r.viaProxy = true;
    return curlSend(port(), r);
  }
  CurlReply local(const std::string& credentials) {
    CurlRequest r;
    r.path = "/doc.html";
    r.credentials = credentials;
    return curlSend(port(), r);
  }

  OriginServer origin_{[](const OriginRequest&) {
    return OriginScript{send(httpResponse(200, {"Content-Type: text/plain"}, "from origin\n"))};
  }};
  PacRoot root_;
  std::unique_ptr<QelServer> server_;
};

TEST_F(PacauthServer, TheDaemonDecides) {
  start("user alice secret\nuser garbled secret\non UI=garbled garbage BM:05|GS:0001|XX:1|EM:06|\n");
  // The first request is answered once the ServerInit step has ended.
  CurlReply granted = proxied("alice:secret");
  EXPECT_EQ(granted.status, 200) << granted.headers;
  EXPECT_EQ(granted.body, "from origin\n");
  int daemon = root_.daemonPid();
  ASSERT_TRUE(processAlive(daemon));
  // Without hostname_check the host goes empty.
  EXPECT_TRUE(logged(root_, "BM=5 DL=1 UI=alice PW=secret IP=127.0.0.1 HN= UR=" + origin_.url("/x")));

  for (const char* refused : {"alice:wrong", "", "garbled:secret"}) {
    SCOPED_TRACE(refused);
    CurlReply r = proxied(refused);
    EXPECT_EQ(r.status, 407);
    EXPECT_NE(r.headers.find("Proxy-Authenticate: Basic realm=\"Pac users\"\r\n"), std::string::npos) << r.headers;
  }
  CurlReply doc = local("alice:secret");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, "a local document\n");
  CurlReply refusedDoc = local("alice:wrong");
  EXPECT_EQ(refusedDoc.status, 401);
  EXPECT_NE(refusedDoc.headers.find("WWW-Authenticate: Basic realm=\"Pac users\"\r\n"), std::string::npos)
      << refusedDoc.headers;

  // A refused "file:" URL is a local one too.
  RawClient file(port());
  ASSERT_TRUE(file.send("GET file:///doc.html HTTP/1.0\r\nAuthorization: Basic YWxpY2U6d3Jvbmc=\r\n\r\n"));
  HttpResponse fileReply = parseResponse(file.readAll());
  EXPECT_EQ(fileReply.status, 401) << fileReply.error;
  EXPECT_TRUE(logged(root_, "BM=5 DL=1 UI=alice PW=wrong IP=127.0.0.1 HN= UR=file:///doc.html"));

  // A URL that holds field separators reaches the daemon as a URL.
  std::string forged = origin_.url("/x|IP:10.1.1.1|QC:01");
  RawClient raw(port());
  ASSERT_TRUE(raw.send("GET " + forged + " HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n"));
  raw.readAll();
  EXPECT_TRUE(logged(root_, "BM=5 DL=1 UI=alice PW=secret IP=127.0.0.1 HN= UR=" + forged));

  // The server's stop ends the daemon.
  EXPECT_EQ(server_->stop(), 0) << server_->stderrText();
  EXPECT_TRUE(eventually([&] { return !processAlive(daemon); }, 10000));
}

TEST_F(PacauthServer, ADaemonThatReportsAnErrorLeavesTheRequestsRefused) {
  start("binding error\n");
  EXPECT_EQ(local("alice:secret").status, 503);
  EXPECT_EQ(proxied("alice:secret").status, 503);
  EXPECT_NE(root_.pacLog("PacErr").find("PAC_ERROR: Server: pacd has not initialized properly\n"), std::string::npos)
      << root_.pacLog("PacErr");
}

TEST_F(PacauthServer, AStaleBindingFileEndsNobody) {
  ChildProcess unrelated({"/bin/sleep", "60"});
  root_.write("server_root/pac/data/bindingFile", "COMPLETE: \nmypid:" + std::to_string(unrelated.pid()) + "\n");
  start("user bob pw\n", "[PACAUTH_PLUGIN]\nhostname_check: true\n", {"PAC_DEBUG_LEVEL=6"});
  EXPECT_EQ(proxied("bob:pw").status, 200);
  EXPECT_TRUE(unrelated.running());
  EXPECT_NE(root_.daemonPid(), unrelated.pid());
  EXPECT_NE(root_.pacLog("PacTra").find("Kill Pacd failed, pid:" + std::to_string(unrelated.pid()) + "\n"),
            std::string::npos);
  // With hostname_check the client's host goes to the daemon.
  EXPECT_TRUE(logged(root_, "BM=5 DL=6 UI=bob PW=pw IP=127.0.0.1 HN=127.0.0.1 UR=" + origin_.url("/x")))
      << readFile(root_.path() + "/pacd.log");
}

}  // namespace
}  // namespace qeltest
