// What the caching proxy refuses to store: a body cut short, a body that
// was announced chunked but is not, a response whose cookies are not all
// allowed (cookie names matched whole), and copies that an unsafe method
// invalidates. Each case is asked for twice through the real server: a
// copy that was stored would answer the second request without the origin.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

std::string config(const std::string& extra = "") {
  return BaseConfig().eventLog("var/log/event.log").caching("on").text() +
         "CacheMemory 64 M\n"
         "CacheExpiryCheck on\n"
         "CacheTimeMargin 1\n"
         "ORUEnabled off\n"
         "ReadTimeout 5\n"
         "Enable PUT\n"
         "Enable DELETE\n"
         "Protection loopback {\n"
         "  Mask Anybody@127.*\n"
         "}\n"
         "Protect http://* loopback\n"
         "Proxy http://* http://*\n" +
         extra;
}

const std::vector<std::string> kFresh = {"Cache-Control: max-age=600", "Last-Modified: Mon, 01 Dec 2025 10:00:00 GMT"};

std::vector<std::string> fresh(std::vector<std::string> more = {}) {
  std::vector<std::string> h = kFresh;
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

std::string request(const std::string& method, const OriginServer& origin, const std::string& path,
                    const std::string& body = "") {
  std::string url = origin.url(path);
  std::string host = url.substr(7, url.find('/', 7) - 7);
  std::string text = method + " " + url + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!body.empty() || method == "PUT" || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// One request on its own connection; the reply as the client saw it (a
// reply cut short comes back with ok false).
HttpResponse ask(int port, const std::string& text) {
  RawClient c(port);
  c.send(text);
  return parseResponse(c.readResponse(8000));
}

int countFor(const OriginServer& origin, const std::string& path) {
  int n = 0;
  for (const OriginRequest& r : origin.requests()) {
    if (r.target == path) ++n;
  }
  return n;
}

TEST(CacheStoreRules, BrokenBodiesAndForbiddenCookiesAreNeverStored) {
  const std::string whole = httpResponse(200, fresh(), "whole body");
  OriginServer origin([&](const OriginRequest& r) -> OriginScript {
    if (r.target == "/cut") {
      // Announces 100 bytes, sends 10 and closes.
      return {send("HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Length: 100\r\n\r\n0123456789"),
              closeConnection()};
    }
    if (r.target == "/cut-chunked") {
      return {send(httpResponse(200, fresh({"Transfer-Encoding: chunked"}), "") + "a\r\n0123456789\r\n"),
              closeConnection()};
    }
    if (r.target == "/not-chunked") {
      // Says chunked, then sends a plain body until the close.
      return {send(httpResponse(200, fresh({"Transfer-Encoding: chunked"}), "") + "plain text, no chunks"),
              closeConnection()};
    }
    if (r.target == "/allowed-cookie") return {send(httpResponse(200, fresh({"Set-Cookie: tracker=1"}), "c"))};
    if (r.target == "/longer-cookie") return {send(httpResponse(200, fresh({"Set-Cookie: trackerid=1"}), "c"))};
    if (r.target == "/mixed-cookies") {
      return {send(httpResponse(200, fresh({"Set-Cookie: tracker=1", "Set-Cookie: session=2"}), "c"))};
    }
    return {send(whole)};
  });
  QelServer proxy(ServerOptions{config("CacheIgnoreCookieName tracker\n")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();

  struct Case {
    const char* path;
    bool stored;
  } cases[] = {
      {"/control", true},         // a plain fresh response is stored: the fixture works
      {"/cut", false},            // the body ended before its length
      {"/cut-chunked", false},    // the connection closed before the last chunk
      {"/not-chunked", false},    // announced chunked, sent close-delimited
      {"/allowed-cookie", true},  // the only cookie is one the configuration ignores
      {"/longer-cookie", false},  // a longer name is another cookie
      {"/mixed-cookies", false},  // one cookie that is not allowed is enough
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (int i = 0; i < 2; ++i) ask(proxy.port(), request("GET", origin, c.path));
    EXPECT_EQ(countFor(origin, c.path), c.stored ? 1 : 2);
  }

  // The client of a body cut short never sees it as complete.
  HttpResponse cut = ask(proxy.port(), request("GET", origin, "/cut"));
  EXPECT_TRUE(!cut.ok || cut.body.size() < 100) << cut.body;
  // A body that turned out not to be chunked reaches the client whole,
  // delimited by the close.
  HttpResponse plain = ask(proxy.port(), request("GET", origin, "/not-chunked"));
  EXPECT_EQ(plain.body, "plain text, no chunks");
  EXPECT_EQ(plain.header("Transfer-Encoding"), "");
}

TEST(CacheStoreRules, UnsafeMethodsInvalidateTheCopyBeforeTheyAreRelayed) {
  OriginServer origin([](const OriginRequest& r) -> OriginScript {
    if (r.method == "GET") return {send(httpResponse(200, fresh(), "copy of " + r.target))};
    return {send(httpResponse(204, {}, "", false))};
  });
  QelServer proxy(ServerOptions{config()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  for (const char* method : {"PUT", "DELETE", "POST"}) {
    SCOPED_TRACE(method);
    std::string path = std::string("/by-") + method;
    ask(proxy.port(), request("GET", origin, path));
    ask(proxy.port(), request("GET", origin, path));
    ASSERT_EQ(countFor(origin, path), 1) << "the copy was not stored";
    HttpResponse r = ask(proxy.port(), request(method, origin, path, strcmp(method, "DELETE") ? "x" : ""));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 204);
    HttpResponse after = ask(proxy.port(), request("GET", origin, path));
    EXPECT_EQ(after.body, "copy of " + path);
    EXPECT_EQ(countFor(origin, path), 3) << "the GET after the " << method << " came from the old copy";
  }
}

}  // namespace

namespace {

// The cache agent's fetches come back through the agent service, which
// proxies (and so caches) the URL after the service name.
TEST(CacheStoreRules, TheAgentServiceFetchesThroughTheCache) {
  OriginServer origin([](const OriginRequest& r) -> OriginScript {
    return {send(httpResponse(200, fresh(), "agent copy of " + r.target))};
  });
  QelServer proxy(
      ServerOptions{config("Protect /CacheAgentService/* loopback\n"
                           "Service /CacheAgentService/* INTERNAL:CacheAgentService\n")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  HttpResponse fetched =
      ask(proxy.port(), "GET /CacheAgentService/" + origin.url("/pushed") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(fetched.ok) << fetched.error;
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "agent copy of /pushed");
  HttpResponse hit = ask(proxy.port(), request("GET", origin, "/pushed"));
  EXPECT_EQ(hit.body, "agent copy of /pushed");
  EXPECT_NE(hit.header("Age"), "");
  EXPECT_EQ(countFor(origin, "/pushed"), 1);
}

// The agent service fetches nothing that the proxy would refuse: a URL
// that a protection setup keeps from this client is refused through the
// service as it is through the proxy, and the origin is never asked.
TEST(CacheStoreRules, TheAgentServiceIsAuthorizedLikeTheProxy) {
  OriginServer origin(
      [](const OriginRequest& r) -> OriginScript { return {send(httpResponse(200, fresh(), "copy of " + r.target))}; });
  std::string text = config(
      "Protect /CacheAgentService/* loopback\n"
      "Service /CacheAgentService/* INTERNAL:CacheAgentService\n");
  const std::string open = "Protect http://* loopback\n";
  ASSERT_NE(text.find(open), std::string::npos);
  text.insert(text.find(open),
              "Protection elsewhere {\n  Mask Anybody@10.255.255.*\n}\nProtect http://*/private/* elsewhere\n");
  QelServer proxy(ServerOptions{text});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  HttpResponse viaService =
      ask(proxy.port(), "GET /CacheAgentService/" + origin.url("/private/x") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(viaService.ok) << viaService.error;
  HttpResponse viaProxy = ask(proxy.port(), request("GET", origin, "/private/x"));
  ASSERT_TRUE(viaProxy.ok) << viaProxy.error;
  EXPECT_EQ(viaProxy.status, 403);
  EXPECT_EQ(viaService.status, viaProxy.status);
  EXPECT_EQ(countFor(origin, "/private/x"), 0);
  // The same service still fetches what the proxy allows.
  HttpResponse allowed =
      ask(proxy.port(), "GET /CacheAgentService/" + origin.url("/public") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(countFor(origin, "/public"), 1);
}

}  // namespace
