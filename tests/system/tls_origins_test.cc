// The proxy's TLS to https: origins against nginx serving HTTPS with
// certificates of the test authority: pages over kept TLS connections, the
// refusal of origins whose certificate does not verify, https: URLs without
// the TLS library, and the forward-secure listener, whose plain http: URLs
// go to their origin over TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <set>
#include <sstream>
#include <string>

#include "nginx_origin.h"
#include "origin_server.h"
#include "qel_server.h"
#include "socks4_relay.h"
#include "tls_pki.h"

using namespace qeltest;

namespace {

const std::string kProxy = BaseConfig().text() +
                           "ReadTimeout 5\n"
                           "Protection loopback {\n"
                           "  Mask Anybody@127.*\n"
                           "}\n"
                           "Protect http://* loopback\n"
                           "Protect https://* loopback\n"
                           "Proxy http://* http://*\n"
                           "Proxy https://* https://*\n";

HttpResponse get(int port, const std::string& url, RawClient* keep = nullptr) {
  std::string host = url.substr(url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  std::string text = "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  if (keep) {
    keep->send(text);
    return parseResponse(keep->readResponse(8000));
  }
  RawClient c(port);
  c.send(text);
  return parseResponse(c.readResponse(8000));
}

// openssl s_server on a free port: it completes each handshake (TLS 1.3,
// with its session tickets) and then never answers, since its standard
// input, where its replies would come from, stays silent.
struct SilentTlsOrigin {
  int port = freePort();
  pid_t pid = -1;
  int input[2] = {-1, -1};

  explicit SilentTlsOrigin(const std::string& keyRing) {
    if (pipe(input) != 0) return;
    std::vector<std::string> args = {"/usr/bin/openssl",
                                     "s_server",
                                     "-quiet",
                                     "-accept",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-cert",
                                     keyRing,
                                     "-key",
                                     keyRing};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, input[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 100 && pid > 0 && !canConnect(port); ++i) usleep(30000);
  }
  ~SilentTlsOrigin() {
    endChild(pid, SIGTERM);
    for (int fd : input) {
      if (fd >= 0) close(fd);
    }
  }
  bool ready() const { return pid > 0 && canConnect(port); }
};

// The number of lines of text that contain what.
int lines(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TlsOrigins : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestPki& pki = TestPki::get();
    ASSERT_TRUE(pki.ok()) << pki.error();
    pki.server(false);
    pki.keyRing("rogue-origin", "DNS:localhost,IP:127.0.0.1", false, true);
    pki.keyRing("elsewhere", "DNS:elsewhere.test", false);
  }
  // The proxy trusts the test authority only.
  static ServerOptions proxy(const std::string& more = "", std::vector<std::string> env = {}) {
    ServerOptions o{std::string(kProxy) + more};
    env.push_back("SSL_CERT_FILE=" + TestPki::get().ca());
    env.push_back("SSL_CERT_DIR=" + TestPki::get().dir() + "/none");
    o.env = env;
    return o;
  }
};

TEST_F(TlsOrigins, PagesComeOverKeptTlsConnectionsThatVerify) {
  Nginx nginx(TestPki::get().server(false));
  REQUIRE_NGINX(nginx);
  QelServer server(proxy());
  ASSERT_TRUE(server.ready()) << server.stderrText();
  // By name and by address: the certificate names both.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    HttpResponse r = get(server.port(), nginx.url("/index.html", host));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>nginx page</html>\n");
  }
  // Three requests of one client connection, one of them a large body: the
  // origin sees them over a single kept TLS connection.
  RawClient c(server.port());
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = get(server.port(), nginx.url(i == 1 ? "/data.txt" : "/echo", "localhost"), &c);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, i == 1 ? nginx.file("data.txt") : "GET /echo\n");
  }
  // nginx logs "<connection> <request number> <request line>" once it has
  // sent the response, so the last line may come a moment later.
  std::string log;
  std::set<std::string> connections;
  int requests = 0;
  for (int wait = 0; wait < 100 && requests < 3; ++wait, usleep(20000)) {
    log = nginx.accessLog();
    connections.clear();
    requests = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("/echo") == std::string::npos && line.find("/data.txt") == std::string::npos) continue;
      connections.insert(line.substr(0, line.find(' ')));
      ++requests;
    }
  }
  EXPECT_EQ(requests, 3) << log;
  EXPECT_EQ(connections.size(), 1u) << log;
}

