// Log file names, opening, size roll-over, the rings of recent lines and
// the redirection of standard output and error.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "corvlib/trace.h"
#include "log_fixture.h"
#include "server/proxy/status/trace_page.h"

namespace logtest {
namespace {

class Files : public LogTest {
 protected:
  bool exists(const std::string& name) {
    struct stat st;
    return stat(path(name).c_str(), &st) == 0;
  }
  mode_t modeOf(const std::string& name) {
    struct stat st {};
    stat(path(name).c_str(), &st);
    return st.st_mode & 0777;
  }
  // Requests whose lines fill a log to at least `bytes`.
  void fill(size_t bytes) {
    Finished f;
    for (size_t written = 0; written < bytes; written += 80) finish(f);
    sync();
  }
};

TEST_F(Files, NamesCarryTheDateAndBelongUnderServerRoot) {
  configure("ServerRoot @DIR@\nAccessLog logs/access\nProxyAccessLog /" + dir.path().substr(1) + "/proxy.\n");
  // The agent log has no directive of its own any more; its setting stays.
  HTMyStaticConfig.agentLog = strdup("logs/agent");
  EXPECT_EQ(HTLog_openAll(lthd), 1);
  EXPECT_EQ(HTLog_fileName(0), path("logs/access.Dec202026"));
  EXPECT_EQ(HTLog_fileName(1), path("proxy.Dec202026"));  // a name ending in "." takes no second dot
  EXPECT_EQ(HTLog_fileName(5), path("logs/agent.Dec202026"));
  EXPECT_EQ(modeOf("logs"), 0750u);
  EXPECT_EQ(modeOf("logs/access.Dec202026"), 0640u);

  // The date pattern's blanks are taken out; one too long for the suffix
  // gives the default pattern.
  free(HTMyStaticConfig.logFileDateExt);
  HTMyStaticConfig.logFileDateExt = strdup("%d %b %Y");
  EXPECT_EQ(time_escapes("/x/access", lthd), "/x/access.20Dec2026");
  free(HTMyStaticConfig.logFileDateExt);
  HTMyStaticConfig.logFileDateExt = strdup("%A, %d %B %Y %H:%M:%S");
  EXPECT_EQ(time_escapes("/x/access", lthd), "/x/access.Dec202026");
}

TEST_F(Files, OneMissingDirectoryLevelIsMadeTwoAreNot) {
  configure("AccessLog @DIR@/one/access\nProxyAccessLog @DIR@/two/levels/proxy\n");
  int opened = -1;
  std::string errors = qeltest::errorLines([&] { opened = HTLog_openAll(lthd); });
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(exists("one/access.Dec202026"));
  EXPECT_FALSE(exists("two"));
  EXPECT_NE(errors.find("Cannot open the proxy access log: " + path("two/levels/proxy.Dec202026")), std::string::npos)
      << errors;
}

TEST_F(Files, WithoutErrorLogTheAccessLogNamesItFromTheSecondOpening) {
  configure("AccessLog @DIR@/logs/access\n");
  EXPECT_EQ(HTLog_fileName(4), "");  // the first opening has no earlier access log
  EXPECT_EQ(HTLog_openAll(lthd), 1);
  EXPECT_EQ(HTLog_fileName(4), path("logs/access.error"));
  EXPECT_EQ(HTLog_fileName(3), path("logs/access.event"));
  startWriter();
  HTLog_error("written %s\n", lthd, "here");
  stopWriter();
  EXPECT_NE(readFile(path("logs/access.error")).find("] written here\n"), std::string::npos);
}

TEST_F(Files, SizeRollOverAndRestartKeepTheVersion) {
  dir.write("logs/access.Dec202026.1", "");
  dir.write("logs/access.Dec202026.2", std::string(10, 'x'));
  configure("AccessLog @DIR@/logs/access\nMaxLogFileSize 1 K\n");
  // Start-up continues with the highest version there is.
  EXPECT_EQ(HTLog_fileName(0), path("logs/access.Dec202026.2"));
  startWriter();
  fill(1100);
  // The pass that wrote past 1024 bytes rolled the log over.
  EXPECT_EQ(HTLog_fileName(0), path("logs/access.Dec202026.3"));
  EXPECT_GE(readFile(path("logs/access.Dec202026.2")).size(), 1024u);
  finish(Finished{});
  sync();
  EXPECT_EQ(linesOf(path("logs/access.Dec202026.3")).size(), 1u);
  // A restart reopens the same version.
  EXPECT_EQ(HTLog_reopen(lthd, 10000), 1);
  EXPECT_EQ(HTLog_fileName(0), path("logs/access.Dec202026.3"));
}

// The trace page names a new trace file while the logs are reopened for
// a new day on another thread; the day's reopening takes the name the
// page set last.
TEST_F(Files, TheTracePageNamesTheTraceFileWhileTheLogsReopen) {
  configure("ErrorLog @DIR@/logs/error\n");
  ASSERT_EQ(HTTracePage_directory(), path("logs"));
  std::thread page([] {
    LTHD* t = HTThreadCtx_current();
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(HTTracePage_apply(i % 2 ? "tracelog=odd.trace" : "tracelog=even.trace", t), "");
    }
  });
  for (int i = 0; i < 200; ++i) HTLog_reopenFiles(HT_LOGOPEN_MIDNIGHT, lthd);
  page.join();
  EXPECT_EQ(HTConfig_traceLog(), path("logs/odd.trace"));
  HTLog_reopenFiles(HT_LOGOPEN_MIDNIGHT, lthd);
  EXPECT_STREQ(HTTrace_fileName(), path("logs/odd.trace.Dec202026").c_str());
  HTTrace_close();
}

TEST_F(Files, RingsKeepTheTwentyNewestShortLines) {
  configure("AccessLog @DIR@/logs/access\nCacheAccessLog @DIR@/logs/cache\nCaching on\n");
  startWriter();
  for (int i = 0; i < 25; ++i) {
    std::string line = "GET /" + std::to_string(i) + " HTTP/1.1";
    Finished f;
    f.line = line.c_str();
    finish(f);
  }
  std::string longLine = "GET /" + std::string(300, 'a') + " HTTP/1.1";
  Finished big;
  big.line = longLine.c_str();
  finish(big);
  Finished proxied;
  proxied.line = "GET http://origin.example/<script> HTTP/1.1";
  proxied.proxied = 1;
  finish(proxied);
  Finished hit = proxied;
  hit.cacheHit = 1;
  finish(hit);
  sync();

  std::vector<std::string> access = HTLog_ringLines(HT_RING_ACCESS);
  ASSERT_EQ(access.size(), 20u);
  EXPECT_NE(access.front().find("\"GET /5 HTTP/1.1\""), std::string::npos) << access.front();
  EXPECT_NE(access.back().find("\"GET /24 HTTP/1.1\""), std::string::npos) << access.back();
  // The 300-character request is in the file, in no ring; the proxied one,
  // without a proxy access log, went to the access log and the proxy ring.
  std::vector<std::string> lines = linesOf(path("logs/access.Dec202026"));
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_NE(lines[25].find(longLine), std::string::npos);
  EXPECT_NE(lines[26].find("origin.example/<script>"), std::string::npos);
  EXPECT_EQ(linesOf(path("logs/cache.Dec202026")).size(), 1u);
  std::vector<std::string> proxy = HTLog_ringLines(HT_RING_PROXY);
  ASSERT_EQ(proxy.size(), 2u);
  EXPECT_NE(proxy[0].find("origin.example/&lt;script&gt; HTTP/1.1\" 200 1234\n"), std::string::npos) << proxy[0];
  EXPECT_EQ(proxy[1].rfind("<font color=blue>", 0), 0u) << proxy[1];
  EXPECT_NE(proxy[1].find("&lt;script&gt; HTTP/1.1\" 200 1234</font>\n"), std::string::npos) << proxy[1];
}

TEST_F(Files, ProxyLinesWithoutAnyAccessLogReachNoRing) {
  configure("ErrorLog @DIR@/logs/error\n");
  startWriter();
  Finished proxied;
  proxied.proxied = 1;
  finish(proxied);
  sync();
  EXPECT_TRUE(HTLog_ringLines(HT_RING_PROXY).empty());
}

TEST_F(Files, StandardOutputAndErrorGoToTheDaysFiles) {
  const struct {
    const char* directives;
    const char* out;
    const char* err;
  } cases[] = {
      {"ServerRoot @DIR@\n", "stdout.Dec202026", "stderr.Dec202026"},
      {"ServerRoot @DIR@\nErrorLog @DIR@/logs/error\n", "logs/stdout.Dec202026", "logs/stderr.Dec202026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    reset();
    configure(c.directives);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      HTLog_redirectStdio(lthd);
      fputs("to standard output\n", stdout);
      fputs("to standard error\n", stderr);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(readFile(path(c.out)), "to standard output\n");
    EXPECT_EQ(readFile(path(c.err)), "to standard error\n");
    HTLog_shutdown(lthd);
    unlink(path(c.out).c_str());
    unlink(path(c.err).c_str());
  }
}

}  // namespace
}  // namespace logtest
