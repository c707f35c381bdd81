// Which stored copy the caching proxy may serve, end to end against the
// scriptable origin: responses that vary with request headers (with and
// without variant support), an Expires in the past beside a max-age, and a
// 304 whose body-describing lines must not relabel the stored body.
#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

// The extra text goes last and is appended as it stands, so every directive passed in it must end
// with its own newline, as "SupportVaryHeader on\n" does.
std::string proxyConfig(bool expiryCheck, const std::string& extra = "") {
  return BaseConfig().maxActiveThreads(40).eventLog("var/log/event.log").caching("on").text() + "CacheMemory 64 M\n" +
         (expiryCheck ? "CacheExpiryCheck on\n" : "CacheExpiryCheck off\n") +
         "CacheTimeMargin 1\n"
         "ORUEnabled off\n"
         "ReadTimeout 10\n" +
         loopbackForwardProxy() + extra;
}

// Sends one GET in proxy form, with the whole URL in the request line, on a connection of its own,
// so no state of an earlier client connection reaches the next fetch. The headers argument is
// pasted in just before the blank line that ends the head: each header in it must end with CRLF,
// or it would run into that blank line.
HttpResponse fetch(int port, const std::string& url, const std::string& headers = "") {
  std::string host = url.substr(url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  RawClient c(port);
  c.send("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n");
  return parseResponse(c.readResponse(8000));
}

// Matches the whole request target, so it finds only requests that reached the origin in path
// form. The order of origin.requests() is kept, which is why tests can read got[1] as the second
// request for a path.
std::vector<OriginRequest> requestsFor(const OriginServer& origin, const std::string& path) {
  std::vector<OriginRequest> out;
  for (const OriginRequest& r : origin.requests()) {
    if (r.target == path) out.push_back(r);
  }
  return out;
}

// Either header counts, because the scripts here send both an ETag and a Last-Modified and the
// proxy may revalidate with one or the other.
bool conditional(const OriginRequest& r) { return r.has("If-Modified-Since") || r.has("If-None-Match"); }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Serves both as Last-Modified and as the Expires that has already passed, so it must lie before
// the clock of the machine running the tests.
const std::string kOldDate = "Mon, 01 Dec 2025 10:00:00 GMT";

// An origin whose responses vary: /ae with Accept-Encoding (gzip bytes, or
// plain ones), /xv with X-V, /star with "X-V, *". A conditional request
// gets a 304.
struct Varying {
  // In seconds: 2 lets a copy go stale within a short sleep, 600 keeps it fresh for a whole test.
  int maxAge;
  OriginScript operator()(const OriginRequest& r) const;
};

OriginScript Varying::operator()(const OriginRequest& r) const {
  // Every response carries validators, so a proxy that kept a copy could revalidate it, and the
  // origin would see that as a conditional request.
  std::vector<std::string> lines = {"Cache-Control: max-age=" + std::to_string(maxAge), "Last-Modified: " + kOldDate,
                                    "ETag: \"e1\""};
  std::string body;
  if (r.target == "/ae") {
    lines.push_back("Vary: Accept-Encoding");
    bool gzip = r.header("Accept-Encoding").find("gzip") != std::string::npos;
    if (gzip) lines.push_back("Content-Encoding: gzip");
    body = gzip ? "GZIP-BYTES" : "plain text";
  } else {
    lines.push_back(r.target == "/star" ? "Vary: X-V, *" : "Vary: X-V");
    // The body echoes the request's X-V, so a copy handed to the wrong request shows in its text.
    body = "made for " + r.header("X-V");
  }
  // Decided after the lines are built, so a 304 carries the same Vary and Content-Encoding as the
  // 200 for that request would.
  if (conditional(r)) return {send(httpResponse(304, lines, "", false))};
  return {send(httpResponse(200, lines, body))};
}

// A copy wrongly kept can show in two ways. While it is fresh, the second request gets the first
// one's body and the origin counts one request; once it is stale, the origin sees a conditional
// second request. The two passes of the loop cover one case each.
TEST(CacheVariants, WithoutVariantSupportAVaryResponseIsNeverServedToAnotherRequest) {
  for (bool expiryCheck : {false, true}) {
    SCOPED_TRACE(expiryCheck ? "CacheExpiryCheck on" : "CacheExpiryCheck off");
    // A new origin and proxy for each setting keep cached copies and request counts from carrying
    // over.
    OriginServer origin(Varying{2});
    QelServer proxy(ServerOptions{proxyConfig(expiryCheck)});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    struct Row {
      std::string path, first, second, body;  // request headers of both requests, the second's body
      bool encoded;                           // the second reply says Content-Encoding: gzip
    };
    std::vector<Row> rows = {
        {"/ae", "Accept-Encoding: gzip\r\n", "", "plain text", false},
        {"/xv", "X-V: a\r\n", "X-V: b\r\n", "made for b", false},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.path);
      HttpResponse r = fetch(proxy.port(), origin.url(row.path), row.first);
      ASSERT_TRUE(r.ok) << r.error;
      if (expiryCheck) sleepMs(2300);  // the copy, were it kept, would now be revalidated
      r = fetch(proxy.port(), origin.url(row.path), row.second);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, row.body);
      EXPECT_EQ(r.header("Content-Encoding") == "gzip", row.encoded);
      std::vector<OriginRequest> got = requestsFor(origin, row.path);
      // A soft check with a guard: a wrong count is reported without ending the other rows, and
      // got[1] is read only when it exists.
      EXPECT_EQ(got.size(), 2u);
      if (got.size() == 2) {
        EXPECT_FALSE(conditional(got[1])) << "nothing was stored to revalidate";
      }
    }
  }
}

