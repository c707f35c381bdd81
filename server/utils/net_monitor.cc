// The network monitor thread.
#include "server/utils/net_monitor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "corvlib/counter.h"
#include "corvlib/lthd.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/server_stats.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_HEADERS;
constexpr int kSamples = 8;

std::atomic<int> g_cycleMs{990};

// The monitor's own state: touched only by the thread that runs the cycles.
struct MonitorState {
  HTAverage* throughput = nullptr;
  HTAverage* response = nullptr;
  long lastCount = 0;
  long lastSum = 0;
  unsigned lastSent = 0;
  unsigned lastReceived = 0;
};
MonitorState g_state;

// What the pages read.
std::atomic<uint32_t> g_throughput{0};
std::atomic<uint32_t> g_responseAverage{0};
std::atomic<uint32_t> g_whole{0};
std::atomic<uint32_t> g_tenths{0};
std::atomic<uint32_t> g_entries{0};
std::atomic<uint32_t> g_sent{0};
std::atomic<uint32_t> g_received{0};

// Start and stop of the thread.
std::mutex g_runLock;
std::condition_variable g_runCond;
std::atomic<bool> g_claimed{false};  // a monitor thread has started
bool g_running = false;              // it runs its cycles (under g_runLock)
bool g_stop = false;

inline unsigned blockWord(int word) { return HTStats_word(word); }

inline uint32_t smooth(uint32_t old, uint32_t sample) {
  return static_cast<uint32_t>((static_cast<uint64_t>(old) * 15 + sample) / 16);
}

}  // namespace

void HTNetMonitor_setCycle(int ms) { g_cycleMs.store(ms > 0 ? ms : 990); }

void HTNetMonitor_start(void) {
  MonitorState& s = g_state;
  HTAverage_free(s.throughput);
  HTAverage_free(s.response);
  s.throughput = HTAverage_create(1, kSamples, 0);
  s.response = HTAverage_create(1, kSamples, 0);
  s.lastCount = HTStats_dailyProxied();
  s.lastSum = HTStats_dailyProxiedTime();
  s.lastSent = blockWord(HT_STAT_BYTES_SENT);
  s.lastReceived = blockWord(HT_STAT_BYTES_RECEIVED);
  g_throughput.store(0);
  g_responseAverage.store(0);
  g_whole.store(0);
  g_tenths.store(0);
  g_sent.store(0);
  g_received.store(0);
  g_entries.store(1);
}

void HTNetMonitor_cycle(void) {
  MonitorState& s = g_state;
  const long count = HTStats_dailyProxied();
  if (count < s.lastCount) {
    // The daily counts were reset at midnight: start counting from 0, so the
    // throughput never goes negative.
    s.lastCount = 0;
    s.lastSum = HTStats_dailyProxiedTime();
    g_responseAverage.store(static_cast<uint32_t>(s.lastSum));
  } else {
    const long added = count - s.lastCount;
    const uint32_t throughput = static_cast<uint32_t>(HTAverage_add(s.throughput, added));
    g_throughput.store(throughput);
    SetSNMPThroughput(throughput);
    if (HTTrace_isOnAt(kTrace, HT_TRACE_LEVEL_MUCH)) {
      tfprintf(stderr, "Adding...... %d new proxied requests to the througput count (it's now %u).\n",
               static_cast<int>(added), throughput);
    }
    const long sum = HTStats_dailyProxiedTime();
    long growth;
    if (sum < s.lastSum) {
      growth = sum;
    } else {
      growth = sum - s.lastSum;
    }
    // The base follows the sum in both cases, so a reset sum is not added
    // again at the next cycle.
    s.lastSum = sum;
    const uint32_t average = static_cast<uint32_t>(HTAverage_add(s.response, growth));
    g_responseAverage.store(average);
    s.lastCount = count;
    if (throughput != 0) {
      g_whole.store(average / throughput);
      g_tenths.store((average % throughput) * 10 / throughput);
    } else {
      g_whole.store(0);
      g_tenths.store(0);
    }
  }

  const unsigned sentNow = blockWord(HT_STAT_BYTES_SENT);
  const unsigned receivedNow = blockWord(HT_STAT_BYTES_RECEIVED);
  const uint32_t sent = sentNow - s.lastSent;  // unsigned: a wrapped counter still gives the growth
  const uint32_t received = receivedNow - s.lastReceived;
  s.lastSent = sentNow;
  s.lastReceived = receivedNow;
  g_sent.store(smooth(g_sent.load(), sent));
  g_received.store(smooth(g_received.load(), received));
  if (HTTrace_isOnAt(kTrace, HT_TRACE_LEVEL_MUCH)) {
    tfprintf(stderr, "Net......... data: sent=%ld, received=%ld\n", static_cast<long>(g_sent.load()),
             static_cast<long>(g_received.load()));
  }
}

void HTNetMonitor_values(HTNetMonitorValues* out) {
  out->throughput = g_throughput.load();
  out->responseAverage = g_responseAverage.load();
  out->responseWhole = g_whole.load();
  out->responseTenths = g_tenths.load();
  out->net.entries = g_entries.load();
  out->net.sent = g_sent.load();
  out->net.received = g_received.load();
  out->net.reserved = 0;
}

int ExtractNetData(int code, HTNetData* out) {
  if (code != 1 || !out) return 1;
  out->entries = g_entries.load();
  out->sent = g_sent.load();
  out->received = g_received.load();
  out->reserved = 0;
  return 0;
}

void NetMonitor(void*) {
  if (g_claimed.exchange(true)) return;  // one monitor at a time
  HTThreadLib_setPriority(1, 7);
  HTTRACE(kTrace, "NetMonitor.. thread up and running.\n");
  HTNetMonitor_start();
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_NETMON);
  HTThreadCtx_enterWork(HT_KIND_NETMON, lthd);
  // The loop reads no configuration, so it holds none: a thread that
  // waits here for good must not keep a replaced configuration alive.
  releaseCurrentConfig(lthd);
  std::unique_lock<std::mutex> lock(g_runLock);
  g_running = true;
  g_stop = false;
  g_runCond.notify_all();
  while (!g_stop) {
    if (g_runCond.wait_for(lock, std::chrono::milliseconds(g_cycleMs.load()), [] { return g_stop; })) break;
    lock.unlock();
    HTNetMonitor_cycle();
    lock.lock();
  }
  lock.unlock();
  HTThreadCtx_leaveWork(HT_KIND_NETMON, lthd);
  lock.lock();
  g_running = false;
  g_claimed.store(false);
  g_runCond.notify_all();
}

int HTNetMonitor_running(void) {
  std::lock_guard<std::mutex> guard(g_runLock);
  return g_running ? 1 : 0;
}

void HTNetMonitor_stop(void) {
  std::unique_lock<std::mutex> lock(g_runLock);
  // A monitor that is starting is let run first, so that it cannot miss the stop.
  g_runCond.wait(lock, [] { return g_running || !g_claimed.load(); });
  if (!g_running) return;
  g_stop = true;
  g_runCond.notify_all();
  g_runCond.wait(lock, [] { return !g_running; });
}
