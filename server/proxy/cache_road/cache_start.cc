// The cache store of a configuration: its creation from the configuration,
// the functions the store calls back into the engine (message and trace
// printers, the thread-start hook, the garbage collector's plug-in advisor
// and the delete notice), and the list of the most used cached files for
// the hits file.
#include "server/proxy/cache_road/cache_start.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/trace.h"
#include "server/cache/cache_instance.h"
#include "server/cache/device_format.h"
#include "server/cache/store_hooks.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/static_config.h"
#include "server/proxy/cache_road/admission.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTraceGc = HT_TRACE_EXPIRY;
constexpr HTTraceComponent kTraceHits = HT_TRACE_CACHE;
// The limit includes the terminator and the stamp, so a longer message is cut off at its end.
constexpr size_t kPrinterLine = 256;

// Hook registration and admission setup are process-wide, while HTAdmit_CacheInit runs for a
// configuration and may run again; the flags keep both to one run.
std::once_flag g_hooksOnce;
std::once_flag g_admissionOnce;

// The advice one gcadvisor run works on: the arguments the collector gives
// and the value and flag a plug-in hands back.
thread_local HTGcAdvice t_advice;

// One printer line: "[stamp] text" in a 256-byte heap buffer.
char* stampedLine(const char* text) {
  // A failed allocation gives NULL, and both printers then return 0 without logging.
  char* line = static_cast<char*>(malloc(kPrinterLine));
  if (!line) return nullptr;
  char stamp[64];
  HTTime_logStamp(HTTime_now(), 0, stamp);
  snprintf(line, kPrinterLine, "[%s] %s", stamp, text ? text : "");
  return line;
}

// Adapts the printer, which returns an int, to the void callback the store takes.
void traceHook(const char* text) { HTAdmit_CacheTrace(text); }

struct Policy {
  const char* word;
  int policy;
};
// The words are compared whole and without regard to case. No row uses 0, which HTAdmit_GcPolicy
// returns when garbage collection is off.
const Policy kPolicies[] = {{"lru", 1}, {"responsetime", 3}, {"blend", 4}, {"lrc", 5}, {"bandwidth", 2}};

// A negative setting becomes 0 instead of wrapping to a huge unsigned value.
uint32_t u32(long v) { return v < 0 ? 0u : static_cast<uint32_t>(v); }
// Out-of-range settings are clamped, so 70000 becomes 65535 and -5 becomes 0.
uint16_t u16(long v) { return v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

// Enters one file into the list, most used first (the whole list is kept
// in order; a full list takes a new file only in place of a less used one).
void enterHit(HTHitsTable* table, const unsigned char* fileId, uint16_t usage) {
  HTHitsEntry* e = table->entries;
  int at = -1;
  // The search covers the whole list because the order is by hits, not by id; it keeps a file from
  // being entered twice.
  for (int i = 0; i < table->count; ++i) {
    if (memcmp(e[i].fileId, fileId, HTC_FILE_ID_SIZE) == 0) {
      at = i;
      break;
    }
  }
  if (at >= 0) {
    if (e[at].hits == usage) return;
    e[at].hits = usage;
  } else if (table->count < table->capacity) {
    at = table->count++;
    memcpy(e[at].fileId, fileId, HTC_FILE_ID_SIZE);
    e[at].hits = usage;
  } else {
    // The last entry has the fewest hits, so it is the one to replace. A tie keeps the entry
    // already there. Reading count - 1 needs a capacity above 0, which genHits checks first.
    if (usage <= e[table->count - 1].hits) return;
    at = table->count - 1;
    memcpy(e[at].fileId, fileId, HTC_FILE_ID_SIZE);
    e[at].hits = usage;
  }
  // Only the entry at this position can be out of order, so neighbour swaps restore the order.
  // With room for three and hits 9, 7, 4, a new file with 8 replaces the 4, giving 9, 7, 8; one
  // swap makes it 9, 8, 7 and lowest becomes 7.
  while (at > 0 && e[at - 1].hits < e[at].hits) {
    HTHitsEntry t = e[at - 1];
    e[at - 1] = e[at];
    e[at] = t;
    --at;
  }
  // This moves an entry down only when a file already listed comes back with a smaller count; a
  // new file starts at the end and has nothing below it.
  while (at + 1 < table->count && e[at + 1].hits > e[at].hits) {
    HTHitsEntry t = e[at + 1];
    e[at + 1] = e[at];
    e[at] = t;
    ++at;
  }
  table->lowest = e[table->count - 1].hits;
}

}  // namespace

int HTAdmit_CacheEventMsg(const char* text) {
  char* line = stampedLine(text);
  if (!line) return 0;
  return HTLogString(4, line, nullptr);
}

int HTAdmit_CacheErrorMsg(const char* text) {
  char* line = stampedLine(text);
  if (!line) return 0;
  return HTLogString(3, line, nullptr);
}

