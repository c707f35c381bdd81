// Cache identities end to end: the real server with a memory cache in front
// of a scripted origin. Clients that differ in a header the response's Vary
// names get their own cached copies; a configured cookie keys copies per
// user (the cookie's name matched whole); a plug-in peeks the cache, stores
// a variant that clients then get, and switches the identity calls; a
// peeked copy that nobody serves is closed with its request, so the server
// still stops cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

const std::string kBase = BaseConfig().eventLog("var/log/event.log").caching("on").text() +
                          "ReadTimeout 5\n"
                          "CacheMemory 64 M\n"
                          "CacheExpiryCheck on\n"
                          "ORUEnabled off\n"
                          "Protection loopback {\n"
                          "  Mask Anybody@127.*\n"
                          "}\n"
                          "Protect http://* loopback\n"
                          "Proxy http://* http://*\n";

std::string config(const std::string& more) {
  std::string c = std::string(kBase) + more;
  for (size_t at = c.find("@PLUG@"); at != std::string::npos; at = c.find("@PLUG@")) {
    c.replace(at, 6, QEL_TEST_PLUGIN_DIR);
  }
  return c;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// An origin whose answers are cacheable for five minutes and say what the
// request carried: /lang varies by Accept-Language, /account reports the
// Cookie line. It counts the requests per path.
class Origin {
 public:
  Origin()
      : server_([this](const OriginRequest& r) {
          std::string path = r.target;
          if (path.rfind("http://", 0) == 0) path = path.substr(path.find('/', 7));
          {
            std::lock_guard<std::mutex> g(lock_);
            ++counts_[path];
          }
          std::vector<std::string> headers = {"Cache-Control: max-age=300", "Content-Type: text/plain"};
          std::string body;
          if (path == "/lang") {
            headers.push_back("Vary: Accept-Language");
            body = "lang=" + r.header("Accept-Language");
          } else if (path == "/who") {
            headers.push_back("Vary: Accept-Language, X-Who");
            body = "lang=" + r.header("Accept-Language") + " who=" + r.header("X-Who");
          } else if (path == "/account") {
            body = "cookie=" + r.header("Cookie");
          } else {
            body = "page " + path;
          }
          return OriginScript{send(httpResponse(200, headers, body))};
        }) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  int count(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    return counts_[path];
  }

 private:
  std::mutex lock_;
  std::map<std::string, int> counts_;
  OriginServer server_;
};

// The memory cache comes online shortly after the start: a cacheable URL is
// asked for until a reply comes from the cache.
bool waitForCache(int port, const std::string& url) {
  for (int i = 0; i < 150; ++i) {
    HttpResponse r = getThrough(port, url);
    if (r.ok && r.status == 200 && !r.header("Age").empty()) return true;
    usleep(100000);
  }
  return false;
}

TEST(CacheIdentitySystem, VaryClientsGetTheirOwnVariants) {
  Origin origin;
  QelServer server(ServerOptions(config("SupportVaryHeader on\n")));
  ASSERT_TRUE(server.ready()) << server.stderrText();
  ASSERT_TRUE(waitForCache(server.port(), origin.url("/warm")));
  const std::string url = origin.url("/lang");
  struct Step {
    const char* language;  // nullptr: no Accept-Language
    std::string body;
    int originCount;  // the origin's requests after the step
  };
  const std::vector<Step> steps = {
      {"en", "lang=en", 1}, {"de", "lang=de", 2},  {"en", "lang=en", 2},
      {"de", "lang=de", 2}, {nullptr, "lang=", 3}, {nullptr, "lang=", 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.language ? s.language : "(none)");
    std::vector<std::string> headers;
    if (s.language) headers.push_back(std::string("Accept-Language: ") + s.language);
    HttpResponse r = getThrough(server.port(), url, headers);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, s.body);
    EXPECT_EQ(origin.count("/lang"), s.originCount);
  }
  // Header values that spell the key's own separators cannot make two
  // clients' keys meet: the second client gets its own copy, not the one
  // the first client's crafted values would have put under its key.
  HttpResponse crafted = getThrough(server.port(), origin.url("/who"), {"Accept-Language: en@X-Who=a", "X-Who: b"});
  EXPECT_EQ(crafted.body, "lang=en@X-Who=a who=b");
  HttpResponse victim = getThrough(server.port(), origin.url("/who"), {"Accept-Language: en", "X-Who: a@X-Who=b"});
  EXPECT_EQ(victim.body, "lang=en who=a@X-Who=b");
  EXPECT_EQ(origin.count("/who"), 2);
  // A response without Vary is cached once for everybody.
  EXPECT_EQ(getThrough(server.port(), origin.url("/plain"), {"Accept-Language: en"}).body, "page /plain");
  EXPECT_EQ(getThrough(server.port(), origin.url("/plain"), {"Accept-Language: de"}).body, "page /plain");
  EXPECT_EQ(origin.count("/plain"), 1);
}