// With max-age 600 nothing goes stale here, so a request reaches the origin only when no stored
// variant matches. The gzip and the plain request each fetch once, and repeating both leaves the
// count at 2.
TEST(CacheVariants, WithVariantSupportEachVariantIsServedToItsOwnRequests) {
  OriginServer origin(Varying{600});
  QelServer proxy(ServerOptions{proxyConfig(true, "SupportVaryHeader on\n")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  struct Row {
    std::string headers, body;
    size_t originRequests;  // for /ae, after this request
  };
  std::vector<Row> rows = {{"Accept-Encoding: gzip\r\n", "GZIP-BYTES", 1},
                           {"", "plain text", 2},
                           {"Accept-Encoding: gzip\r\n", "GZIP-BYTES", 2},
                           {"", "plain text", 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.headers + row.body);
    HttpResponse r = fetch(proxy.port(), origin.url("/ae"), row.headers);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.header("Content-Encoding") == "gzip", row.body == "GZIP-BYTES");
    EXPECT_EQ(requestsFor(origin, "/ae").size(), row.originRequests);
  }
  // A "*" among the Vary members forces every reuse past the origin.
  for (int i = 0; i < 2; ++i) {
    // Both requests send the same X-V, so matching on that header alone would allow reuse; the
    // second origin request can only come from the "*".
    HttpResponse r = fetch(proxy.port(), origin.url("/star"), "X-V: a\r\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "made for a");
  }
  EXPECT_EQ(requestsFor(origin, "/star").size(), 2u);
}

// Each pair of header lines is tried in both orders, since the outcome must not depend on which
// line is parsed last. The two rows without a max-age or s-maxage show that such an Expires does
// prevent reuse when it stands alone.
TEST(CacheExpiry, AMaxAgeOrSMaxAgeOutweighsAPastOrInvalidExpires) {
  const std::string past = "Expires: " + kOldDate;
  struct Row {
    std::vector<std::string> lines;
    bool stored;
  };
  std::vector<Row> rows = {
      {{past, "Cache-Control: max-age=3600"}, true},
      {{"Cache-Control: max-age=3600", past}, true},
      {{"Expires: 0", "Cache-Control: max-age=3600"}, true},
      {{"Cache-Control: max-age=3600", "Expires: 0"}, true},
      {{"Expires: 0", "Cache-Control: s-maxage=3600"}, true},
      {{"Expires: 0"}, false},
      {{past}, false},
  };
  // The origin's script reads this by reference, so it is declared before the origin to outlive
  // it, and is set before the fetches of each row.
  std::vector<std::string> current;
  OriginServer origin([&](const OriginRequest&) {
    std::vector<std::string> lines = current;
    lines.push_back("Last-Modified: " + kOldDate);
    return OriginScript{send(httpResponse(200, lines, "expiry body"))};
  });
  QelServer proxy(ServerOptions{proxyConfig(true)});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.lines[0] + " | " + row.lines.back());
    current = row.lines;
    // A path per row, /e0 to /e6, keeps a copy stored by one row from answering the next.
    std::string path = "/e" + std::to_string(i);
    for (int n = 0; n < 2; ++n) {
      HttpResponse r = fetch(proxy.port(), origin.url(path));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.body, "expiry body");
    }
    EXPECT_EQ(requestsFor(origin, path).size(), row.stored ? 1u : 2u);
  }
}