// The text goes through "%s" so that percent signs in it are not read as format directives.
int HTAdmit_CacheTrace(const char* text) { return tfprintf(stderr, "%s", text ? text : ""); }

void HTAdmit_CacheThreadStart(int) {}

void HTAdmit_SetCloseCallback(void (*fn)(const unsigned char* fileId)) {
  // A null function is ignored, so it cannot be used to clear a callback registered earlier.
  if (fn) HTCFs_RegisterDeleteCallback(fn);
}

void HTAdmit_RegisterHooks(void) {
  std::call_once(g_hooksOnce, [] {
    HTCFs_SetEventLogCallbacks(HTAdmit_CacheEventMsg, HTAdmit_CacheErrorMsg);
    HTCFs_SetTraceCallback(traceHook);
    HTCFs_SetThreadStartCallback(HTAdmit_CacheThreadStart);
  });
}

// Gives the collector's thread a thread context, which HTAdmit_GcAdvisor needs to run the plug-in
// step. HTAdmit_CacheInit hands over the enter, advise and leave functions together, or none of
// them.
void HTAdmit_GcThreadEnter(void) {
  LTHD* l = HTThreadCtx_setKind(HT_KIND_CACHE);
  HTThreadCtx_enterWork(HT_KIND_CACHE, l);
}

void HTAdmit_GcThreadLeave(void) {
  // Undoes the enter function in reverse order: the work is left before the context is ended. A
  // thread without a context has nothing to undo.
  LTHD* l = HTThreadCtx_current();
  if (!l) return;
  HTThreadCtx_leaveWork(HT_KIND_CACHE, l);
  HTThreadCtx_exit(HT_KIND_CACHE, l);
}

// The record is thread-local, so the caller must be on the thread that runs the advisor; another
// thread would get its own, unrelated record.
HTGcAdvice* HTAdmit_GcAdvice(void) { return &t_advice; }

void HTAdmit_GcAdvisor(const char* fileId, int usage, double a, double b, double c, double d, double e, double* value,
                       double* flag) {
  (void)usage;  // the usage count is not passed on
  LTHD* l = HTThreadCtx_current();
  STHD* s = l ? HTSthd(l) : nullptr;
  if (s) s->rq.step = HT_STEP_GCADVISOR;
  char hex[41] = "";
  if (fileId) HTCFs_FileIdToHex(reinterpret_cast<const unsigned char*>(fileId), hex);
  HTTRACE(kTraceGc, "gc.......... calling gc-advisor for \"%s\".\n", hex);
  // Clears what the previous file's run left, then sets the defaults a plug-in may overwrite. The
  // active mark is up only while the step runs.
  t_advice = HTGcAdvice{};
  t_advice.args[0] = a;
  t_advice.args[1] = b;
  t_advice.args[2] = c;
  t_advice.args[3] = d;
  t_advice.args[4] = e;
  t_advice.value = 0.0;
  t_advice.flag = 1.0;
  t_advice.active = 1;
  // Without a thread context no plug-in can run, and the result 0 leads to the default answers
  // below.
  int rc = l ? ApiStep_run(HT_API_STEP_GCADVISOR, l) : 0;
  t_advice.active = 0;
  // Only a result of 200 makes the plug-in's value and flag count. After any other result the
  // collector gets 0.0 and 1.0, even if the plug-in had changed the record.
  if (value) *value = rc == 200 ? t_advice.value : 0.0;
  if (flag) *flag = rc == 200 ? t_advice.flag : 1.0;
}

// Chooses the policy number for the store: 0 with collection off, else the word's number, else 2.
// For example "LRC" gives 5, while an unlisted word is logged and gives 2.
int HTAdmit_GcPolicy(int garbageCollection, const char* algorithm) {
  if (!garbageCollection) return 0;
  if (!algorithm || !*algorithm) return 2;
  for (const Policy& p : kPolicies) {
    if (strcasecomp(algorithm, p.word) == 0) return p.policy;
  }
  HTLog_error("CacheAlgorithm %s is not known; the bandwidth policy is used.\n", nullptr, algorithm);
  return 2;
}

