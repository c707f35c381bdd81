// The cache road end to end: the real server program as a caching forward
// proxy in front of the scriptable origin and nginx, with a memory cache or
// a cache device made by storeformat. Hits, expiry, revalidation after a
// 304, responses that must not be served from the cache, standalone mode,
// restarts, a kill during writes and many clients for one new URL.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nginx_origin.h"
#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

// A caching forward proxy; `cache` adds the cache lines (a device or more).
std::string proxyConfig(const std::string& cache = "", const std::string& extra = "") {
  return BaseConfig().maxActiveThreads(40).eventLog("var/log/event.log").caching("on").text() +
         "CacheMemory 128 M\n"
         "CacheExpiryCheck on\n"
         "CacheTimeMargin 1\n"
         "ORUEnabled off\n"
         "MaxPersistRequest 1000\n"
         "ReadTimeout 10\n" +
         loopbackForwardProxy() + cache + extra;
}

std::string get(const std::string& url, const std::string& headers = "", const std::string& version = "HTTP/1.1") {
  std::string host = url.substr(url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  return "GET " + url + " " + version + "\r\nHost: " + host + "\r\n" + headers + "\r\n";
}

// Opens a new connection for each call, so one test request cannot inherit connection state from
// the one before. Tests that need a kept connection use RawClient directly.
HttpResponse fetch(int port, const std::string& url, const std::string& headers = "") {
  RawClient c(port);
  c.send(get(url, headers));
  return parseResponse(c.readResponse(8000));
}

// Counts over the origin's whole life by exact path, whatever the method. A test that runs several
// servers against one origin must therefore expect running totals or compare with a count taken
// earlier.
int requestsFor(const OriginServer& origin, const std::string& path) {
  int n = 0;
  for (const OriginRequest& r : origin.requests()) {
    if (r.target == path) ++n;
  }
  return n;
}

// Keeps overwriting the result, so the last match in the order of requests() wins. A path nobody
// asked for yields a default-constructed request, which also looks unconditional; check the count
// first where that difference matters.
OriginRequest lastFor(const OriginServer& origin, const std::string& path) {
  OriginRequest out;
  for (const OriginRequest& r : origin.requests()) {
    if (r.target == path) out = r;
  }
  return out;
}

bool conditional(const OriginRequest& r) { return r.has("If-Modified-Since") || r.has("If-None-Match"); }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A cache device is checked (and formatted the first time) before the cache
// comes online: asks for a cacheable URL until a reply comes from the cache.
bool waitForCache(int port, const std::string& url) {
  // An Age header is the proof of a hit, since the scripted origins send none themselves. With 150
  // rounds and a 100 ms sleep after each miss, it waits at least 15 seconds before giving up. The
  // misses reach the origin and are counted there, so callers mostly pass a probe path whose count
  // they do not check.
  for (int i = 0; i < 150; ++i) {
    HttpResponse r = fetch(port, url);
    if (r.ok && r.status == 200 && !r.header("Age").empty()) return true;
    sleepMs(100);
  }
  return false;
}

// A cache device file made by the real storeformat, its confirmation fed on
// standard input.
class CacheDevice {
 public:
  // Runs storeformat to the end inside the constructor, so the device file is complete before a
  // server opens it. `made_` stays false when the pipe cannot be opened or the program ends with a
  // nonzero status, and tests assert made() before they go on.
  explicit CacheDevice(int blocks = 4096) {
    path_ = dir_.path() + "/cache.dev";
    std::string command =
        buildProgram("storeformat") + " -file " + path_ + " -blocks " + std::to_string(blocks) + " >/dev/null";
    FILE* p = popen(command.c_str(), "w");
    if (!p) return;
    fputs("y\n", p);
    // pclose closes the program's standard input, waits for it to end and returns its status; a
    // result of 0 means a normal exit with code 0.
    made_ = pclose(p) == 0;
  }
  bool made() const { return made_; }
  std::string lines() const { return "CacheDev " + path_ + "\n"; }

 private:
  TempDir dir_;
  std::string path_;
  bool made_ = false;
};

// A fixed string rather than a computed time, so a test can compare the If-Modified-Since the
// proxy sends with it character by character. As a namespace-scope constant it can be used in the
// origin lambdas without a capture.
const std::string kOldDate = "Mon, 01 Dec 2025 10:00:00 GMT";

TEST(CacheRoadHits, RepeatIsServedFromTheCacheWithAGrowingAge) {
  OriginServer origin([](const OriginRequest&) {
    return OriginScript{send(httpResponse(
        200, {"Cache-Control: max-age=600", "Last-Modified: " + kOldDate, "Content-Type: text/plain"}, "cached body"))};
  });
  QelServer proxy(ServerOptions{proxyConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  HttpResponse first = fetch(proxy.port(), origin.url("/hit"));
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.status, 200);
  // The origin sends no Age, so its absence marks a reply that came straight from the origin. The
  // later checks for a non-empty Age rest on this difference.
  EXPECT_EQ(first.header("Age"), "");
  HttpResponse second = fetch(proxy.port(), origin.url("/hit"));
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "cached body");
  EXPECT_EQ(second.header("Content-Type"), "text/plain");
  EXPECT_EQ(second.header("Content-Length"), "11");
  ASSERT_NE(second.header("Age"), "");
  EXPECT_EQ(requestsFor(origin, "/hit"), 1);
  // Age counts whole seconds. After 2.1 seconds the value must have grown by at least 2, whatever
  // fraction of a second the second reply fell on: an Age of 0 then means 2 or more now.
  sleepMs(2100);
  HttpResponse third = fetch(proxy.port(), origin.url("/hit"));
  ASSERT_TRUE(third.ok) << third.error;
  EXPECT_GE(atoi(third.header("Age").c_str()), atoi(second.header("Age").c_str()) + 2);
  // A hit must carry one Age line with the current value, not an old one with a new one added
  // beside it.
  EXPECT_EQ(third.count("Age"), 1);
  EXPECT_EQ(requestsFor(origin, "/hit"), 1);

  // A kept connection gets its hits one after another.
  RawClient c(proxy.port());
  for (int i = 0; i < 3; ++i) {
    c.send(get(origin.url("/hit")));
    HttpResponse r = parseResponse(c.readResponse(5000));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "cached body");
    EXPECT_EQ(r.header("Connection"), "Keep-Alive");
  }
  // An HTTP/0.9 client gets the body alone.
  RawClient old(proxy.port());
  // A request line without a version and without a blank line after it is the whole HTTP/0.9
  // request. Such a reply has no head and no length, so the client reads until the connection
  // closes.
  old.send("GET " + origin.url("/hit") + "\r\n");
  EXPECT_EQ(old.readAll(5000), "cached body");
  EXPECT_EQ(requestsFor(origin, "/hit"), 1);
}

