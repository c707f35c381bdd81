// The pages and the hits file over a real memory cache: the cache page of
// an online instance with its device table, FindURL on a stored and on a
// missing URL, and the hits file listing the URLs that were hit.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "corvlib/stream.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/proxy/status/cache_agent.h"
#include "server/proxy/status/cache_pages.h"
#include "tests/unit/cache/cache_test_util.h"
#include "tests/unit/config/config_fixture.h"

namespace {

// Collects what a page generator writes. base has to stay the first member: sinkBlock gets only
// the HTRespStream pointer and casts it back to Sink. text is borrowed and points at the string
// local to page().
struct Sink {
  HTRespStream base;
  std::string* text;
};
int sinkBlock(HTRespStream* s, const char* d, int n) {
  reinterpret_cast<Sink*>(s)->text->append(d, static_cast<size_t>(n));
  return HT_STREAM_OK;
}
int sinkString(HTRespStream* s, const char* t) { return sinkBlock(s, t, static_cast<int>(strlen(t))); }
int sinkDone(HTRespStream*) { return HT_STREAM_OK; }
// sinkDone fills both finishing slots and frees nothing, because the Sink lives on the stack of
// page(). The null slots have no handler, so a generator run here can only write through the
// string and block functions.
const HTRespStreamClass kSink = {"Sink", sinkDone, sinkDone, nullptr, sinkString, sinkBlock, nullptr, nullptr, nullptr};

// Gives each test its own configuration and its own small memory cache, joined through c->cache.
// The tests fill the cache with store() and read pages back with page().
class StorePages : public qeltest::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    c = loadText("ServerRoot " + dir.path() + "\nCaching on\n");
    ASSERT_NE(c, nullptr);
    setCurrentConfig(lthd);
    int e = -1;
    // The size is (7 * 1024 + 1) * 8 = 57352 bytes, just over 56 KB; the device table test expects
    // 56, so a change here has to be carried over there.
    HTCFs_MemCreate(8192, (7 * 1024 + 1) * 8, 1, 70, 90, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr,
                    &fs, &e);
    ASSERT_EQ(e, 0);
    HTCFs_WaitOnline(fs, &e);
    ASSERT_EQ(e, 0);
    c->cache = fs;
    // The device table test expects the state WRITE, so no test starts before the writer is ready.
    cachetest::waitForWriter(fs);
  }
  void TearDown() override {
    // Detached before the cache is destroyed, so that the configuration does not hold a dead
    // handle during the base class's TearDown. c is still null if loading failed in SetUp.
    if (c) c->cache = nullptr;
    HTCFs_Destroy(&fs);
    ConfigTest::TearDown();
  }
  // Stores a URL with a header block and opens it `uses` times.
  void store(const std::string& url, const std::string& headers, int uses) {
    HTCFileDesc* fd = nullptr;
    int e = -1;
    HTCFsOps_CreateFile(fs, &fd, url.c_str(), 0, 3600, static_cast<uint32_t>(time(nullptr) + 3600), 0, &e);
    ASSERT_EQ(e, 0) << url;
    HTCFsOps_WriteHeaders(fd, headers.data(), static_cast<int>(headers.size()), 0, &e);
    // These four bytes are the "Size: 4" that the FindURL test looks for; the header block is not
    // part of that number.
    HTCFsOps_WriteData(fd, "body", 4, &e);
    HTCFsOps_Close(&fd, &e);
    ASSERT_EQ(e, 0);
    // The same fd variable serves every round: each open is closed again before the next one, so
    // `uses` opens leave no descriptor behind.
    for (int i = 0; i < uses; ++i) {
      int vary = 0, valid = 0;
      HTCFsOps_OpenRead(fs, &fd, url.c_str(), 0, 0, 0, 0, 1, 0, nullptr, nullptr, &vary, &valid, &e);
      ASSERT_EQ(e, 0);
      HTCFsOps_Close(&fd, &e);
    }
  }
  // Runs a generator with the thread's status stream pointed at a local Sink and returns the text.
  // The query may be null, for pages that take no argument.
  std::string page(void (*generator)(LTHD*), const char* query = nullptr) {
    std::string out;
    Sink sink{{&kSink, nullptr}, &out};
    lthd->HTStatusStream = &sink.base;
    lthd->HTStatusQuery = const_cast<char*>(query);
    generator(lthd);
    // Sink and query belong to this call, so the thread must not keep pointers to them after it
    // returns.
    lthd->HTStatusStream = nullptr;
    lthd->HTStatusQuery = nullptr;
    return out;
  }
  HTConfigData* c = nullptr;
  HTCFsHandle* fs = nullptr;
};

