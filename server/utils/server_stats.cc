// Server statistics counters.
#include "server/utils/server_stats.h"

#include "server/proxy/startup.h"

namespace {
std::atomic<unsigned> g_block[HT_STAT_WORDS];
std::atomic<HTStartupBlock*> g_startup{nullptr};
}  // namespace

std::atomic<unsigned>* HTStats_block(void) { return g_block; }

void HTStats_setStartupBlock(HTStartupBlock* block) { g_startup.store(block); }
HTStartupBlock* HTStats_startupBlock(void) { return g_startup.load(); }

void HTStats_connection(LTHD*, int opened) {
  HTStartupBlock* b = g_startup.load();
  if (!b) return;
  if (opened) {
    int now = b->activeConnections.fetch_add(1, std::memory_order_relaxed) + 1;
    int high = b->highestActive.load(std::memory_order_relaxed);
    while (now > high && !b->highestActive.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
  } else {
    int cur = b->activeConnections.load(std::memory_order_relaxed);
    while (cur > 0 && !b->activeConnections.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
    }
  }
}

void HTStats_request(LTHD*) {
  HTStats_bump(HT_STAT_REQUESTS);
  if (HTStartupBlock* b = g_startup.load()) b->requests.fetch_add(1, std::memory_order_relaxed);
}

void HTStats_addBytes(unsigned bytes) {
  HTStartupBlock* b = g_startup.load();
  if (!b) return;
  // The remainder is replaced in one step, so concurrent additions never
  // lose bytes or carry a kilobyte twice.
  unsigned old = b->byteRemainder.load(std::memory_order_relaxed);
  unsigned long long sum;
  do {
    sum = static_cast<unsigned long long>(old) + bytes;
  } while (!b->byteRemainder.compare_exchange_weak(old, static_cast<unsigned>(sum % 1024),
                                                   std::memory_order_relaxed));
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
  HTStats_bump(HT_STAT_2XX + (status / 100 - 2));
}