TEST(CacheRoadTraces, TheStoreTracesOnlyWhenItsTraceIsSwitchedOn) {
  OriginServer origin([](const OriginRequest&) {
    return OriginScript{send(httpResponse(200, {"Cache-Control: max-age=600"}, "traced body"))};
  });
  struct Case {
    std::vector<std::string> args;
    bool traced;
  };
  // The third case switches on another trace and switches the store's off again. It shows that the
  // store's lines depend on their own switch and not on tracing in general.
  const Case cases[] = {{{}, false}, {{"-debug", "store"}, true}, {{"-debug", "cache", "-nodebug", "store"}, false}};
  for (const Case& c : cases) {
    ServerOptions o{proxyConfig()};
    o.extraArgs = c.args;
    QelServer proxy(o);
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    for (int i = 0; i < 2; ++i) {
      HttpResponse r = fetch(proxy.port(), origin.url("/traced"));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.body, "traced body");
    }
    // The server is stopped before its standard error is searched, so the two cases that expect no
    // trace cover the whole run, the shutdown included.
    proxy.stop();
    std::string err = proxy.stderrText();
    EXPECT_EQ(err.find("> HTCFsOps_") != std::string::npos, c.traced) << c.args.size() << " words";
  }
}

// All three paths get a lifetime of 2 seconds by different rules: max-age=2 directly, Expires
// minus Date = 2, and for the last one 20 seconds since the modification times the factor 0.1 = 2.
// The dates are computed anew for each request, so a copy fetched again starts a new lifetime.
TEST(CacheRoadExpiry, LifetimeFromMaxAgeExpiresAndTheLastModifiedFactor) {
  OriginServer origin([](const OriginRequest& r) {
    time_t now = time(nullptr);
    std::vector<std::string> headers;
    if (r.target == "/max-age") headers = {"Cache-Control: max-age=2"};
    if (r.target == "/expires") headers = {"Date: " + httpDate(now), "Expires: " + httpDate(now + 2)};
    if (r.target == "/last-modified") headers = {"Last-Modified: " + httpDate(now - 20)};
    return OriginScript{send(httpResponse(200, headers, "body of " + r.target))};
  });
  QelServer proxy(ServerOptions{proxyConfig("", "CacheLastModifiedFactor 0.1\n")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  const std::vector<std::string> paths = {"/max-age", "/expires", "/last-modified"};
  for (const std::string& p : paths) {
    for (int i = 0; i < 2; ++i) {
      HttpResponse r = fetch(proxy.port(), origin.url(p));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.body, "body of " + p);
    }
    EXPECT_EQ(requestsFor(origin, p), 1) << p << ": the second request is a hit";
  }
  // One sleep serves all three paths. Even the copy fetched last is then at least 3.2 seconds old,
  // past its 2 seconds.
  sleepMs(3200);
  for (const std::string& p : paths) {
    HttpResponse r = fetch(proxy.port(), origin.url(p));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "body of " + p);
    // The total is one request from the first round plus this one. This origin never answers 304,
    // so the full body comes back even if the proxy asks conditionally.
    EXPECT_EQ(requestsFor(origin, p), 2) << p << ": an expired copy goes back to the origin";
  }
}

// The origin of the revalidation tests: a full response for an unconditional
// request, a 304 for a conditional one.
struct Revalidating {
  // Tests fill this struct by position: headers of the full response, headers of the 304, then the
  // body. The first two have the same type, so swapping them would still compile and would give
  // the stored copy the lifetime meant for the 304.
  std::vector<std::string> full;
  std::vector<std::string> notModified;
  std::string body;
  OriginScript operator()(const OriginRequest& r) const {
    if (conditional(r)) return {send(httpResponse(304, notModified, "", false))};
    return {send(httpResponse(200, full, body))};
  }
};

