// Defaults of the static block and of a configuration, and the freeing of
// what a configuration owns.
#include <stdlib.h>
#include <string.h>
#include <initializer_list>
#include <mutex>

#include "corvlib/assoc.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/template.h"
#include "server/config/config_data.h"
#include "server/config/config_reader.h"
#include "server/config/config_values.h"
#include "server/config/connect_lists.h"
#include "server/config/main_parser.h"
#include "server/config/once_only.h"
#include "server/config/pattern_values.h"
#include "server/config/plugin_classes.h"
#include "server/config/rule_db.h"
#include "server/config/squid.h"
#include "server/config/static_config.h"
#include "server/pics/rules.h"
#include "server/streams/zfilter.h"
#include "server/utils/log_config.h"

// Both kinds of settings are reset the same way: first the heap memory they own is released and
// its pointers set to NULL, then the start values are assigned. HTConfigData_new runs this on a
// zero-filled record, the directive parsers overwrite the values during a load, and
// HTConfigData_delete ends with the same freeing code. The static block is one object shared by
// the whole process, and each configuration points at it. Its trace log path has a lock of its own
// because it can be replaced while threads run.
HTStaticConfig HTMyStaticConfig;

namespace {
std::mutex g_traceLogLock;  // guards HTMyStaticConfig.traceLog after start-up
}  // namespace

// Returns a copy made under the lock, so the caller's text stays valid when HTConfig_setTraceLog
// frees the old path. An unset path comes back as empty text.
std::string HTConfig_traceLog(void) {
  std::lock_guard<std::mutex> g(g_traceLogLock);
  return HTMyStaticConfig.traceLog ? HTMyStaticConfig.traceLog : "";
}

void HTConfig_setTraceLog(const char* path) {
  // Copying comes before the free below, so a path that is the current text itself is still read
  // intact, and the allocation happens outside the lock. NULL clears the setting.
  char* copy = path ? HTConfig_strdup(path) : nullptr;
  std::lock_guard<std::mutex> g(g_traceLogLock);
  free(HTMyStaticConfig.traceLog);
  HTMyStaticConfig.traceLog = copy;
}

namespace {

int g_isService = 0;

// Takes the pointer by reference so the owner's field itself becomes NULL. A second call then
// frees nothing, which is what lets the resets below be repeated.
void freeText(char*& text) {
  free(text);
  text = nullptr;
}

// Frees a list whose objects are plain heap blocks.
void freeHeapList(HTList*& list) {
  if (!list) return;
  while (void* object = HTList_pop(list)) free(object);
  HTList_delete(list);
  list = nullptr;
}

// Templates own more than one plain block, so they go through HTTemplate_free; freeHeapList is for
// texts and flat records.
void freeTemplateList(HTList*& list) {
  if (!list) return;
  while (void* t = HTList_pop(list)) HTTemplate_free(static_cast<HTTemplate*>(t));
  HTList_delete(list);
  list = nullptr;
}

void freeSiteList(HTList*& list) {
  if (!list) return;
  while (void* object = HTList_pop(list)) {
    auto* site = static_cast<HTDirectiveSite*>(object);
    // Clearing releases what the record holds, such as its copy of the file name; the record is a
    // separate heap block and goes next.
    HTDirectiveSite_clear(site);
    free(site);
  }
  HTList_delete(list);
  list = nullptr;
}

// A text field added to the static block must be added here too: HTConfig_setStaticDefaults
// overwrites the whole block afterwards, and a pointer not listed would be lost.
void freeStaticContents(HTStaticConfig& s) {
  for (char** text : {&s.hostname,
                      &s.pidFile,
                      &s.userId,
                      &s.groupId,
                      &s.serverRoot,
                      &s.headerServerName,
                      &s.ruleFile,
                      &s.accessLog,
                      &s.agentLog,
                      &s.proxyAccessLog,
                      &s.cacheAccessLog,
                      &s.cgiErrorLog,
                      &s.errorLog,
                      &s.eventLog,
                      &s.traceLog,
                      &s.logFileDateExt,
                      &s.timeStampId,
                      &s.webMasterEMail,
                      &s.webMasterAddress,
                      &s.webMasterSocksServer,
                      &s.smtpServer,
                      &s.snmpCommunity,
                      &s.cacheMatchLanguageOmni,
                      &s.cdfRestartFile,
                      &s.sslVersion,
                      &s.tlsVersion,
                      &s.keyRing,
                      &s.keyRingStash}) {
    freeText(*text);
  }
  freeHeapList(s.inheritEnv);
  freeHeapList(s.disinheritEnv);
  freeHeapList(s.ports);
}

}  // namespace

