// Serving a stored copy into a chain (status line, warnings, Age, the
// unservable statuses), the language match of a copy, the top-hits list
// and the hooks of the cache start, and the load delay a new copy keeps,
// over a real memory cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvlib/accept.h"
#include "corvlib/httime.h"
#include "corvlib/socket.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/config/static_config.h"
#include "server/proxy/cache_road/cache_lookup.h"
#include "server/proxy/cache_road/cache_serve.h"
#include "server/proxy/cache_road/cache_start.h"
#include "server/proxy/cache_road/cache_stream.h"
#include "server/proxy/status/cache_agent.h"
#include "stream_fixture.h"
#include "tests/unit/cache/cache_test_util.h"

namespace {

// A stream test with a memory cache online in its configuration.
class CachedCopy : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    int e = -1;
    HTCFs_MemCreate(8192, 64 * 1024, 1, 70, 90, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr, &fs, &e);
    ASSERT_EQ(e, 0);
    HTCFs_WaitOnline(fs, &e);
    ASSERT_EQ(e, 0);
    cachetest::waitForWriter(fs);
    cfg->cache = fs;
    HTHostName_set("proxy.example");
    HTMyStaticConfig.port = 8080;
  }
  void TearDown() override {
    if (file) {
      int e = 0;
      HTCFsOps_Close(&file, &e);
    }
    cfg->cache = nullptr;
    HTCFs_Destroy(&fs);
    HTMyStaticConfig.cacheMatchLanguage = 0;
    StreamTest::TearDown();
  }
  // Stores a copy: the stored status and lines (each ending in CR LF), the
  // body and its sent time; opens it for reading.
  void store(const std::string& url, const std::string& status, const std::string& lines, const std::string& body,
             uint32_t sent) {
    std::string block = status + "\r\n0000\r\n" + lines + "\r\n";
    std::string length = std::to_string(block.size());
    block.replace(5, 4, std::string(4 - length.size(), '0') + length);
    HTCFileDesc* fd = nullptr;
    int e = -1;
    HTCFsOps_CreateFile(fs, &fd, url.c_str(), 0, 0, 0, 0, &e);
    ASSERT_EQ(e, 0) << url;
    HTCFsOps_WriteHeaders(fd, block.data(), static_cast<int>(block.size()), 1, &e);
    HTCFsOps_WriteData(fd, body.data(), static_cast<int>(body.size()), &e);
    HTCAttr attr{};
    attr.expires = static_cast<uint32_t>(time(nullptr) + 3600);
    attr.sent_time = sent;
    HTCFsOps_SetAttr(fd, HTC_ATTR_EXPIRES | HTC_ATTR_SENT_TIME, &attr);
    HTCFsOps_Close(&fd, &e);
    ASSERT_EQ(e, 0);
    int vary = 0, valid = 0;
    HTCFsOps_OpenRead(fs, &file, url.c_str(), 0, 86400, 0, 0, 1, 0, nullptr, nullptr, &vary, &valid, &e);
    ASSERT_EQ(e, 0);
  }
  int serve() {
    reset();
    return HTLoadCacheToStream(file, 0, "http://o.example/", sink, nullptr, t);
  }
  HTCFsHandle* fs = nullptr;
  HTCFileDesc* file = nullptr;
};

TEST_F(CachedCopy, ServedWithAFreshStatusLineItsLinesConnectionAndAge) {
  uint32_t sent = static_cast<uint32_t>(time(nullptr) - 30);
  store("http://o.example/a", "200", "Content-Type: text/plain\r\nContent-Length: 4\r\n", "body", sent);
  ASSERT_EQ(serve(), 0);
  EXPECT_EQ(rec.status, "HTTP/1.1 200 OK\r\n");
  ASSERT_GE(rec.lines.size(), 4u);
  EXPECT_EQ(rec.lines[0], "Content-Type: text/plain\r\n");
  EXPECT_EQ(rec.lines[1], "Content-Length: 4\r\n");
  EXPECT_EQ(rec.line("Connection:"), "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n");
  int age = atoi(rec.line("Age:").c_str() + 5);
  EXPECT_GE(age, 30);
  EXPECT_LE(age, 32);
  EXPECT_FALSE(rec.hasLine("Warning:"));
  EXPECT_EQ(rec.body, "body");
  EXPECT_EQ(t->HTOut.content_length, 4);
  // Every line, the empty one included.
  EXPECT_EQ(t->HTReplyHeaderBytes, static_cast<int>(17 + 26 + 19 + 54 + rec.line("Age:").size() + 2));
}

