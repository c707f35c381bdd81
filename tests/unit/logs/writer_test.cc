// The log queue and the writer thread: admission policies under load, no
// line lost at the stop or at a reopen, the writer's own lines while the
// queue is full, and the roll-over at midnight.
//
// A test that holds the SNMP statistics lock keeps the writer from taking
// the queue (it takes the lock at the start of every pass), so the queue
// fills up deterministically.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log_fixture.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/server_stats.h"

namespace logtest {
namespace {

class Writer : public LogTest {
 protected:
  // n requests from each of `threads` threads of their own.
  void produce(int threads, int n) {
    std::vector<std::thread> producers;
    for (int i = 0; i < threads; ++i) {
      producers.emplace_back([this, n] {
        LTHD* t = HTThreadCtx_setKind(HT_KIND_REQUEST);
        for (int k = 0; k < n; ++k) {
          finish(Finished{}, t);
          if (k % 100 == 0) HTLog_error("producer line %d\n", t, k);
        }
      });
    }
    for (std::thread& p : producers) p.join();
  }
  void waitQueued(int n) {
    while (HTLogQueue_queued() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  size_t count(const std::string& name) { return linesOf(path(name)).size(); }
  // Holds the writer until four producers of 50 requests each fill the
  // queue to its limit and block, then lets it go on.
  void fillTheQueue(int limit) {
    LockSNMPVariables();
    std::thread burst([&] { produce(4, 50); });
    waitQueued(limit + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Admission and append are two steps, so each producer may add one
    // record past the limit; then they all wait while the writer is held.
    const int full = HTLogQueue_queued();
    EXPECT_LE(full, limit + 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(HTLogQueue_queued(), full);
    UnlockSNMPVariables();
    burst.join();
  }
  // The number of warnings two full queues print (99 when the three lines
  // of the warning do not come together).
  int warningsOverTwoFullQueues(int limit) {
    configure("AccessLog @DIR@/logs/access\nMaxLogQueueLength " + std::to_string(limit) + " wait\n");
    startWriter();
    std::string err = qeltest::errorLines([&] {
      fillTheQueue(limit);
      fillTheQueue(limit);
    });
    stopWriter();
    const int lines[] = {
        qeltest::occurrences(err, "WARNING: Max Log queue limit " + std::to_string(limit) +
                                      " is reached. Worker threads will wait...\n"),
        qeltest::occurrences(err,
                             "         Please use following directive in qelproxy.conf to change "
                             "logging policy.\n"),
        qeltest::occurrences(err, "             maxlogqueuelength <limit> [none | skip | wait(default)]\n")};
    return lines[0] == lines[1] && lines[1] == lines[2] ? lines[0] : 99;
  }
};

TEST_F(Writer, AStopRightAfterABurstLosesNoLine) {
  configure("AccessLog @DIR@/logs/access\nErrorLog @DIR@/logs/error\nMaxLogQueueLength 64 wait\n");
  startWriter();
  produce(8, 1500);
  stopWriter();
  EXPECT_EQ(count("logs/access.Dec202026"), 8u * 1500u);
  EXPECT_EQ(count("logs/error.Dec202026"), 8u * 15u);
  // After the stop, lines go to standard error again.
  std::string late = qeltest::errorLines([&] { HTLog_error("after the stop\n", lthd); });
  EXPECT_NE(late.find("after the stop"), std::string::npos);
}

TEST_F(Writer, WaitingProducersAreReleasedOnePerRecord) {
  configure("AccessLog @DIR@/logs/access\nMaxLogQueueLength 10 wait\n");
  startWriter();
  qeltest::errorLines([&] { fillTheQueue(10); });
  stopWriter();
  EXPECT_EQ(count("logs/access.Dec202026"), 200u);
}

using WriterDeathTest = Writer;

// The warning is printed once per process and never for a limit ending in
// 1, so each case runs in a process of its own; its exit code is the number
// of warnings it printed over two full queues.
TEST_F(WriterDeathTest, TheQueueWarningIsPrintedOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    int limit;
    int warnings;
  } cases[] = {{10, 1}, {11, 0}, {21, 0}};
  for (const auto& c : cases) {
    EXPECT_EXIT(_exit(warningsOverTwoFullQueues(c.limit)), testing::ExitedWithCode(c.warnings), "")
        << "limit " << c.limit;
  }
}

TEST_F(Writer, SkipDropsRequestsAndDoesNotCountThem) {
  configure("AccessLog @DIR@/logs/access\nMaxLogQueueLength 10 skip\n");
  startWriter();
  const uint32_t before = g_SNMPVariables.requestsProcessed.load();
  LockSNMPVariables();
  for (int i = 0; i < 30; ++i) finish(Finished{});
  const uint32_t counted = g_SNMPVariables.requestsProcessed.load() - before;
  UnlockSNMPVariables();
  sync();
  EXPECT_EQ(count("logs/access.Dec202026"), 11u);
  EXPECT_EQ(counted, 11u);
}

TEST_F(Writer, AReopenWritesWhatWasQueuedIntoTheOldFiles) {
  configure("AccessLog @DIR@/logs/access\n");
  startWriter();
  LockSNMPVariables();
  for (int i = 0; i < 100; ++i) finish(Finished{});
  HTLog_requestReopen();
  // As a rotation would: the old file moves away before the writer reopens.
  ASSERT_EQ(rename(path("logs/access.Dec202026").c_str(), path("logs/old").c_str()), 0);
  UnlockSNMPVariables();
  sync();
  for (int i = 0; i < 50; ++i) finish(Finished{});
  EXPECT_EQ(HTLog_reopen(lthd, 10000), 1);
  stopWriter();
  EXPECT_EQ(count("logs/old"), 100u);
  EXPECT_EQ(count("logs/access.Dec202026"), 50u);
}

TEST_F(Writer, TheWritersOwnLinesPassAFullQueue) {
  configure("AccessLog @DIR@/logs/access\nErrorLog @DIR@/errors/error\nMaxLogQueueLength 2 wait\n");
  startWriter();
  LockSNMPVariables();
  std::thread burst([&] { produce(2, 5); });
  waitQueued(3);
  // The next open of the access log fails: "logs" becomes a plain file.
  std::string logs = path("logs");
  ASSERT_EQ(rename(logs.c_str(), path("moved").c_str()), 0);
  dir.write("logs", "not a directory");
  std::atomic<int> reopened{-2};
  std::thread restart([&] { reopened = HTLog_reopen(nullptr, 20000); });
  UnlockSNMPVariables();
  restart.join();
  burst.join();
  EXPECT_EQ(reopened.load(), 0);
  stopWriter();
  std::string errors = readFile(path("errors/error.Dec202026"));
  EXPECT_NE(errors.find("Cannot open the log file: " + path("logs/access.Dec202026")), std::string::npos) << errors;
}

TEST_F(Writer, MidnightSplitsTheQueueByDayAndStartsNewFiles) {
  // The writer redirects standard output and error at midnight: keep ours.
  int savedOut = dup(STDOUT_FILENO);
  int savedErr = dup(STDERR_FILENO);
  dir.write("logs/access.Dec202026.1", "");
  dir.write("logs/access.Dec202026.2", "");
  g_clock.store(kNoon + 11 * 3600 + 49 * 60 + 1);  // 23:59:59
  configure("ServerRoot @DIR@\nAccessLog logs/access\nErrorLog logs/error\nMaxLogFileSize 1 M\n");
  ASSERT_EQ(HTLog_fileName(0), path("logs/access.Dec202026.2"));
  startWriter();
  Finished proxied;
  proxied.proxied = 1;
  HTRequestStats before{};
  HTStats_requestStats(&before);

  LockSNMPVariables();
  for (int i = 0; i < 3; ++i) finish(proxied);
  g_clock.store(g_clock.load() + 2);  // 00:00:01 the next day
  for (int i = 0; i < 2; ++i) finish(proxied);
  UnlockSNMPVariables();
  sync();

  EXPECT_EQ(count("logs/access.Dec202026.2"), 3u);
  std::vector<std::string> next = linesOf(path("logs/access.Dec212026.1"));
  ASSERT_EQ(next.size(), 2u);
  EXPECT_NE(next[0].find("[21/Dec/2026:00:00:01 +0000]"), std::string::npos) << next[0];
  EXPECT_EQ(HTLog_fileName(0), path("logs/access.Dec212026.1"));
  // The day's figures start again; the totals go on.
  HTRequestStats after{};
  HTStats_requestStats(&after);
  EXPECT_EQ(after.dailyProxied, 0);
  EXPECT_EQ(after.totalProxied - before.totalProxied, 5);
  EXPECT_TRUE(std::ifstream(path("logs/stdout.Dec212026")).good());

  stopWriter();
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
}

}  // namespace
}  // namespace logtest