// Takes no lock, not even for the trace log path, so it must run while no other thread uses the
// block. HTConfig_init calls it before it creates the first configuration.
void HTConfig_setStaticDefaults(void) {
  HTStaticConfig& s = HTMyStaticConfig;
  freeStaticContents(s);
  // Must follow the freeing, since it overwrites every pointer. Fields not assigned below keep the
  // value they get here.
  s = HTStaticConfig{};
  s.port = 80;
  s.mainPort = 80;
  s.acceptThreads = 1;
  s.transmogrifiedWarning = 1;
  // Default texts are heap copies, never literals, because the next reset or a directive that
  // replaces them passes the old pointer to free.
  s.userId = HTConfig_strdup("nobody");
  s.groupId = HTConfig_strdup("nobody");
  s.logQueueFullAction = HT_LOGQ_WAIT;
  s.maxLogQueueLength = 32768;
  s.logFormat = 1;
  s.dateWithMonthNumber = 1;
  s.timeStampEnable = 2;
  s.cacheIoTimeout = 4000;
  s.cacheMatchLanguageQuality = 0.001f;
  s.oruCellSize = 100;
  s.oruNumStripes = 29;
  s.oruCellsPerStripe = 47;
  s.connThreads = 5;
  s.maxActiveThreads = 100;
  s.healthMonitorInterval = 30;
  s.healthMonitorQueueLimit = 163840;
  s.healthMonitorLifetimeLimit = 36000;
  s.sslPort = 443;
  s.sslPortCopy = 443;
  s.sslAcceptThreads = 1;
  s.sslRenegotiation = 1;
  s.sslV2Timeout = 50;
  s.sslV3Timeout = 1000;
  s.sslVersion = HTConfig_strdup("ALL");
  s.tlsOnly = 1;
  s.tlsCbcPadding = 1;
  s.tlsVersion = HTConfig_strdup("ALL");
  s.imsToServer = 1;
  s.enableTcpNoDelay = 3;
  s.breakRequestLoop = -1;
  s.unescapeDocumentUrl = 1;
  s.virtualHostTranslation = 3;
  s.iocpDelayedPutSession = 1;
  // Linux drops a connect (the client retries after a second) once this
  // many connections wait to be accepted: 16 is lost within a burst.
  s.listenBacklog = 1024;
}

// Returns the flag just stored, not the previous one.
int SetIsNTService(int flag) {
  g_isService = flag;
  return flag;
}

int GetIsNTService(void) { return g_isService; }

void HTConfigData_freeExternalCacheManagers(HTConfigData* c) {
  if (!c->externalCacheManagers) return;
  while (void* object = HTList_pop(c->externalCacheManagers)) {
    auto* manager = static_cast<HTExternalCacheManager*>(object);
    free(manager->name);
    free(manager);
  }
  HTList_delete(c->externalCacheManagers);
  c->externalCacheManagers = nullptr;
}

// The list is created at the first site, so NULL means the directive was not seen. A NULL file is
// recorded as an empty name.
void HTConfigData_addSite(HTList** list, const char* file, int line) {
  if (!list) return;
  if (!*list) *list = HTList_new();
  // Allocated as a plain heap block because freeSiteList releases the record with free, not
  // delete.
  auto* site = static_cast<HTDirectiveSite*>(HTMemory_malloc(sizeof(HTDirectiveSite), "HTConfig", "addSite", __LINE__));
  *site = HTDirectiveSite_make(file ? file : "", line);
  HTList_append(*list, site);
}

