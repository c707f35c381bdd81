// Server statistics: the counters of the server program's start-up block,
// the 23-counter statistics block the performance-counter publisher copies,
// and the daily and total request statistics of the Usage pages.
//
// Every counter is an atomic updated with relaxed order; the four byte sums
// (doubles) change together under the statistics mutex.
#pragma once
#include <stdint.h>

#include <atomic>

#include "server/utils/stat_words.h"

struct LTHD;
struct HTStartupBlock;

// The statistics block (process-wide, counted without locks). Every thread
// counts into one of HT_STAT_SHARDS copies of the block, each on cache lines
// of its own, so that workers bumping the same word for every request do not
// fight over one line; a word's value is the sum over the copies.
constexpr int HT_STAT_SHARDS = 16;
struct alignas(64) HTStatShard {
  std::atomic<unsigned> word[HT_STAT_WORDS];
};
// The calling thread's copy.
HTStatShard& HTStats_shard(void);
inline void HTStats_bump(int word) { HTStats_shard().word[word].fetch_add(1, std::memory_order_relaxed); }
inline void HTStats_add(int word, unsigned by) { HTStats_shard().word[word].fetch_add(by, std::memory_order_relaxed); }
// A word's value (the sum over the copies, modulo 2^32 as one counter would wrap).
unsigned HTStats_word(int word);
// The whole block, word by word as HTStats_word gives it.
void HTStats_copyBlock(unsigned* out, int words);

// The start-up block whose counters the engine keeps (NULL before start-up).
void HTStats_setStartupBlock(HTStartupBlock* block);
HTStartupBlock* HTStats_startupBlock(void);
// The server program's counters as the callback table gives them: active
// connections, requests, kilobytes sent (0 without a block).
long HTStats_getActive(void);
long HTStats_getRequests(void);
long HTStats_getKBytes(void);

// Connection opened (1) or closed (0): active connections and their highest value.
void HTStats_connection(LTHD* lthd, int opened);
// One more counted request.
void HTStats_request(LTHD* lthd);
// Bytes sent, carried as kilobytes and a remainder.
void HTStats_addBytes(unsigned bytes);
// The reply counters of a status (statuses outside 200-599 count nowhere).
void HTStats_countStatus(int status);

// Bytes the client connections sent (word 0) and received (word 19).
void HTStats_addTraffic(uint64_t sent, uint64_t received);

// Daily and total request statistics. "Proxied" requests are those logged
// as proxy or cache accesses (log kinds 1 and 2), "local" those of kind 0.
struct HTRequestStats {
  long dailyProxied;
  long dailyCacheHits;
  long dailyProxiedTime;  // seconds, sum of the proxied requests' durations
  long dailyLocal;
  long dailyLocalTime;  // seconds
  long totalProxied;
  long totalCacheHits;
  double dailyProxiedBytes;
  double dailyCacheHitBytes;
  double totalProxiedBytes;
  double totalCacheHitBytes;
};

// Counts one finished request (when the configuration's statistics switch
// is on): the SNMP hooks, the bytes sent, and the request statistics of its
// log kind. now and start are seconds.
void HTLog_countRequest(int status, int64_t bytesSent, int64_t bytesReceived, int kind, int cacheHit, int64_t now,
                        int64_t start);
// A copy of the request statistics (the byte sums read under the mutex).
void HTStats_requestStats(HTRequestStats* out);
// The daily proxied count and response-time sum (read without the mutex).
long HTStats_dailyProxied(void);
long HTStats_dailyProxiedTime(void);
// The log writer at the first pass of a new day: the daily values to 0.
void HTStats_resetDaily(void);
