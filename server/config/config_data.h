// HTConfigData: one configuration object, everything a restart may change.
//
// A configuration is heap memory, zero-filled at creation, filled by the
// directive parsers while it is loaded and post-processed, and read-only
// once HTConfig_loadAll has returned it: threads read it without a lock.
// Only its user count and doomed flag change later, atomically, and under
// the configuration lock wherever a change may free it (config_manager.cc).
// It owns every text, list and record it points to and is freed whole by
// its last user.
#pragma once
#include <stdint.h>

#include "corvlib/errorreply.h"
#include "server/config/directive_site.h"
#include "server/streams/zfilter.h"
#include "server/utils/log_config.h"
#include "server/utils/plugin_step_table.h"

struct LTHD;
struct HTList;
struct HTAssoc;
struct HTTemplate;
struct HTLibConfig;
struct HTStaticConfig;
struct HTRuleEntry;
struct HTRuleTree;
struct HTCFsHandle;
struct HTWarnItem;
struct HTAAProt;
struct HTSquidImport;
struct pt;
struct HTPortRange;
struct HTIpMask;

// Which cache-agent schedule directive a configuration read last.
enum HTCacheAgentScheduleKind {
  HT_CACHE_AGENT_NO_SCHEDULE = 0,
  HT_CACHE_AGENT_AT_TIME = 1,   // CacheRefreshTime: once a day at a time
  HT_CACHE_AGENT_INTERVAL = 2,  // CacheReloadInterval: every interval
};

// One per-URL CacheQueries setting.
struct HTCacheQuery {
  int mode;
  HTTemplate* tmpl;
};

// One ExternalCacheManager entry.
struct HTExternalCacheManager {
  char* name;
  int maxExpiry;  // seconds
};

// A proxy header text with its on/off word.
struct HTProxyHeader {
  char* text;
  int on;
};

// Content-filter settings of the FilterCyberPatrol directives.
#define HT_CYBERPATROL_TIME_MAX 9  // characters of a period time
struct HTCyberPatrol {
  int on;
  char* list;  // list file
  int ruleMask;
  char from1[HT_CYBERPATROL_TIME_MAX + 1];
  char until1[HT_CYBERPATROL_TIME_MAX + 1];
  char from2[HT_CYBERPATROL_TIME_MAX + 1];
  char until2[HT_CYBERPATROL_TIME_MAX + 1];
  int weekdays;          // Sunday 0x1 ... Saturday 0x40
  char* additionalUrls;  // "," before each URL; NULL before the first
  int additionalCount;
  char* exceptionUrls;  // the same for the exception URLs
  int exceptionCount;
};

struct HTConfigData {
  int users;   // threads using this configuration (moved atomically; see config_manager.cc)
  int doomed;  // a newer configuration replaced this one
  // The user count moves with every connection a thread ends, while every
  // thread reads the fields below for every request: they start a cache line
  // further on, wherever the record lies.
  char useLinePad[64 - 2 * sizeof(int)];
  int number;  // configuration number, 1, 2, 3, ...
  HTLibConfig* libConfig;
  HTStaticConfig* staticConfig;

  // Time-outs, seconds.
  int inputTimeout;
  int outputTimeout;
  int scriptTimeout;
  int persistTimeout;
  int readTimeout;
  int clientReadTimeout;     // 0 not set
  int clientReadTimeoutSet;  // ClientReadTimeout was given: ReadTimeout no longer sets it
  int flexibleTimeouts;

  // Documents.
  int iconsConfigured;
  char* iconUrl;
  char* userDirText;  // read by the user-directory mapping
  int alwaysWelcome;
  char* userDir;  // template of "/~user" paths; NULL: no user directories
  int acceptAnything;
  char* metaDir;
  char* metaSuffix;
  int imbeds;
  int imbedsHtmlOnly;
  int maxContentLengthBuffer;  // bytes
  int maxPersistRequest;
  int proxyPersistence;
  int outboundPersistence;
  HTLogSettings log;
  int dnsLookup;
  int performanceCounters;
  int pureProxy;
  int flexibleSocks;
  int proxyRulesPresent;

  // Plug-in steps and methods.
  uint32_t apiSteps;        // one bit per configured plug-in step
  uint32_t enabledMethods;  // bit set of enabled methods (1 << method number)
  uint32_t methodPlugins;   // bit m - 1: the Enable line of method m (1-8) names a plug-in function
  HTList* apiClasses;       // ApiClass*, in file order
  // ApiClass* of each step, in the order the step meets them: the classes
  // of apiClasses by their step, kept beside it as classes come and go.
  HTList* apiStepClasses[HT_API_STEP_COUNT];
  int execDirPass;

  // Mapping rules.
  HTRuleEntry* rules;
  HTRuleEntry* rulesTail;
  HTRuleTree* ruleTree;
  HTList* namedProtections;  // (name, HTAAProt) records
  char* socksConfigFile;
  int junctionRewrite;
  int junctionRewriteScope;
  int junctionReplaceUrlPrefix;
  int junctionRewriteSetCookiePath;  // 1 once a JunctionRewriteSetCookiePath names a cookie
  HTList* junctionCookieNames;       // char*: cookies whose path is set to the junction
  // URLs left alone by junction rewriting (match = replacement) or rewritten
  // to a replacement: rule records with only the two templates set.
  HTRuleEntry* junctionPrefixes;
  HTRuleEntry* junctionPrefixesTail;
  int compressionRecoverMode;
  HTZFilterConfig compression;
  int populateAbsUri;  // http 1, https 2, both 3
  HTRuleEntry* reverseRules;
  HTRuleEntry* reverseRulesTail;
  HTRuleEntry* cacheRules;
  HTRuleEntry* cacheRulesTail;
  HTRuleEntry* invalidateRules;
  HTRuleEntry* invalidateRulesTail;
  HTAssoc* documentRoots;  // local address text -> document root

