// The proxy road end to end: the real server program as a forward proxy in
// front of the scriptable origin of tests/support, talked to with raw
// sockets (strict framing checks) and libcurl.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

const std::string kProxyConfig = BaseConfig().text() +
                                 "ReadTimeout 3\n"
                                 "Protection loopback {\n"
                                 "  Mask Anybody@127.*\n"
                                 "}\n"
                                 "Protect http://* loopback\n"
                                 "Protect ftp://* loopback\n"
                                 "Protect gopher://* loopback\n"
                                 "Enable PUT\n"
                                 "Enable DELETE\n"
                                 "Proxy http://* http://*\n"
                                 "Proxy ftp://* ftp://*\n"
                                 "Proxy gopher://* gopher://*\n";

std::string proxyConfig(const std::string& extra = "") { return std::string(kProxyConfig) + extra; }

// A request for the proxy in absolute form.
std::string request(const std::string& method, const std::string& url, const std::string& headers = "",
                    const std::string& body = "", const std::string& version = "HTTP/1.1") {
  std::string host = url.substr(url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  std::string out = method + " " + url + " " + version + "\r\nHost: " + host + "\r\n" + headers;
  if (!body.empty() && headers.find("Transfer-Encoding") == std::string::npos) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

HttpResponse exchange(int port, const std::string& text, bool head = false) {
  RawClient c(port);
  c.send(text);
  std::string got = head ? c.readHead() : c.readResponse(8000);
  return parseResponse(got, head);
}

// The same server for every test of a suite would hide one test's faults
// in the next; each test starts its own.
struct Proxy {
  explicit Proxy(const std::string& extra = "") : server(ServerOptions{proxyConfig(extra)}) {}
  QelServer server;
  int port() const { return server.port(); }
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct CurlResult {
  long status = 0;
  std::string body;
  double downloaded = 0;
  CURLcode code = CURLE_OK;
};

[[maybe_unused]] CurlResult curlVia(int proxyPort, const std::string& url, bool keepBody = true) {
  CurlResult r;
  CURL* c = curl_easy_init();
  std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keepBody ? collect : discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_off_t size = 0;
  curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &size);
  r.downloaded = static_cast<double>(size);
  curl_easy_cleanup(c);
  return r;
}

// Answers every request with its method, target and body echoed back.
OriginScript echo(const OriginRequest& r) {
  std::string body = r.method + " " + r.target + "\n" + r.body;
  if (r.method == "HEAD") {
    return {send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")};
  }
  return {send(httpResponse(200, {"Content-Type: text/plain"}, body))};
}

TEST(ProxyRelay, MethodsReachTheOriginWithTheirBodies) {
  OriginServer origin(echo);
  Proxy proxy;
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  struct Row {
    std::string method;
    std::string headers;
    std::string body;      // as the client sends it
    std::string received;  // the body the origin must get
  };
  std::vector<Row> rows = {
      {"GET", "", "", ""},
      {"POST", "Content-Type: text/plain\r\n", "a=1&b=2", "a=1&b=2"},
      {"PUT", "", std::string(70000, 'p'), std::string(70000, 'p')},
      {"DELETE", "", "", ""},
      {"OPTIONS", "", "", ""},
      {"POST", "Transfer-Encoding: chunked\r\n", "4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\nT: 1\r\n\r\n", "abcdefg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.headers);
    HttpResponse r = exchange(proxy.port(), request(row.method, origin.url("/m?q=1"), row.headers, row.body));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == row.method + " /m?q=1\n" + row.received) << r.body.substr(0, 200);
    OriginRequest got = origin.last();
    EXPECT_EQ(got.method, row.method);
    EXPECT_EQ(got.target, "/m?q=1");  // origin-form towards an origin server
    EXPECT_TRUE(got.body == row.received) << got.body.size() << " bytes: " << got.body.substr(0, 200);
  }
  // HEAD is relayed as HEAD and its reply carries no body.
  HttpResponse r = exchange(proxy.port(), request("HEAD", origin.url("/h")), true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "8");
  EXPECT_EQ(origin.last().method, "HEAD");
}

// A response cut into two pieces at every byte boundary of its head and
// body reaches the client the same, whatever the segmentation.
TEST(ProxyRelay, DripFedResponsesParseTheSameAtEveryBoundary) {
  const std::string body = "The quick brown fox jumps over the lazy dog.";
  const std::string byLength = httpResponse(200, {"Content-Type: text/plain"}, body);
  const std::string byChunks = httpResponse(200, {"Transfer-Encoding: chunked"}, "", false) + "5;ext=1\r\n" +
                               body.substr(0, 5) + "\r\n1a\r\n" + body.substr(5, 26) + "\r\n" + "d\r\n" +
                               body.substr(31) + "\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n";
  size_t at = 0;
  std::string text;
  OriginServer origin([&](const OriginRequest&) { return splitAt(text, at, 3); });
  Proxy proxy;
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  struct Case {
    const std::string* response;
    std::string version;
    bool chunkedToClient;
  };
  std::vector<Case> cases = {
      {&byLength, "HTTP/1.1", false},
      {&byChunks, "HTTP/1.1", true},   // relayed as it came, parsed alongside
      {&byChunks, "HTTP/1.0", false},  // de-chunked for a client that cannot take chunks
  };
  for (const Case& c : cases) {
    text = *c.response;
    for (at = 1; at < text.size(); ++at) {
      SCOPED_TRACE(c.version + " split at " + std::to_string(at));
      HttpResponse r = exchange(proxy.port(), request("GET", origin.url("/drip"), "", "", c.version));
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_EQ(r.status, 200);
      ASSERT_EQ(r.body, body);
      ASSERT_EQ(r.header("Transfer-Encoding") == "chunked", c.chunkedToClient);
      if (!c.chunkedToClient) {
        ASSERT_EQ(r.header("Content-Length"), std::to_string(body.size()));
      }
    }
  }
}

// Origins that fail before their head reached the client get a gateway
// error; the page keeps the message of a failed load.
TEST(ProxyRelay, UnusableOriginsGiveGatewayErrors) {
  std::string script;
  OriginServer origin([&](const OriginRequest&) -> OriginScript {
    if (script == "timeout") return {pause(2500), send(httpResponse(200, {}, "late"))};
    if (script == "head-cut") return {send("HTTP/1.1 200 OK\r\nContent-Le"), closeConnection()};
    if (script == "reset") return {resetConnection()};
    if (script == "two-lengths") return {send(httpResponse(200, {"Content-Length: 4", "Content-Length: 5"}, "abcd"))};
    if (script == "bad-length") return {send(httpResponse(200, {"Content-Length: 4x"}, "abcd"))};
    if (script == "chunked-not-last") {
      return {send(httpResponse(200, {"Transfer-Encoding: chunked, gzip"}, "", false) + chunked("abc"))};
    }
    return {send(httpResponse(200, {}, "fine"))};
  });
  // A port that is bound but not listening refuses every connection, and
  // stays taken so that no other test's server can appear on it.
  int downPort = 0;
  int down = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t boundLen = sizeof bound;
  ASSERT_EQ(bind(down, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(getsockname(down, reinterpret_cast<sockaddr*>(&bound), &boundLen), 0);
  downPort = ntohs(bound.sin_port);
  Proxy proxy("ReadTimeout 1\n");
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  struct Row {
    std::string script;
    int status;
  };
  std::vector<Row> rows = {{"timeout", 504},     {"head-cut", 502},   {"reset", 502},
                           {"two-lengths", 502}, {"bad-length", 502}, {"chunked-not-last", 502}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    script = row.script;
    HttpResponse r = exchange(proxy.port(), request("GET", origin.url("/x")));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE(r.body.find("Proxy load failed."), std::string::npos) << r.body;
  }
  HttpResponse r = exchange(proxy.port(), request("GET", "http://127.0.0.1:" + std::to_string(downPort) + "/"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 502);
  r = exchange(proxy.port(), request("GET", "http://no-such-host.invalid/"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 502);
  close(down);
  // The proxy goes on serving after all of them.
  script = "";
  r = exchange(proxy.port(), request("GET", origin.url("/x")));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "fine");
}

// Once the head went to the client, a broken body ends the response and
// the connection: nothing is appended, and the client cannot take a cut
// body for a whole one.
// The requests of an Application block wait for their back end as long as
// the block's ReadTimeout says; other requests keep the configuration's.
TEST(ProxyRelay, ApplicationReadTimeoutBoundsItsRequests) {
  OriginServer origin([](const OriginRequest&) -> OriginScript {
    return {pause(2500), send(httpResponse(200, {}, "late"))};
  });
  std::string config = proxyConfig("ReadTimeout 30\n");
  config.insert(config.find("Proxy http://* http://*\n"),
                "Application quick {\n  ReadTimeout 1\n}\n"
                "Proxy " +
                    origin.url("/quick/*") + " " + origin.url("/quick/*") + " APPLICATION:quick\n");
  QelServer server(ServerOptions{config});
  ASSERT_TRUE(server.ready()) << server.stderrText();
  HttpResponse quick = exchange(server.port(), request("GET", origin.url("/quick/x")));
  ASSERT_TRUE(quick.ok) << quick.error;
  EXPECT_EQ(quick.status, 504);
  HttpResponse other = exchange(server.port(), request("GET", origin.url("/other/x")));
  ASSERT_TRUE(other.ok) << other.error;
  EXPECT_EQ(other.body, "late");
}

TEST(ProxyRelay, BodiesThatBreakOffCloseTheClientConnection) {
  std::string script;
  OriginServer origin([&](const OriginRequest&) -> OriginScript {
    if (script == "length") {
      return {send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'a')), pause(50),
              closeConnection()};
    }
    if (script == "chunk-cut") {
      return {send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789"), pause(50),
              closeConnection()};
    }
    if (script == "chunk-junk") {
      return {send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"), pause(50), send("zz\r\n")};
    }
    if (script == "junk-at-once") {
      return {send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n")};
    }
    return {send(httpResponse(200, {}, "ok"))};
  });
  Proxy proxy;
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  struct Row {
    std::string script;
    std::string bodyStart;  // what the client gets of the body
  };
  std::vector<Row> rows = {
      {"length", std::string(500, 'a')}, {"chunk-cut", "10\r\n0123456789"}, {"chunk-junk", "3\r\nabc\r\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    script = row.script;
    RawClient c(proxy.port());
    c.send(request("GET", origin.url("/cut")) + request("GET", origin.url("/next")));
    std::string got = c.readAll(5000);
    EXPECT_TRUE(c.closedByPeer(2000));
    // The client got the start of the origin's response (written out while
    // the proxy waited for more), then the end of the connection: no error
    // page, no second response.
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0) << got;
    std::string body = got.substr(end + 4);
    EXPECT_EQ(body, row.bodyStart);
    EXPECT_EQ(got.find("\nHTTP/1.1 "), std::string::npos) << got;
  }
  // A syntax error found while the head is still held is answered with an
  // error page of its own instead.
  script = "junk-at-once";
  HttpResponse r = exchange(proxy.port(), request("GET", origin.url("/cut")));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("Unchunking stream: encountered a protocol error"), std::string::npos) << r.body;
}

// An origin that ends inside a chunk or a size line while the head is
// still held gets the broken body's error page, logged as 500; once the
// head went, the connection ends after it and the log keeps its 200.
// Nothing of either is cached.
TEST(ProxyRelay, AnOriginThatBreaksOffInsideAChunkIsAnsweredAndLogged) {
  std::string script;
  OriginServer origin([&](const OriginRequest&) -> OriginScript {
    const std::string head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (script == "in-chunk") return {send(head + "10\r\n0123456789"), closeConnection()};
    if (script == "in-size-line") return {send(head + "3\r\nabc\r\n1"), closeConnection()};
    if (script == "in-first-size-line") return {send(head + "1"), closeConnection()};
    if (script == "after-head") return {send(head + "10\r\n0123456789"), pause(300), closeConnection()};
    if (script == "short") {
      return {
          send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 't')),
          closeConnection()};
    }
    return {send(httpResponse(200, {"Cache-Control: no-store"}, "whole"))};
  });
  QelServer server(ServerOptions{std::string(kProxyConfig) + "Caching on\nCacheMemory 8 M\nCacheTimeMargin 1\n" +
                                 "ProxyAccessLog logs/proxy\n"});
  ASSERT_TRUE(server.ready()) << server.stderrText();
  // Held: an HTTP/1.0 client gets the body de-chunked, so the head waits
  // for its end; a relayed chunked body's head waits for the first size line.
  struct Held {
    const char* script;
    const char* version;
  };
  for (const Held& held :
       {Held{"in-chunk", "HTTP/1.0"}, Held{"in-size-line", "HTTP/1.0"}, Held{"in-first-size-line", "HTTP/1.1"}}) {
    SCOPED_TRACE(held.script);
    script = held.script;
    HttpResponse r =
        exchange(server.port(), request("GET", origin.url(std::string("/") + held.script), "", "", held.version));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("Unchunking stream: encountered a protocol error"), std::string::npos) << r.body;
  }
  script = "after-head";
  {
    RawClient c(server.port());
    c.send(request("GET", origin.url("/after-head")));
    std::string got = c.readAll(5000);
    EXPECT_TRUE(c.closedByPeer(2000));
    EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0) << got;
    EXPECT_EQ(got.find("\nHTTP/1.1 "), std::string::npos) << got;
  }
  // Nothing partial was kept: the origin is asked again and now answers whole.
  script = "whole";
  for (const char* path : {"/in-chunk", "/after-head"}) {
    HttpResponse again = exchange(server.port(), request("GET", origin.url(path)));
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.body, "whole") << path;
  }
  // Compressed on the way, the head waits for the body's end: a body short
  // of its length gets the same error page.
  {
    QelServer zipping(ServerOptions{std::string(kProxyConfig) + "CompressionFilterEnable libz.so.1\n"
                                                                "CompressionFilterAddContentType text/plain\n"});
    ASSERT_TRUE(zipping.ready()) << zipping.stderrText();
    script = "short";
    HttpResponse r = exchange(zipping.port(), request("GET", origin.url("/short"), "Accept-Encoding: gzip\r\n"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("Unchunking stream: encountered a protocol error"), std::string::npos) << r.body;
  }
  std::string log;
  for (int i = 0; i < 100 && log.find("/after-head HTTP/1.1\" 200") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = server.logText("logs/proxy");
  }
  EXPECT_NE(log.find("/in-chunk HTTP/1.0\" 500 "), std::string::npos) << log;
  EXPECT_NE(log.find("/in-size-line HTTP/1.0\" 500 "), std::string::npos) << log;
  EXPECT_NE(log.find("/in-first-size-line HTTP/1.1\" 500 "), std::string::npos) << log;
  EXPECT_NE(log.find("/after-head HTTP/1.1\" 200"), std::string::npos) << log;
}

// Framing the proxy fixes on the way: Transfer-Encoding wins over
// Content-Length, equal Content-Length lines become one, a body announced
// as chunked that is not passes as it came without a Transfer-Encoding, an
// answer without a status line is a body.
TEST(ProxyRelay, AmbiguousFramingNeverReachesTheClient) {
  std::string script;
  OriginServer origin([&](const OriginRequest&) -> OriginScript {
    if (script == "te-and-length") {
      return {send(httpResponse(200, {"Content-Length: 99", "Transfer-Encoding: chunked"}, "", false) +
                   chunked("hello world", {5}))};
    }
    if (script == "same-lengths") return {send(httpResponse(200, {"Content-Length: 5", "Content-Length: 5"}, "hello"))};
    if (script == "not-chunked") {
      return {send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n<html>not chunked</html>"), closeConnection()};
    }
    return {send("hello from 0.9"), closeConnection()};
  });
  Proxy proxy;
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  struct Row {
    std::string script;
    std::string body;
    int lengths;
    std::string transferEncoding;
  };
  std::vector<Row> rows = {{"te-and-length", "hello world", 0, "chunked"},
                           {"same-lengths", "hello", 1, ""},
                           {"not-chunked", "<html>not chunked</html>", 0, ""},
                           {"http09", "hello from 0.9", 0, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    script = row.script;
    RawClient c(proxy.port());
    c.send(request("GET", origin.url("/f")));
    HttpResponse r = parseResponse(c.readResponse(5000));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.count("Content-Length"), row.lengths);
    EXPECT_EQ(r.header("Transfer-Encoding"), row.transferEncoding);
  }
}

// Hop-by-hop headers stay on their hop both ways; each side gets this
// proxy's Via entry; the array request marker of a client goes nowhere.
TEST(ProxyRelay, HopByHopHeadersStayOnTheirHop) {
  OriginServer origin([](const OriginRequest&) {
    return OriginScript{send(httpResponse(
        200,
        {"Connection: X-Private, keep-alive", "X-Private: secret", "Keep-Alive: timeout=5", "Upgrade: h2c",
         "Trailer: X-Sum", "TE: trailers", "Proxy-Authenticate: Basic realm=\"up\"", "Via: 1.0 inner", "X-Kept: yes"},
        "body"))};
  });
  Proxy proxy;
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  HttpResponse r = exchange(proxy.port(), request("GET", origin.url("/hop"),
                                                  "Connection: X-Mine\r\nX-Mine: 1\r\nKeep-Alive: 300\r\n"
                                                  "Upgrade: websocket\r\nX-QEL_RCA_REQUEST: YES\r\nX-Also: kept\r\n"));
  ASSERT_TRUE(r.ok) << r.error;
  for (const char* gone : {"X-Private", "Keep-Alive", "Upgrade", "Trailer", "TE", "Proxy-Authenticate"}) {
    EXPECT_EQ(r.count(gone), 0) << gone;
  }
  EXPECT_EQ(r.header("X-Kept"), "yes");
  EXPECT_EQ(r.header("Via"), "1.0 inner, HTTP/1.1 127.0.0.1 (QEL-ZKT)");
  OriginRequest got = origin.last();
  for (const char* gone : {"X-Mine", "Keep-Alive", "Upgrade", "X-QEL_RCA_REQUEST", "Proxy-Connection"}) {
    EXPECT_FALSE(got.has(gone)) << gone;
  }
  EXPECT_EQ(got.header("X-Also"), "kept");
  EXPECT_NE(got.header("Via").find("127.0.0.1"), std::string::npos) << got.head;
}

// Persistent connections on both sides: requests of one client connection,
// and of the next, go over one origin connection.
TEST(ProxyRelay, OriginConnectionsAreReused) {
  OriginServer origin([](const OriginRequest& r) -> OriginScript {
    if (r.target == "/chunked") {
      return {send(httpResponse(200, {"Transfer-Encoding: chunked"}, "", false) + chunked("chunked body", {3, 4}))};
    }
    return {send(httpResponse(200, {}, "length body " + r.target))};
  });
  Proxy proxy;
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  for (int client = 0; client < 2; ++client) {
    RawClient c(proxy.port());
    for (const char* path : {"/a", "/chunked", "/b"}) {
      SCOPED_TRACE(path);
      c.send(request("GET", origin.url(path)));
      HttpResponse r = parseResponse(c.readResponse(5000));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.body, std::string(path) == "/chunked" ? "chunked body" : "length body " + std::string(path));
      EXPECT_EQ(r.header("Connection"), "Keep-Alive");
    }
    EXPECT_FALSE(c.closedByPeer(200));
  }
  EXPECT_EQ(origin.requestCount(), 6);
  EXPECT_EQ(origin.connections(), 1);
}

// An origin connection that carried a connection-bound authentication
// (NTLM, Negotiate) serves the client connection it was made for, and no
// other client.
TEST(ProxyRelay, AuthenticatedOriginConnectionsStayWithTheirClient) {
  OriginServer origin([](const OriginRequest& r) -> OriginScript {
    if (r.target == "/login") {
      return {send(httpResponse(401, {"WWW-Authenticate: NTLM TlRMTVNTUAACAAAADAAMADgAAAA"}, ""))};
    }
    return {send(httpResponse(200, {}, "page"))};
  });
  Proxy proxy;
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  RawClient first(proxy.port());
  first.send(request("GET", origin.url("/login")));
  HttpResponse r = parseResponse(first.readResponse(5000));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 401);
  int bound = origin.last().connection;
  // Another client gets a connection of its own.
  HttpResponse other = exchange(proxy.port(), request("GET", origin.url("/page")));
  ASSERT_TRUE(other.ok) << other.error;
  EXPECT_NE(origin.last().connection, bound);
  // The first client goes on over the connection it authenticated.
  first.send(request("GET", origin.url("/page")));
  r = parseResponse(first.readResponse(5000));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "page");
  EXPECT_EQ(origin.last().connection, bound);
}

long peakRssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

// A body of 1 GB streams through with the proxy's memory flat.
TEST(ProxyRelay, LargeBodiesStreamWithFlatMemory) {
  const size_t kPiece = 64 * 1024;
  const size_t kPieces = 16 * 1024;  // 1 GiB
  OriginServer origin([&](const OriginRequest&) {
    return OriginScript{send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPiece * kPieces) + "\r\n\r\n"),
                        repeat(std::string(kPiece, 'x'), kPieces)};
  });
  Proxy proxy;
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  CurlResult warm = curlVia(proxy.port(), origin.url("/small"), false);  // page in the road once
  (void)warm;
  long before = peakRssKb(proxy.server.pid());
  CurlResult r = curlVia(proxy.port(), origin.url("/big"), false);
  long after = peakRssKb(proxy.server.pid());
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.downloaded, static_cast<double>(kPiece * kPieces));
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 64 * 1024) << "peak RSS grew from " << before << " kB to " << after << " kB";
}

// The configuration `make run` uses is a forward proxy for this host's
// own clients.
TEST(ProxyRelay, ShippedConfigurationIsALoopbackForwardProxy) {
  OriginServer origin(echo);
  std::ifstream f(QEL_SOURCE_DIR "/etc/en_US/qelproxy.conf");
  std::stringstream text;
  text << f.rdbuf();
  ASSERT_FALSE(text.str().empty());
  QelServer proxy(ServerOptions{text.str()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    std::string body = strcmp(method, "POST") == 0 || strcmp(method, "PUT") == 0 ? "payload" : "";
    HttpResponse r =
        exchange(proxy.port(), request(method, origin.url("/shipped"), "", body), strcmp(method, "HEAD") == 0);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    if (strcmp(method, "HEAD") != 0) {
      EXPECT_EQ(r.body, std::string(method) + " /shipped\n" + body);
    }
    EXPECT_EQ(origin.last().method, method);
  }
  // The proxy relays PUT and DELETE, but the server's own files below the
  // icons' Pass rule may only be read.
  for (const char* method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    HttpResponse local =
        exchange(proxy.port(), std::string(method) +
                                   " /cpicons/statusSB.gif HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx");
    ASSERT_TRUE(local.ok) << local.error;
    EXPECT_EQ(local.status, 403);
  }
  CurlResult r = curlVia(proxy.port(), origin.url("/shipped"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /shipped\n");
}

}  // namespace
