// Post-load processing of a configuration, and the start-up steps that size
// the engine from it.
#include "server/config/postload.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <initializer_list>

#include <string>

#include "corvlib/httime.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/memory.h"
#include "corvlib/socket.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/cgi/script_env.h"
#include "server/config/config.h"
#include "server/config/config_hooks.h"
#include "server/config/config_reader.h"
#include "server/config/config_values.h"
#include "server/config/once_only.h"
#include "server/config/pattern_values.h"
#include "server/config/plugin_classes.h"
#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "server/pics/rules.h"
#include "server/rca/rca.h"
#include "server/sorvel/socks_config.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/log_config.h"
#include "server/utils/log_files.h"

namespace {

// Finishes a configuration after its directives have been read: fills in defaults, corrects values
// that contradict each other, reports conflicts and frees records that were needed only for
// parsing. HTConfig_postLoad runs the steps in a fixed order and works on two kinds of state, the
// configuration being loaded and the process-wide static block. The host name, ports and log paths
// of the static block are settled on the first load alone. A reload instead loads plug-ins through
// a hook and then checks the external cache managers. The remaining functions handle the change of
// day and answer small queries.
constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;
constexpr int kMethodConnect = 8;  // method number of CONNECT
constexpr unsigned kConnectionLimitMax = 16000;
// Passing this count only produces a message; no port is dropped.
constexpr int kPortsAdvised = 16;
// Build settings.
constexpr const char* kDefaultCacheAlgorithm = "bandwidth";
constexpr const char* kPlaceholderMailDomain = "localhost.invalid";
constexpr const char* kVersion = "8.0";
constexpr const char* kBuildId = "8.0.0.13";

HTStaticConfig& S() { return HTMyStaticConfig; }

void setText(char*& field, const std::string& text) { HTConfig_setText(&field, text.c_str()); }

// For lists that own heap strings: frees the strings, then the list, and clears the caller's
// pointer so that a second call does nothing.
void freeTextList(HTList*& list) {
  if (!list) return;
  while (void* text = HTList_pop(list)) free(text);
  HTList_delete(list);
  list = nullptr;
}

// Reports each directive site of a list with a "file, line" message and
// frees the records.
void reportSites(HTList*& list, bool report, HTMsgNumber message, LTHD* lthd) {
  // The records are freed whether or not they are reported, so the list is gone after the call in
  // both cases.
  if (!list) return;
  while (void* object = HTList_pop(list)) {
    auto* site = static_cast<HTDirectiveSite*>(object);
    if (report) HTLog_error(HTMsg(message), lthd, site->file, site->line);
    HTDirectiveSite_clear(site);
    free(site);
  }
  HTList_delete(list);
  list = nullptr;
}

// Lowers every value of a per-URL list above `limit` to it, with a message
// naming the pattern.
void clampToCacheClean(pt* list, int limit, HTMsgNumber message, LTHD* lthd) {
  // With a limit of 3600, an entry of 7200 becomes 3600 and is reported, while one of exactly 3600
  // is left alone.
  for (pt* e = list; e; e = e->next) {
    if (e->value <= limit) continue;
    e->value = limit;
    HTLog_error(HTMsg(message), lthd, HTTemplate_pattern(e->tmpl));
  }
}

bool isTunnelRule(const HTRuleEntry* rule) {
  const char* t = rule->templateText;
  // "*:443" counts, because the text after "*:" reads as 443. "*:*" does not, because atoi gives
  // 0, and neither does a bare "*:".
  return rule->op == HT_RULE_PROXY && t && strlen(t) > 2 && strncmp(t, "*:", 2) == 0 && atoi(t + 2) > 0;
}

// Paths of the static block that are not absolute are taken below ServerRoot.
void resolveBelowServerRoot() {
  if (!S().serverRoot) return;
  for (char** field :
       {&S().accessLog, &S().agentLog, &S().proxyAccessLog, &S().cacheAccessLog, &S().cgiErrorLog, &S().errorLog,
        &S().eventLog, &S().traceLog, &S().cdfRestartFile, &S().pidFile, &S().keyRing, &S().keyRingStash}) {
    // Unset, empty and absolute paths stay as they are. With the root "/srv", "logs/access" is
    // taken as "/srv/logs/access" and then normalized.
    if (!*field || !**field || (*field)[0] == '/') continue;
    setText(*field, HTConfig_normalPath((std::string(S().serverRoot) + "/" + *field).c_str()));
  }
}

void checkPorts(LTHD* lthd) {
  // The main port is not in the ports list, so it is counted and compared separately.
  int listening = 1 + HTList_length(S().ports);
  bool adminClash = S().adminPort > 0 && S().adminPort == S().port;
  for (HTList* cur = S().ports; cur;) {
    auto* entry = static_cast<HTPortEntry*>(HTList_nextObject(&cur));
    if (!entry) break;
    adminClash = adminClash || entry->port == S().adminPort;
  }
  if (adminClash) {
    HTLog_error("Port %d already configured. Use different port for AdminPort. Ignoring AdminPort\n", lthd,
                S().adminPort);
    // Zero is the "no admin port" value, as the test above for a port greater than 0 shows. The
    // server goes on with its other ports.
    S().adminPort = 0;
  }
  if (listening > kPortsAdvised) HTLog_error("%s", lthd, HTMsg(HT_MSG_TOO_MANY_PORTS));
  for (HTList* cur = S().ports; cur;) {
    auto* entry = static_cast<HTPortEntry*>(HTList_nextObject(&cur));
    if (!entry) break;
    if (entry->port < 1024 && entry->port != 80) HTLog_error(HTMsg(HT_MSG_LOW_PORT), lthd, entry->port);
  }
  if (S().port < 1024 && S().port != 80) HTLog_error(HTMsg(HT_MSG_LOW_PORT), lthd, S().port);
}

// The order matters: the host name is needed for the webmaster address and the time stamp id, and
// the default port has to be in place before its text form is made and the ports are compared.
void firstLoadSteps(HTConfigData* c, LTHD* lthd) {
  setText(S().hostname, HTHostName() ? HTHostName() : "");
  HTTRACE(kTrace, "HTHostName.. gave \"%s\"; HTMyStaticConfig.hostname is \"%s\".\n", HTHostName(), S().hostname);

  if (S().port == 0) {
    S().port = 80;
    HTTRACE(kTrace, "No.......... port configured; using default (80).\n");
  }
  // Keeps the port as text with its length; for port 80 that is "80" and 2.
  snprintf(S().portText, sizeof S().portText, "%d", S().port);
  S().portTextLength = static_cast<int>(strlen(S().portText));
  checkPorts(lthd);

  HTEnvironmentPrepare();

  const char* email = S().webMasterEMail;
  // A value with "@" is used as it stands. Otherwise the host name is added: "web" on host "h"
  // gives "web@h", and no value at all gives "webmaster@h".
  if (email && strchr(email, '@')) {
    setText(S().webMasterAddress, email);
  } else {
    std::string domain = S().hostname && *S().hostname ? S().hostname : kPlaceholderMailDomain;
    setText(S().webMasterAddress, std::string(email ? email : "webmaster") + "@" + domain);
  }
  if (!S().webMasterSocksServer) setText(S().webMasterSocksServer, "1");
  if (!S().smtpServer) setText(S().smtpServer, "1");
  if (S().snmp && !S().snmpCommunity) {
    // There is no built-in community: a subagent without one stays off.
    S().snmp = 0;
    HTLog_error("SNMP........ no SNMPCommunity is configured; the SNMP subagent stays off.\n", lthd);
  }

  // An id is made up only for the settings 1 and 2, and only when none was configured.
  if ((S().timeStampEnable == 1 || S().timeStampEnable == 2) && !S().timeStampId) {
    setText(S().timeStampId, std::string("TS-ZKT-") + S().hostname);
    HTTRACE(kTrace, "TimeStamp... header will use hostname %s as TimeStampId for %s header\n", S().hostname,
            "TimeStamp");
  }

  if (auto size = HTConfig_hooks().sizeTimerTable) size();

  HTLog_event("%s", lthd, HTMsg(HT_MSG_PRODUCT_NAME));
  HTLog_event(HTMsg(HT_MSG_VERSION), lthd, kVersion, kBuildId);

  // This block only reports; no cache setting is changed. When caching is off, cache devices are
  // mentioned only if no cache memory is set.
  if (S().cachingOff) {
    if (c->cacheMemory) {
      HTLog_error("%s", lthd, HTMsg(HT_MSG_CACHE_MEMORY_WITHOUT_CACHING));
    } else if (c->cacheDevices) {
      HTLog_error("%s", lthd, HTMsg(HT_MSG_CACHE_DEV_WITHOUT_CACHING));
    }
  } else if (!c->cacheMemory) {
    HTLog_error("%s", lthd, HTMsg(HT_MSG_CACHING_WITHOUT_MEMORY));
  } else if (!c->cacheDevices) {
    HTLog_event("%s", lthd, HTMsg(HT_MSG_USING_MEMORY_CACHE));
  }

  resolveBelowServerRoot();
}

}  // namespace

