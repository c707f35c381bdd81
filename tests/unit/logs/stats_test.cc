// The statistics a finished request feeds (SNMP variables, the statistics
// block, the start-up block, the daily and total request figures), the
// network monitor and the SNMP identity.
#include <thread>
#include <tuple>
#include <vector>

#include "log_fixture.h"
#include "server/config/static_config.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/net_monitor.h"
#include "server/utils/server_stats.h"
#include "server/utils/startup_block.h"

namespace logtest {
namespace {

// The counters one request may change, read at once.
struct Snapshot {
  uint32_t processed, receiving, notReceiving, responses, responseErrors, bytesIn, bytesOut, cacheKB, hits;
  unsigned hitWord;
  HTRequestStats r;
  static Snapshot take() {
    const SNMPVariables& v = g_SNMPVariables;
    // The braces fill the fields in the order they are declared, so a new counter must go into
    // both lists at the same place. Each load is atomic but the set is not, so a snapshot is exact
    // only while no other thread counts.
    Snapshot s{v.requestsProcessed.load(),
               v.requestsReceiving.load(),
               v.requestsNotReceiving.load(),
               v.responsesProcessed.load(),
               v.responseErrors.load(),
               v.bytesReceived.load(),
               v.bytesSent.load(),
               v.cacheKBytes.load(),
               v.totalCacheHits.load(),
               HTStats_word(HT_STAT_CACHE_HITS),
               {}};
    HTStats_requestStats(&s.r);
    return s;
  }
};

struct Delta {
  uint32_t processed, receiving, notReceiving, responses, responseErrors, bytesIn, bytesOut, cacheKB, hits;
  long dailyProxied, dailyLocal, dailyProxiedTime;
};

// The 32-bit counters are subtracted as unsigned numbers, so a difference stays right even when a
// counter wraps in between. The daily figures are signed and would go negative across a daily
// reset.
Delta operator-(const Snapshot& a, const Snapshot& b) {
  return Delta{a.processed - b.processed,
               a.receiving - b.receiving,
               a.notReceiving - b.notReceiving,
               a.responses - b.responses,
               a.responseErrors - b.responseErrors,
               a.bytesIn - b.bytesIn,
               a.bytesOut - b.bytesOut,
               a.cacheKB - b.cacheKB,
               a.hits - b.hits,
               a.r.dailyProxied - b.r.dailyProxied,
               a.r.dailyLocal - b.r.dailyLocal,
               a.r.dailyProxiedTime - b.r.dailyProxiedTime};
}

// The tuple holds references into d, so it must not outlive it. A field left out here would not be
// compared at all.
auto tied(const Delta& d) {
  return std::tie(d.processed, d.receiving, d.notReceiving, d.responses, d.responseErrors, d.bytesIn, d.bytesOut,
                  d.cacheKB, d.hits, d.dailyProxied, d.dailyLocal, d.dailyProxiedTime);
}
bool operator==(const Delta& a, const Delta& b) { return tied(a) == tied(b); }

std::ostream& operator<<(std::ostream& os, const Delta& d) {
  return os << "processed " << d.processed << " receiving " << d.receiving << " notReceiving " << d.notReceiving
            << " responses " << d.responses << " errors " << d.responseErrors << " in " << d.bytesIn << " out "
            << d.bytesOut << " cacheKB " << d.cacheKB << " hits " << d.hits << " dailyProxied " << d.dailyProxied
            << " dailyLocal " << d.dailyLocal << " time " << d.dailyProxiedTime;
}

// Each row gives a request and the change it must make. Kind 0 counts as a local request and kinds
// 1 and 2 as proxied ones, and only the proxied rows add to the time: 1000 - 997 = 3. The 404 row
// moves just bytesOut and dailyLocal. For cache hits the expected kilobytes fit bytes / 1000 + 1,
// so 999 gives 1 and 1000 gives 2.
TEST(Statistics, WhatOneFinishedRequestCounts) {
  const struct {
    const char* name;
    int status;
    int64_t sent, received;
    int kind, hit;
    Delta expected;
  } cases[] = {
      {"200 with a body", 200, 100, 10, 1, 0, {1, 1, 0, 1, 0, 10, 100, 0, 0, 1, 0, 3}},
      {"304 without a body", 304, 0, 0, 0, 0, {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"404 without a request body", 404, 50, 0, 0, 0, {0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 1, 0}},
      {"500 with a request body", 500, 0, 5, 1, 0, {1, 1, 0, 1, 1, 5, 0, 0, 0, 1, 0, 3}},
      {"cache hit of 999 bytes", 200, 999, 0, 2, 1, {1, 0, 1, 1, 0, 0, 999, 1, 1, 1, 0, 3}},
      {"cache hit of 1000 bytes", 200, 1000, 0, 2, 1, {1, 0, 1, 1, 0, 0, 1000, 2, 1, 1, 0, 3}},
  };
  for (const auto& c : cases) {
    Snapshot before = Snapshot::take();
    HTLog_countRequest(c.status, c.sent, c.received, c.kind, c.hit, 1000, 997);
    Snapshot after = Snapshot::take();
    EXPECT_EQ(after - before, c.expected) << c.name;
    EXPECT_EQ(after.hitWord - before.hitWord, static_cast<unsigned>(c.hit)) << c.name;
  }
}

// Bytes sent are kept as whole kilobytes plus a remainder under 1024. Two bodies of 768 bytes make
// 1536, which is 1 kilobyte and 512 bytes over. Dropping the remainder at each request would leave
// 0 kilobytes.
TEST(Statistics, KilobytesSentCarryTheirRemainder) {
  HTStartupBlock block{};
  HTStats_setStartupBlock(&block);
  HTLog_countRequest(200, 768, 0, 0, 0, 0, 0);
  HTLog_countRequest(200, 768, 0, 0, 0, 0, 0);
  EXPECT_EQ(block.kilobytes.load(), 1u);
  EXPECT_EQ(block.byteRemainder.load(), 512u);

  // Many threads at once lose no request and no byte.
  const uint32_t processed = g_SNMPVariables.requestsProcessed.load();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int k = 0; k < 5000; ++k) HTLog_countRequest(200, 1000, 0, 1, 0, 0, 0);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(g_SNMPVariables.requestsProcessed.load() - processed, 40000u);
  // The 1536 bytes from above are still in the block. The sum is 40001536, so 39064 kilobytes and
  // a remainder of 0 are expected.
  const uint64_t bytes = 1536 + 40000ull * 1000;
  EXPECT_EQ(block.kilobytes.load(), bytes / 1024);
  EXPECT_EQ(block.byteRemainder.load(), bytes % 1024);
  // The block is a local variable, so the pointer to it must be withdrawn before the test returns.
  HTStats_setStartupBlock(nullptr);
}

// Words that many threads bump at once: each thread counts into its own
// copy of the block, and a word reads as the sum, so none is lost.
TEST(Statistics, WordsThatManyThreadsBumpAddUp) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  const unsigned gets = HTStats_word(HT_STAT_GET);
  const unsigned sent = HTStats_word(HT_STAT_BYTES_SENT);
  const unsigned ok = HTStats_word(HT_STAT_200);
  const unsigned twoHundreds = HTStats_word(HT_STAT_2XX);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < kEach; ++n) {
        HTStats_bump(HT_STAT_GET);
        HTStats_countStatus(200);
        HTStats_addTraffic(3, 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(HTStats_word(HT_STAT_GET) - gets, unsigned{kThreads * kEach});
  EXPECT_EQ(HTStats_word(HT_STAT_200) - ok, unsigned{kThreads * kEach});
  EXPECT_EQ(HTStats_word(HT_STAT_2XX) - twoHundreds, unsigned{kThreads * kEach});
  EXPECT_EQ(HTStats_word(HT_STAT_BYTES_SENT) - sent, unsigned{3 * kThreads * kEach});
  // The copy the performance-counter publisher takes reads the same sums.
  unsigned block[HT_STAT_WORDS];
  HTStats_copyBlock(block, HT_STAT_WORDS);
  for (int w = 0; w < HT_STAT_WORDS; ++w) EXPECT_EQ(block[w], HTStats_word(w)) << w;
}

TEST(Statistics, ConnectionsNeverCountBelowZero) {
  const uint32_t open = g_SNMPVariables.inboundConnections.load();
  CountSNMPConnection(1, nullptr);
  EXPECT_EQ(g_SNMPVariables.inboundConnections.load(), open + 1);
  EXPECT_GT(g_SNMPVariables.lastConnectionTime.load(), 0);
  // Closes two more connections than were open after the call above. With open at 0 that is three
  // closes for one connection, and the count must stay at 0 instead of wrapping to 4294967295.
  for (uint32_t i = 0; i < open + 3; ++i) CountSNMPConnection(0, nullptr);
  EXPECT_EQ(g_SNMPVariables.inboundConnections.load(), 0u);
}

TEST(Statistics, TheSnmpIdentity) {
  // The settings must be in place before the variables are initialized, since the checks below
  // expect to find them there. A cachingOff of 1 shows up as a cachingStatus of 2.
  HTConfig_setStaticDefaults();
  HTMyStaticConfig.port = 8123;
  HTMyStaticConfig.cachingOff = 1;
  HTMyStaticConfig.maxActiveThreads = 17;
  SNMPVariables_setIdentity("qelproxy", "1.0", "HTTP/1.1");
  InitSNMPVariables(nullptr);
  const SNMPVariables& v = g_SNMPVariables;
  EXPECT_STREQ(v.entityDescription, "qelproxy V1.0");
  EXPECT_STREQ(v.serverVersion, "1.0");
  EXPECT_EQ(v.serverPort, 8123);
  EXPECT_EQ(v.cachingStatus, 2);
  EXPECT_EQ(v.maxActiveThreads, 17);
  EXPECT_EQ(v.operStatus, 1);
  EXPECT_NE(v.localHostName[0], '\0');
  EXPECT_EQ(v.requestsProcessed.load(), 0u);
  EXPECT_EQ(v.outboundConnections.load(), 0u);  // before the first writer pass
}

class Requests : public LogTest {};

TEST_F(Requests, CountOnlyWithThePerformanceCountersOn) {
  HTConfigData* c = configure("");
  Snapshot before = Snapshot::take();
  Finished f;
  f.bodySent = 200;
  finish(f);
  c->performanceCounters = 0;
  finish(f);
  Delta d = Snapshot::take() - before;
  EXPECT_EQ(d.processed, 1u);
  EXPECT_EQ(d.bytesOut, 200u);
  EXPECT_EQ(d.dailyLocal, 1);
}

TEST(NetMonitor, ThroughputAndByteRates) {
  HTNetMonitor_start();
  HTNetMonitorValues v{};
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (int i = 0; i < 4; ++i) HTLog_countRequest(200, 0, 0, 1, 0, 10, 4);  // 6 seconds each
    HTStats_addTraffic(1600, 160);
    HTNetMonitor_cycle();
  }
  // The figures are for one cycle, not for both: 4 requests, 4 * 6 = 24 seconds, and 24 / 4 = 6.0
  // as the average in whole seconds and tenths.
  HTNetMonitor_values(&v);
  EXPECT_EQ(v.throughput, 4u);
  EXPECT_EQ(v.responseAverage, 24u);
  EXPECT_EQ(v.responseWhole, 6u);
  EXPECT_EQ(v.responseTenths, 0u);
  // Two samples smoothed from 0: 1600 / 16 = 100, then (100 * 15 + 1600) / 16.
  EXPECT_EQ(v.net.sent, 193u);
  EXPECT_EQ(v.net.received, 19u);  // 10, then (10 * 15 + 160) / 16
  EXPECT_EQ(g_SNMPVariables.throughput.load(), 4u);

  // Midnight resets the day's counts: the throughput restarts from 0 and
  // never turns into a huge unsigned number.
  HTStats_resetDaily();
  HTNetMonitor_cycle();
  HTLog_countRequest(200, 0, 0, 1, 0, 10, 9);
  HTNetMonitor_cycle();
  HTNetMonitor_values(&v);
  EXPECT_LE(v.throughput, 4u);

  // The 7s show whether a call wrote to the struct. A first argument of 2 is refused with 1 and
  // leaves entries alone, while 1 returns 0 and fills it.
  HTNetData out{7, 7, 7, 7};
  EXPECT_EQ(ExtractNetData(2, &out), 1);
  EXPECT_EQ(out.entries, 7u);
  EXPECT_EQ(ExtractNetData(1, &out), 0);
  EXPECT_EQ(out.entries, 1u);
  EXPECT_EQ(out.sent, v.net.sent);
  EXPECT_EQ(out.reserved, 0u);
}

TEST(NetMonitor, TheThreadRunsUntilStopped) {
  HTNetMonitor_setCycle(5);
  std::thread monitor(NetMonitor, nullptr);
  while (!HTNetMonitor_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  HTNetData out{};
  // Traffic goes in on each pass because the monitor samples at times of its own. The loop ends at
  // the first rate above 0 or after 2000 passes, so a monitor that never samples fails the check
  // below instead of keeping the loop going.
  for (int i = 0; i < 2000 && out.sent == 0; ++i) {
    HTStats_addTraffic(16000, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ExtractNetData(1, &out);
  }
  // An EXPECT, not an ASSERT: the test must go on to the stop and the join, because destroying a
  // thread that is still joinable ends the program.
  EXPECT_GT(out.sent, 0u);
  HTNetMonitor_stop();
  monitor.join();
  // Put back only after the join, when this monitor thread can no longer be using the short cycle.
  HTNetMonitor_setCycle(990);
}

}  // namespace
}  // namespace logtest
