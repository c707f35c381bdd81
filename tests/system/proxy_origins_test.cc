// The proxy in front of real and scripted origins of other kinds: nginx
// (static files, conditional and range requests, kept connections), an
// FTP and a gopher server, a hidden-proxy rule, and a second proxy in the
// chain; how requests leave the proxy: through a SOCKS 4 server and from
// the configured source address.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nginx_origin.h"
#include "origin_server.h"
#include "qel_server.h"
#include "socks4_relay.h"

using namespace qeltest;

namespace {

const std::string kBase = BaseConfig().text() +
                          "ReadTimeout 5\n"
                          "Protection loopback {\n"
                          "  Mask Anybody@127.*\n"
                          "}\n"
                          "Protect http://* loopback\n"
                          "Protect ftp://* loopback\n"
                          "Protect gopher://* loopback\n"
                          "Proxy http://* http://*\n"
                          "Proxy ftp://* ftp://*\n"
                          "Proxy gopher://* gopher://*\n";

std::string request(const std::string& method, const std::string& url, const std::string& headers = "") {
  std::string host = url.substr(url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  return method + " " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n";
}

HttpResponse exchange(int port, const std::string& text, bool head = false) {
  RawClient c(port);
  c.send(text);
  return parseResponse(head ? c.readHead() : c.readResponse(8000), head);
}

TEST(ProxyOrigins, NginxFilesConditionsAndRanges) {
  Nginx nginx;
  REQUIRE_NGINX(nginx);
  QelServer proxy(ServerOptions{kBase});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  HttpResponse r = exchange(proxy.port(), request("GET", nginx.url("/data.txt")));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == nginx.file("data.txt"));
  std::string lastModified = r.header("Last-Modified");
  std::string etag = r.header("ETag");
  ASSERT_FALSE(lastModified.empty());

  r = exchange(proxy.port(), request("HEAD", nginx.url("/data.txt")), true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.header("Content-Length"), "100000");
  EXPECT_TRUE(r.body.empty());

  // The client's conditions go to the origin, and its 304 comes back.
  r = exchange(proxy.port(), request("GET", nginx.url("/data.txt"), "If-Modified-Since: " + lastModified + "\r\n"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 304);
  r = exchange(proxy.port(), request("GET", nginx.url("/data.txt"), "If-None-Match: " + etag + "\r\n"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 304);
  r = exchange(proxy.port(), request("GET", nginx.url("/data.txt"), "Range: bytes=10-19\r\n"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, std::string(10, 'd'));
  EXPECT_EQ(r.header("Content-Range"), "bytes 10-19/100000");
}

TEST(ProxyOrigins, NginxSeesOneKeptConnection) {
  Nginx nginx;
  REQUIRE_NGINX(nginx);
  QelServer proxy(ServerOptions{kBase});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  RawClient c(proxy.port());
  for (int i = 0; i < 5; ++i) {
    c.send(request(i % 2 ? "HEAD" : "GET", nginx.url("/echo/" + std::to_string(i))));
    HttpResponse r = parseResponse(i % 2 ? c.readHead() : c.readResponse(5000), i % 2);
    if (i % 2) {
      // A HEAD reply ends with its head; nothing follows it.
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.body.empty());
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.body, "GET /echo/" + std::to_string(i) + "\n");
    }
  }
  // nginx logs a request once its reply has left: the last line may come
  // a moment after the reply.
  nginx.requestsFor("", 5);
  std::istringstream log(nginx.accessLog());
  std::string line;
  std::vector<std::string> connections;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    connections.push_back(line.substr(0, line.find(' ')));
  }
  ASSERT_EQ(lines, 5) << nginx.accessLog();
  for (const std::string& n : connections) EXPECT_EQ(n, connections[0]) << nginx.accessLog();
}

// A small FTP server: anonymous login, passive mode, SIZE, RETR, CWD and
// LIST over the files given.
struct FtpServer {
  std::map<std::string, std::string> files;  // "name" or "dir/name"
  std::vector<std::string> commands;
  std::mutex lock;
  OriginServer server{[this](int fd, int) { session(fd); }, true};