void HTConfig_checkExternalCacheManagers(HTConfigData* c, LTHD* lthd) {
  if (!c->externalCacheManagers) return;
  // Either function is enough to keep the managers, and the names have to match exactly. Without
  // both, the managers are freed, so later lookups find none.
  if (ApiClassHasFunction("exec_dynacmd", c, lthd) || ApiClassHasFunction("ci_open", c, lthd)) return;
  HTConfigData_freeExternalCacheManagers(c);
  HTLog_error(HTMsg(HT_MSG_BAD_EXTCACHE_DIRECTIVE), lthd, "External cache adapter plugin not registered");
}

void HTConfig_postLoad(HTConfigData* c, LTHD* lthd) {
  // Read once, so that all the steps below agree on whether this is the first load.
  const bool first = HTConfig_isFirstLoad() != 0;
  HTRuntimeConfig& runtime = c->libConfig->runtime;

  // 1-2. SendHTTP10Outbound.
  for (HTList* cur = c->http10Patterns; cur;) {
    auto* pattern = static_cast<const char*>(HTList_nextObject(&cur));
    if (!pattern) break;
    // Only a pattern that is exactly "*" switches outbound persistence off for the whole
    // configuration.
    if (strcmp(pattern, "*") == 0) c->outboundPersistence = 0;
  }
  freeTextList(c->http10Patterns);
  if (runtime.http10Templates && c->http10OffSites) {
    HTTRACE(kTrace, "SendHTTP10Outbound OFF conflicts with other directives\n");
  }
  reportSites(c->http10OffSites, runtime.http10Templates != nullptr, HT_MSG_SEND_HTTP10_CONFLICT, lthd);

  // 3.
  HTLog_decideFastPath(c, lthd);
  HTRCA_postLoad(c, lthd);
  HTRuleDB_checkConflicts(c, lthd);

  // 4.
  if (first) firstLoadSteps(c, lthd);

  // 5.
  const uint32_t parseSteps = HT_API_LOG | HT_API_POSTEXIT;
  // Has to come before HTLibConfig_apply, which is handed the configuration that holds this flag.
  if (c->apiSteps & parseSteps) runtime.alwaysParse = 1;
  HTTRACE(kTrace, "Will........ %salways parse output before sending it to HTWriter\n",
          runtime.alwaysParse ? "" : "not ");
  HTLibConfig_apply(c->libConfig);

  // 6.
  unsigned limit = 50u * static_cast<unsigned>(S().maxActiveThreads > 0 ? S().maxActiveThreads : 0);
  // Fifty connections per thread up to the cap: 100 threads give 5000, 400 would give 20000 and
  // are held to 16000. A thread count of zero or less gives 0.
  S().connectionLimit = limit > kConnectionLimitMax ? kConnectionLimitMax : limit;

  // 7.
  if (!c->flexibleTimeouts && c->scriptTimeout > c->outputTimeout) {
    // A script allowed 300 seconds under an output timeout of 120 would be cut off by the shorter
    // one, so the output timeout becomes 300. Flexible timeouts skip this.
    c->outputTimeout = c->scriptTimeout;
    HTLog_error("%s", lthd, HTMsg(HT_MSG_OUTPUT_TIMEOUT_RAISED));
  }

  // 8-10.
  if (auto preload = HTConfig_hooks().preloadAuthFiles) preload(c->rules, lthd);
  if (!c->cacheAlgorithm) c->cacheAlgorithm = HTConfig_strdup(kDefaultCacheAlgorithm);
  if (c->flexibleSocks) {
    HTTRACE(kTrace, "Loading..... socks configuration file (if any).\n");
    loadSocksConfig(c, lthd);
  }

  // 11-12.
  if (!first && c->apiSteps) {
    HTTRACE(kTrace, "Post........ config loading user DLLs.\n");
    // A server that started without plug-ins has not loaded the plug-in API
    // library yet, and its modules call the engine only through it (a
    // loaded library returns at once). A restart does not end the server
    // when the library is missing: the modules that need it fail to load
    // and are reported one by one.
    if (auto load = HTConfig_hooks().loadPlugins) load(c, lthd);
  }
  HTLibConfig_set(c->libConfig, S().maxActiveThreads, first ? 1 : 0);

  // 13-15. Expiry times against CacheClean.
  clampToCacheClean(c->unusedExpiry, c->cacheClean, HT_MSG_CACHE_UNUSED_CLAMPED, lthd);
  // Runs before the default expiry list is clamped, so it judges the values as configured. It only
  // warns, and only for the two patterns that cover all http URLs.
  if (!c->hiddenProxyRules) {
    for (pt* e = c->defaultExpiry; e; e = e->next) {
      const char* p = HTTemplate_pattern(e->tmpl);
      if ((strcmp(p, "http:*") == 0 || strcmp(p, "http://*") == 0) && e->value != 0) {
        HTLog_error("%s", lthd, HTMsg(HT_MSG_DEFAULT_EXPIRY_FOR_HTTP));
      }
    }
  } else {
    HTTRACE(kTrace, "Post........ config NOT checking for (CacheDefaultExpiry = 0) - reverse proxy enabled.\n");
  }
  clampToCacheClean(c->defaultExpiry, c->cacheClean, HT_MSG_DEFAULT_EXPIRY_CLAMPED, lthd);

  // 16.
  const int64_t fileLimitK = runtime.cacheFileSizeLimit;
  // The limit is in kilobytes and the minimum size in bytes. With a limit of 1024, a minimum of
  // 2097152 bytes (2048 K) could never be met by a file and is dropped to 0.
  if (fileLimitK < static_cast<int64_t>(c->cacheMinSize / 1024)) {
    HTLog_error("%s", lthd, HTMsg(HT_MSG_CACHE_MIN_SIZE_IGNORED));
    c->cacheMinSize = 0;
  }
  // The product is taken in 64 bits, so a large kilobyte limit does not overflow a 32-bit integer.
  if (fileLimitK * 1024 < static_cast<int64_t>(c->gcFileMax)) {
    HTLog_error("%s", lthd, HTMsg(HT_MSG_GC_FILE_MAX_IGNORED));
    c->gcFileMax = 0;
  }

  // 17. Tunnelling.
  bool tunnelRule = false;
  // Stops at the first tunnel rule, since one is enough.
  for (const HTRuleEntry* r = c->rules; r && !tunnelRule; r = r->next) tunnelRule = isTunnelRule(r);
  const bool connectEnabled = (c->enabledMethods & (1u << kMethodConnect)) != 0;
  // Tunnelling needs both a port to tunnel to and the CONNECT method (bit 8, value 256). Having
  // just one of them is reported, but neither setting is changed.
  if (tunnelRule || c->sslTunneling) {
    if (!connectEnabled) {
      HTLog_error("%s", lthd, HTMsg(HT_MSG_TUNNEL_WITHOUT_CONNECT));
    } else {
      HTTRACE(kTrace, "SSL......... tunneling configured correctly.\n");
    }
  } else if (connectEnabled) {
    HTLog_error("%s", lthd, HTMsg(HT_MSG_CONNECT_WITHOUT_TUNNEL_PORTS));
  } else {
    HTTRACE(kTrace, "SSL......... tunneling not enabled.\n");
  }

  // 18-19.
  if (static_cast<unsigned>(c->gcLowWater) >= c->gcHighWater) {
    // Both marks are replaced together, also when they are equal: 80 and 70 become 60 and 90.
    // Correcting one alone could leave the pair out of order.
    c->gcLowWater = 60;
    c->gcHighWater = 90;
  }
  HTPicsRule_addLocalPass(c, lthd);

  // 20. Once-only bookkeeping and the parse-time records.
  HTConfig_freeWarnArray(c->onceOnlyDirectives);
  // Cleared because the configuration lives on and must not keep a pointer to the freed array.
  c->onceOnlyDirectives = nullptr;
  freeTextList(c->appendCrlfPatterns);
  // A site that switched the feature off is a conflict only if the feature was also configured.
  // The records are freed either way.
  reportSites(c->aggressiveOffSites, c->noRevalidate != nullptr, HT_MSG_AGGRESSIVE_CACHING_CONFLICT, lthd);
  reportSites(c->cacheQueriesNeverSites, c->cacheQueries != nullptr, HT_MSG_CACHE_QUERIES_CONFLICT, lthd);

  // 21.
  if (first && S().sslEnable) {
    // The two ranges differ: 1 to 100 for version 2 and 1 to 86400 for version 3. A value outside
    // is replaced by 50 or 1000, not moved to the nearest bound.
    if (S().sslV2Timeout < 1 || S().sslV2Timeout > 100) {
      HTLog_error(HTMsg(HT_MSG_BAD_SSL_V2_TIMEOUT), lthd, S().sslV2Timeout);
      S().sslV2Timeout = 50;
    }
    if (S().sslV3Timeout < 1 || S().sslV3Timeout > 86400) {
      HTLog_error(HTMsg(HT_MSG_BAD_SSL_V3_TIMEOUT), lthd, S().sslV3Timeout);
      S().sslV3Timeout = 1000;
    }
  }

  // 22.
  if (!first) HTConfig_checkExternalCacheManagers(c, lthd);
}

