// Server statistics counters.
#include "server/utils/server_stats.h"

#include <pthread.h>

#include <mutex>

#include "server/snmp/snmp_stats.h"
#include "server/utils/startup_block.h"

namespace {
// Each counter is spread over these copies so that threads seldom write to the same one; a
// counter's value exists only as the sum that HTStats_word forms.
HTStatShard g_shards[HT_STAT_SHARDS];
// Null until a block is set. The functions below load it once into a local, so the null test and
// the use concern the same block even if it is replaced meanwhile. Nothing here frees it.
std::atomic<HTStartupBlock*> g_startup{nullptr};
}  // namespace

HTStatShard& HTStats_shard(void) {
  // A thread's copy follows from its thread record's address (no
  // thread-local lookup): the records lie far apart, so the high bits are
  // mixed before they are cut down to a copy's number.
  auto self = static_cast<uint64_t>(pthread_self());
  // The shift by 12 drops the low address bits, the multiplication spreads the rest upwards, and
  // the top four bits give an index from 0 to 15. The array must have at least 16 copies; a
  // different count needs a different final shift.
  return g_shards[((self >> 12) * 0x9E3779B97F4A7C15ull) >> 60];
}

// The copies are read one after another without a lock, so the sum may miss additions made during
// the loop. Unsigned arithmetic makes the sum wrap rather than overflow.
unsigned HTStats_word(int word) {
  if (word < 0 || word >= HT_STAT_WORDS) return 0;
  unsigned sum = 0;
  for (const HTStatShard& s : g_shards) sum += s.word[word].load(std::memory_order_relaxed);
  return sum;
}

// The caller's array must hold at least the given number of words; those past the last counter are
// filled with 0.
void HTStats_copyBlock(unsigned* out, int words) {
  for (int i = 0; i < words; ++i) out[i] = HTStats_word(i);
}

void HTStats_setStartupBlock(HTStartupBlock* block) { g_startup.store(block); }
HTStartupBlock* HTStats_startupBlock(void) { return g_startup.load(); }

