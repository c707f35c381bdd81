// Content distribution end to end: the real server with a cache device in
// front of a scripted origin that announces (CDN, file) pairs. The
// mappings are in the restart log written at the stop, come back at the
// next start (with the copies on the device), and end when a cached file of
// their pair is deleted. While CDF support is on, a published copy marked
// CDFEnabled is served past its age without asking the origin.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

std::string config(const std::string& device, const std::string& log, const std::string& extra) {
  std::string c = BaseConfig().eventLog("var/log/event.log").caching("on").text() +
                  "ReadTimeout 5\n"
                  "CacheMemory 64 M\n"
                  "CacheExpiryCheck on\n"
                  "CacheTimeMargin 1\n" +
                  extra +
                  "ORUEnabled off\n"
                  "CacheDev " +
                  device + "\n" +
                  "CdfAware on\n"
                  "CdfRestartFile " +
                  log + "\n" +
                  "ServerInit @PLUG@/cacheplug.so:init @ROOT@/cache.log\n"
                  "PostAuth @PLUG@/cacheplug.so:cache_step\n" +
                  loopbackForwardProxy();
  replaceAll(c, "@PLUG@", QEL_TEST_PLUGIN_DIR);
  return c;
}

int requestsFor(const OriginServer& origin, const std::string& path) {
  int n = 0;
  for (const OriginRequest& r : origin.requests()) n += r.target == path;
  return n;
}

class CdistSystem : public testing::Test {
 protected:
  CdistSystem()
      : origin_([](const OriginRequest& r) {
          std::vector<std::string> headers = {"Content-Type: text/plain"};
          const bool shortLived = r.target.rfind("/short/", 0) == 0;
          headers.push_back(shortLived ? "Cache-Control: max-age=2, CDFEnabled"
                                       : "Cache-Control: max-age=600, CDFEnabled");
          if (r.target.rfind("/short/pub/", 0) == 0) {
            headers.push_back("CDIST_CDN: netS");
            headers.push_back("CDIST_FILENAME: clip.mp4");
          } else if (r.target.rfind("/pub/", 0) == 0) {
            headers.push_back("CDIST_CDN: netA");
            headers.push_back("CDIST_FILENAME: movie.mp4");
          } else if (r.target == "/iso") {
            headers.push_back("CDIST_CDN: netB");
            headers.push_back("CDIST_FILENAME: disc.iso");
          }
          return OriginScript{send(httpResponse(200, headers, "body of " + r.target))};
        }) {
    device_ = dir_.path() + "/cache.dev";
    FILE* p = popen((buildProgram("storeformat") + " -file " + device_ + " -blocks 4096 >/dev/null").c_str(), "w");
    if (p) {
      fputs("y\n", p);
      made_ = pclose(p) == 0;
    }
    log_ = dir_.path() + "/cdist.log";
  }

  void start() {
    server_ = std::make_unique<QelServer>(ServerOptions(config(device_, log_, extra_)));
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    bool cached = waitFor(
        [&] {
          HttpResponse r = getThrough(server_->port(), origin_.url("/probe"));
          return r.ok && r.status == 200 && !r.header("Age").empty();
        },
        15000);
    ASSERT_TRUE(cached) << server_->stderrText();
    // A plug-in switches CDF support on.
    cdfSupport(true);
  }
  void cdfSupport(bool on) {
    getThrough(server_->port(), origin_.url("/switch"), {"X-Tag: cdf", on ? "X-Cdf: on" : "X-Cdf: off", "X-Answer: ok"});
  }

  // Stops the server; the restart log it leaves.
  std::string stopAndRead() {
    EXPECT_EQ(server_->stop(), 0);
    std::string saved = readFile(log_);
    EXPECT_EQ(saved.substr(0, 24), "QEL HTCDIST_LOGFILE V1.0");
    return saved;
  }
  bool logs(const std::string& saved, const std::string& file, const std::string& cdn, const std::string& path) {
    return saved.find(file + cdn + origin_.url(path)) != std::string::npos;
  }

  TempDir dir_;
  std::string device_, log_, extra_;
  bool made_ = false;
  OriginServer origin_;
  std::unique_ptr<QelServer> server_;
};