int HTConfig_startNewDay(LTHD* lthd) {
  HTConfigData* c = HTConfig_current(lthd);
  // A caller without a current configuration gets the newest one. If there is none either, the day
  // is taken from local time.
  if (!c) c = HTConfig_newest();
  time_t now = static_cast<time_t>(HTTime_now());
  struct tm tm {};
  if (c && c->log.gmtTime) {
    gmtime_r(&now, &tm);
  } else {
    localtime_r(&now, &tm);
  }
  // Counted from 0, so January 1 is day 0. It is stored before the logs are opened.
  S().dayOfYear = tm.tm_yday;
  HTLog_openAll(lthd);
  return 1;
}

int HTConfig_hasTransmogrifier(const HTConfigData* configuration) {
  // Tests the step mask, not the class list as ApiClass_hasTransmogrifier does, so it depends on
  // the bit being kept in step with the classes.
  return configuration && (configuration->apiSteps & HT_API_TRANSMOGRIFIER) ? 1 : 0;
}

// Gives the first IPv4 address of the host name in network byte order, or 0 when there is no name
// or it does not resolve.
uint32_t HTConfig_localAddress(void) {
  const char* name = HTHostName();
  if (!name || !*name) return 0;
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return 0;
  // The address is copied out before freeaddrinfo releases the result it points into.
  uint32_t address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return address;
}