void HTStats_connection(LTHD*, int opened) {
  HTStartupBlock* b = g_startup.load();
  if (!b) return;
  if (opened) {
    int now = b->activeConnections.fetch_add(1, std::memory_order_relaxed) + 1;
    int high = b->highestActive.load(std::memory_order_relaxed);
    // A failed exchange reloads the high mark, so the loop ends once another thread has stored a
    // higher one. With now = 7 and a mark of 5 that another thread raises to 8, the exchange
    // fails, 8 is read and nothing is written.
    while (now > high && !b->highestActive.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
  } else {
    int cur = b->activeConnections.load(std::memory_order_relaxed);
    // A plain subtraction could go below 0 when a close arrives without a counted open, for
    // instance one whose open came before the block was set. The count is lowered only from a
    // value seen to be positive.
    while (cur > 0 && !b->activeConnections.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
    }
  }
}

void HTStats_request(LTHD*) {
  HTStats_bump(HT_STAT_REQUESTS);
  if (HTStartupBlock* b = g_startup.load()) b->requests.fetch_add(1, std::memory_order_relaxed);
}

// Keeps whole kilobytes and a remainder below 1024 apart. With a remainder of 1000, adding 100
// gives 1100: the remainder becomes 76 and one kilobyte is carried.
void HTStats_addBytes(unsigned bytes) {
  HTStartupBlock* b = g_startup.load();
  if (!b) return;
  // The remainder is replaced in one step, so concurrent additions never
  // lose bytes or carry a kilobyte twice.
  unsigned old = b->byteRemainder.load(std::memory_order_relaxed);
  unsigned long long sum;
  do {
    // The sum is formed in a wider type because the remainder plus a large byte count can exceed
    // 32 bits. It is recomputed on each retry, as a failed exchange refreshes the old remainder.
    sum = static_cast<unsigned long long>(old) + bytes;
  } while (!b->byteRemainder.compare_exchange_weak(old, static_cast<unsigned>(sum % 1024), std::memory_order_relaxed));
  if (sum >= 1024) b->kilobytes.fetch_add(static_cast<unsigned>(sum / 1024), std::memory_order_relaxed);
}

void HTStats_countStatus(int status) {
  if (status < 200 || status > 599) return;
  switch (status) {
    case 200: HTStats_bump(HT_STAT_200); break;
    case 302: HTStats_bump(HT_STAT_302); break;
    case 401: HTStats_bump(HT_STAT_401); break;
    case 403: HTStats_bump(HT_STAT_403); break;
    case 404: HTStats_bump(HT_STAT_404); break;
    case 407: HTStats_bump(HT_STAT_407); break;
    case 500: HTStats_bump(HT_STAT_500); break;
    default: break;
  }
  // Counts the class as well as any exact code above: 404 gives 404 / 100 - 2 = 2, the third class
  // word. The words for 2xx to 5xx must therefore stay consecutive and in this order.
  HTStats_bump(HT_STAT_2XX + (status / 100 - 2));
}

void HTStats_addTraffic(uint64_t sent, uint64_t received) {
  if (sent) HTStats_add(HT_STAT_BYTES_SENT, static_cast<unsigned>(sent));
  if (received) HTStats_add(HT_STAT_BYTES_RECEIVED, static_cast<unsigned>(received));
}

namespace {

struct RequestCounters {
  std::atomic<long> dailyProxied{0};
  std::atomic<long> dailyCacheHits{0};
  std::atomic<long> dailyProxiedTime{0};
  std::atomic<long> dailyLocal{0};
  std::atomic<long> dailyLocalTime{0};
  std::atomic<long> totalProxied{0};
  std::atomic<long> totalCacheHits{0};
  std::mutex bytesLock;  // the statistics mutex: the four byte sums change together
  // Plain doubles, to be touched only with the lock held; the counters above are atomic and need
  // no lock.
  double dailyProxiedBytes = 0;
  double dailyCacheHitBytes = 0;
  double totalProxiedBytes = 0;
  double totalCacheHitBytes = 0;
};

RequestCounters g_requests;

inline void add(std::atomic<long>& counter, long by) { counter.fetch_add(by, std::memory_order_relaxed); }
inline long get(const std::atomic<long>& counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

// Feeds one finished request to the SNMP counters, the startup block and the request sums. Kinds 1
// and 2 count as proxied and 0 as local; any other kind reaches only the SNMP and byte counters.
void HTLog_countRequest(int status, int64_t bytesSent, int64_t bytesReceived, int kind, int cacheHit, int64_t now,
                        int64_t start) {
  // Negative sizes become 0 before the casts to unsigned types below, where -1 would turn into a
  // huge count.
  if (bytesSent < 0) bytesSent = 0;
  if (bytesReceived < 0) bytesReceived = 0;
  if (status >= 200 && status <= 399) {
    if (bytesReceived) {
      AddSNMPBytesIn(static_cast<uint64_t>(bytesReceived));
      CountSNMPRequest(1, SNMP_REQ_RECEIVING);
    } else {
      CountSNMPRequest(1, SNMP_REQ_NOT_RECEIVING);
    }
    CountSNMPResponse(1, 0);
  } else if (bytesReceived) {
    AddSNMPBytesIn(static_cast<uint64_t>(bytesReceived));
    CountSNMPRequest(1, SNMP_REQ_RECEIVING);
    CountSNMPResponse(1, 0);
    CountSNMPErrorResponse();
  }
  if (bytesSent) {
    AddSNMPBytesOut(static_cast<uint64_t>(bytesSent));
    HTStats_addBytes(static_cast<unsigned>(bytesSent));
  }
  if (cacheHit) AddSNMPCacheKBytes(static_cast<uint64_t>(bytesSent));

  // A clock that stepped back between start and end gives 0 rather than a negative time that would
  // lower the sums.
  const long elapsed = now > start ? static_cast<long>(now - start) : 0;
  RequestCounters& r = g_requests;
  if (kind == 1 || kind == 2) {
    {
      std::lock_guard<std::mutex> guard(r.bytesLock);
      r.dailyProxiedBytes += static_cast<double>(bytesSent);
      r.totalProxiedBytes += static_cast<double>(bytesSent);
      if (cacheHit) {
        r.dailyCacheHitBytes += static_cast<double>(bytesSent);
        r.totalCacheHitBytes += static_cast<double>(bytesSent);
      }
    }
    // The counts change after the lock is released, so a reader may briefly see a request's bytes
    // without its count.
    add(r.dailyProxied, 1);
    add(r.totalProxied, 1);
    if (cacheHit) {
      add(r.dailyCacheHits, 1);
      add(r.totalCacheHits, 1);
      AddSNMPCacheHit();
      HTStats_bump(HT_STAT_CACHE_HITS);
    }
    add(r.dailyProxiedTime, elapsed);
  } else if (kind == 0) {
    add(r.dailyLocal, 1);
    add(r.dailyLocalTime, elapsed);
  }
}

// The counts are read before the lock is taken; only the four byte sums are sure to belong
// together.
void HTStats_requestStats(HTRequestStats* out) {
  RequestCounters& r = g_requests;
  out->dailyProxied = get(r.dailyProxied);
  out->dailyCacheHits = get(r.dailyCacheHits);
  out->dailyProxiedTime = get(r.dailyProxiedTime);
  out->dailyLocal = get(r.dailyLocal);
  out->dailyLocalTime = get(r.dailyLocalTime);
  out->totalProxied = get(r.totalProxied);
  out->totalCacheHits = get(r.totalCacheHits);
  std::lock_guard<std::mutex> guard(r.bytesLock);
  out->dailyProxiedBytes = r.dailyProxiedBytes;
  out->dailyCacheHitBytes = r.dailyCacheHitBytes;
  out->totalProxiedBytes = r.totalProxiedBytes;
  out->totalCacheHitBytes = r.totalCacheHitBytes;
}

long HTStats_dailyProxied(void) { return get(g_requests.dailyProxied); }
long HTStats_dailyProxiedTime(void) { return get(g_requests.dailyProxiedTime); }

// Clears the daily values and leaves the totals. A request counted at the same moment may have
// some of its values cleared and others carried into the new day.
void HTStats_resetDaily(void) {
  RequestCounters& r = g_requests;
  {
    std::lock_guard<std::mutex> guard(r.bytesLock);
    r.dailyProxiedBytes = 0;
    r.dailyCacheHitBytes = 0;
  }
  // Every daily counter has to be listed here; a new one left out would keep growing across days.
  for (std::atomic<long>* c :
       {&r.dailyProxied, &r.dailyCacheHits, &r.dailyProxiedTime, &r.dailyLocal, &r.dailyLocalTime}) {
    c->store(0, std::memory_order_relaxed);
  }
}

long HTStats_getActive(void) {
  HTStartupBlock* b = HTStats_startupBlock();
  return b ? b->activeConnections.load(std::memory_order_relaxed) : 0;
}

long HTStats_getRequests(void) {
  HTStartupBlock* b = HTStats_startupBlock();
  return b ? static_cast<long>(b->requests.load(std::memory_order_relaxed)) : 0;
}

long HTStats_getKBytes(void) {
  HTStartupBlock* b = HTStats_startupBlock();
  return b ? static_cast<long>(b->kilobytes.load(std::memory_order_relaxed)) : 0;
}