TEST(CacheIdentitySystem, CookieKeysCopiesPerUser) {
  Origin origin;
  QelServer server(ServerOptions(config("RegisterCacheIdTransformer Cookie session\n")));
  ASSERT_TRUE(server.ready()) << server.stderrText();
  ASSERT_TRUE(waitForCache(server.port(), origin.url("/warm")));
  const std::string url = origin.url("/account");
  struct Step {
    const char* cookie;
    std::string body;
    int originCount;
  };
  const std::vector<Step> steps = {
      {"session=alice", "cookie=session=alice", 1},
      {"session=bob; theme=dark", "cookie=session=bob; theme=dark", 2},
      {"theme=light; session=alice", "cookie=session=alice", 2},
      // "session" inside another cookie's name is not the session cookie.
      {"mysession=bob", "cookie=mysession=bob", 3},
      {"session=bob", "cookie=session=bob; theme=dark", 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.cookie);
    HttpResponse r = getThrough(server.port(), url, {std::string("Cookie: ") + s.cookie});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, s.body);
    EXPECT_EQ(origin.count("/account"), s.originCount);
  }
}

class PluginCacheSystem : public testing::Test {
 protected:
  void start(const std::string& more = "") {
    server =
        std::make_unique<QelServer>(ServerOptions(config("SupportVaryHeader on\n"
                                                         "ServerInit @PLUG@/cacheplug.so:init @ROOT@/cache.log\n"
                                                         "PostAuth @PLUG@/cacheplug.so:cache_step\n" +
                                                         more)));
    ASSERT_TRUE(server->ready()) << server->stderrText();
    ASSERT_TRUE(waitForCache(server->port(), origin.url("/warm")));
  }
  // The plug-in's log lines of one request tag.
  std::vector<std::string> logOf(const std::string& tag) {
    std::vector<std::string> out;
    std::istringstream in(slurp(server->root() + "/cache.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(tag + " ", 0) == 0) out.push_back(line.substr(tag.size() + 1));
    }
    return out;
  }
  Origin origin;
  std::unique_ptr<QelServer> server;
};

TEST_F(PluginCacheSystem, PeekThenServeTheSameCopy) {
  start();
  const std::string url = origin.url("/doc");
  HttpResponse r = getThrough(server->port(), url, {"X-Tag: cold", "X-Peek: 1"});
  EXPECT_EQ(r.body, "page /doc");
  EXPECT_EQ(logOf("cold"), std::vector<std::string>{"peek found=0 rc=0"});
  // Cached now: both peeks find it (the second from the request's record)
  // and the proxy serves the copy without asking the origin.
  r = getThrough(server->port(), url, {"X-Tag: warm", "X-Peek: 2"});
  EXPECT_EQ(r.body, "page /doc");
  EXPECT_EQ(logOf("warm"), (std::vector<std::string>{"peek found=1 rc=0", "peek found=1 rc=0"}));
  EXPECT_EQ(origin.count("/doc"), 1);
  // A peek of another URL first, then of this one.
  r = getThrough(server->port(), url, {"X-Tag: other", "X-Peek: 1", "X-Peek-Url: " + origin.url("/nothing")});
  EXPECT_EQ(r.body, "page /doc");
  EXPECT_EQ(logOf("other"), std::vector<std::string>{"peek found=0 rc=0"});
  EXPECT_EQ(origin.count("/doc"), 1);
  // POST is never peeked.
  RawClient c(server->port());
  c.send("POST " + url +
         " HTTP/1.1\r\nHost: x\r\nX-Tag: post\r\nX-Peek: 1\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n");
  c.readResponse(8000);
  EXPECT_EQ(logOf("post"), std::vector<std::string>{"peek found=0 rc=0"});
}

TEST_F(PluginCacheSystem, PeekedCopyThatNobodyServesIsClosed) {
  start();
  const std::string url = origin.url("/held");
  EXPECT_EQ(getThrough(server->port(), url).body, "page /held");
  // The plug-in peeks and then answers by itself, many times over: every
  // peeked copy is closed at the end of its request.
  for (int i = 0; i < 20; ++i) {
    HttpResponse r = getThrough(server->port(), url, {"X-Tag: answer", "X-Peek: 1", "X-Answer: from the plug-in"});
    EXPECT_EQ(r.body, "from the plug-in");
  }
  EXPECT_EQ(logOf("answer").size(), 20u);
  EXPECT_EQ(logOf("answer").front(), "peek found=1 rc=0");
  EXPECT_EQ(getThrough(server->port(), url).body, "page /held");
  EXPECT_EQ(origin.count("/held"), 1);
  // A restart takes the cache down, which waits for every open file (up to
  // a minute): with no peeked copy left open it goes on at once, and a new
  // (memory) cache serves afterwards.
  server->signal(SIGHUP);
  ASSERT_TRUE(server->waitMessage(2035, 5000));
  ASSERT_TRUE(server->waitMessage(2036, 20000)) << server->stderrText();
  EXPECT_TRUE(waitForCache(server->port(), url));
}

TEST_F(PluginCacheSystem, VariantInsertedByThePluginIsServed) {
  start();
  const std::string url = origin.url("/text");
  EXPECT_EQ(getThrough(server->port(), url).body, "page /text");
  std::string french = server->dir().write("fr.txt", "texte en francais");
  getThrough(server->port(), url,
      {"X-Tag: insert", "X-Variant-Insert: Accept-Language|fr|" + french, "X-Variant-Lookup: Accept-Language|fr"});
  EXPECT_EQ(logOf("insert"), (std::vector<std::string>{"insert rc=0", "lookup exists=1 rc=0"}));
  HttpResponse r = getThrough(server->port(), url, {"Accept-Language: fr"});
  EXPECT_EQ(r.body, "texte en francais");
  EXPECT_EQ(r.header("X-VQB-Variant"), "fr");
  EXPECT_EQ(getThrough(server->port(), url, {"Accept-Language: en"}).body, "page /text");
  EXPECT_EQ(origin.count("/text"), 1);
  // A URL without a cached object gets no variant.
  getThrough(server->port(), origin.url("/absent"),
      {"X-Tag: orphan", "X-Variant-Insert: Accept-Language|fr|" + french, "X-Variant-Lookup: Accept-Language|fr",
       "X-Answer: none"});
  EXPECT_EQ(logOf("orphan"), (std::vector<std::string>{"insert rc=1", "lookup exists=0 rc=0"}));
}

TEST_F(PluginCacheSystem, IdentityCallsAndCdfSwitch) {
  start();
  const std::string url = origin.url("/lang");
  EXPECT_EQ(getThrough(server->port(), url, {"Accept-Language: en"}).body, "lang=en");
  EXPECT_EQ(getThrough(server->port(), url, {"Accept-Language: de"}).body, "lang=de");
  EXPECT_EQ(origin.count("/lang"), 2);
  getThrough(server->port(), url, {"X-Tag: ids", "X-Cache-Ids: active", "X-Cdf: on", "X-Answer: ok"});
  EXPECT_EQ(logOf("ids"), (std::vector<std::string>{"cdf rc=0", "ids active=1 rc=0"}));
  // Revalidating the URL reaches both variants: each is fetched again.
  getThrough(server->port(), url, {"X-Tag: reval", "X-Cache-Ids: revalidate", "X-Answer: ok"});
  EXPECT_EQ(logOf("reval"), std::vector<std::string>{"ids rc=0"});
  EXPECT_EQ(getThrough(server->port(), url, {"Accept-Language: en"}).body, "lang=en");
  EXPECT_EQ(getThrough(server->port(), url, {"Accept-Language: de"}).body, "lang=de");
  EXPECT_EQ(origin.count("/lang"), 4);
  // Removing the URL's identities deletes its copies.
  getThrough(server->port(), url, {"X-Tag: remove", "X-Cache-Ids: remove", "X-Answer: ok"});
  EXPECT_EQ(logOf("remove"), std::vector<std::string>{"ids rc=0"});
  EXPECT_EQ(getThrough(server->port(), url, {"Accept-Language: en"}).body, "lang=en");
  EXPECT_EQ(origin.count("/lang"), 5);
}

}  // namespace
