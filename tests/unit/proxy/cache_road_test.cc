// The relay's head decision, expiry and age, the admission table, the
// cacheability test and the stored header block.
#include <string>
#include <vector>

#include "corvlib/httime.h"
#include "corvlib/libconfig.h"
#include "corvlib/socket.h"
#include "corvlib/template.h"
#include "server/config/static_config.h"
#include "server/proxy/cache_road/admission.h"
#include "server/proxy/cache_road/cache_stream.h"
#include "stream_fixture.h"

namespace {

// Origin replies are fed through the relay stream into a recording sink, and the tests compare the
// recorded status, lines and body with the rules for relaying. Other tests skip the network side:
// they set fields of the HTCacheStream behind that stream, then call the age, expiry or size
// routine on it directly. Admission works on a process-wide table shaped by the static
// configuration, so its fixture rebuilds the table for each test and puts the settings back. The
// last test checks the layout of a stored header block on plain strings.
class RelayHead : public StreamTest {
 protected:
  // Clears the previous recording first, so one test can relay several replies and each check sees
  // just the latest.
  void relay(const std::string& section, const std::string& body = "") {
    reset();
    feed(HTTP_Proxy_new(sink, "http://origin.example/x", request, 0, t), section, body);
  }
};

TEST_F(RelayHead, StatusLineAndVia) {
  struct Row {
    int replyBits;  // ProxyVia reply side: 1 keep the received list, 2 add this proxy
    std::string via;
  };
  // The two bits act independently: with 0 the received Via is dropped and nothing replaces it,
  // with 2 this proxy's entry replaces it, with 3 the entry is appended to it.
  std::vector<Row> rows = {{0, ""},
                           {1, "Via: 1.1 inner\r\n"},
                           {2, "Via: HTTP/1.0 127.0.0.1 (QEL-ZKT)\r\n"},
                           {3, "Via: 1.1 inner, HTTP/1.0 127.0.0.1 (QEL-ZKT)\r\n"}};
  HTHostName_set("127.0.0.1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.replyBits);
    // The reply side sits above the low four bits of the setting, so reply bits 3 are stored as
    // 48.
    cfg->proxyVia = row.replyBits << 4;
    relay("HTTP/1.0 200 OK\r\nVia: 1.1 inner\r\nContent-Length: 2\r\n\r\n", "ok");
    // The status line goes out as HTTP/1.1 even though the origin spoke 1.0; the origin's version
    // shows up in the Via entry instead.
    EXPECT_EQ(rec.status, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(rec.line("Via:"), row.via);
    EXPECT_EQ(t->HTOriginClose, 1);  // an HTTP/1.0 origin closes
    EXPECT_EQ(rec.body, "ok");
  }
}

TEST_F(RelayHead, HopByHopAndNamedHeadersGo) {
  // X-Foo is hop-by-hop here because Connection names it, and it comes twice to show that every
  // occurrence is removed, not just the first.
  relay(
      "HTTP/1.1 200 OK\r\nConnection: X-Foo, keep-alive\r\nX-Foo: 1\r\nX-Foo: 2\r\nKeep-Alive: timeout=5\r\n"
      "Upgrade: h2c\r\nTE: trailers\r\nTrailer: X-Sum\r\nProxy-Authenticate: Basic\r\n"
      "Cache-Control: private=\"X-Bar\"\r\nX-Bar: stays for the client\r\nContent-Length: 0\r\n\r\n");
  for (const char* gone : {"X-Foo:", "Keep-Alive:", "Upgrade:", "TE:", "Trailer:", "Proxy-Authenticate:"}) {
    EXPECT_FALSE(rec.hasLine(gone)) << gone;
  }
  EXPECT_TRUE(rec.hasLine("X-Bar: stays"));  // private names leave only the stored copy
  EXPECT_EQ(rec.line("Connection:"), "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n");
  EXPECT_EQ(t->HTOriginClose, 0);

  // Proxy credentials that go on to the next proxy bring its challenge back.
  HTMyStaticConfig.forwardProxyAuthHeader = 1;
  relay("HTTP/1.1 407 Proxy auth\r\nProxy-Authenticate: Basic realm=\"up\"\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(rec.hasLine("Proxy-Authenticate:"));
  // The static configuration is shared by all tests, so the setting goes back to 0. The checks
  // above are EXPECTs, so a failure still reaches this line.
  HTMyStaticConfig.forwardProxyAuthHeader = 0;
}

TEST_F(RelayHead, WarningsAreSplitAndStale110sDropped) {
  // A 110 is kept when its quoted date equals the response's Date. The one from 20 December is
  // dropped, although the 199 that shares its header line stays; the one from 21 December matches
  // and survives.
  relay(
      "HTTP/1.1 200 OK\r\nDate: Mon, 21 Dec 2026 10:00:00 GMT\r\n"
      "Warning: 110 cache1 \"Response is stale\" \"Sun, 20 Dec 2026 10:00:00 GMT\", 199 agent \"misc\"\r\n"
      "Warning: 110 cache2 \"Response is stale\" \"Mon, 21 Dec 2026 10:00:00 GMT\"\r\n"
      "Warning: 112 cache3 \"Disconnected\"\r\nContent-Length: 0\r\n\r\n");
  std::vector<std::string> warnings;
  for (const std::string& l : rec.lines) {
    if (l.compare(0, 8, "Warning:") == 0) warnings.push_back(l);
  }
  // An ASSERT, because the checks below index the vector.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Warning: 199 agent \"misc\"\r\n");
  EXPECT_EQ(warnings[1], "Warning: 112 cache3 \"Disconnected\"\r\n");
  // The surviving 110 comes last, although it arrived before the 112.
  EXPECT_EQ(warnings[2], "Warning: 110 cache2 \"Response is stale\" \"Mon, 21 Dec 2026 10:00:00 GMT\"\r\n");
}

TEST_F(RelayHead, InterimHeadsAndFraming) {
  // A 100 reaches an HTTP/1.0 client only when it asked for it.
  for (int expect : {0, 1}) {
    reset();
    t->HTClientProtocolMinor = 0;
    t->HTExpectContinue = expect;
    HTRespStream* s = HTTP_Proxy_new(sink, "http://h/", request, 0, t);
    // The interim result is returned whether or not the client gets to see the 100; only the
    // recorded head count differs.
    EXPECT_EQ(HTRespStream_putHeaders(s, head("HTTP/1.1 100 Continue\r\n\r\n")), HT_HEAD_INTERIM);
    EXPECT_EQ(rec.heads, expect);
  }
  // Without a length the body is written through, and the client
  // connection ends with it.
  t->HTClientProtocolMinor = 1;
  // Starts as persistent so that the change to close can be seen. With no length, the end of the
  // connection is what tells the client where the body ends.
  session.keepAlive = HT_KA_PERSIST;
  relay("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", "to the end");
  EXPECT_TRUE(rec.got(HTMSG_DONT_BUFFER));
  EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
  EXPECT_EQ(rec.line("Connection:"), "Connection: close\r\nProxy-Connection: close\r\n");
  EXPECT_EQ(t->HTOut.content_length, 10);  // the body's bytes, for the log

  // The first NTLM challenge ends the client connection; the second step,
  // with a token, keeps it.
  session.keepAlive = HT_KA_UNDECIDED;
  relay("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
  // The challenge before has left the session at close, so it has to be undecided again for the
  // second step to show its own effect.
  session.keepAlive = HT_KA_UNDECIDED;
  relay("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM TlRMTVNTUAACAAAA\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(session.keepAlive, HT_KA_PERSIST);
}

// ---- Expiry and age ----

class Expiry : public StreamTest {
 protected:
  // The cast gives the tests the caching fields of the relay stream, so they can set times
  // directly instead of feeding a head.
  HTCacheStream* stream() {
    auto* s = reinterpret_cast<HTCacheStream*>(HTTP_Proxy_new(sink, "http://h/x", request, 0, t));
    return s;
  }
};

TEST_F(Expiry, AgeByTheRules) {
  struct Row {
    int64_t responseMinusDate;  // seconds the response came after the Date
    int ageHeader;
    int64_t delay;  // request to response
    int apparent;
    int age;
  };
  // The age is the larger of the apparent age and the Age header plus the delay: in the last row
  // 500 + 2 = 502 beats 100. An apparent age that is negative or not believed counts as 0.
  std::vector<Row> rows = {
      {-30, 0, 0, 0, 0},  // origin clock ahead
      {200, 0, 0, 0, 0},  // beyond InputTimeout (120): not believed
      {100, 0, 0, 100, 100},
      {100, 500, 2, 100, 502},
  };
  int64_t now = 1800000000;
  for (const Row& row : rows) {
    HTCacheStream* s = stream();
    s->responseTime = now;
    // A negative difference puts the Date after the response, as when the origin's clock runs
    // ahead.
    s->dateValue = now - row.responseMinusDate;
    s->requestTime = now - row.delay;
    s->ageValue = row.ageHeader;
    HTCacheAge(s, 0);
    EXPECT_EQ(s->apparentAge, row.apparent);
    EXPECT_EQ(s->age, row.age);
  }
}

TEST_F(Expiry, LifetimeFromTheResponseAndTheRules) {
  int64_t now = HTTime_now();
  struct Row {
    std::string name;
    int maxAge = -1;
    int64_t lastModifiedAgo = 0;
    int64_t revalidationAgo = 0;
    int ageHeader = 0;
    int defaultExpiry = 0;
    // Sixty days, high enough that only the "capped" row reaches its limit.
    int maxExpiry = 5184000;
    int64_t lifetime;  // expires - response time
    int worth;
  };
  // An Age of 502 leaves 600 - 502 = 98 seconds, too few to be worth storing. Ten days since the
  // last change give a tenth of that, 86400 seconds, and the old copy's date is used the same way
  // when there is no Last-Modified. A max-age of thirty days is cut to the limit of one day.
  std::vector<Row> rows = {
      {"max-age", 600, 0, 0, 0, 0, 5184000, 600, 1},
      {"max-age minus age", 600, 0, 0, 502, 0, 5184000, 98, 0},  // within CacheTimeMargin
      {"last-modified factor", -1, 10 * 86400, 0, 0, 0, 5184000, 86400, 1},
      {"old copy's date", -1, 0, 10 * 86400, 0, 0, 5184000, 86400, 1},
      {"default", -1, 0, 0, 0, 3600, 5184000, 3600, 1},
      {"capped", 30 * 86400, 0, 0, 0, 0, 86400, 86400, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cfg->defaultExpiryDefault = row.defaultExpiry;
    cfg->maxExpiryDefault = row.maxExpiry;
    HTCacheStream* s = stream();
    s->requestTime = now;
    // No Date, so no apparent age shortens the lifetime; only the Age header can.
    s->dateValue = 0;
    s->ageValue = row.ageHeader;
    // Whether max-age was given is kept apart from its value, so a max-age of 0 would differ from
    // none at all.
    if (row.maxAge >= 0) {
      s->maxAgeGiven = 1;
      s->maxAgeValue = row.maxAge;
    }
    if (row.lastModifiedAgo) s->lastModified = now - row.lastModifiedAgo;
    if (row.revalidationAgo) s->revalidationDate = now - row.revalidationAgo;
    EXPECT_EQ(HTCacheExpiry(s), row.worth);
    // The lifetime counts from the response time while the inputs are relative to a clock read
    // earlier, so two seconds of drift are allowed.
    EXPECT_NEAR(static_cast<double>(s->expires - s->responseTime), static_cast<double>(row.lifetime), 2.0);
  }
}

// ---- Admission ----

class Admission : public StreamTest {
 protected:
  // The settings are saved before they are changed, and the table is reset before it is
  // initialised so that it takes the new shape. One stripe with one cell of three slots puts every
  // URL in the same cell, which makes the knock-outs predictable.
  void SetUp() override {
    StreamTest::SetUp();
    saved = HTMyStaticConfig;
    HTMyStaticConfig.oruEnabled = 1;
    HTMyStaticConfig.oruCellSize = 3;
    HTMyStaticConfig.oruNumStripes = 1;
    HTMyStaticConfig.oruCellsPerStripe = 1;
    HTAdmit_ORUReset();
    HTAdmit_ORUInit();
  }
  // The table built with the test's shape goes first, then the settings return, and the base
  // fixture is torn down last.
  void TearDown() override {
    HTAdmit_ORUReset();
    HTMyStaticConfig.oruEnabled = saved.oruEnabled;
    HTMyStaticConfig.oruCellSize = saved.oruCellSize;
    HTMyStaticConfig.oruNumStripes = saved.oruNumStripes;
    HTMyStaticConfig.oruCellsPerStripe = saved.oruCellsPerStripe;
    StreamTest::TearDown();
  }
  // A full copy, of which only the four changed fields are put back.
  HTStaticConfig saved;
};

TEST_F(Admission, SecondRequestGetsIn) {
  // The first request is only remembered; the second finds the entry, is admitted and uses it up.
  EXPECT_EQ(HTAdmit_ORUPrecheck("http://a/1"), 0);
  EXPECT_EQ(HTAdmit_ORUPrecheck("http://a/1"), 1);
  EXPECT_EQ(HTAdmit_ORUPrecheck("http://a/1"), 0);  // a third starts over
  // One cell of three slots: the fourth URL knocks out the first slot's,
  // then the second's, round robin.
  HTAdmit_ORUReset();
  // A fresh table is needed because the third request above has left /1 in the cell.
  HTAdmit_ORUInit();
  for (const char* u : {"http://a/1", "http://a/2", "http://a/3", "http://a/4"}) EXPECT_EQ(HTAdmit_ORUPrecheck(u), 0);
  // Being absent, /1 is entered again and takes the slot of /2, so /3 is still there for the next
  // check.
  EXPECT_EQ(HTAdmit_ORUPrecheck("http://a/1"), 0);  // knocked out by /4
  EXPECT_EQ(HTAdmit_ORUPrecheck("http://a/3"), 1);
  long counters[8];
  HTAdmit_counters(counters);
  // One for /4 over /1 and one for /1 over /2.
  EXPECT_EQ(counters[5], 2);  // knock-outs
}

TEST_F(Admission, SizeCheck) {
  struct Row {
    int64_t length;  // -1 unknown
    int admission;
    unsigned minSize;
    bool stored;
  };
  int limitK = 100;
  // With a limit of 100 K, 103423 bytes divide down to 100 and pass, while 103424 give 101 and do
  // not. An unknown length passes the minimum size as well, where a known length of 0 fails even a
  // minimum of 1.
  std::vector<Row> rows = {
      {limitK * 1024 + 1023, 1, 0, true},  // divided by 1024 first: still at the limit
      {(limitK + 1) * 1024, 1, 0, false},
      {1000, 0, 0, false},   // small and not admitted yet
      {60000, 0, 0, true},   // large files pass
      {-1, 0, 0, true},      // no length: taken as large
      {100, 1, 200, false},  // below CacheMinSize
      {0, 1, 1, false},
      {-1, 1, 200, true},
  };
  HTRuntimeConfig rc{};
  rc.cacheFileSizeLimit = limitK;
  t->runtimeConfig = &rc;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    cfg->cacheMinSize = row.minSize;
    auto* s = reinterpret_cast<HTCacheStream*>(HTTP_Proxy_new(sink, "http://a/size", request, 0, t));
    s->admission = row.admission;
    // Starts in the header state, so CW_JUNK afterwards can only come from the size check.
    s->state = CW_HEADERS;
    t->HTOut.content_length = row.length;
    HTAdmit_SizeCheck(s, t);
    EXPECT_EQ(s->state != CW_JUNK, row.stored);
  }
  // The runtime configuration is a local, so the thread must not keep pointing at it.
  t->runtimeConfig = nullptr;
}

TEST_F(Admission, CacheableUrls) {
  int handle = 0;
  cfg->cache = reinterpret_cast<HTCFsHandle*>(&handle);  // a cache is configured (never used here)
  struct Row {
    std::string url;
    bool cacheable;
  };
  std::vector<Row> rows = {
      {"http://www.example.com/a", true}, {"ftp://ftp.example.com/f", true},       {"mailto://x@y", false},
      {"http:///nohost", false},          {"http://www.example.com/q?x=1", false}, {"http://intranet/page", true}};
  for (const Row& row : rows) {
    // Set along with the URL because some of the rules look at the cache name rather than the URL.
    t->HTCacheName = const_cast<char*>(row.url.c_str());
    EXPECT_EQ(HTAdmit_IsCacheable(row.url.c_str(), nullptr, t), row.cacheable ? 1 : 0) << row.url;
  }
  // Local hosts only when CacheLocalDomain is on; queries only for a
  // CacheQueries template; NoCaching and CacheOnly on the cache name.
  cfg->cacheLocalDomain = 0;
  t->HTCacheName = const_cast<char*>("http://intranet/page");
  // The same host name without a dot was accepted in the table above, while CacheLocalDomain was
  // still on.
  EXPECT_EQ(HTAdmit_IsCacheable("http://intranet/page", nullptr, t), 0);
  cfg->cacheQueries = HTList_new();
  HTCacheQuery query{1, HTTemplate_compile("http://www.example.com/q*")};
  HTList_append(cfg->cacheQueries, &query);
  t->HTCacheName = const_cast<char*>("http://www.example.com/q?x=1");
  // This query URL was refused above; the matching template is what lets it in.
  EXPECT_EQ(HTAdmit_IsCacheable("http://www.example.com/q?x=1", nullptr, t), 1);
  cfg->cacheOnly = HTList_new();
  HTTemplate* only = HTTemplate_compile("http://other/*");
  HTList_append(cfg->cacheOnly, only);
  // Once a CacheOnly list exists, a URL that matches none of its templates is refused, even one
  // that CacheQueries allows.
  EXPECT_EQ(HTAdmit_IsCacheable("http://www.example.com/q?x=1", nullptr, t), 0);
  // The lists go before the templates they refer to, and the configuration's pointers are cleared
  // so that nothing later follows them. The query entry itself is a local and needs no freeing.
  HTList_delete(cfg->cacheOnly);
  cfg->cacheOnly = nullptr;
  HTTemplate_free(only);
  HTList_delete(cfg->cacheQueries);
  cfg->cacheQueries = nullptr;
  HTTemplate_free(query.tmpl);
  cfg->cache = nullptr;
}

TEST(CacheBlock, ValidBlocks) {
  const std::string lines = "Content-Type: x/y\r\n";
  // The fixed part is 11 bytes: three of status, CR LF, four of length, CR LF. With 19 bytes of
  // lines and the closing empty line the block is 32 bytes, and the length field counts the whole
  // block, itself included.
  const int n = static_cast<int>(11 + lines.size() + 2);
  auto block = [&](const std::string& length, const std::string& marks = "\r\n") {
    return "200" + marks + length + "\r\n" + lines + "\r\n";
  };
  char digits[16];
  snprintf(digits, sizeof digits, "%04d", n);
  std::string good = block(digits);
  // Same width but padded with blanks, "  32" instead of "0032", so the block keeps its size.
  snprintf(digits, sizeof digits, "%4d", n);
  std::string padded = block(digits);  // leading blanks read as the same number
  snprintf(digits, sizeof digits, "%04d", n - 1);
  std::string wrongLength = block(digits);
  std::string badMarks = block("0033", "\n\n");
  // Replaces the closing CR LF by two other bytes, so the length still agrees and only the ending
  // is wrong.
  std::string noEnd = good.substr(0, good.size() - 2) + "ZZ";
  EXPECT_EQ(HTCache_blockValid(good.data(), n), 1);
  EXPECT_EQ(HTCache_blockValid(padded.data(), n), 1);
  EXPECT_EQ(HTCache_blockValid(wrongLength.data(), n), 0);
  EXPECT_EQ(HTCache_blockValid(badMarks.data(), n), 0);
  EXPECT_EQ(HTCache_blockValid(noEnd.data(), n), 0);
  // A good block cut short: the caller's 12 bytes disagree with the 32 the block declares.
  EXPECT_EQ(HTCache_blockValid(good.data(), 12), 0);
}

}  // namespace