TEST_F(TlsOrigins, OriginsWhoseCertificateDoesNotVerifyAreRefused) {
  struct Case {
    const char* what;
    std::string keyRing;
    const char* host;
  } cases[] = {
      {"signed by an authority the proxy does not trust", TestPki::get().path("rogue-origin.pem"), "localhost"},
      {"made out to another name", TestPki::get().path("elsewhere.pem"), "localhost"},
      {"trusted, but the address is not among its names", TestPki::get().path("elsewhere.pem"), "127.0.0.1"},
  };
  QelServer server(proxy());
  ASSERT_TRUE(server.ready()) << server.stderrText();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Nginx nginx(c.keyRing);
    REQUIRE_NGINX(nginx);
    HttpResponse r = get(server.port(), nginx.url("/index.html", c.host));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body.find("nginx page"), std::string::npos);
    EXPECT_EQ(lines(nginx.accessLog(), "GET"), 0) << "no request may reach an origin that does not verify";
  }
}

TEST_F(TlsOrigins, TlsGoesThroughASocksServerToTheOrigin) {
  Nginx nginx(TestPki::get().server(false));
  REQUIRE_NGINX(nginx);
  Socks4Relay socks;
  QelServer server(proxy("SocksServer 127.0.0.1:" + std::to_string(socks.server.port()) + "\n"));
  ASSERT_TRUE(server.ready()) << server.stderrText();
  HttpResponse r = get(server.port(), nginx.url("/data.txt", "localhost"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, nginx.file("data.txt"));
  EXPECT_EQ(socks.toPort.load(), nginx.port());
  // The relay counts a chunk after passing it on: the reply can reach the
  // client before the count of its last chunk.
  EXPECT_TRUE(waitFor([&] { return socks.relayed.load() > 100000; })) << socks.relayed.load();
}

TEST_F(TlsOrigins, SilentOriginsAreGivenUpAfterTheReadTimeOut) {
  // One answers the handshake and then nothing, one not even the handshake.
  SilentTlsOrigin afterHandshake(TestPki::get().server(false));
  ASSERT_TRUE(afterHandshake.ready()) << "openssl s_server (Debian package openssl) did not start";
  OriginServer mute(
      [](int fd, int) {
        char c;
        while (recv(fd, &c, 1, 0) > 0) {
        }
      },
      true);
  QelServer server(proxy("ReadTimeout 1\n"));
  ASSERT_TRUE(server.ready()) << server.stderrText();
  HttpResponse r = get(server.port(), "https://localhost:" + std::to_string(afterHandshake.port) + "/");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 504);
  r = get(server.port(), "https://localhost:" + std::to_string(mute.port()) + "/");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 502);
}

TEST_F(TlsOrigins, WithoutTheTlsLibraryHttpsUrlsAreNotImplemented) {
  Nginx nginx(TestPki::get().server(false));
  REQUIRE_NGINX(nginx);
  QelServer server(proxy("", {"QELPROXY_SSL_LIBRARY=/nonexistent/libssl.so.3"}));
  ASSERT_TRUE(server.ready()) << server.stderrText();
  HttpResponse r = get(server.port(), nginx.url("/index.html", "localhost"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(lines(nginx.accessLog(), "GET"), 0);
}

TEST_F(TlsOrigins, TheForwardSecureListenerFetchesHttpUrlsOverTls) {
  Nginx nginx(TestPki::get().server(false));
  REQUIRE_NGINX(nginx);
  TestPki& pki = TestPki::get();
  int forwardPort = freePort();
  int sslPort = freePort();
  QelServer server(proxy("SSLEnable on\nSSLPort " + std::to_string(sslPort) + "\nKeyRing " + pki.server(false) +
                         "\nForwardSSLPort " + std::to_string(forwardPort) + "\n"));
  ASSERT_TRUE(server.ready()) << server.stderrText();
  ASSERT_TRUE(canConnect(forwardPort)) << server.stderrText();
  // The client speaks plain HTTP and names the origin with http:; the origin
  // only speaks TLS.
  std::string url = "http://localhost:" + std::to_string(nginx.port()) + "/index.html";
  HttpResponse r = get(forwardPort, url);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>nginx page</html>\n");
  // The main port sends the same URL as plain HTTP, which the origin refuses.
  HttpResponse plain = get(server.port(), url);
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.status, 400) << "nginx answers plain HTTP on its TLS port with 400";
}

}  // namespace
