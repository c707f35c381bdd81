// Settings records of one configuration, and the process's worker count.
#include "corvlib/libconfig.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "corvlib/apptable.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/ssl.h"
#include "corvlib/suffix.h"
#include "corvlib/template.h"

namespace {

// Creates, fills, bounds and releases the settings record of a configuration, and holds the worker
// count shared by the whole process. A record starts in HTLibConfig_new with defaults and fresh
// tables, gains copied texts and pairs through the add functions, and has its limits bounded by
// HTLibConfig_apply. HTLibConfig_freeData releases what the record owns and resets it for reuse;
// HTLibConfig_free then gives back the tables and the record itself.
std::atomic<int> g_threads{0};

char* copyText(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(HT_MALLOC(n));
  memcpy(copy, text, n);
  return copy;
}

void freeText(char*& text) {
  free(text);
  text = nullptr;
}

// Frees every object of a list with `freeOne`, then the list.
template <typename T>
void freeList(HTList*& list, void (*freeOne)(T*)) {
  // Lists are created on first use, so one that was never filled is still NULL here.
  if (!list) return;
  while (void* object = HTList_pop(list)) freeOne(static_cast<T*>(object));
  HTList_delete(list);
  list = nullptr;
}

void freeChars(char* text) { free(text); }
void freeTemplate(HTTemplate* t) { HTTemplate_free(t); }
void freePair(HTLibPair* pair) {
  free(pair->from);
  free(pair->to);
  free(pair);
}
void freeIcon(HTDirIcon* icon) {
  free(icon->path);
  free(icon->alt);
  free(icon->pattern);
  free(icon);
}

// Overwrites the record without freeing anything, so whatever it owned must be released first.
// HTLibConfig_new passes zeroed memory, and HTLibConfig_freeData calls this last.
void setDefaults(HTLibConfig* config) {
  HTProxyChain* chain = config->runtime.proxyChain;  // the engine's, kept
  *config = HTLibConfig{};
  config->runtime.proxyChain = chain;
  HTRuntimeConfig& r = config->runtime;
  r.cacheFileSizeLimit = HT_CACHE_FILE_SIZE_LIMIT_DEFAULT;
  r.continueCachingPercent = 75;
  r.dirShowMaxLength = 25;
  r.dirShowMinLength = 15;
  r.listingFlags = HT_LIST_ICONS | HT_LIST_SIZE | HT_LIST_DATE;
  r.dirShowDescription = 1;
  r.dirShowMaxDescrLength = 25;
  r.dirReadme = 1;
  r.ftpDirInfo = 1;
  r.maxSocketPerServer = 5;
  r.serverConnTimeout = 10;
  r.serverConnGCRun = 120;
  r.dnsTtl = 3600;
  r.dnsCache = 1;
  // These tables are made anew at each reset, so a record is usable straight after HTLibConfig_new
  // or HTLibConfig_freeData.
  r.methods = HTMethodTab_new();
  r.applications = HTAppTable_new();
  r.sslTables = HTSSL_tablesNew();
}

}  // namespace

HTLibConfig* HTLibConfig_new(void) {
  auto* config = static_cast<HTLibConfig*>(HT_CALLOC(1, sizeof(HTLibConfig)));
  setDefaults(config);
  return config;
}

// Only the tables and the record are released here. Lists and texts need HTLibConfig_freeData
// first; the new tables which that call leaves behind are then freed here.
void HTLibConfig_free(HTLibConfig* config) {
  if (config) {
    // A record freed without HTLibConfig_freeData still gives its tables back.
    HTSuffixTable_free(config->runtime.suffixes);
    HTMethodTab_free(config->runtime.methods);
    HTAppTable_free(config->runtime.applications);
    HTSSL_tablesFree(config->runtime.sslTables);
  }
  free(config);
}

void HTLibConfig_freeData(HTLibConfig* config) {
  if (!config) return;
  HTRuntimeConfig& r = config->runtime;
  freeList(r.http10Templates, freeTemplate);
  freeList(r.appendCrlfTemplates, freeTemplate);
  freeText(r.socksServer);
  freeList(r.socksRules, freeChars);
  freeText(r.directAccessDomain);
  // The array owns its strings, so they go before it. The count and the pointer are reset by
  // setDefaults below.
  for (int i = 0; i < r.sprayCount; ++i) free(r.sprayProxies[i]);
  free(r.sprayProxies);
  freeText(r.dirBackgroundImage);
  freeList(r.icons, freeIcon);
  freeList(r.dirHrefs, freePair);
  freeList(r.noResponseHeaders, freeChars);
  freeText(r.v2CipherSpecs);
  freeText(r.v3CipherSpecs);
  freeText(r.tlsV11CipherSpecs);
  freeText(r.tlsV12CipherSpecs);
  freeList(r.setCookieDomains, freePair);
  HTSuffixTable_free(r.suffixes);
  HTMethodTab_free(r.methods);
  HTAppTable_free(r.applications);
  HTSSL_tablesFree(r.sslTables);
  // Several pointers above were freed without being cleared. This reset replaces them, so a later
  // free does not meet them again, and proxyChain survives it.
  setDefaults(config);
}

void HTLibConfig_apply(HTLibConfig* config) {
  if (!config) return;
  HTRuntimeConfig& r = config->runtime;
  // Out-of-range limits are corrected silently instead of refused: a size above the maximum
  // becomes the maximum, and -5 becomes 0.
  if (r.cacheFileSizeLimit > HT_CACHE_FILE_SIZE_LIMIT_MAX) r.cacheFileSizeLimit = HT_CACHE_FILE_SIZE_LIMIT_MAX;
  if (r.cacheFileSizeLimit < 0) r.cacheFileSizeLimit = 0;
  if (r.limitRequestBody < 0) r.limitRequestBody = 0;
  if (r.limitRequestFields < 0) r.limitRequestFields = 0;
  if (r.limitRequestFieldSize < 0) r.limitRequestFieldSize = 0;
  if (r.maxSocketPerServer < 0) r.maxSocketPerServer = 0;
  config->applied = 1;
}

void HTLibConfig_set(HTLibConfig* config, int maxActiveThreads, int firstLoad) {
  if (!config) return;
  config->maxActiveThreads = maxActiveThreads;
  config->firstLoad = firstLoad ? 1 : 0;
}

void HTLibConfig_addText(HTList** list, const char* text) {
  if (!list || !text) return;
  // The list is made on the first add and stored through the caller's pointer, so a setting may
  // start out as NULL.
  if (!*list) *list = HTList_new();
  // The list owns a copy, so the caller keeps its own text; freeChars later releases the copy.
  HTList_append(*list, copyText(text));
}

void HTLibConfig_addPair(HTList** list, const char* from, const char* to) {
  if (!list || !from || !to) return;
  if (!*list) *list = HTList_new();
  // The pair and its two texts are three separate blocks, matching the three frees in freePair.
  auto* pair = static_cast<HTLibPair*>(HT_MALLOC(sizeof(HTLibPair)));
  pair->from = copyText(from);
  pair->to = copyText(to);
  HTList_append(*list, pair);
}

// A negative count is stored as 0.
void HTLib_setThreads(int threads) { g_threads.store(threads > 0 ? threads : 0); }
int HTLib_threads(void) { return g_threads.load(); }