// The first fetch stores a copy good for 1 second, the second finds it stale and gets a 304 with
// max-age=600, and the third must be a hit. Were the stored "Expires: 0" to win after the merge,
// the origin would see a third request.
TEST(CacheRevalidation, A304KeepsTheStoredCopyWhenAMaxAgeOutweighsItsOldExpires) {
  OriginServer origin([](const OriginRequest& r) {
    if (conditional(r)) return OriginScript{send(httpResponse(304, {"Cache-Control: max-age=600"}, "", false))};
    return OriginScript{send(httpResponse(
        200, {"Cache-Control: max-age=1", "Expires: 0", "ETag: \"x1\"", "Last-Modified: " + kOldDate}, "kept"))};
  });
  QelServer proxy(ServerOptions{proxyConfig(true)});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  ASSERT_TRUE(fetch(proxy.port(), origin.url("/k")).ok);
  sleepMs(2300);
  for (int i = 0; i < 2; ++i) {
    HttpResponse r = fetch(proxy.port(), origin.url("/k"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "kept");
  }
  std::vector<OriginRequest> got = requestsFor(origin, "/k");
  ASSERT_EQ(got.size(), 2u) << "the merged copy serves the third request";
  EXPECT_TRUE(conditional(got[1]));
}

TEST(CacheRevalidation, A304NeverRelabelsTheStoredBody) {
  OriginServer origin([](const OriginRequest& r) {
    if (conditional(r)) {
      // The range fits the five bytes of "plain", so it is a believable label. Merged into the
      // stored headers, these lines would make a client unzip plain text or take a full reply for
      // a partial one.
      return OriginScript{send(httpResponse(
          304, {"Cache-Control: max-age=600", "Content-Encoding: gzip", "Content-Range: bytes 0-4/5", "X-New: 1"}, "",
          false))};
    }
    return OriginScript{
        send(httpResponse(200, {"Cache-Control: max-age=1", "ETag: \"r1\"", "Last-Modified: " + kOldDate}, "plain"))};
  });
  QelServer proxy(ServerOptions{proxyConfig(true)});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  ASSERT_TRUE(fetch(proxy.port(), origin.url("/r")).ok);
  sleepMs(2300);
  // The reply sent while the 304 is merged and the one read later from the cache are checked
  // alike, as a wrong label could appear in either.
  for (const char* when : {"the revalidated reply", "a later hit"}) {
    SCOPED_TRACE(when);
    HttpResponse r = fetch(proxy.port(), origin.url("/r"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "plain");
    EXPECT_EQ(r.header("Content-Encoding"), "");
    EXPECT_EQ(r.header("Content-Range"), "");
    EXPECT_EQ(r.header("X-New"), "1") << "the 304's other lines are merged";
  }
  // The first fetch and the revalidation make two, which proves that the last reply came from the
  // cache.
  EXPECT_EQ(requestsFor(origin, "/r").size(), 2u);
}

TEST(CacheVariants, A304ThatBringsAVaryLineServesTheCopyOnceWithoutVariantSupport) {
  OriginServer origin([](const OriginRequest& r) {
    if (conditional(r)) {
      // The long max-age matters: if the copy were kept after this 304, it would still be fresh
      // for the X-V: b request, which would then get "for a".
      return OriginScript{send(httpResponse(304, {"Cache-Control: max-age=600", "Vary: X-V"}, "", false))};
    }
    return OriginScript{send(httpResponse(
        200, {"Cache-Control: max-age=1", "ETag: \"v1\"", "Last-Modified: " + kOldDate}, "for " + r.header("X-V")))};
  });
  QelServer proxy(ServerOptions{proxyConfig(true)});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  ASSERT_TRUE(fetch(proxy.port(), origin.url("/n"), "X-V: a\r\n").ok);
  sleepMs(2300);
  // The origin confirms the copy for this request: it is served, and not kept.
  HttpResponse r = fetch(proxy.port(), origin.url("/n"), "X-V: a\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "for a");
  r = fetch(proxy.port(), origin.url("/n"), "X-V: b\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "for b");
  std::vector<OriginRequest> got = requestsFor(origin, "/n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(conditional(got[1]));
  // An unconditional third request shows that the copy was dropped, not just revalidated for the
  // other X-V value.
  EXPECT_FALSE(conditional(got[2]));
}

// A hit for a GET that came with a chunked body: the body is read off the
// connection and dropped, the reply says the connection ends, and the
// request pipelined behind it is never taken.
TEST(CacheHits, AHitForAGetWithAChunkedBodyEndsTheConnection) {
  OriginServer origin([](const OriginRequest& r) {
    return OriginScript{send(httpResponse(200, {"Cache-Control: max-age=600"}, "stored " + r.target))};
  });
  QelServer proxy(ServerOptions{proxyConfig(true)});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  // Stores the copy that the chunked request below must hit.
  ASSERT_TRUE(fetch(proxy.port(), origin.url("/hit")).ok);
  std::string host = "127.0.0.1:" + std::to_string(origin.port());
  RawClient c(proxy.port());
  // Both requests leave in one write, so the second is already waiting behind the chunked body
  // when the proxy answers the first.
  c.send("GET " + origin.url("/hit") + " HTTP/1.1\r\nHost: " + host +
         "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET " + origin.url("/next") +
         " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  HttpResponse r = parseResponse(c.readResponse(8000));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "stored /hit");
  EXPECT_NE(r.header("Age"), "") << "served from the cache";
  // Connection options are case-insensitive, hence strcasecmp.
  EXPECT_EQ(strcasecmp(r.header("Connection").c_str(), "close"), 0) << r.header("Connection");
  // No bytes may follow the first reply: a second response here would mean the pipelined GET had
  // been answered.
  EXPECT_EQ(c.readAll(2000), "");
  EXPECT_TRUE(c.closedByPeer(1000));
  // The one request is the priming fetch, so the hit did not go to the origin.
  EXPECT_EQ(requestsFor(origin, "/hit").size(), 1u);
  EXPECT_EQ(requestsFor(origin, "/next").size(), 0u);
}

}  // namespace
