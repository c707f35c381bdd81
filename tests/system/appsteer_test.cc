// The application router end to end: the real server program with
// appsteer.so, nginx as the back end behind a reverse-proxy rule, the
// scriptable origin as the local application server (answering the
// absolute-form requests the router's proxy sends it), curl as the client,
// and the administration protocol over a loopback socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "curl_request.h"
#include "nginx_origin.h"
#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPlugin = std::string(QEL_BINARY_DIR) + "/lib/appsteer.so";

// The local application server: every answer has the status it is told,
// and names the target it was asked for.
class AppServer {
 public:
  AppServer()
      : origin_([this](const OriginRequest& r) {
          return OriginScript{
              send(httpResponse(status_.load(), {"Content-Type: text/plain"}, "appserver " + r.target))};
        }) {}
  void answer(int status) { status_ = status; }
  int port() const { return origin_.port(); }
  int count() const { return origin_.requestCount(); }
  OriginRequest last() const { return origin_.last(); }

 private:
  std::atomic<int> status_{200};
  OriginServer origin_;
};

// "shop" fails over on 503 only; "wiki" has no failover statuses; "off"
// is switched off by its Enable key.
std::string routerConfig(const Nginx& nginx, const AppServer& app, int adminPort) {
  return BaseConfig().text() + "Proxy /app/* " + nginx.url("/app/*") +
         "\n"
         "ServerInit " +
         kPlugin + ":appsteer_init\nPostAuth " + kPlugin + ":appsteer_offload\nPostExit " + kPlugin +
         ":appsteer_failover\nService /local/* " + kPlugin + ":appsteer_local\nServerTerm " + kPlugin +
         ":appsteer_term\n"
         "<ModuleBegin> ApplicationProxy\n"
         "\t\tAppSteerAdminPort " +
         std::to_string(adminPort) + "\n\t\tAppSteerLocalDNXPort " + std::to_string(app.port()) +
         "\n"
         "\t\tAppsteerRetryInterval 60\n"
         "\t\t<Application> {\n\t\tEarName shop\n\t\tContext-root /app/shop\n"
         "\t\tNonQuillonableURI /app/shop/static\n\t\tHTTPFailoverStatusCodes 503\n\t\t}\n"
         "\t\t<Application> {\n\t\tEarName wiki\n\t\tContext-root /app/wiki\n\t\t}\n"
         "\t\t<Application> {\n\t\tEarName off\n\t\tEnable no\n\t\tContext-root /app/off\n\t\t}\n"
         "<ModuleEnd>\n";
}

void fillBackEnd(const Nginx& nginx) {
  for (const char* name : {"shop/a", "shop/b", "shop/static/logo", "wiki/a", "off/a", "other"}) {
    nginx.put(std::string("app/") + name, std::string("backend ") + name);
  }
}

CurlReply get(const QelServer& s, const std::string& path) {
  CurlRequest r;
  r.path = path;
  return curlSend(s.port(), r);
}