  // Caching and expiry.
  HTList* noCaching;  // HTTemplate*
  HTList* cacheOnly;  // HTTemplate*
  pt* maxExpiry;
  int maxExpiryDefault;
  int cacheClean;
  pt* unusedExpiry;
  int unusedExpiryDefault;
  pt* defaultExpiry;
  int defaultExpiryDefault;
  pt* forcedExpiry;
  pt* refreshInterval;
  int refreshIntervalDefault;
  pt* lmFactor;  // factor lists use pt::factor
  int cacheTimeMargin;
  int keepExpired;
  int cacheExpiryCheck;
  int cacheNoConnect;
  int cacheLocalDomain;
  int proxyIgnoreNoCache;
  int ignoreClientSideCacheControl;
  int autoCacheRefresh;
  int cacheRefreshTime;
  int cacheReloadInterval;
  // The cache agent's schedule directive this load read last (it is put in
  // force with the configuration): HT_CACHE_AGENT_*.
  int cacheAgentSchedule;
  HTList* cacheQueries;        // HTCacheQuery*
  HTList* cacheQueryPatterns;  // char*: the CacheQueries templates as written
  unsigned cacheMinSize;       // bytes
  HTList* noRevalidate;        // HTTemplate*: AggressiveCaching per URL
  HTList* aggressivePatterns;  // char*: the AggressiveCaching templates as written
  int aggressiveNoRevalidate;  // AggressiveCaching NOREVALIDATE was given
  int cacheByIncomingUrl;
  int loadTopCached;
  int oruLargeFileSize;  // bytes
  HTCFsHandle* cache;
  HTList* cacheDevices;  // char*: CacheDev, in file order
  int cacheDeviceCount;  // entries of cacheDevices
  int cacheDeviceWords[2];
  int cacheMemory;  // kilobytes; 0 no memory cache
  int cacheMonTool;
  int blockSize;
  int gcOff;
  int gcPerDevice;
  unsigned gcFileMax;  // bytes (GcFileMax is written in kilobytes by default)
  int gcLowWater;
  unsigned gcHighWater;
  int gcRecentAccess;
  int gcLoadTimeThreshold;
  char* cacheAlgorithm;
  int headerBlockCachePercent;
  int cacheFileUpdatingTimeout;
  char* importCacheImageFrom;
  char* exportCacheImageTo;
  HTList* externalCacheManagers;  // HTExternalCacheManager*
  HTList* ignoredCookieNames;     // char*: CacheIgnoreCookieName

  // Error pages: the web path of the ErrorPage of each error number
  // (heap), NULL for none. They belong to the configuration, so a reload
  // never frees a path that a request of the older configuration reads.
  char* errorPages[HT_ERROR_NUMBERS];

  // Headers towards origins.
  int proxyVia;  // ProxyVia: request bits in the low four, reply bits in the next four
  HTProxyHeader proxyFrom;
  HTProxyHeader proxySendClientAddress;
  HTProxyHeader proxyUserAgent;
  HTList* noProxyHeader;  // char*
  int proxyHeaderScope;
  int hiddenProxyRules;
  int sslTunneling;
  // Enable CONNECT lists, per configuration so a restart replaces them.
  HTPortRange* connectPorts;  // ports a tunnel may reach; none by default
  HTIpMask* connectClients;   // clients that may use CONNECT; empty: all
  HTIpMask* connectTargets;   // targets a tunnel may reach; by default the one negated entry "127.*"

  // Content filtering.
  int picsFilter;
  HTList* picsRules;
  HTWarnItem* onceOnlyDirectives;  // freed at post-load
  int proxyForwardLabels;
  int httpsCheckRoot;
  HTCyberPatrol cyberPatrol;

  // Squid directives of this load (NULL when there were none), consumed by
  // the Squid post-load step; and the protection setup the Squid proxy_auth
  // directives built, which the configuration's rules point at.
  HTSquidImport* squid;
  HTAAProt* squidProtection;

  // Parse-time records, deleted at post-load.
  HTList* http10Patterns;          // char*: SendHTTP10Outbound patterns as written
  HTList* http10OffSites;          // HTDirectiveSite*: SendHTTP10Outbound OFF
  HTList* appendCrlfPatterns;      // char*: AppendCRLFToPost templates as written
  HTList* aggressiveOffSites;      // HTDirectiveSite*: AggressiveCaching OFF
  HTList* cacheQueriesNeverSites;  // HTDirectiveSite*: CacheQueries NEVER
};

// A new configuration with its defaults (out of memory is fatal).
HTConfigData* HTConfigData_new(void);
// Frees the configuration and everything it owns.
void HTConfigData_delete(HTConfigData* configuration, LTHD* lthd);
// Sets the defaults of every field (freeing what the fields held).
void HTConfigData_setDefaults(HTConfigData* configuration, LTHD* lthd);
// Frees everything the configuration owns (the fields are left empty).
void HTConfigData_freeContents(HTConfigData* configuration, LTHD* lthd);
// Frees the ExternalCacheManager entries and drops the list.
void HTConfigData_freeExternalCacheManagers(HTConfigData* configuration);
// Records where a directive stood (a copy of the file name) in a site list.
void HTConfigData_addSite(HTList** list, const char* file, int line);