TEST_F(StorePages, TheCachePageShowsAnOnlineCacheAndItsDevices) {
  c->cacheMonTool = 1;
  std::string p = page(UsagePage_Cache);
  EXPECT_NE(p.find("<h2>Cache operational</h2>"), std::string::npos) << p;
  // Nothing proxied yet: every rate is 0.
  EXPECT_NE(p.find("<tr><td>Byte hit rate:</td><td>0.0%</td></tr>"), std::string::npos) << p;
  EXPECT_NE(p.find("<tr><td>memory cache</td><td>WRITE</td><td>56</td><td>0.0%</td></tr>"), std::string::npos) << p;
  EXPECT_NE(p.find("<tr><td>Total</td><td></td><td>56</td><td>0.0%</td></tr>"), std::string::npos) << p;
}

TEST_F(StorePages, FindUrlReportsAStoredUrlWithItsHeadersEscaped) {
  store("http://a.example/page", "HTTP/1.1 200 OK\r\nX-Note: <script>x</script>\r\n\r\n", 1);
  // The query carries the URL percent-coded, while the page has to show it decoded.
  std::string p = page(UsagePage_FindURL, "url=http%3A%2F%2Fa.example%2Fpage");
  EXPECT_NE(p.find("Information on URL <b>http://a.example/page</b>"), std::string::npos) << p;
  EXPECT_NE(p.find("<ul><li><b>URL</b> does not prevent <b>caching</b>.\n"), std::string::npos) << p;
  EXPECT_NE(p.find("<li>This URL is currently in the cache.\n"), std::string::npos) << p;
  EXPECT_NE(p.find("<tr><td>Size:</td><td>4</td></tr>"), std::string::npos) << p;
  EXPECT_NE(p.find("X-Note: &lt;script&gt;x&lt;/script&gt;"), std::string::npos) << p;
  // Finding the escaped form is not enough: the raw tag must not turn up anywhere else on the page
  // either.
  EXPECT_EQ(p.find("<script>"), std::string::npos);
  // This URL was not stored, and its markup comes from the query instead of a stored header, so
  // escaping is checked on that path too.
  p = page(UsagePage_FindURL, "url=http://b.example/<i>");
  EXPECT_NE(p.find("<li>This URL is currently <em>not</em> in the cache."), std::string::npos) << p;
  EXPECT_NE(p.find("<b>http://b.example/&lt;i&gt;</b>"), std::string::npos) << p;
  EXPECT_NE(p.find("action=\"/Usage/FindURL\""), std::string::npos);
  // A protocol the cache does not keep.
  p = page(UsagePage_FindURL, "url=telnet%3A%2F%2Fc.example%2F");
  EXPECT_NE(p.find("<b>URL</b> prevents <b>caching</b>.\n"), std::string::npos) << p;
}

TEST_F(StorePages, TheHitsFileListsTheUrlsThatWereHit) {
  c->autoCacheRefresh = 1;
  store("http://a.example/most", "HTTP/1.1 200 OK\r\n\r\n", 3);
  store("http://b.example/less", "HTTP/1.1 200 OK\r\n\r\n", 1);
  // The table only points at this array, so the array has to outlive both genHits and wrHitsFile.
  HTHitsEntry entries[8] = {};
  HTHitsTable table{0, 8, 0, entries};
  genHits(&table, fs, lthd);
  ASSERT_EQ(table.count, 2);
  // The most used URL comes first, and the file below keeps that order.
  EXPECT_GT(entries[0].hits, entries[1].hits);
  wrHitsFile(&table, lthd);
  std::ifstream in(dir.path() + "/hitsfile.txt");
  std::stringstream s;
  s << in.rdbuf();
  // The second column is the share of all hits: 3 + 1 = 4 in total, so 3/4 = 0.75 and 1/4 = 0.25.
  const std::string text = s.str();
  // Each open counted one use; the store keeps scheme and host in upper case.
  EXPECT_EQ(text,
            "# QEL PROXY SERVER (Cache Refresh Agent) hits file.\n#\n# DO NOT MODIFY!!!\n"
            "3 0.75 HTTP://A.EXAMPLE/most\n1 0.25 HTTP://B.EXAMPLE/less\n"
            "#  number in hits table was 2\n#  number of total hits was 4\n");
}

}  // namespace