// Asks until the reply's body begins with the text (a failover is made
// after the reply has gone out); false after the time.
bool eventually(const QelServer& s, const std::string& path, const std::string& start, int ms = 3000) {
  for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
    if (get(s, path).body.rfind(start, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool logSays(const QelServer& s, const std::string& text) {
  for (int i = 0; i < 100; ++i) {
    if (s.logText("var/log/error.log").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return false;
}

class AppSteer : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env = {}) {
    ASSERT_TRUE(nginx_.ready()) << "nginx (package nginx-light) is needed";
    fillBackEnd(nginx_);
    adminPort_ = freePort();
    ServerOptions o(routerConfig(nginx_, app_, adminPort_));
    o.env = std::move(env);
    server_ = std::make_unique<QelServer>(o);
    ASSERT_TRUE(server_->ready());
    ASSERT_TRUE(adminListens());
  }

  bool adminListens() {
    for (int i = 0; i < 100; ++i) {
      RawClient c(adminPort_, 200);
      if (c.connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }

  // One command on a new connection: everything the router sent until it
  // closed.
  std::string command(const std::string& bytes) {
    RawClient c(adminPort_);
    c.send(bytes);
    return c.readAll(3000);
  }

  Nginx nginx_;
  AppServer app_;
  int adminPort_ = 0;
  std::unique_ptr<QelServer> server_;
};

TEST_F(AppSteer, ContextRootsGoToTheApplicationServerWithThePrivateHeaders) {
  start();
  const QelServer& s = *server_;
  CurlReply r = get(s, "/app/shop/a");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "appserver " + nginx_.url("/app/shop/a"));
  OriginRequest seen = app_.last();
  EXPECT_EQ(seen.target, nginx_.url("/app/shop/a"));
  EXPECT_EQ(seen.header("$JXRA"), "127.0.0.1");
  EXPECT_EQ(seen.header("$JXSC"), "http");
  EXPECT_TRUE(seen.has("$JXSP"));
  // A client's own copy of a private header is never passed on.
  {
    RawClient c(s.port());
    c.send("GET /app/shop/a HTTP/1.1\r\nHost: 127.0.0.1\r\n$JXRA: 6.6.6.6\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parseResponse(c.readResponse()).status, 200);
    EXPECT_EQ(app_.last().head.find("6.6.6.6"), std::string::npos) << app_.last().head;
    EXPECT_EQ(app_.last().header("$JXRA"), "127.0.0.1");
  }

  // NonQuillonableURI rules, applications switched off by their Enable key
  // and URIs under no rule go to the back end.
  int before = app_.count();
  for (const char* path : {"/app/shop/static/logo", "/app/off/a", "/app/other"}) {
    CurlReply b = get(s, path);
    EXPECT_EQ(b.status, 200) << path;
    EXPECT_EQ(b.body.rfind("backend ", 0), 0u) << path << ": " << b.body;
  }
  EXPECT_EQ(app_.count(), before);
  EXPECT_EQ(get(s, "/app/wiki/a").body, "appserver " + nginx_.url("/app/wiki/a"));
  // The back end never sees the private headers.
  EXPECT_EQ(nginx_.accessLog().find("$JX"), std::string::npos);

  EXPECT_TRUE(logSays(s, "AppSteer.... Number of registered application is (3)"));
  EXPECT_TRUE(logSays(s, "AppSteer.... Can not load NLS resource."));
  EXPECT_TRUE(logSays(s, "AppSteer.... AdminThread listens on (" + std::to_string(adminPort_) + ")"));
}

TEST_F(AppSteer, AFailoverStatusSwitchesTheApplicationOffUntilTheRetryInterval) {
  start();
  const QelServer& s = *server_;
  // A client's missing page switches nothing off: neither for "shop",
  // whose list holds only 503, nor for "wiki", which has no list.
  app_.answer(404);
  EXPECT_EQ(get(s, "/app/shop/a").status, 404);
  EXPECT_EQ(get(s, "/app/wiki/a").status, 404);
  app_.answer(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(get(s, "/app/shop/a").body.rfind("appserver", 0), 0u);
  EXPECT_EQ(get(s, "/app/wiki/a").body.rfind("appserver", 0), 0u);

  // 500 is not among shop's statuses.
  app_.answer(500);
  EXPECT_EQ(get(s, "/app/shop/a").status, 500);
  app_.answer(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(get(s, "/app/shop/a").body.rfind("appserver", 0), 0u);

  app_.answer(503);
  auto offAt = Clock::now();
  EXPECT_EQ(get(s, "/app/shop/a").status, 503);
  app_.answer(200);
  ASSERT_TRUE(eventually(s, "/app/shop/b", "backend shop/b"));
  EXPECT_EQ(get(s, "/app/wiki/a").body.rfind("appserver", 0), 0u);  // other applications stay on

  // The timeout thread switches it on again after 60 seconds (it looks
  // every 30 seconds once an application waits).
  ASSERT_TRUE(eventually(s, "/app/shop/b", "appserver", 100000));
  EXPECT_GE(Clock::now() - offAt, std::chrono::seconds(59));
}

TEST_F(AppSteer, TheLocalStepForwardsToTheApplicationServerAndTheCatalogSpeaks) {
  TempDir messages;
  std::string src = messages.write("src/root.txt",
                                   "root {\n  force_encoding { \"UTF-8\" }\n"
                                   "  1 { \"%1$s\", \"\", \"\", \"\", \"\", \"\", \"\", \"\", \"\", \"\", \"\","
                                   " \"Applications: %1$d\" }\n}\n");
  ASSERT_EQ(system(("mkdir -p " + messages.path() + "/qelappsteer && genrb -q -d " + messages.path() + "/qelappsteer " +
                    src + " >/dev/null 2>&1")
                       .c_str()),
            0)
      << "genrb (package icu-devtools) is needed";
  start({"QELPROXY_MESSAGES=" + messages.path()});
  const QelServer& s = *server_;
  CurlReply r = get(s, "/local/hello?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "appserver /local/hello?x=1");
  EXPECT_EQ(app_.last().header("$JXRA"), "127.0.0.1");
  EXPECT_TRUE(logSays(s, "Applications: 3"));
  EXPECT_EQ(s.logText("var/log/error.log").find("Can not load NLS resource"), std::string::npos);
}

TEST_F(AppSteer, TheAdministrationPortAnswersItsProtocol) {
  start();
  EXPECT_EQ(command("00000000"), "00000029Application Router is alive.\n");
  struct Case {
    std::string bytes;
    std::string reply;
  } cases[] = {
      {"01000000", "00010030The current debug level is 0.\n"},
      {"03000000", "00030020Offload State is 1.\n"},
      {"05000000", "00050028Offload is stopped (old:1).\n"},
      {"03000000", "00030020Offload State is 0.\n"},
      {"04010003abc", "00040028Offload is started (old:0).\n"},
      {"06000000", "00010047/opt/AppServer/AppServer/config/plugin-cfg.xml\n"},
      {"07000000", "00070033Prefiltering is started (old:0).\n"},
      {"08000000", "00080033Prefiltering is stopped (old:1).\n"},
      {"09000000", "00090022The parser is called.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(command(c.bytes), c.reply) << c.bytes;
  // With offloading stopped, context roots go to the back end.
  EXPECT_EQ(command("05000000"), "00050028Offload is stopped (old:1).\n");
  EXPECT_EQ(get(*server_, "/app/shop/a").body, "backend shop/a");
  EXPECT_EQ(command("04000000"), "00040028Offload is started (old:0).\n");
  EXPECT_EQ(get(*server_, "/app/shop/a").body.rfind("appserver", 0), 0u);

  // A payload of 512 and an opcode of 10 close without an answer.
  EXPECT_EQ(command("00010512"), "");
  EXPECT_EQ(command("10000000"), "");

  // Keep-alive toggled twice: two answers, then the connection closes.
  {
    RawClient c(adminPort_);
    c.send("02000000");
    c.send("02000000");
    EXPECT_EQ(c.readAll(3000), "00020024The new keepAlive is 1.\n00020024The new keepAlive is 0.\n");
  }
  // A header that arrives in pieces is read whole.
  {
    RawClient c(adminPort_);
    c.send("000");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.send("00000");
    EXPECT_EQ(c.readAll(3000), "00000029Application Router is alive.\n");
  }
  // A client bound to another loopback address is another machine.
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(adminPort_));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, "00000000", 8, MSG_NOSIGNAL), 8);
    char buffer[64];
    EXPECT_LE(recv(fd, buffer, sizeof buffer, 0), 0);  // closed, or reset over the unread header
    close(fd);
  }
  // A silent client is closed after the idle time, and the next one is
  // served then.
  {
    RawClient silent(adminPort_);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto begin = Clock::now();
    RawClient next(adminPort_, 20000);
    next.send("00000000");
    EXPECT_EQ(next.readAll(20000), "00000029Application Router is alive.\n");
    EXPECT_GE(Clock::now() - begin, std::chrono::seconds(8));
    EXPECT_TRUE(silent.closedByPeer(1000));
  }
}

}  // namespace