// HTConfigData_new passes a NULL lthd, so everything called from here has to work without a
// thread.
void HTConfigData_setDefaults(HTConfigData* c, LTHD* lthd) {
  // Whatever the fields held goes first, so the call is also a reset.
  HTConfigData_freeContents(c, lthd);

  c->inputTimeout = 120;
  // In seconds: 43200 is 12 hours, against 2 minutes for input.
  c->outputTimeout = 43200;
  c->scriptTimeout = 300;
  c->persistTimeout = 60;
  c->readTimeout = 300;
  c->clientReadTimeout = 0;
  // While this is 0, a ReadTimeout directive may still set the client time-out as well; an
  // explicit ClientReadTimeout ends that.
  c->clientReadTimeoutSet = 0;
  c->flexibleTimeouts = 1;

  c->iconsConfigured = 0;
  c->iconUrl = HTConfig_strdup("/kxicons/");
  c->metaDir = HTConfig_strdup(".web");
  c->metaSuffix = HTConfig_strdup(".meta");
  c->alwaysWelcome = 1;
  c->acceptAnything = 1;
  c->imbeds = 0;
  c->imbedsHtmlOnly = 0;
  c->maxContentLengthBuffer = 51200;
  c->maxPersistRequest = 5;
  c->proxyPersistence = 1;
  c->outboundPersistence = 1;
  c->dnsLookup = 0;
  c->performanceCounters = 1;
  c->pureProxy = 1;
  c->flexibleSocks = 1;
  c->proxyRulesPresent = 0;

  HTLogConfig_init(c);
  c->enabledMethods = 0;
  c->methodPlugins = 0;
  c->execDirPass = 0;
  c->apiSteps = 0;
  // The freeing at the top has already emptied these lists, so this call and the clear calls after
  // it start from empty fields.
  ApiClassListFree(c, lthd);
  HTRuleDB_clear(c, lthd);
  c->junctionRewrite = 0;
  c->junctionRewriteScope = 0;
  c->junctionReplaceUrlPrefix = 0;
  c->junctionRewriteSetCookiePath = 0;
  c->compressionRecoverMode = 0;
  ZFILTER_freeConfig(&c->compression);
  c->populateAbsUri = 0;
  HTReverseDB_clear(c);
  CacheRuleDB_clear(c);

  c->maxExpiryDefault = 5184000;
  c->cacheClean = 2592000;
  c->unusedExpiryDefault = 1209600;
  c->defaultExpiryDefault = 0;
  c->refreshIntervalDefault = 1209600;
  c->cacheTimeMargin = 120;
  c->keepExpired = 0;
  c->cacheExpiryCheck = 0;
  c->cacheNoConnect = 0;
  c->cacheLocalDomain = 1;
  c->proxyIgnoreNoCache = 0;
  c->ignoreClientSideCacheControl = 0;
  c->autoCacheRefresh = 1;
  c->cacheRefreshTime = 0;
  c->cacheReloadInterval = 0;
  c->cacheMinSize = 0;
  c->aggressiveNoRevalidate = 0;
  c->cacheAgentSchedule = HT_CACHE_AGENT_NO_SCHEDULE;
  c->cacheByIncomingUrl = 0;
  c->loadTopCached = 0;
  c->oruLargeFileSize = 51200;
  c->cacheMemory = 0;
  c->cacheMonTool = 0;
  c->blockSize = 8192;
  c->gcOff = 0;
  c->gcPerDevice = 0;
  c->gcFileMax = 0;
  c->gcLowWater = 60;
  c->gcHighWater = 90;
  c->gcRecentAccess = 60;
  c->gcLoadTimeThreshold = 30;
  c->headerBlockCachePercent = 90;
  c->cacheFileUpdatingTimeout = 0;
  c->proxyHeaderScope = 51;
  // The low four bits are for requests and the next four for replies, so 0x33 gives both
  // directions the value 3.
  c->proxyVia = 0x33;
  c->hiddenProxyRules = 0;
  c->sslTunneling = 1;
  // Differs from HTConnectLists_free, which ran above: this puts the default lists back, no ports
  // and the negated target "127.*", instead of leaving them empty.
  HTConnectLists_reset(c);
  c->proxyForwardLabels = 0;
  c->httpsCheckRoot = 1;
  HTPicsRule_deleteAll(c, lthd);
  // Post-load frees this array and so does the reset above, so each fresh set of defaults needs a
  // new one before directives are read.
  if (!c->onceOnlyDirectives) c->onceOnlyDirectives = HTConfig_buildWarnArray();

  HTCyberPatrol& cp = c->cyberPatrol;
  // The three texts of this record were freed above, so overwriting their pointers loses nothing.
  cp = HTCyberPatrol{};
  // The first period spans the whole day, while the second starts and ends at 00:00 and so has no
  // length. Each text takes 6 of the 10 bytes with its terminator.
  strcpy(cp.from1, "00:00");
  strcpy(cp.until1, "24:00");
  strcpy(cp.from2, "00:00");
  strcpy(cp.until2, "00:00");
}

