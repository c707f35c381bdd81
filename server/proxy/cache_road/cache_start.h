// The cache store of a configuration: its creation at start-up and after
// every restart, and the functions the store calls back into the engine.
#pragma once
#include <stdint.h>

#include "server/utils/engine_export.h"

struct LTHD;
struct HTConfigData;
struct HTCFsHandle;

// File id and hit count of one cached file: 22 bytes as the table keeps it.
struct HTHitsEntry {
  unsigned char fileId[20];
  uint16_t hits;
};

// The hits table: the lowest count kept, the capacity (LoadTopCached cut
// to 16 bits), the entry count, and capacity entries sorted by hits, most
// used first.
struct HTHitsTable {
  uint16_t lowest;
  uint16_t capacity;
  uint16_t count;
  HTHitsEntry* entries;
};

// The top hits: fills the table with the most used cached files of the
// instance.
void genHits(HTHitsTable* table, HTCFsHandle* cache, LTHD* lthd);

// Creates the cache store of the configuration when caching is on: with
// its CacheDev devices, or a memory-only store without any. The store's
// printers and hooks are registered first (once per process). A failure
// logs message 132 and leaves the configuration without a cache.
void HTAdmit_CacheInit(HTConfigData* configuration, LTHD* lthd);
// Registers the printers and the thread-start hook with the store (once).
void HTAdmit_RegisterHooks(void);
// The delete notice: fn receives the 20-byte file id of every cached file
// removed at its last close.
void HTAdmit_SetCloseCallback(void (*fn)(const unsigned char* fileId));

// The store's printers: "[stamp] text" queued as an event-log (kind 4) or
// error-log (kind 3) line, 0 when the line could not be allocated; and the
// trace printer (standard error).
int HTAdmit_CacheEventMsg(const char* text);
int HTAdmit_CacheErrorMsg(const char* text);
int HTAdmit_CacheTrace(const char* text);
// The store's thread-start hook (called with 0); does nothing.
void HTAdmit_CacheThreadStart(int arg);

// The garbage-collection policy of the GarbageCollection switch and the
// CacheAlgorithm word (any case): 0 off, 1 lru, 2 bandwidth (also for a
// word it does not know, which is logged), 3 responsetime, 4 blend, 5 lrc.
int HTAdmit_GcPolicy(int garbageCollection, const char* algorithm);

// The collector's callouts when a GCAdvisor step is configured: its thread
// becomes a cache thread of the engine; each file it values is offered to
// the "gcadvisor" plug-ins. Value and flag are 0.0 and 1.0 (the store's
// own valuation) unless a plug-in handled the step (200).
void HTAdmit_GcThreadEnter(void);
void HTAdmit_GcThreadLeave(void);
void HTAdmit_GcAdvisor(const char* fileId, int usage, double a, double b, double c, double d, double e, double* value,
                       double* flag);

// What one gcadvisor run offers and collects, for the plug-in side: the
// five arguments as given (doubles) and the value and flag to hand back.
struct HTGcAdvice {
  double args[5];
  double value;
  double flag;
  int active;  // 1 while the step runs
};
// The calling thread's record.
HTGcAdvice* HTAdmit_GcAdvice(void);