// The first response lives 2 seconds; the 304 raises that to 600, changes X-Version and names
// X-Trace in its Connection header. The client must see the stored body under the merged head, and
// the merged head must be what later hits use.
TEST(CacheRoadRevalidation, AStaleCopyIsRevalidatedByDateAndTagAndMerged) {
  Revalidating script{
      {"Cache-Control: max-age=2", "Last-Modified: " + kOldDate, "ETag: \"v1\"", "X-Version: 1", "X-Trace: stored"},
      {"Cache-Control: max-age=600", "ETag: \"v1\"", "X-Version: 2", "Connection: X-Trace"},
      "revalidated payload"};
  OriginServer origin(script);
  QelServer proxy(ServerOptions{proxyConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  HttpResponse r = fetch(proxy.port(), origin.url("/doc"));
  ASSERT_TRUE(r.ok) << r.error;
  sleepMs(3200);
  r = fetch(proxy.port(), origin.url("/doc"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "revalidated payload");
  EXPECT_EQ(r.header("X-Version"), "2");
  // Replacing the header is not enough to show on its own: a merge that appended the new X-Version
  // beside the stored one would pass the value check if the new one came first.
  EXPECT_EQ(r.count("X-Version"), 1);
  EXPECT_EQ(r.header("X-Trace"), "") << "a header the 304's Connection names leaves the copy";
  // Must hold before lastFor is used. With exactly two requests, the last one is known to be the
  // revalidation and not the first fetch.
  ASSERT_EQ(requestsFor(origin, "/doc"), 2);
  OriginRequest check = lastFor(origin, "/doc");
  EXPECT_EQ(check.header("If-Modified-Since"), kOldDate);
  EXPECT_EQ(check.header("If-None-Match"), "\"v1\"");

  // The merged head was stored with the new lifetime: the next one is a hit.
  r = fetch(proxy.port(), origin.url("/doc"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "revalidated payload");
  EXPECT_EQ(r.header("X-Version"), "2");
  EXPECT_EQ(r.header("Cache-Control"), "max-age=600");
  EXPECT_EQ(requestsFor(origin, "/doc"), 2);
}

TEST(CacheRoadRevalidation, NginxConfirmsAStaleCopy) {
  // Four seconds of freshness: the second request comes well inside them
  // however slow a loaded machine is, and so does the last after the 304.
  Nginx nginx("", "    expires 4s;");
  REQUIRE_NGINX(nginx);
  nginx.put("page.txt", std::string(5000, 'p'));
  QelServer proxy(ServerOptions{proxyConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  HttpResponse r = fetch(proxy.port(), nginx.url("/page.txt"));
  ASSERT_TRUE(r.ok) << r.error;
  r = fetch(proxy.port(), nginx.url("/page.txt"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NE(r.header("Age"), "");
  EXPECT_EQ(nginx.requestsFor("/page.txt", 1), 1);
  // Outlasts the 4 seconds of freshness by more than a second, so the next request finds a stale
  // copy.
  sleepMs(5200);
  r = fetch(proxy.port(), nginx.url("/page.txt"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(5000, 'p'));
  EXPECT_EQ(nginx.requestsFor("/page.txt HTTP/1.1 304", 1), 1) << nginx.accessLog();
  r = fetch(proxy.port(), nginx.url("/page.txt"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, std::string(5000, 'p'));
  // Four client requests, two at nginx: the first full fetch and the 304. The second and the
  // fourth were answered from the cache.
  EXPECT_EQ(nginx.requestsFor("/page.txt", 2), 2) << nginx.accessLog();
}

TEST(CacheRoadRevalidation, AMergeTooBigToStoreStillServesTheCopyOnceThenDropsIt) {
  std::vector<std::string> full = {"Cache-Control: max-age=2", "Last-Modified: " + kOldDate};
  // Each padding line takes 9 + 90 + 2 = 101 bytes, 808 for all eight. The 304 below adds an X-New
  // line of 7 + 200 + 2 = 209 bytes, which takes the merged head past 1017 bytes, while the padded
  // head alone still has to be small enough to store.
  for (int i = 0; i < 8; ++i) full.push_back("X-Pad-" + std::to_string(i) + ": " + std::string(90, 'a' + i));
  Revalidating script{full, {"Cache-Control: max-age=600", "X-New: " + std::string(200, 'n')}, "kept body"};
  OriginServer origin(script);
  QelServer proxy(ServerOptions{proxyConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  HttpResponse r = fetch(proxy.port(), origin.url("/big"));
  ASSERT_TRUE(r.ok) << r.error;
  r = fetch(proxy.port(), origin.url("/big"));
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(requestsFor(origin, "/big"), 1) << "the padded copy is stored";
  sleepMs(3200);
  r = fetch(proxy.port(), origin.url("/big"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200) << "the origin confirmed the copy: no error page";
  EXPECT_EQ(r.body, "kept body");
  EXPECT_EQ(r.header("X-New"), std::string(200, 'n'));
  // The eighth padding header, filled with 'a' + 7 = 'h'. Finding it together with X-New shows
  // that the client got the complete merged head even though that head could not be stored.
  EXPECT_EQ(r.header("X-Pad-7"), std::string(90, 'h'));
  EXPECT_TRUE(conditional(lastFor(origin, "/big")));
  // The copy is gone: the next request fetches the whole object again.
  r = fetch(proxy.port(), origin.url("/big"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "kept body");
  // First fetch, revalidation, then a new fetch. Had the copy been kept with the 304's
  // max-age=600, the last request would have been a hit and the count would have stayed at 2. The
  // request is also unconditional, because no stored copy is left to validate.
  ASSERT_EQ(requestsFor(origin, "/big"), 3);
  EXPECT_FALSE(conditional(lastFor(origin, "/big")));
}

TEST(CacheRoadControls, ResponsesThatForbidReuseGoToTheOriginEveryTime) {
  // Declared before the origin, whose handler holds a reference to it and may run as long as the
  // origin lives. Paths missing from the map, such as /plain and /posted, get a response with no
  // header that forbids reuse.
  const std::map<std::string, std::string> controls = {
      {"/no-cache", "Cache-Control: no-cache"},
      {"/private", "Cache-Control: private, max-age=600"},
      {"/no-store", "Cache-Control: no-store, max-age=600"},
      {"/pragma", "Pragma: no-cache"},
      {"/cookie", "Set-Cookie: session=42"},
  };
  OriginServer origin([&controls](const OriginRequest& r) {
    auto it = controls.find(r.target);
    std::vector<std::string> headers = {"Last-Modified: " + kOldDate};
    if (it != controls.end()) headers.push_back(it->second);
    return OriginScript{send(httpResponse(200, headers, "fresh from origin"))};
  });
  QelServer proxy(ServerOptions{proxyConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  // Two requests per path must both reach the origin and come back without Age. The private and
  // no-store entries also carry max-age=600, so a proxy that looked at the lifetime first would
  // serve the second one from the cache.
  for (const auto& [path, header] : controls) {
    for (int i = 0; i < 2; ++i) {
      HttpResponse r = fetch(proxy.port(), origin.url(path));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.body, "fresh from origin");
      EXPECT_EQ(r.header("Age"), "") << header;
    }
    EXPECT_EQ(requestsFor(origin, path), 2) << header;
  }
  // The client's own no-cache goes to the origin as well, conditionally.
  HttpResponse r = fetch(proxy.port(), origin.url("/plain"));
  r = fetch(proxy.port(), origin.url("/plain"), "Cache-Control: no-cache\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(requestsFor(origin, "/plain"), 2);

  // A POST to a cached URL expires its copy: the next GET asks the origin.
  r = fetch(proxy.port(), origin.url("/posted"));
  r = fetch(proxy.port(), origin.url("/posted"));
  // One origin request for two GETs proves that a copy was stored. Without this, the check after
  // the POST would also pass for a URL that was never cached.
  ASSERT_EQ(requestsFor(origin, "/posted"), 1);
  RawClient post(proxy.port());
  std::string host = origin.url("/").substr(7);
  post.send("POST " + origin.url("/posted") + " HTTP/1.1\r\nHost: " + host.substr(0, host.size() - 1) +
            "\r\nContent-Length: 2\r\n\r\nhi");
  // Waiting for the reply puts the POST before the next GET; otherwise the GET could overtake it
  // and still find the old copy.
  ASSERT_TRUE(parseResponse(post.readResponse(5000)).ok);
  r = fetch(proxy.port(), origin.url("/posted"));
  ASSERT_TRUE(r.ok) << r.error;
  // The first GET, the POST itself and the GET after it. requestsFor compares paths only, so the
  // POST counts too.
  EXPECT_EQ(requestsFor(origin, "/posted"), 3);
}

TEST(CacheRoadDevice, ARestartKeepsTheCachedObjects) {
  CacheDevice device;
  ASSERT_TRUE(device.made()) << "storeformat could not make a cache device";
  OriginServer origin([](const OriginRequest& r) {
    return OriginScript{send(httpResponse(200, {"Cache-Control: max-age=600"}, std::string(30000, 'k') + r.target))};
  });
  {
    // The inner block ends this server before the next one opens the same device. The clean stop
    // in it is part of the test; a kill is covered by a test of its own further down.
    QelServer proxy(ServerOptions{proxyConfig(device.lines())});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    ASSERT_TRUE(waitForCache(proxy.port(), origin.url("/probe"))) << proxy.stderrText();
    for (const char* p : {"/one", "/two"}) {
      HttpResponse r = fetch(proxy.port(), origin.url(p));
      ASSERT_TRUE(r.ok) << r.error;
    }
    EXPECT_EQ(proxy.stop(), 0);
  }
  QelServer again(ServerOptions{proxyConfig(device.lines())});
  ASSERT_TRUE(again.ready()) << again.stderrText();
  ASSERT_TRUE(waitForCache(again.port(), origin.url("/probe"))) << again.stderrText();
  for (const char* p : {"/one", "/two"}) {
    HttpResponse r = fetch(again.port(), origin.url(p));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, std::string(30000, 'k') + p);
    EXPECT_NE(r.header("Age"), "") << p;
    // The count runs over both servers, so 1 means the object was fetched before the restart and
    // not again after it.
    EXPECT_EQ(requestsFor(origin, p), 1) << p << " came from the device";
  }
}

// Devices of a few containers, filled well below the high water mark, the
// last of the objects in a container that the stop ends part-filled: that
// container is written on after the restart, so nothing is reclaimed and
// every object stored before the stop is a hit again, also after a second
// restart.
TEST(CacheRoadDevice, ASmallDeviceKeepsEveryObjectAcrossRestarts) {
  // At 6 blocks an object, 300 objects take 1800 of 4096 blocks, about 44 percent, and 120 take
  // 720 of 2560, about 28 percent. Raising the counts or shrinking the devices could bring on a
  // collection, and then lost objects would no longer point to a restart that went wrong.
  struct Case {
    int blocks;
    int objects;  // of 44 KB, 6 blocks each
  };
  const size_t kSize = 44000;
  // Writes the characters of the path in turn at every 89th byte. For "/small4096/7" bytes 0, 89
  // and 178 are '/', 's' and 'm', and the 12 characters start over at byte 1068. A body from
  // another object, or one with shifted pieces, then differs from the expected one.
  auto bodyOf = [kSize](const std::string& target) {
    std::string body(kSize, 'o');
    for (size_t i = 0; i < body.size(); i += 89) body[i] = target[(i / 89) % target.size()];
    return body;
  };
  OriginServer origin([&bodyOf](const OriginRequest& r) {
    return OriginScript{send(httpResponse(200, {"Cache-Control: max-age=3600"}, bodyOf(r.target)))};
  });
  // Makes a lookup that cannot repair what it checks: an object missing from the cache gives an
  // error status instead of being fetched and stored again.
  const std::string onlyCached = "Cache-Control: only-if-cached\r\n";
  for (const Case& k : {Case{4096, 300}, Case{2560, 120}}) {
    SCOPED_TRACE(std::to_string(k.blocks) + " blocks");
    CacheDevice device(k.blocks);
    ASSERT_TRUE(device.made()) << "storeformat could not make a cache device";
    const std::string prefix = "/small" + std::to_string(k.blocks) + "/";
    auto path = [&prefix](int i) { return prefix + std::to_string(i); };
    std::vector<int> stored;
    {
      QelServer proxy(ServerOptions{proxyConfig(device.lines())});
      ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
      ASSERT_TRUE(waitForCache(proxy.port(), origin.url(prefix + "probe"))) << proxy.stderrText();
      // An object asked for while the writer moves to its next container
      // may go unstored: it is asked for again, a few rounds at most.
      std::vector<int> missing;
      for (int i = 0; i < k.objects; ++i) missing.push_back(i);
      // Each round fetches the objects still missing, then asks for them again from the cache
      // alone; those that miss go into the next round. The first round starts at once, later ones
      // wait a second. Objects still missing after five rounds are tolerated here.
      for (int round = 0; round < 5 && !missing.empty(); ++round) {
        if (round) sleepMs(1000);
        for (int i : missing) ASSERT_TRUE(fetch(proxy.port(), origin.url(path(i))).ok) << path(i);
        std::vector<int> still;
        for (int i : missing) {
          if (fetch(proxy.port(), origin.url(path(i)), onlyCached).status != 200) still.push_back(i);
        }
        missing.swap(still);
      }
      // Looks at all objects once more after the last round, so `stored` lists what is in the
      // cache right before the stop. The indexes go in ascending order, which the next check on
      // stored.back() needs.
      for (int i = 0; i < k.objects; ++i) {
        if (fetch(proxy.port(), origin.url(path(i)), onlyCached).status == 200) stored.push_back(i);
      }
      ASSERT_FALSE(stored.empty());
      ASSERT_EQ(stored.back(), k.objects - 1) << "the last object is in the part-filled container";
      EXPECT_EQ(proxy.stop(), 0);
    }
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("restart " + std::to_string(round));
      QelServer again(ServerOptions{proxyConfig(device.lines())});
      ASSERT_TRUE(again.ready()) << again.stderrText();
      ASSERT_TRUE(waitForCache(again.port(), origin.url(prefix + "probe"))) << again.stderrText();
      // Time for a collection that must not run to show itself.
      sleepMs(1500);
      std::vector<int> lost;
      for (int i : stored) {
        HttpResponse r = fetch(again.port(), origin.url(path(i)), onlyCached);
        ASSERT_TRUE(r.ok) << path(i) << ": " << r.error;
        // A wrong body counts as lost just like a miss: after a restart, a hit that returns
        // another object's data would be worse than no hit.
        if (r.status != 200 || r.body != bodyOf(path(i))) lost.push_back(i);
      }
      // lost[0] is evaluated only when the check fails, since gtest builds the message in that
      // case alone. With an empty vector the access would be invalid.
      EXPECT_TRUE(lost.empty()) << lost.size() << " of " << stored.size() << " lost, the first " << path(lost[0]);
      EXPECT_EQ(again.stop(), 0);
    }
  }
}

// A memory cache with an image file to export at the stop and import at
// the start keeps its objects across a restart of the engine; an image cut
// short, or one that is not an image at all, costs the cache its objects,
// never the start or a whole reply.
TEST(CacheRoadMemory, TheImageCarriesTheMemoryCacheAcrossARestart) {
  TempDir dir;
  const std::string image = dir.path() + "/memory.image";
  // Export and import name the same file, so the stop of one run supplies the start of the next.
  // Every run writes the image again, which is why the damage below is done right before the run
  // that is to read it.
  const std::string lines = "ExportCacheImageTo " + image + "\nImportCacheImageFrom " + image + "\n";
  OriginServer origin([](const OriginRequest& r) {
    return OriginScript{send(httpResponse(200, {"Cache-Control: max-age=600"}, std::string(30000, 'm') + r.target))};
  });
  // What a phase expects of the first request for each path: exactly one fetch from the origin,
  // none, or at most one.
  enum Source { kOrigin, kImage, kEither };
  auto run = [&](const char* phase, Source source) {
    SCOPED_TRACE(phase);
    QelServer proxy(ServerOptions{proxyConfig("", lines)});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    for (const char* p : {"/one", "/two"}) {
      // The origin lives through all four runs, so each one measures the difference from here and
      // not the total.
      const int before = requestsFor(origin, p);
      HttpResponse r = fetch(proxy.port(), origin.url(p));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, std::string(30000, 'm') + p);
      const int fetched = requestsFor(origin, p) - before;
      if (source == kOrigin) {
        EXPECT_EQ(fetched, 1) << p;
      } else if (source == kImage) {
        EXPECT_EQ(fetched, 0) << p;
      } else {
        EXPECT_LE(fetched, 1) << p;
      }
      // Asked again, the copy comes from the cache whatever the image gave.
      r = fetch(proxy.port(), origin.url(p));
      EXPECT_EQ(r.body, std::string(30000, 'm') + p);
      EXPECT_NE(r.header("Age"), "") << p;
      EXPECT_EQ(requestsFor(origin, p) - before, fetched) << p;
    }
    EXPECT_EQ(proxy.stop(), 0);
  };
  run("first start", kOrigin);
  {
    std::ifstream in(image, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(in.good()) << "no image at the stop";
    // The two bodies are 30004 bytes each, 60008 together, so an image above 60000 bytes has room
    // for both. A smaller one would make the restart phase below pointless.
    EXPECT_GT(static_cast<long>(in.tellg()), 60000L);
  }
  run("restart", kImage);
  // Cut inside the second object: what is whole before the cut may load.
  ASSERT_EQ(truncate(image.c_str(), 45000), 0);
  run("an image cut short", kEither);
  // Replaces the image that the previous run exported at its stop. The temporary stream is closed
  // at the end of this statement, so the bytes are in the file before the next server reads it.
  std::ofstream(image, std::ios::binary | std::ios::trunc) << std::string(70000, '\x5a');
  run("not an image", kOrigin);
}

TEST(CacheRoadDevice, StandaloneModeAndOnlyIfCachedNeverAskTheOrigin) {
  CacheDevice device;
  ASSERT_TRUE(device.made()) << "storeformat could not make a cache device";
  OriginServer origin([](const OriginRequest& r) {
    // The /stale copy lives 2 seconds and everything else 600, the probe path included. The
    // standalone server further down depends on that long-lived probe.
    std::string control = r.target == "/stale" ? "Cache-Control: max-age=2" : "Cache-Control: max-age=600";
    return OriginScript{send(httpResponse(200, {control, "Date: " + httpDate(time(nullptr))}, "copy " + r.target))};
  });
  {
    QelServer proxy(ServerOptions{proxyConfig(device.lines())});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    ASSERT_TRUE(waitForCache(proxy.port(), origin.url("/probe"))) << proxy.stderrText();
    for (const char* p : {"/fresh", "/stale"}) ASSERT_TRUE(fetch(proxy.port(), origin.url(p)).ok);
    HttpResponse r = fetch(proxy.port(), origin.url("/never"), "Cache-Control: only-if-cached\r\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 504);
    EXPECT_EQ(requestsFor(origin, "/never"), 0);
    r = fetch(proxy.port(), origin.url("/fresh"), "Cache-Control: only-if-cached\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(proxy.stop(), 0);
  }
  sleepMs(3500);  // lifetimes count in whole seconds
  QelServer standalone(ServerOptions{proxyConfig(device.lines(), "CacheNoConnect on\n")});
  ASSERT_TRUE(standalone.ready()) << standalone.stderrText();
  // This server may not ask the origin, so the wait can succeed only because the first server left
  // a fresh copy of /probe on the device.
  ASSERT_TRUE(waitForCache(standalone.port(), origin.url("/probe"))) << standalone.stderrText();
  // Taken after the wait, so the comparison at the end covers exactly the four requests that
  // follow: none of them may reach the origin, whatever status they get.
  const int asked = origin.requestCount();
  HttpResponse r = fetch(standalone.port(), origin.url("/fresh"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "copy /fresh");
  EXPECT_NE(r.header("Warning").find("112 127.0.0.1:"), std::string::npos) << r.header("Warning");
  EXPECT_NE(r.header("Warning").find("\"Disconnected operation\""), std::string::npos);
  r = fetch(standalone.port(), origin.url("/stale"));
  EXPECT_EQ(r.status, 404) << "found in the cache but expired";
  r = fetch(standalone.port(), origin.url("/never"));
  EXPECT_EQ(r.status, 504) << "not in the cache";
  r = fetch(standalone.port(), origin.url("/stale"), "Cache-Control: only-if-cached\r\n");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(origin.requestCount(), asked);
}

TEST(CacheRoadDevice, AKillDuringABurstOfWritesLeavesOnlyWholeObjects) {
  CacheDevice device;
  ASSERT_TRUE(device.made()) << "storeformat could not make a cache device";
  constexpr int kKept = 6;
  constexpr int kBurst = 72;  // more than a container's worth of bodies
  constexpr size_t kSize = 150000;
  auto bodyOf = [](const std::string& target) {
    std::string body(kSize, 'x');
    for (size_t i = 0; i < body.size(); i += 97) body[i] = target[(i / 97) % target.size()];
    return body;
  };
  // A third of the burst comes slowly: those writers are in the middle of
  // their bodies when the server dies.
  OriginServer origin([&bodyOf](const OriginRequest& r) {
    std::string whole = httpResponse(200, {"Cache-Control: max-age=600"}, bodyOf(r.target));
    // "/burst/" is 7 characters long, so atoi reads the object's number behind it. Numbers
    // divisible by 3 are slow: 24 of the 72.
    bool slow = r.target.rfind("/burst/", 0) == 0 && atoi(r.target.c_str() + 7) % 3 == 0;
    if (!slow) return OriginScript{send(whole)};
    return OriginScript{send(whole.substr(0, whole.size() / 2)), pause(4000), send(whole.substr(whole.size() / 2))};
  });
  auto path = [](const char* kind, int i) { return std::string("/") + kind + "/" + std::to_string(i); };
  {
    QelServer proxy(ServerOptions{proxyConfig(device.lines())});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    ASSERT_TRUE(waitForCache(proxy.port(), origin.url("/probe"))) << proxy.stderrText();
    // These objects go to the device in a run of their own that ends with a clean stop. They are
    // the control group: the kill in the next run must not cost any of them.
    for (int i = 0; i < kKept; ++i) ASSERT_TRUE(fetch(proxy.port(), origin.url(path("kept", i))).ok);
    EXPECT_EQ(proxy.stop(), 0);
  }
  {
    QelServer proxy(ServerOptions{proxyConfig(device.lines())});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    ASSERT_TRUE(waitForCache(proxy.port(), origin.url("/probe"))) << proxy.stderrText();
    std::vector<std::thread> clients;
    // Client c takes c, c + 8, c + 16 and so on, 9 objects each. Steps of 8 reach a multiple of 3
    // within three requests: client 1 asks for 1 and then 9, client 2 for 2, 10 and then 18. Each
    // client thus soon waits in a slow body.
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        for (int i = c; i < kBurst; i += 8) fetch(proxy.port(), origin.url(path("burst", i)));
      });
    }
    // Shorter than the 4-second pause inside a slow body, so no slow object can be complete when
    // the kill comes, while fast ones have had time to be stored.
    sleepMs(1500);
    proxy.signal(SIGKILL);
    proxy.waitExit(5000);
    // The threads use the proxy by reference and must end before it is destroyed. Their remaining
    // requests fail once the server is dead; the results are ignored on purpose.
    for (std::thread& t : clients) t.join();
  }
  QelServer again(ServerOptions{proxyConfig(device.lines())});
  ASSERT_TRUE(again.ready()) << again.stderrText();
  ASSERT_TRUE(waitForCache(again.port(), origin.url("/probe"))) << again.stderrText();
  for (int i = 0; i < kKept; ++i) {
    HttpResponse r = fetch(again.port(), origin.url(path("kept", i)), "Cache-Control: only-if-cached\r\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200) << "an object stored before the kill survives it";
    EXPECT_TRUE(r.body == bodyOf(path("kept", i)));
  }
  for (int i = 0; i < kBurst; ++i) {
    const std::string p = path("burst", i);
    HttpResponse r = fetch(again.port(), origin.url(p), "Cache-Control: only-if-cached\r\n");
    ASSERT_TRUE(r.ok) << p << ": " << r.error;
    // After a kill a burst object may be there or not, and both are right. What is there must be
    // whole, and it cannot be one of the slow ones, whose second half never arrived.
    if (r.status == 200) {
      EXPECT_TRUE(r.body == bodyOf(p)) << p << ": a stored copy is whole (" << r.body.size() << " bytes)";
      EXPECT_NE(i % 3, 0) << p << " was cut off by the kill and cannot be stored";
    } else {
      EXPECT_EQ(r.status, 504) << p;
    }
  }
}

// The configuration `make run` uses (as the build tree has it), on a
// device of the test's own: a second request is a hit, also after a restart.
TEST(CacheRoadShipped, TheShippedConfigurationCachesOnItsDevice) {
  CacheDevice device;
  ASSERT_TRUE(device.made()) << "storeformat could not make a cache device";
  std::ifstream f(buildProgram("../etc/en_US/qelproxy.conf"));
  std::stringstream text;
  text << f.rdbuf();
  std::string conf = text.str();
  // Guards the test's premise: without caching switched on in the shipped file, the hits below
  // could not be expected.
  ASSERT_NE(conf.find("\nCaching on"), std::string::npos) << conf;
  // Each pattern starts with the newline before the directive, which ties it to the start of a
  // line, and stops short of the newline after it. The replacement puts the leading newline back,
  // so neighbouring directives stay on lines of their own.
  conf = std::regex_replace(conf, std::regex("\nServerRoot [^\n]*"), "\nServerRoot @ROOT@");
  conf = std::regex_replace(conf, std::regex("\nPort [^\n]*"), "\n");
  conf = std::regex_replace(conf, std::regex("\nCacheDev [^\n]*"), "\n" + device.lines());
  OriginServer origin([](const OriginRequest& r) {
    // No Cache-Control or Expires here: whether the response is kept depends on its Last-Modified
    // date and on the shipped configuration's own settings.
    std::vector<std::string> lines = {"Last-Modified: " + kOldDate};
    if (r.target == "/varied") lines.push_back("Vary: Accept-Encoding");
    return OriginScript{send(httpResponse(200, lines, "shipped " + r.target))};
  });
  for (int run = 0; run < 2; ++run) {
    QelServer proxy(ServerOptions{conf});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    ASSERT_TRUE(waitForCache(proxy.port(), origin.url("/probe"))) << proxy.stderrText();
    for (int i = 0; i < 2; ++i) {
      HttpResponse r = fetch(proxy.port(), origin.url("/page"));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.body, "shipped /page");
    }
    // Still 1 in the second run: the copy came from the device that both runs share. The /varied
    // count below grows by one per run instead.
    EXPECT_EQ(requestsFor(origin, "/page"), 1) << "run " << run;
    // Responses that vary with Accept-Encoding are kept too (the table of
    // URLs with variants lives in memory: each run fetches them once).
    for (int i = 0; i < 2; ++i) {
      HttpResponse r = fetch(proxy.port(), origin.url("/varied"), "Accept-Encoding: gzip\r\n");
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.body, "shipped /varied");
    }
    EXPECT_EQ(requestsFor(origin, "/varied"), run + 1) << "run " << run;
    EXPECT_EQ(proxy.stop(), 0);
  }
}

// Write callback for curl, which may call it many times for one body. It must return the full
// number of bytes it was given, since curl takes any other number as an error and ends the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(CacheRoadConcurrency, ManyClientsAskingForOneNewUrlAllGetItWhole) {
  const std::string body = std::string(200000, 'm') + "end";
  std::atomic<int> served{0};
  OriginServer origin([&](const OriginRequest&) {
    served.fetch_add(1);
    std::string whole = httpResponse(200, {"Cache-Control: max-age=600"}, body);
    // After the first 1000 bytes the origin pauses, which keeps the first response unfinished
    // while the other clients ask for the same URL.
    return OriginScript{send(whole.substr(0, 1000)), pause(400), send(whole.substr(1000))};
  });
  QelServer proxy(ServerOptions{proxyConfig("", "CacheFileUpdatingTimeout 5\n")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  constexpr int kClients = 16;
  // Both vectors have their full size before a thread starts. Each thread writes to its own
  // element, so no lock is needed and no element moves. A transfer that gets no response leaves
  // its status at 0 and fails the check.
  std::vector<std::string> bodies(kClients);
  std::vector<long> statuses(kClients, 0);
  std::vector<std::thread> clients;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, origin.url("/shared").c_str());
      curl_easy_setopt(c, CURLOPT_PROXY, proxyUrl.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &bodies[i]);
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
      curl_easy_perform(c);
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &statuses[i]);
      curl_easy_cleanup(c);
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(statuses[i], 200) << i;
    // Compared inside EXPECT_TRUE, so a failure prints the length and not two bodies of 200003
    // bytes.
    EXPECT_TRUE(bodies[i] == body) << i << ": " << bodies[i].size() << " bytes";
  }
  // Sharing one fetch is not required: up to one origin request per client is accepted. What must
  // hold is that all bodies are whole and that one copy was stored, which the request after this
  // shows.
  EXPECT_LE(served.load(), kClients);
  int before = served.load();
  HttpResponse r = fetch(proxy.port(), origin.url("/shared"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.body == body);
  EXPECT_EQ(served.load(), before) << "the copy one of them stored serves the next";
}

// With CacheConcurrentServing a second client reads the copy while the
// first request still writes it; when that writer gives the copy up, the
// reader's connection ends without a complete reply, and nothing is stored.
TEST(CacheRoadConcurrency, AReaderFollowsTheWriterAndIsCutOffWhenTheWriterAborts) {
  const std::string body = std::string(120000, 'f') + "tail";
  OriginServer origin([&](const OriginRequest& r) {
    std::string whole = httpResponse(200, {"Cache-Control: max-age=600"}, body);
    if (r.target == "/broken") {
      return OriginScript{send(whole.substr(0, whole.size() / 2)), pause(1200), resetConnection()};
    }
    return OriginScript{send(whole.substr(0, whole.size() / 2)), pause(1200), send(whole.substr(whole.size() / 2))};
  });
  std::string conf = proxyConfig();
  // The replaced line is 24 characters long with its newline. If the configuration text no longer
  // held it, find would return npos and replace would throw, so the test cannot silently run
  // without the option.
  conf.replace(conf.find("Proxy http://* http://*\n"), 24, "Proxy http://* http://* CacheConcurrentServing\n");
  QelServer proxy(ServerOptions{conf});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  for (const std::string path : {"/whole", "/broken"}) {
    SCOPED_TRACE(path);
    HttpResponse first, second;
    std::thread writer([&] { first = fetch(proxy.port(), origin.url(path)); });
    // The writer gets 400 ms to start the copy. The second request then falls into the origin's
    // 1200 ms pause, when half the body has arrived and the copy is still being written. Moving
    // either number can turn the second request into an ordinary miss or hit.
    sleepMs(400);
    second = fetch(proxy.port(), origin.url(path));
    // `first` is set by the thread and must not be read before this join.
    writer.join();
    if (path == "/whole") {
      ASSERT_TRUE(first.ok) << first.error;
      ASSERT_TRUE(second.ok) << second.error;
      EXPECT_TRUE(first.body == body);
      EXPECT_TRUE(second.body == body) << second.body.size();
      EXPECT_EQ(requestsFor(origin, path), 1) << "the second client read the copy being written";
    } else {
      // How the broken reply fails is left open: a parse error or a short body will do. The one
      // result ruled out is a reply that counts as complete with the full body.
      EXPECT_FALSE(first.ok && first.body == body);
      EXPECT_FALSE(second.ok && second.body == body) << "a cut-off copy is never served as complete";
    }
  }
  // The count is not fixed at 1, because the second client may have made a request of its own.
  // Only the last lookup must add nothing to it.
  const int asked = requestsFor(origin, "/broken");
  HttpResponse again = fetch(proxy.port(), origin.url("/broken"), "Cache-Control: only-if-cached\r\n");
  EXPECT_EQ(again.status, 504) << "nothing of the broken response was stored";
  EXPECT_EQ(requestsFor(origin, "/broken"), asked);
}

}  // namespace