TEST_F(CachedCopy, WarningsForStaleDisconnectedAndHeuristicCopies) {
  const uint32_t twoDaysAgo = static_cast<uint32_t>(time(nullptr) - 2 * 86400);
  store("http://o.example/w", "203", "Date: Sat, 19 Dec 2026 10:00:00 GMT\r\n", "w", twoDaysAgo);
  struct Row {
    int stale, disconnected, http10;
    std::vector<std::string> warnings;
  };
  const std::string heuristic = "Warning: 113 proxy.example:8080 \"Heuristic expiration\"";
  const std::vector<Row> rows = {
      {0, 0, 0, {heuristic + "\r\n"}},
      {1,
       1,
       0,
       {"Warning: 110 proxy.example:8080 \"Response is stale\"\r\n",
        "Warning: 112 proxy.example:8080 \"Disconnected operation\"\r\n", heuristic + "\r\n"}},
      // An HTTP/1.0 recipient gets the response's date with each warning.
      {1,
       0,
       1,
       {"Warning: 110 proxy.example:8080 \"Response is stale\" \"Sat, 19 Dec 2026 10:00:00 GMT\"\r\n",
        heuristic + " \"Sat, 19 Dec 2026 10:00:00 GMT\"\r\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.warnings.size());
    t->HTServedStale = row.stale;
    cfg->cacheNoConnect = row.disconnected;
    t->HTClientProtocolMinor = row.http10 ? 0 : 1;
    t->HTRequestTime = time(nullptr);
    t->HTFreshnessLimit = 14 * 86400;
    int e = 0, vary = 0, valid = 0;
    HTCFsOps_Close(&file, &e);
    HTCFsOps_OpenRead(fs, &file, "http://o.example/w", 0, 86400 * 30, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
    ASSERT_EQ(serve(), 0);
    EXPECT_EQ(rec.status, "HTTP/1.1 203 Non-authoritative Information\r\n");
    std::vector<std::string> got;
    for (const std::string& l : rec.lines) {
      if (l.rfind("Warning:", 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, row.warnings);
  }
  // The request's own max-age takes the heuristic warning away.
  t->HTServedStale = 0;
  cfg->cacheNoConnect = 0;
  t->HTReqMaxAgeSet = 1;
  int e = 0, vary = 0, valid = 0;
  HTCFsOps_Close(&file, &e);
  HTCFsOps_OpenRead(fs, &file, "http://o.example/w", 0, 86400 * 30, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(serve(), 0);
  EXPECT_FALSE(rec.hasLine("Warning:"));
}

TEST_F(CachedCopy, UnservableBlocksSendNothingAndAnUnknownSentTimeIsTheLargestAge) {
  for (const char* status : {"304", "206", "500"}) {
    int e = 0;
    if (file) HTCFsOps_Close(&file, &e);
    store(std::string("http://o.example/") + status, status, "X: y\r\n", "never", 100);
    EXPECT_EQ(serve(), 2) << status;
    EXPECT_EQ(rec.heads, 0) << status;
    EXPECT_EQ(rec.body, "") << status;
  }
  int e = 0;
  HTCFsOps_Close(&file, &e);
  store("http://o.example/unknown", "410", "", "", 0);
  ASSERT_EQ(serve(), 0);
  EXPECT_EQ(rec.status, "HTTP/1.1 410 Gone Forever\r\n");
  EXPECT_EQ(rec.line("Age:"), "Age: 2147483647\r\n");
}

// The origin confirms a stale copy with a 304, but the copy's stored head
// cannot be read back: the 304 answers the proxy's own condition, so a
// client that sent none gets the error of a copy that cannot be served,
// never a bare 304; a client with a condition of its own gets the 304.
TEST_F(CachedCopy, A304ForACopyWhoseHeadCannotBeReadIsNoAnswerToAnUnconditionalClient) {
  struct Row {
    const char* what;
    int64_t clientIms;
    const char* status;
  };
  const Row rows[] = {
      {"no condition", 0, "HTTP/1.1 500"},
      {"If-Modified-Since", 1764583200, "HTTP/1.1 304"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string url = "http://o.example/damaged" + std::to_string(++n);
    // The stored block lacks its closing empty line: unreadable.
    store(url, "200", "Content-Type: text/plain", "stale body", 100);
    reset();
    t->HTReqCacheTask = CACHE_REVALIDATE;
    t->HTOriginIMS = 1764583200;  // the proxy's own condition
    t->HTIfModifiedSince = row.clientIms;
    HTRespStream* chain = ProxyCache_new(sink, file, 1, 0, 0, url.c_str(), request, 1764583200, 0, t);
    file = nullptr;  // the caching stream owns it now
    feed(chain, "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n", "");
    EXPECT_EQ(rec.status.rfind(row.status, 0), 0u) << rec.status;
    EXPECT_EQ(rec.heads, 1);
    if (row.clientIms == 0) {
      EXPECT_NE(rec.body.find("Proxy cache file could not be accessed"), std::string::npos) << rec.body;
    }
  }
}

TEST_F(CachedCopy, TheLanguageMatchFollowsTheQualities) {
  HTMyStaticConfig.cacheMatchLanguage = 1;
  struct Row {
    const char* stored;  // Content-Language value, or NULL for none
    std::vector<std::pair<const char*, double>> accept;
    int match;
  };
  const std::vector<Row> rows = {
      {"en", {{"de", 1.0}, {"en", 0.5}}, -1},
      {"fr, de", {{"de", 1.0}}, 0},
      {"EN", {{"de", 0.8}, {"en", 0.8}}, 0},
      {"it", {{"de", 1.0}, {"*", 1.0}}, 0},
      {"it", {{"de", 1.0}}, -1},
      {nullptr, {{"de", 1.0}}, 0},
      {"it", {}, 0},
  };
  int n = 0;
  HTList* own = request->languages;
  for (const Row& row : rows) {
    SCOPED_TRACE(n);
    int e = 0;
    if (file) HTCFsOps_Close(&file, &e);
    std::string lines = row.stored ? std::string("Content-Language: ") + row.stored + "\r\n" : "";
    store("http://o.example/lang" + std::to_string(n++), "200", lines, "x", 100);
    request->languages = HTList_new();
    for (const auto& [tag, q] : row.accept) HTAccept_addLanguage(request->languages, tag, q, t);
    EXPECT_EQ(matchlanguage(file, t), row.match);
    HTList_delete(request->languages);
    request->languages = nullptr;
  }
  request->languages = own;
}

TEST_F(CachedCopy, TheTopHitsListKeepsTheMostUsedFiles) {
  const std::vector<int> usages = {5, 9, 7, 2};
  for (size_t i = 0; i < usages.size(); ++i) {
    int e = 0;
    if (file) HTCFsOps_Close(&file, &e);
    std::string url = "http://o.example/hits" + std::to_string(i);
    store(url, "200", "", "h", 100);
    HTCFsOps_Close(&file, &e);
    for (int u = 1; u < usages[i]; ++u) {  // the store's open counted one use
      int vary = 0, valid = 0;
      HTCFsOps_OpenRead(fs, &file, url.c_str(), 0, 86400, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
      HTCFsOps_Close(&file, &e);
    }
  }
  HTHitsEntry entries[3] = {};
  HTHitsTable table{0, 3, 0, entries};
  genHits(&table, fs, t);
  ASSERT_EQ(table.count, 3);
  EXPECT_EQ(entries[0].hits, 9);
  EXPECT_EQ(entries[1].hits, 7);
  EXPECT_EQ(entries[2].hits, 5);
  EXPECT_EQ(table.lowest, 5);
}

TEST(CacheStart, PolicyWordsAnyCaseAndUnknownWordsFallBack) {
  struct Row {
    int on;
    const char* word;
    int policy;
  };
  const Row rows[] = {{1, "lru", 1},       {1, "LRU", 1},   {1, "ResponseTime", 3}, {1, "blend", 4}, {1, "Lrc", 5},
                      {1, "bandwidth", 2}, {1, nullptr, 2}, {0, "lru", 0},          {1, "fifo", 2}};
  for (const Row& row : rows) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(HTAdmit_GcPolicy(row.on, row.word), row.policy) << (row.word ? row.word : "(none)");
    std::string logged = testing::internal::GetCapturedStderr();
    bool unknown = row.on && row.word && std::string(row.word) == "fifo";
    EXPECT_EQ(logged.find("CacheAlgorithm fifo is not known") != std::string::npos, unknown) << logged;
  }
}

TEST(CacheStart, AnAdvisorThatNoPluginHandlesKeepsTheStoreValuationAndWholeTimes) {
  const unsigned char id[20] = {1, 2, 3};
  double value = -1, flag = -1;
  const double lastAccess = 1766313600.5;  // beyond what a 32-bit float holds exactly
  HTAdmit_GcAdvisor(reinterpret_cast<const char*>(id), 4, lastAccess, 2.0, 3.0, 4.0, 5.0, &value, &flag);
  EXPECT_EQ(value, 0.0);
  EXPECT_EQ(flag, 1.0);
  EXPECT_EQ(HTAdmit_GcAdvice()->args[0], lastAccess);
  EXPECT_EQ(HTAdmit_GcAdvice()->active, 0);
}

TEST(CacheStart, StoreMessagesAreStampedLogLines) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(HTAdmit_CacheEventMsg("Cache is online\n"), 1);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.front(), '[');
  EXPECT_NE(line.find("] Cache is online\n"), std::string::npos) << line;
}

std::atomic<int64_t> g_fixedNow{0};
int64_t fixedClock(int32_t* microseconds) {
  if (microseconds) *microseconds = 0;
  return g_fixedNow.load();
}

// Holds the runtime's clock at a fixed second for a test's lifetime.
struct FixedClock {
  FixedClock() {
    g_fixedNow = time(nullptr);
    HTTime_setClock(fixedClock);
  }
  ~FixedClock() { HTTime_setClock(nullptr); }
};

TEST_F(CachedCopy, ANewCopyKeepsItsLoadDelayWithinItsByte) {
  // Seconds from the request to the response; what the copy's one-byte load
  // delay holds: at least 1, and a slow load saturates instead of wrapping.
  const struct {
    int64_t delay;
    int stored;
  } rows[] = {{-5, 1}, {0, 1}, {1, 1}, {100, 100}, {255, 255}, {256, 255}, {300, 255}};
  FixedClock clock;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.delay);
    const std::string url = "http://o.example/slow" + std::to_string(row.delay);
    HTCFileDesc* fd = nullptr;
    int e = -1;
    HTCFsOps_CreateFile(fs, &fd, url.c_str(), 0, 0, 0, 0, &e);
    ASSERT_EQ(e, 0);
    reset();
    HTRespStream* chain = ProxyCache_new(sink, fd, 0, 0, 1, url.c_str(), request, 0, 0, t);
    auto* cache = reinterpret_cast<HTCacheStream*>(chain);
    cache->requestTime = g_fixedNow - row.delay;
    HTRespStream_putHeaders(chain, head("HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nContent-Length: 2\r\n\r\n"));
    // The storage decision sets it with the head...
    ASSERT_EQ(cache->state, CW_COPY_BODY);
    HTCAttr attr{};
    HTCFsOps_GetAttr(cache->file, &attr);
    EXPECT_EQ(attr.load_delay, row.stored) << "after the head";
    // ...and the end of the copy once more.
    HTRespStream_putBlock(chain, "ok", 2);
    HTRespStream_free(chain);
    int vary = 0, valid = 0;
    HTCFsOps_OpenRead(fs, &file, url.c_str(), 0, 86400, 0, 0, 1, 0, nullptr, nullptr, &vary, &valid, &e);
    ASSERT_EQ(e, 0);
    attr = HTCAttr{};
    HTCFsOps_GetAttr(file, &attr);
    EXPECT_EQ(attr.load_delay, row.stored) << "after the end";
    HTCFsOps_Close(&file, &e);
  }
}

}  // namespace