void HTAdmit_CacheInit(HTConfigData* cfg, LTHD* l) {
  // This return leaves cfg->cache as it was, unlike a failed creation, which sets it to NULL.
  if (!cfg || HTMyStaticConfig.cachingOff) return;
  // The hooks go in before the store is created, so that messages from the creation already reach
  // the engine's printers.
  HTAdmit_RegisterHooks();
  std::call_once(g_admissionOnce, [] { HTAdmit_ORUInit(); });
  const int policy = HTAdmit_GcPolicy(!cfg->gcOff, cfg->cacheAlgorithm);
  const bool advisor = (cfg->apiSteps & HT_API_GCADVISOR) != 0;
  HTCGcStartupCallout enter = advisor ? HTAdmit_GcThreadEnter : nullptr;
  HTCGcEvalCallout eval = advisor ? HTAdmit_GcAdvisor : nullptr;
  HTCGcShutdownCallout leave = advisor ? HTAdmit_GcThreadLeave : nullptr;
  // Zero or negative settings for block size, lifetime and load threshold select the defaults
  // here; the memory size has no default, and a negative one becomes 0.
  const uint32_t blockSize = cfg->blockSize > 0 ? u32(cfg->blockSize) : 8192u;
  const uint32_t memory = u32(cfg->cacheMemory);
  const uint32_t lifetime = cfg->cacheClean > 0 ? u32(cfg->cacheClean) : 2592000u;
  const uint32_t loadThreshold = cfg->gcLoadTimeThreshold > 0 ? u32(cfg->gcLoadTimeThreshold) : 30u;
  int error = 0;
  HTCFsHandle* handle = nullptr;
  // Configured devices select the device store; without any, the cache is created in memory, and
  // the per-device collection and header block settings are not used.
  if (cfg->cacheDeviceCount > 0) {
    const char** paths =
        static_cast<const char**>(calloc(static_cast<size_t>(cfg->cacheDeviceCount) + 1, sizeof(char*)));
    if (!paths) HTMemory_outOfMemory("QTRCACHE", "server/proxy/cache_start", __LINE__, sizeof(char*));
    int n = 0;
    HTList* cur = cfg->cacheDevices;
    while (void* o = HTList_nextObject(&cur)) {
      // The bound protects the array when the list is longer than the device count. The store is
      // given n, the number of paths really filled in, in case the list is shorter.
      if (n < cfg->cacheDeviceCount) paths[n++] = static_cast<const char*>(o);
    }
    HTCFs_Create(blockSize, memory, u32(n), paths, u32(policy), cfg->gcPerDevice ? 1u : 0u, u16(cfg->gcLowWater),
                 u16(static_cast<long>(cfg->gcHighWater)), enter, eval, leave, u32(cfg->gcRecentAccess), lifetime,
                 cfg->cacheMinSize, cfg->gcFileMax, loadThreshold, u32(cfg->headerBlockCachePercent),
                 cfg->keepExpired ? 1u : 0u, cfg->importCacheImageFrom, cfg->exportCacheImageTo, &handle, &error);
    // Frees the pointer array only; the path strings belong to the configuration's device list.
    free(paths);
  } else {
    HTCFs_MemCreate(blockSize, memory, u32(policy), u16(cfg->gcLowWater), u16(static_cast<long>(cfg->gcHighWater)),
                    enter, eval, leave, u32(cfg->gcRecentAccess), lifetime, cfg->cacheMinSize, cfg->gcFileMax,
                    loadThreshold, cfg->keepExpired ? 1u : 0u, cfg->importCacheImageFrom, cfg->exportCacheImageTo,
                    &handle, &error);
  }
  if (error != 0 || !handle) {
    HTLog_error("%s", l, HTMsg(HT_MSG_CACHE_NOT_INITIALIZED));
    HTTRACE(HT_TRACE_CGI, "Cache....... creation failed with store error %d.\n", error);
    cfg->cache = nullptr;
    return;
  }
  cfg->cache = handle;
}

void genHits(HTHitsTable* table, HTCFsHandle* fs, LTHD*) {
  HTTRACE_AT(kTraceHits, HT_TRACE_LEVEL_VERBOSE, "genHits..... Iterating proxy cache\n");
  // The table is not cleared here: files found now are merged into the entries it already holds.
  if (!table || !table->entries || table->capacity == 0 || !fs) return;
  HTCIterator iter;
  int error = 0;
  HTCIter_Begin(fs, &iter, &error);
  if (error != 0) {
    HTTRACE_AT(kTraceHits, HT_TRACE_LEVEL_VERBOSE, "ERROR....... Failed to create iterator for proxy cache\n");
    return;
  }
  unsigned char record[HTC_HEADER_SIZE];
  while (HTCIter_Next(&iter, record, &error)) {
    HTCDiskHeader h;
    HTCDiskHeader_Decode(record, &h);
    // The iteration also yields records of other kinds, and the file part of the union is
    // meaningful only for this one.
    if (h.kind != HTC_KIND_FILE) continue;
    enterHit(table, h.u.file.fileId, h.u.file.usageCount);
  }
  // An error ends the loop early, but the entries gathered so far stay in the table and the
  // iterator is still closed below.
  if (error != 0) HTTRACE_AT(kTraceHits, HT_TRACE_LEVEL_VERBOSE, "ERROR....... Failed to iterate proxy cache\n");
  HTTRACE_AT(kTraceHits, HT_TRACE_LEVEL_VERBOSE, "genHits..... done iterating proxy cache\n");
  HTCIter_Done(&iter);
}