TEST_F(CdistSystem, MappingsOutliveARestartAndEndWithACachedFileOfTheirPair) {
  ASSERT_TRUE(made_) << "storeformat could not make a cache device";
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* p : {"/pub/a", "/pub/b", "/iso"}) {
    EXPECT_EQ(getThrough(server_->port(), origin_.url(p)).body, std::string("body of ") + p);
  }
  std::string saved = stopAndRead();
  EXPECT_TRUE(logs(saved, "movie.mp4", "netA", "/pub/a"));
  EXPECT_TRUE(logs(saved, "movie.mp4", "netA", "/pub/b"));
  EXPECT_TRUE(logs(saved, "disc.iso", "netB", "/iso"));

  // The next start replays the log: the mappings are saved again at its
  // stop without their URLs being fetched, and the copies came back too.
  ASSERT_NO_FATAL_FAILURE(start());
  HttpResponse r = getThrough(server_->port(), origin_.url("/iso"));
  EXPECT_EQ(r.body, "body of /iso");
  EXPECT_NE(r.header("Age"), "");
  EXPECT_EQ(requestsFor(origin_, "/iso"), 1);
  saved = stopAndRead();
  EXPECT_TRUE(logs(saved, "movie.mp4", "netA", "/pub/a"));
  EXPECT_TRUE(logs(saved, "movie.mp4", "netA", "/pub/b"));
  EXPECT_TRUE(logs(saved, "disc.iso", "netB", "/iso"));

  // A reload of /pub/b replaces its cached file: the deletion of the old
  // one ends the pair's publication, /pub/a with it, and the new copy
  // announces the pair afresh with /pub/b alone. The other pair stays.
  // (With CDF support on the published copy would be served as it is.)
  ASSERT_NO_FATAL_FAILURE(start());
  cdfSupport(false);
  EXPECT_EQ(getThrough(server_->port(), origin_.url("/pub/b"), {"Cache-Control: no-cache"}).body, "body of /pub/b");
  EXPECT_EQ(requestsFor(origin_, "/pub/b"), 2);
  // The old file goes when its last reader closes it, which may come just
  // after the reply; the stop then saves after the queued deletions.
  usleep(2000000);
  saved = stopAndRead();
  EXPECT_FALSE(logs(saved, "movie.mp4", "netA", "/pub/a"));
  EXPECT_TRUE(logs(saved, "movie.mp4", "netA", "/pub/b"));
  EXPECT_TRUE(logs(saved, "disc.iso", "netB", "/iso"));
}

TEST_F(CdistSystem, PublishedCopyIsServedPastItsAgeUntilItsPairEnds) {
  ASSERT_TRUE(made_) << "storeformat could not make a cache device";
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<std::string> paths = {"/short/pub/a", "/short/pub/b", "/short/plain"};
  for (const std::string& p : paths) EXPECT_EQ(getThrough(server_->port(), origin_.url(p)).body, "body of " + p);
  // Every copy is now past its two seconds. The published ones come from
  // the cache without a request to the origin; the copy no pair lists is
  // revalidated (asked of the origin again).
  auto pastAge = [&](int plainRequests) {
    usleep(3000000);
    for (const std::string& p : paths) {
      HttpResponse r = getThrough(server_->port(), origin_.url(p));
      EXPECT_EQ(r.body, "body of " + p);
    }
    EXPECT_EQ(requestsFor(origin_, "/short/pub/a"), 1);
    EXPECT_EQ(requestsFor(origin_, "/short/pub/b"), 1);
    EXPECT_EQ(requestsFor(origin_, "/short/plain"), plainRequests);
  };
  pastAge(2);

  // After a restart the copies and the mapping come back from the device
  // and the log: the same again.
  stopAndRead();
  ASSERT_NO_FATAL_FAILURE(start());
  pastAge(3);

  // A reload of /short/pub/b while CDF support is off replaces its file;
  // the old one's deletion ends the pair, so /short/pub/a is revalidated
  // once support is on again.
  cdfSupport(false);
  getThrough(server_->port(), origin_.url("/short/pub/b"), {"Cache-Control: no-cache"});
  EXPECT_EQ(requestsFor(origin_, "/short/pub/b"), 2);
  cdfSupport(true);
  EXPECT_TRUE(waitFor(
      [&] {
        getThrough(server_->port(), origin_.url("/short/pub/a"));
        return requestsFor(origin_, "/short/pub/a") >= 2;
      },
      5000));
  stopAndRead();
}

// With expired copies kept, a reload replaces the old file only when the
// new one is complete: the old one's deletion then comes after the new
// copy's announcement, which still holds.
TEST_F(CdistSystem, ReloadWithExpiredCopiesKeptAnnouncesThePairAfresh) {
  ASSERT_TRUE(made_) << "storeformat could not make a cache device";
  extra_ = "KeepExpired on\n";
  ASSERT_NO_FATAL_FAILURE(start());
  for (const char* p : {"/pub/a", "/pub/b"}) getThrough(server_->port(), origin_.url(p));
  cdfSupport(false);
  EXPECT_EQ(getThrough(server_->port(), origin_.url("/pub/b"), {"Cache-Control: no-cache"}).body, "body of /pub/b");
  EXPECT_EQ(requestsFor(origin_, "/pub/b"), 2);
  usleep(1000000);
  std::string saved = stopAndRead();
  EXPECT_FALSE(logs(saved, "movie.mp4", "netA", "/pub/a"));
  EXPECT_TRUE(logs(saved, "movie.mp4", "netA", "/pub/b"));
}

}  // namespace