// Works on a new zero-filled record as well as a loaded one, and may be repeated. No thread may
// still be using the configuration. Plain number settings mostly keep their values, so it is not a
// reset by itself.
void HTConfigData_freeContents(HTConfigData* c, LTHD* lthd) {
  if (!c) return;
  for (char** text :
       {&c->iconUrl, &c->userDirText, &c->userDir, &c->metaDir, &c->metaSuffix, &c->socksConfigFile, &c->cacheAlgorithm,
        &c->importCacheImageFrom, &c->exportCacheImageTo, &c->proxyFrom.text, &c->proxySendClientAddress.text,
        &c->proxyUserAgent.text, &c->cyberPatrol.list, &c->cyberPatrol.additionalUrls, &c->cyberPatrol.exceptionUrls}) {
    freeText(*text);
  }
  for (char*& page : c->errorPages) freeText(page);
  HTLogFilter_freeAll(c, lthd);
  ApiClassListFree(c, lthd);
  HTRuleDB_clear(c, lthd);
  HTReverseDB_clear(c);
  CacheRuleDB_clear(c);
  HTInvalidateDB_clear(c);
  HTConnectLists_free(c);
  ZFILTER_freeConfig(&c->compression);
  // Called without a test, so it receives NULL for a configuration that has no document roots, as
  // at creation.
  HTAssoc_delete(c->documentRoots);
  c->documentRoots = nullptr;
  freeTemplateList(c->noCaching);
  freeTemplateList(c->cacheOnly);
  // Each entry owns its template, so freeHeapList would leak it; the template goes before the
  // entry that points to it.
  if (c->cacheQueries) {
    while (void* object = HTList_pop(c->cacheQueries)) {
      auto* query = static_cast<HTCacheQuery*>(object);
      HTTemplate_free(query->tmpl);
      free(query);
    }
    HTList_delete(c->cacheQueries);
    c->cacheQueries = nullptr;
  }
  for (pt** list :
       {&c->maxExpiry, &c->unusedExpiry, &c->defaultExpiry, &c->forcedExpiry, &c->refreshInterval, &c->lmFactor}) {
    pt_freeList(*list);
    *list = nullptr;
  }
  HTConfigData_freeExternalCacheManagers(c);
  freeHeapList(c->noProxyHeader);
  freeHeapList(c->cacheDevices);
  // The count must always match the list, so it drops to 0 together with it.
  c->cacheDeviceCount = 0;
  freeHeapList(c->ignoredCookieNames);
  // AggressiveCaching is kept in two forms, compiled templates here and the texts as written in
  // the next list, hence two different ways of freeing.
  freeTemplateList(c->noRevalidate);
  freeHeapList(c->aggressivePatterns);
  freeHeapList(c->cacheQueryPatterns);
  freeHeapList(c->junctionCookieNames);
  HTJunction_freePrefixes(c);
  // The rules point at the protection setup built from Squid directives, so it is freed only after
  // HTRuleDB_clear has removed them.
  HTSquid_free(c, lthd);
  HTPicsRule_deleteAll(c, lthd);
  HTConfig_freeWarnArray(c->onceOnlyDirectives);
  c->onceOnlyDirectives = nullptr;
  // Post-load normally deletes these parse-time lists; freeing them here covers a configuration
  // that is dropped without ever being loaded.
  freeHeapList(c->http10Patterns);
  freeSiteList(c->http10OffSites);
  freeHeapList(c->appendCrlfPatterns);
  freeSiteList(c->aggressiveOffSites);
  freeSiteList(c->cacheQueriesNeverSites);
}