  static int listenData(int* port) { return loopbackSocket(port, 1); }

  void session(int fd) {
    writeAll(fd, "220 test ftp ready\r\n");
    std::string cwd, line;
    int dataListen = -1;
    while (readLine(fd, &line)) {
      {
        std::lock_guard<std::mutex> g(lock);
        commands.push_back(line);
      }
      std::string verb = line.substr(0, line.find(' '));
      std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      std::string path = cwd.empty() ? arg : cwd + "/" + arg;
      if (verb == "USER") {
        writeAll(fd, "331 password please\r\n");
      } else if (verb == "PASS") {
        writeAll(fd, "230 logged in\r\n");
      } else if (verb == "TYPE") {
        writeAll(fd, "200 type set\r\n");
      } else if (verb == "SIZE") {
        writeAll(fd, files.count(path) ? "213 " + std::to_string(files[path].size()) + "\r\n" : "550 no such file\r\n");
      } else if (verb == "PASV") {
        int port = 0;
        dataListen = listenData(&port);
        writeAll(fd, "227 Entering Passive Mode (10,9,8,7," + std::to_string(port / 256) + "," +
                         std::to_string(port % 256) + ")\r\n");
      } else if (verb == "RETR" || verb == "LIST") {
        std::string content;
        bool ok = true;
        if (verb == "RETR") {
          ok = files.count(path) > 0;
          content = ok ? files[path] : "";
        } else {
          for (const auto& f : files) {
            if (cwd.empty() ? f.first.find('/') == std::string::npos
                            : f.first.compare(0, cwd.size() + 1, cwd + "/") == 0) {
              std::string name = cwd.empty() ? f.first : f.first.substr(cwd.size() + 1);
              content += "-rw-r--r--    1 0        0        " + std::to_string(f.second.size()) + " Jan 01 10:00 " +
                         name + "\r\n";
            }
          }
        }
        if (!ok) {
          writeAll(fd, "550 no such file\r\n");
        } else {
          writeAll(fd, "150 opening data connection\r\n");
          int data = accept(dataListen, nullptr, nullptr);
          writeAll(data, content);
          ::close(data);
          writeAll(fd, "226 transfer complete\r\n");
        }
        ::close(dataListen);
        dataListen = -1;
      } else if (verb == "CWD") {
        bool exists = false;
        for (const auto& f : files) exists = exists || f.first.compare(0, arg.size() + 1, arg + "/") == 0;
        if (exists) {
          cwd = arg;
          writeAll(fd, "250 directory changed\r\n");
        } else {
          writeAll(fd, "550 no such directory\r\n");
        }
      } else if (verb == "QUIT") {
        writeAll(fd, "221 bye\r\n");
        break;
      } else {
        writeAll(fd, "502 not implemented\r\n");
      }
    }
    if (dataListen >= 0) ::close(dataListen);
  }
};

TEST(ProxyOrigins, FtpFilesAndDirectories) {
  FtpServer ftp;
  ftp.files = {{"readme.txt", "hello over ftp\n"}, {"pub/a.txt", "a"}, {"pub/b <c>.bin", "bb"}};
  QelServer proxy(ServerOptions{kBase});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  std::string base = "ftp://127.0.0.1:" + std::to_string(ftp.server.port());
  HttpResponse r = exchange(proxy.port(), request("GET", base + "/readme.txt"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello over ftp\n");
  EXPECT_EQ(r.header("Content-Length"), "15");
  {
    std::lock_guard<std::mutex> g(ftp.lock);
    EXPECT_EQ(ftp.commands[0], "USER anonymous");
    EXPECT_NE(std::find(ftp.commands.begin(), ftp.commands.end(), "RETR readme.txt"), ftp.commands.end());
  }
  r = exchange(proxy.port(), request("GET", base + "/pub/"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(r.body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<a href=\"b%20%3Cc%3E.bin\">b &lt;c&gt;.bin</a>"), std::string::npos) << r.body;
  r = exchange(proxy.port(), request("GET", base + "/missing.txt"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 404);
}

TEST(ProxyOrigins, GopherSelectorsReadToTheEnd) {
  std::string selector;
  OriginServer gopher(
      [&](int fd, int) {
        readLine(fd, &selector);
        writeAll(fd, "gopher text line 1\r\nline 2\r\n");
      },
      true);
  QelServer proxy(ServerOptions{kBase});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  HttpResponse r =
      exchange(proxy.port(), request("GET", "gopher://127.0.0.1:" + std::to_string(gopher.port()) + "/0/docs/a%20b"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "gopher text line 1\r\nline 2\r\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(selector, "/docs/a b");
}

// A hidden-proxy rule maps a local path to a content server. When this
// server checked the request's credentials itself and the content server
// asks for its own, the client gets 403 and nothing of the origin's reply.
TEST(ProxyOrigins, HiddenProxyWithholdsTheContentServersChallenge) {
  OriginServer origin([](const OriginRequest&) {
    return OriginScript{send(httpResponse(401, {"WWW-Authenticate: Basic realm=\"inner\"", "X-Inner: 1"}, "inner"))};
  });
  TempDir etc;
  etc.write("passwd", "carol:czzwWmi1oK54E\n");
  std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/*";
  QelServer proxy(ServerOptions{std::string(kBase) + "Protection hiddenarea {\n  ServerId \"Hidden\"\n  PasswdFile " +
                                etc.path() +
                                "/passwd\n  Mask All\n}\n"
                                "Protect /app/* hiddenarea\n"
                                "Proxy /app/* " +
                                target + "\nProxy /open/* " + target + "\n"});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  // carol:carol-pw
  HttpResponse r = exchange(proxy.port(),
                            "GET /app/x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Authorization: Basic Y2Fyb2w6Y2Fyb2wtcHc=\r\n\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("Forbidden - not allowed."), std::string::npos) << r.body;
  EXPECT_EQ(r.count("X-Inner"), 0);
  EXPECT_FALSE(origin.last().has("Authorization"));  // this server's credentials stay here
  // Without this server's own protection the challenge passes.
  r = exchange(proxy.port(), "GET /open/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "inner");
  EXPECT_EQ(origin.last().target, "/x");
}

// A request through two proxies: the first sends the absolute URL to the
// next, which fetches from the origin; both add their Via entries. The
// client's cookie and credentials reach the origin, but the first proxy's
// trace of the request it sends does not show them.
TEST(ProxyOrigins, UpstreamProxyInTheChain) {
  OriginServer origin(
      [](const OriginRequest& r) { return OriginScript{send(httpResponse(200, {}, "via " + r.header("Via")))}; });
  QelServer upstream(ServerOptions{kBase});
  ASSERT_TRUE(upstream.ready()) << upstream.stderrText();
  ServerOptions traced{std::string(kBase) + "http_proxy http://127.0.0.1:" + std::to_string(upstream.port()) + "/\n"};
  traced.extraArgs = {"-debug", "proxy"};
  QelServer proxy(traced);
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  HttpResponse r = exchange(
      proxy.port(),
      request("GET", origin.url("/chain"), "Cookie: id=SECRETCOOKIE\r\nAuthorization: Basic U0VDUkVUQVVUSA==\r\n"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "via HTTP/1.1 127.0.0.1 (QEL-ZKT), HTTP/1.1 127.0.0.1 (QEL-ZKT)");
  EXPECT_EQ(origin.last().target, "/chain");
  EXPECT_EQ(origin.last().header("Cookie"), "id=SECRETCOOKIE");
  EXPECT_EQ(origin.last().header("Authorization"), "Basic U0VDUkVUQVVUSA==");
  proxy.stop();
  std::string trace = proxy.stderrText();
  EXPECT_NE(trace.find("Origin...... sending to"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Cookie: (hidden)\r\n"), std::string::npos) << trace;
  for (const char* secret : {"U0VDUkVU", "SECRETCOOKIE"}) EXPECT_EQ(trace.find(secret), std::string::npos) << trace;
}

// ---- How requests leave the proxy ----

std::string socksServer(int port) { return "SocksServer 127.0.0.1:" + std::to_string(port) + "\n"; }

// The requests go to the origin through the SOCKS server, which is asked
// for the origin's address and port under the default user id; the reply
// comes back the same way. Origin connections through SOCKS are not kept,
// so each request asks the SOCKS server again.
TEST(ProxyOrigins, RequestsGoThroughTheSocksServer) {
  OriginServer origin([](const OriginRequest& r) {
    return OriginScript{send(httpResponse(200, {"Content-Type: text/plain"}, "origin saw " + r.target))};
  });
  Socks4Relay socks;
  QelServer proxy(ServerOptions{kBase + socksServer(socks.server.port())});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  for (const std::string path : {"/one", "/two?x=1"}) {
    SCOPED_TRACE(path);
    HttpResponse r = exchange(proxy.port(), request("GET", origin.url(path)));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "origin saw " + path);
  }
  EXPECT_EQ(socks.requests.load(), 2);
  EXPECT_EQ(socks.toPort.load(), origin.port());
  EXPECT_EQ(socks.lastUser(), "nobody");
  EXPECT_EQ(origin.requestCount(), 2);
  EXPECT_GT(socks.relayed.load(), 0);
}

// A SOCKS server that refuses the destination, or that cannot be reached,
// is a gateway failure: 502, and nothing reaches the origin, neither
// through SOCKS nor around it.
TEST(ProxyOrigins, ARefusingOrMissingSocksServerIsAGatewayFailure) {
  OriginServer origin([](const OriginRequest&) { return OriginScript{send(httpResponse(200, {}, "origin"))}; });
  Socks4Relay refuser(91);
  int closedPort = freePort();
  for (int socksPort : {refuser.server.port(), closedPort}) {
    SCOPED_TRACE(socksPort);
    QelServer proxy(ServerOptions{kBase + socksServer(socksPort)});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    HttpResponse r = exchange(proxy.port(), request("GET", origin.url("/page")));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body.find("origin"), std::string::npos);
  }
  EXPECT_EQ(refuser.requests.load(), 1);
  EXPECT_EQ(refuser.toPort.load(), origin.port());
  EXPECT_EQ(origin.connections(), 0);
}

// An origin that answers each request and notes the address the
// connection came from.
struct PeerNotingOrigin {
  std::mutex lock;
  std::string peer;
  OriginServer server{[this](int fd, int) {
                        sockaddr_in from{};
                        socklen_t len = sizeof from;
                        char text[INET_ADDRSTRLEN] = "";
                        if (getpeername(fd, reinterpret_cast<sockaddr*>(&from), &len) == 0) {
                          inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                        }
                        {
                          std::lock_guard<std::mutex> g(lock);
                          peer = text;
                        }
                        for (std::string line; readLine(fd, &line) && !line.empty();) {
                        }
                        writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                      },
                      true};
  std::string lastPeer() {
    std::lock_guard<std::mutex> g(lock);
    return peer;
  }
};

// BindSpecific's outgoingsrcip address is the address the proxy's origin
// connections are made from; without it the system chooses.
TEST(ProxyOrigins, OriginConnectionsComeFromTheConfiguredSourceAddress) {
  PeerNotingOrigin origin;
  struct Case {
    std::string directive;
    std::string peer;
  } cases[] = {
      {"BindSpecific on outgoingsrcip 127.0.0.2\n", "127.0.0.2"},
      {"BindSpecific on OutgoingSrcIp 127.0.0.3\n", "127.0.0.3"},
      {"", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive);
    QelServer proxy(ServerOptions{kBase + c.directive});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    HttpResponse r = exchange(proxy.port(), request("GET", origin.server.url("/")));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(origin.lastPeer(), c.peer);
  }
}

}  // namespace
