// The content filter's directives through the real server program: rating
// rule blocks as the configuration load reads them, the proxy-tuning
// directives as the origin sees them, the SOCKS rule file routing requests
// through a SOCKS 4 relay or refusing them, and a plug-in that parses,
// supplies and frees rating rules.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "origin_server.h"
#include "plugin_test_util.h"
#include "qel_server.h"
#include "socks4_relay.h"

using namespace qeltest;

namespace {

const std::string kBase = BaseConfig().text() + "ReadTimeout 5\n" + loopbackForwardProxy();

std::string request(const std::string& url, const std::string& headers = "") {
  std::string host = url.substr(url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  return "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n";
}

HttpResponse askProxy(int port, const std::string& url, const std::string& headers = "") {
  RawClient c(port);
  c.send(request(url, headers));
  return parseResponse(c.readResponse(8000));
}

// An origin that answers every request with a small text and keeps what it got.
struct EchoOrigin {
  OriginServer server{[](const OriginRequest& r) {
    return OriginScript{send(httpResponse(200, {"Content-Type: text/plain", "Cache-Control: public, max-age=600"},
                                          "origin saw " + r.target))};
  }};
};

int requestsFor(const OriginServer& origin, const std::string& path) {
  int n = 0;
  for (const OriginRequest& r : origin.requests()) n += r.target == path ? 1 : 0;
  return n;
}

// ---- Rating rule blocks ----

TEST(ContentFilterRules, AGoodBlockLoadsAndABadOneIsLoggedWithItsLine) {
  QelServer s(ServerOptions{kBase + "DefinePicsRule \"good\" {\n"
                                    "  (PicsRule-1.0 ( name (rulename \"good\")\n"
                                    "    serviceinfo (name \"http://s.example/v1\" shortname \"S\")\n"
                                    "    filter (pass \"(S.v < 3)\") ))\n"
                                    "}\n"
                                    "DefinePicsRule \"bad\" {\n"
                                    "  (PicsRule-1.0 ( filter (pass \"(S.v < 3) and\") ))\n"
                                    "}\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  EchoOrigin origin;
  // The good rule is in force: an unlabelled page fails its service's
  // unknown policy.
  HttpResponse r = askProxy(s.port(), origin.server.url("/page"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 403);
  std::string errors = s.stderrText();
  EXPECT_NE(errors.find("could not be parsed. The error was detected near the text \"and\") )) \"."), std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("\"good\""), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Bad configuration directive"), std::string::npos) << errors;
  // The line named is that of the bad block's head.
  std::string conf = readFile(s.root() + "/etc/qelproxy.conf");
  int head = 1;
  for (size_t at = 0; at < conf.find("DefinePicsRule \"bad\""); ++at) head += conf[at] == '\n' ? 1 : 0;
  EXPECT_NE(errors.find("PICS Rule starting at line " + std::to_string(head) + " could not be parsed."),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("at line " + std::to_string(head) + " of " + s.root() + "/etc/qelproxy.conf"),
            std::string::npos)
      << errors;
}

// ---- Proxy-tuning directives as the origin sees them ----

TEST(ContentFilterDirectives, ViaModesAndScopes) {
  const struct {
    const char* lines;
    bool passed, own;  // the client's Via kept, this proxy's added
  } cases[] = {
      {"", true, true},
      {"ProxyVia block\n", false, false},
      {"ProxyVia pass\n", true, false},
      {"ProxyVia set\n", false, true},
      {"ProxyVia block forreply\n", true, true},
      {"ProxyVia block forrequest\n", false, false},
  };
  EchoOrigin origin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    QelServer s(ServerOptions{kBase + c.lines});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    HttpResponse r = askProxy(s.port(), origin.server.url("/via"), "Via: 1.0 upstream.example\r\n");
    ASSERT_TRUE(r.ok) << r.error;
    std::string via = origin.server.last().header("Via");
    EXPECT_EQ(via.find("upstream.example") != std::string::npos, c.passed) << via;
    EXPECT_EQ(via.find("127.0.0.1") != std::string::npos, c.own) << via;
  }
}

TEST(ContentFilterDirectives, HeadersSentOutbound) {
  EchoOrigin origin;
  QelServer s(ServerOptions{kBase +
                            "ProxyUserAgent Filtering-Agent/2.0\n"
                            "ProxyFrom webmaster@example.org\n"
                            "ProxySendClientAddress X-Client-Addr\n"
                            "NoProxyHeader X-Secret\n"
                            "SendHTTP10Outbound http://127.0.0.1:" +
                            std::to_string(origin.server.port()) + "/old/*\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  HttpResponse r = askProxy(s.port(), origin.server.url("/new"), "User-Agent: curl\r\nX-Secret: 42\r\nX-Kept: 1\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  OriginRequest seen = origin.server.last();
  EXPECT_EQ(seen.header("User-Agent"), "Filtering-Agent/2.0");
  EXPECT_EQ(seen.header("From"), "webmaster@example.org");
  EXPECT_EQ(seen.header("X-Client-Addr"), "127.0.0.1");
  EXPECT_FALSE(seen.has("X-Secret"));
  EXPECT_EQ(seen.header("X-Kept"), "1");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  r = askProxy(s.port(), origin.server.url("/old/page"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(origin.server.last().version, "HTTP/1.0");
}

std::string cachingConfig(const std::string& extra) {
  return BaseConfig().caching("on").text() +
         "CacheMemory 64 M\n"
         "CacheTimeMargin 1\n"
         "ReadTimeout 5\n" +
         loopbackForwardProxy() + extra;
}

// Asks for the URL up to `tries` times (a pause between) and tells whether
// one of the replies came without a request reaching the origin. A copy is
// stored while its reply is sent, so the first requests may still miss.
bool servedFromCache(int port, const OriginServer& origin, const std::string& path, int tries) {
  for (int i = 0; i < tries; ++i) {
    const int before = requestsFor(origin, path);
    HttpResponse r = askProxy(port, origin.url(path));
    if (!r.ok || r.status != 200) return false;
    if (requestsFor(origin, path) == before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(ContentFilterDirectives, CacheQueriesMakeQueryUrlsCacheable) {
  EchoOrigin origin;
  for (const char* lines : {"", "CacheQueries public\n"}) {
    SCOPED_TRACE(lines);
    QelServer s(ServerOptions{cachingConfig(lines)});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    const std::string path = std::string("/q?x=") + (*lines ? "1" : "0");
    EXPECT_EQ(servedFromCache(s.port(), origin.server, path, *lines ? 20 : 4), *lines != 0);
    // A URL without a query is cached either way.
    EXPECT_TRUE(servedFromCache(s.port(), origin.server, std::string("/plain") + (*lines ? "1" : "0"), 20));
  }
}

TEST(ContentFilterDirectives, AggressiveCachingKeepsNoCacheReplies) {
  OriginServer origin([](const OriginRequest& r) {
    return OriginScript{send(httpResponse(200,
                                          {"Content-Type: text/plain", "Cache-Control: no-cache, max-age=600",
                                           "Last-Modified: " + httpDate(time(nullptr) - 3600)},
                                          "origin saw " + r.target))};
  });
  for (const char* lines : {"", "AggressiveCaching on\n"}) {
    SCOPED_TRACE(lines);
    QelServer s(ServerOptions{cachingConfig(lines)});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    const std::string path = std::string("/nc") + (*lines ? "1" : "0");
    EXPECT_EQ(servedFromCache(s.port(), origin, path, *lines ? 20 : 4), *lines != 0);
  }
}

TEST(ContentFilterDirectives, BadValuesAreRefusedWithTheirMessages) {
  QelServer s(ServerOptions{kBase + "ContinueCaching 150\n"
                                    "SendHTTP10Outbound www.example.com/*\n"
                                    "CacheQueries public\n"
                                    "CacheQueries public\n"
                                    "AggressiveCaching nothttp://x/*\n"
                                    "FTPUrlPath sideways\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  std::string errors = s.stderrText();
  for (const char* text :
       {"ContinueCaching invalid value: 150", "SendHTTP10Outbound invalid URL template: www.example.com/* (ignored)",
        "CacheQueries duplicate URL template: * (ignored)",
        "AggressiveCaching invalid URL template: nothttp://x/* (ignored)", "FTPUrlPath invalid value: sideways"}) {
    EXPECT_NE(errors.find(text), std::string::npos) << text << "\n" << errors;
  }
  EXPECT_EQ(errors.find("Bad configuration directive"), std::string::npos) << errors;
}

// ---- The SOCKS rule file ----

// A proxy whose origin requests follow the SOCKS rule file: the relay for
// the loopback network, refused for one port.
TEST(ContentFilterSocks, TheRuleFileBesideTheConfigurationRoutesRequests) {
  EchoOrigin origin;
  EchoOrigin refused;
  Socks4Relay socks;
  std::string rules = "deny 127.0.0.1 255.255.255.255 eq " + std::to_string(refused.server.port()) +
                      "\n"
                      "sockd @=127.0.0.1:" +
                      std::to_string(socks.server.port()) + " 127.0.0.0 255.0.0.0\n";
  QelServer s(ServerOptions{kBase});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  // The rules are read at the next load: write them, restart.
  s.dir().write("etc/socks.cnf", rules);
  s.signal(SIGHUP);
  ASSERT_TRUE(s.waitMessage(2036, 10000)) << s.stderrText();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the restart's pause
  HttpResponse r = askProxy(s.port(), origin.server.url("/through"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(socks.requests.load(), 1);
  EXPECT_EQ(socks.toPort.load(), origin.server.port());
  r = askProxy(s.port(), refused.server.url("/denied"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_GE(r.status, 400);
  EXPECT_EQ(refused.server.requestCount(), 0);
  EXPECT_EQ(socks.requests.load(), 1);
  // A restart with the file gone routes directly again.
  ASSERT_EQ(unlink((s.root() + "/etc/socks.cnf").c_str()), 0);
  s.signal(SIGHUP);
  ASSERT_TRUE(s.waitMessage(2036, 10000)) << s.stderrText();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  r = askProxy(s.port(), refused.server.url("/direct"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(socks.requests.load(), 1);
}

TEST(ContentFilterSocks, TheEtcDirectoryOrTheNamedFileIsRead) {
  EchoOrigin origin;
  TempDir etc;
  etc.write("socks.cnf", "deny 127.0.0.0 255.0.0.0\n");
  {
    // The configuration's own directory has no socks.cnf: the etc directory's is read.
    ServerOptions o(kBase);
    o.env = {"QELPROXY_ETC=" + etc.path()};
    QelServer s(o);
    ASSERT_TRUE(s.ready()) << s.stderrText();
    HttpResponse r = askProxy(s.port(), origin.server.url("/from-etc"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GE(r.status, 400);
    EXPECT_EQ(s.stderrText().find("SOCKS"), std::string::npos);
  }
  EXPECT_EQ(origin.server.requestCount(), 0);
  {
    // The named file is read before the others; a named file that is missing is logged.
    Socks4Relay socks;
    std::string named =
        etc.write("named.cnf", "sockd @=127.0.0.1:" + std::to_string(socks.server.port()) + " 0.0.0.0 0.0.0.0\n");
    ServerOptions o(kBase + "SocksConfigFile " + named + "\n");
    o.env = {"QELPROXY_ETC=" + etc.path()};
    QelServer s(o);
    ASSERT_TRUE(s.ready()) << s.stderrText();
    HttpResponse r = askProxy(s.port(), origin.server.url("/named"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(socks.requests.load(), 1);
  }
  {
    QelServer s(ServerOptions{kBase + "SocksConfigFile @ROOT@/etc/missing.cnf\n"});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    std::string errors = s.stderrText();
    EXPECT_NE(errors.find("Unable to load SOCKS configuration file \"" + s.root() + "/etc/missing.cnf\"."),
              std::string::npos)
        << errors;
    HttpResponse r = askProxy(s.port(), origin.server.url("/no-rules"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
  }
}

// ---- Rating rules of plug-ins ----

std::string ruleOps(int port, const std::string& ops) {
  return plugintest::fetch(port, "/rules/x", {"X-Rule-Ops: " + ops}).body;
}

TEST(ContentFilterPlugins, APlugInParsesSuppliesAndFreesRules) {
  QelServer s(plugintest::options(plugintest::withPlugins("Service /rules/* @PLUG@/ruleplug.so:rules\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  EXPECT_EQ(ruleOps(s.port(), "parse,parsebad,parseshort,parsenull"),
            "parse rc=0 handle=1\nparsebad rc=1 handle=0\nparseshort rc=3 handle=0\nparsenull rc=3 handle=0\n");
  // The rule is supplied to this request, its number freed while the
  // request holds it: the request keeps it to its end.
  EXPECT_EQ(
      ruleOps(s.port(), "parse,supply,free,supply,free"),
      "parse rc=0 handle=2\nsupply rc=0 handle=2\nfree rc=0 handle=2\nsupply rc=1 handle=2\nfree rc=1 handle=2\n");
  // Numbers live across requests until they are freed.
  EXPECT_EQ(ruleOps(s.port(), "supply=1,free=1,free=1,supply=99,supplynull,freenull"),
            "supply=1 rc=0 handle=1\nfree=1 rc=0 handle=1\nfree=1 rc=1 handle=1\nsupply=99 rc=1 handle=99\n"
            "supplynull rc=3 handle=0\nfreenull rc=3 handle=0\n");
  // Many requests at once, each with a rule of its own freed while it runs.
  std::vector<std::thread> clients;
  std::vector<std::string> replies(8);
  for (size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back([&, i] { replies[i] = ruleOps(s.port(), "parse,supply,free,parse,supply,free"); });
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& reply : replies) EXPECT_EQ(reply.find("rc=1"), std::string::npos) << reply;
  EXPECT_EQ(ruleOps(s.port(), "supplynull"), "supplynull rc=3 handle=0\n");  // the server is still there
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
}

}  // namespace
