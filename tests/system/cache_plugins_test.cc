// The cache plug-ins end to end, through the real server program as a
// caching forward proxy in front of the scriptable origin: commands posted
// to dynacmd's Service step, and an origin's "Invalidate-urls=" list read by
// cacheinval's transmogrifier, make the named URLs come from the origin
// again.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"
#include "tests/system/plugin_test_util.h"

namespace qeltest {
namespace {

const std::string kLib = std::string(QEL_BINARY_DIR) + "/lib/";

// Posting commands is for the loopback clients alone, as an operator sets
// the service up.
std::string config(const std::string& extra = "") {
  return BaseConfig().maxActiveThreads(40).eventLog("var/log/event.log").caching("on").text() +
         "CacheMemory 64 M\n"
         "CacheExpiryCheck on\n"
         "CacheTimeMargin 1\n"
         "ORUEnabled off\n"
         "ReadTimeout 10\n"
         "Service /dynacmd* " +
         kLib + "dynacmd.so:exec_dynacmd\n" + "Protect /dynacmd* loopback\n" + loopbackForwardProxy() + extra;
}

std::string get(const std::string& url) {
  std::string host = url.substr(url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  return "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

HttpResponse fetch(int port, const std::string& url) {
  RawClient c(port);
  c.send(get(url));
  return parseResponse(c.readResponse(8000));
}

plugintest::Reply post(int port, const std::string& body) { return plugintest::fetch(port, "/dynacmd", {}, &body); }

int requestsFor(const OriginServer& origin, const std::string& path) {
  int n = 0;
  for (const OriginRequest& r : origin.requests()) n += r.target == path;
  return n;
}

// An origin whose answers are cached for ten minutes; the paths under
// /inval/ name others for invalidation in their Cache-Control headers.
OriginServer::Handler cachedOrigin(int* port) {
  return [port](const OriginRequest& r) {
    std::vector<std::string> headers = {"Cache-Control: max-age=600", "Content-Type: text/plain"};
    const std::string self = "http://127.0.0.1:" + std::to_string(*port);
    if (r.target == "/inval/one") {
      headers.push_back("Cache-Control: max-age=600, Invalidate-urls=" + self + "/a " + self + "/b");
    } else if (r.target == "/inval/two") {
      headers.push_back("Cache-Control: Invalidate-urls=" + self + "/a");
      headers.push_back("Cache-Control: Invalidate-urls=" + self + "/b  " + self + "/c");
    } else if (r.target == "/inval/foreign") {
      headers.push_back("Cache-Control: Invalidate-urls=http://localhost:" + std::to_string(*port) + "/a " + self +
                        ":1/a https://127.0.0.1:" + std::to_string(*port) + "/a");
    }
    return OriginScript{send(httpResponse(200, headers, "body of " + r.target))};
  };
}

class CachePlugins : public testing::Test {
 protected:
  // Fetches each path twice: the second answer comes from the cache.
  void cache(int proxyPort, const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      for (int i = 0; i < 2; ++i) {
        HttpResponse r = fetch(proxyPort, origin.url(p));
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.body, "body of " + p);
      }
      ASSERT_EQ(requestsFor(origin, p), 1) << p;
    }
  }
  // Fetches each path once more: the origin's count for it.
  std::vector<int> again(int proxyPort, const std::vector<std::string>& paths) {
    std::vector<int> counts;
    for (const std::string& p : paths) {
      HttpResponse r = fetch(proxyPort, origin.url(p));
      EXPECT_EQ(r.body, "body of " + p);
      counts.push_back(requestsFor(origin, p));
    }
    return counts;
  }
  int port = 0;
  OriginServer origin{cachedOrigin(&port)};
  void SetUp() override { port = origin.port(); }
};

TEST_F(CachePlugins, PostedCommandsInvalidateAndAnswerALineEach) {
  QelServer proxy(ServerOptions{config("ExternalCacheManager edge 1 day\n")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  cache(proxy.port(), {"/a", "/b", "/c"});
  const std::string a = origin.url("/a"), b = origin.url("/b");
  // Blank lines between commands; a command cut by the 4096-byte boundary of
  // the body runs once.
  std::string body = "VALIDATE " + b + "\r\n\r\n\r\n  INVALIDATE " + a + "\n";
  std::string filler;
  while (body.size() + filler.size() + 20 < 4096) filler += "VALIDATE http://x/\n";
  body += filler + "INVALIDATE " + origin.url("/c") + "\n";
  ASSERT_GT(body.size(), 4096u);
  plugintest::Reply r = post(proxy.port(), body);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.has("Content-Type: text/plain")) << r.headers;
  std::string lines = "dynacmd: VALIDATE " + b + "\ndynacmd: INVALIDATE " + a + " 0\n";
  for (size_t i = 0; i < filler.size() / 19; ++i) lines += "dynacmd: VALIDATE http://x/\n";
  lines += "dynacmd: INVALIDATE " + origin.url("/c") + " 0\n";
  EXPECT_EQ(r.body, lines);
  // VALIDATE only answers: /b is still served from the cache.
  EXPECT_EQ(again(proxy.port(), {"/a", "/b", "/c"}), (std::vector<int>{2, 1, 2}));

  // A copy fetched again after an invalidation is invalidated again.
  post(proxy.port(), "INVALIDATE " + a);
  EXPECT_EQ(again(proxy.port(), {"/a", "/a"}), (std::vector<int>{3, 3}));
  // A default port: the URL and its form without the port, a line each.
  r = post(proxy.port(), "INVALIDATE http://127.0.0.1:80/x\nINVALIDATE https://h.example:443/y?q=1\n");
  EXPECT_EQ(r.body,
            "dynacmd: INVALIDATE http://127.0.0.1:80/x 0\ndynacmd: INVALIDATE http://127.0.0.1/x 0\n"
            "dynacmd: INVALIDATE https://h.example:443/y?q=1 0\ndynacmd: INVALIDATE https://h.example/y?q=1 0\n");
  // A restart checks the cache manager entries: with the service configured
  // they are kept.
  proxy.signal(SIGHUP);
  ASSERT_TRUE(proxy.waitMessage(2036, 20000)) << proxy.stderrText();
  proxy.stop();
  EXPECT_EQ(proxy.logText("var/log/error.log").find("Invalid extcache manager directive"), std::string::npos);
}

TEST_F(CachePlugins, ABadCommandEndsTheRequestWith400) {
  QelServer proxy(ServerOptions{config()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  cache(proxy.port(), {"/a"});
  const std::string a = origin.url("/a");
  struct Case {
    std::string body;
    long status;
    std::string reply;  // the lines before the end ("" when nothing was sent)
  } cases[] = {
      {"invalidate " + a, 400, ""},
      {"FLUSH " + a, 400, ""},
      {"VALIDATE", 400, ""},
      {"VALIDATE " + a + "\nVALIDATE", 200, "dynacmd: VALIDATE " + a + "\n"},
      {"VALIDATE " + a + "\nPURGE " + a, 200, "dynacmd: VALIDATE " + a + "\n"},
      // A single command longer than the body buffer.
      {"INVALIDATE http://h/" + std::string(5000, 'x'), 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    plugintest::Reply r = post(proxy.port(), c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // Nothing was invalidated.
  EXPECT_EQ(again(proxy.port(), {"/a"}), std::vector<int>{1});
  proxy.stop();
  EXPECT_NE(proxy.logText("var/log/error.log").find("dynacmd: Unknown command / Unexpected end of request; Bailing"),
            std::string::npos);
}

TEST_F(CachePlugins, AnOriginInvalidatesTheUrlsItNames) {
  QelServer proxy(
      ServerOptions{config("Transmogrifier " + kLib + "cacheinval.so:ci_open:ci_write:ci_close:ci_error\n")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  cache(proxy.port(), {"/a", "/b", "/c"});
  // One header naming two URLs; the response itself arrives unchanged.
  HttpResponse r = fetch(proxy.port(), origin.url("/inval/one"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "body of /inval/one");
  EXPECT_EQ(again(proxy.port(), {"/a", "/b", "/c"}), (std::vector<int>{2, 2, 1}));
  // Two headers, the second with an empty entry.
  fetch(proxy.port(), origin.url("/inval/two"));
  EXPECT_EQ(again(proxy.port(), {"/a", "/b", "/c"}), (std::vector<int>{3, 3, 2}));
  // Another host, port or scheme is not the origin's to invalidate.
  fetch(proxy.port(), origin.url("/inval/foreign"));
  EXPECT_EQ(again(proxy.port(), {"/a"}), std::vector<int>{3});
}

}  // namespace
}  // namespace qeltest
