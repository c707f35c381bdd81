// Configuration objects: the file list, loading, the swap and the pick-up
// by request threads.
#include "server/config/config.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/ssl.h"
#include "corvlib/trace.h"
#include "server/config/config_reader.h"
#include "server/config/config_values.h"
#include "server/config/postload.h"
#include "server/config/squid.h"
#include "server/config/static_config.h"
#include "server/runtime/config_paths.h"
#include "server/runtime/locale_info.h"
#include "server/utils/engine_messages.h"
#include "server/utils/gui.h"
#include "server/utils/host_services.h"
#include "server/utils/log.h"
#include "server/utils/log_cache_agent.h"
#include "server/utils/proxy_chain.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARGUMENTS;
constexpr int kLocaleMax = 127;

// Guards the newest pointer, the live list and count, every user count and
// doomed flag, and the file list. The newest pointer is written under it but
// may be read without it, and a user count is moved with atomic operations
// so that a thread that keeps the newest configuration, or drops one of
// several uses, need not take the lock (see setCurrentConfig and
// releaseCurrentConfig).
std::mutex g_lock;
// On a cache line of its own: every request reads it, while the lock beside
// it is written whenever a thread picks a configuration up.
struct alignas(64) NewestLine {
  std::atomic<HTConfigData*> pointer{nullptr};
};
NewestLine g_newestLine;
std::atomic<HTConfigData*>& g_newest = g_newestLine.pointer;

std::atomic_ref<int> usersOf(HTConfigData* configuration) { return std::atomic_ref<int>(configuration->users); }
std::atomic_ref<int> doomedOf(HTConfigData* configuration) { return std::atomic_ref<int>(configuration->doomed); }
// Both live for the process (never destroyed at exit, so what they point to
// stays reachable).
std::vector<HTConfigData*>& g_live = *new std::vector<HTConfigData*>;  // configurations swapped in
int g_liveCount = 0;
std::vector<char*>& g_files = *new std::vector<char*>;  // heap texts, never freed while the engine runs
std::atomic<int> g_counter{0};
std::atomic<int> g_loading{0};
std::atomic<int> g_firstLoad{1};
thread_local HTConfigData* t_building = nullptr;  // the loading thread's configuration under construction
thread_local HTConfigReader* t_reader = nullptr;  // and its reader

const char* kindName(LTHD* lthd) {
  switch (HTThreadCtx_kind(lthd)) {
    case HT_KIND_ACCEPT: return "accept";
    case HT_KIND_REQUEST: return "request";
    case HT_KIND_LOG: return "log";
    case HT_KIND_CACHE: return "cache";
    case HT_KIND_CONTROL: return "control";
    case HT_KIND_TIMER: return "timer";
    case HT_KIND_SNMP: return "snmp";
    case HT_KIND_NETMON: return "netmon";
    case HT_KIND_PERFMON: return "perfmon";
    case HT_KIND_MAIN: return "main";
    default: return "unknown";
  }
}

void pointThreadAt(LTHD* lthd, HTConfigData* configuration) {
  if (!lthd) return;
  lthd->libConfig = configuration ? configuration->libConfig : nullptr;
  lthd->runtimeConfig = configuration ? &configuration->libConfig->runtime : nullptr;
  // The thread's requests use the methods their configuration enables.
  HTMethodTab_setCurrent(configuration ? configuration->libConfig->runtime.methods : nullptr);
  // Its secure connections get the certificates their configuration names.
  HTSSL_setCurrentTables(configuration ? configuration->libConfig->runtime.sslTables : nullptr);
}

// Takes a configuration out of the live bookkeeping (caller holds the lock).
void forgetLocked(HTConfigData* configuration) {
  g_live.erase(std::remove(g_live.begin(), g_live.end(), configuration), g_live.end());
  --g_liveCount;
}

// One user less (caller holds the lock): true when that was the last user of
// a replaced configuration, which is then out of the bookkeeping and the
// caller frees once the lock is released.
bool dropUseLocked(HTConfigData* configuration) {
  if (usersOf(configuration).fetch_sub(1) != 1 || !doomedOf(configuration).load()) return false;
  forgetLocked(configuration);
  return true;
}

// Frees a replaced configuration that nobody holds any more, and tells the
// server program.
void freeReplaced(HTConfigData* configuration, LTHD* lthd, int remaining) {
  int number = configuration->number;
  HTConfigData_delete(configuration, lthd);
  HTTRACE(kTrace, "Thread...... type \"%s\" deleted doomed configuration #%d (%d configs now remain).\n",
          kindName(lthd), number, remaining);
  HTTRACE(kTrace, "Restart..... done message sent.\n");
  HTGui_postMessage(HT_WM_CONFIG_FREED, 1, 0);
}

char* heapCopy(const std::string& text) { return HTConfig_strdup(text.c_str()); }

bool isRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The current locale's name, for the default file.
std::string localeName() {
  const char* name = localeGetCurrent();
  std::string text = name ? name : "";
  if (text.size() > kLocaleMax) text.resize(kLocaleMax);
  return text;
}

std::string etcDirectory() {
  char buffer[256] = "";
  if (GetWinRegETCPath(buffer, sizeof buffer) == 0) GetWinDirectory(buffer, sizeof buffer);
  return buffer;
}

void findDefaultFile(LTHD* lthd) {
  std::string etc = etcDirectory();
  std::string base = etc + (etc.empty() || etc.back() != '/' ? "/" : "");
  std::string localized = base + localeName() + "/qelproxy.conf";
  std::string fallback = base + "en_US/qelproxy.conf";
  if (isRegularFile(localized)) {
    HTConfig_addConfigFile(localized.c_str(), lthd);
  } else if (isRegularFile(fallback)) {
    HTConfig_addConfigFile(fallback.c_str(), lthd);
  }
}

// Fields that only the start-up load sets but that live in the
// configuration: a restart starts from defaults, so they come over from the
// configuration being replaced. (The CyberPatrol settings are read in every
// load, so a restart keeps the filter as the file now says.)
void carryFirstLoadFields(HTConfigData* to, const HTConfigData* from) {
  if (!from) return;
  free(to->exportCacheImageTo);
  free(to->importCacheImageFrom);
  to->exportCacheImageTo = HTConfig_strdup(from->exportCacheImageTo);
  to->importCacheImageFrom = HTConfig_strdup(from->importCacheImageFrom);
  to->populateAbsUri = from->populateAbsUri;
  to->compression.enabled = from->compression.enabled;
  to->compressionRecoverMode = from->compressionRecoverMode;
  HTRuntimeConfig& r = to->libConfig->runtime;
  const HTRuntimeConfig& oldRuntime = from->libConfig->runtime;
  r.socketDebug = oldRuntime.socketDebug;
  r.serverConnPool = oldRuntime.serverConnPool;
  r.maxSocketPerServer = oldRuntime.maxSocketPerServer;
  r.serverConnTimeout = oldRuntime.serverConnTimeout;
  r.serverConnGCRun = oldRuntime.serverConnGCRun;
}

// The first load's configuration becomes the loading thread's own, with a
// use like any pick-up, so that a later swap cannot free it under the
// thread.
void adoptFirst(HTConfigData* configuration, LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (s && !s->currentConfig) {
    {
      std::lock_guard<std::mutex> g(g_lock);
      usersOf(configuration).fetch_add(1);
    }
    s->currentConfig = configuration;
    s->HTMyConfigCount = 1;
    HTTRACE(kTrace, "But......... setting the current one to %lx.\n", reinterpret_cast<unsigned long>(configuration));
  } else if (s) {
    HTTRACE(kTrace, "Wierd....... curr=%lx, new=%lx.\n", reinterpret_cast<unsigned long>(s->currentConfig),
            reinterpret_cast<unsigned long>(configuration));
  }
  if (s && s->currentConfig) pointThreadAt(lthd, s->currentConfig);
}

}  // namespace

HTConfigData* HTConfigData_new(void) {
  auto* c =
      static_cast<HTConfigData*>(HTMemory_calloc(1, sizeof(HTConfigData), "HTConfig", "HTConfigData_new", __LINE__));
  c->users = 0;
  c->staticConfig = &HTMyStaticConfig;
  c->libConfig = HTLibConfig_new();
  c->libConfig->runtime.proxyChain =
      static_cast<HTProxyChain*>(HTMemory_calloc(1, sizeof(HTProxyChain), "HTConfig", "HTConfigData_new", __LINE__));
  c->number = ++g_counter;
  HTConfigData_setDefaults(c, nullptr);
  HTTRACE(kTrace, "Config...... #%d created & initialized; %d users.\n", c->number, c->users);
  return c;
}

void HTConfigData_delete(HTConfigData* configuration, LTHD* lthd) {
  if (!configuration) return;
  // What the configuration owns goes first: its modules may still look at
  // the settings record while they free their parts.
  HTConfigData_freeContents(configuration, lthd);
  HTProxyChain* chain = configuration->libConfig->runtime.proxyChain;
  ProxyChain_free(chain);
  free(chain);
  configuration->libConfig->runtime.proxyChain = nullptr;
  HTLibConfig_freeData(configuration->libConfig);
  HTLibConfig_free(configuration->libConfig);
  configuration->libConfig = nullptr;
  free(configuration);
}

void HTConfig_init(void) {
  std::vector<HTConfigData*> old;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_newest) old.push_back(g_newest);
    for (HTConfigData* c : g_live) {
      if (c != g_newest) old.push_back(c);
    }
    g_live.clear();
    g_newest = nullptr;
    g_liveCount = 0;
    for (char* f : g_files) free(f);
    g_files.clear();
  }
  for (HTConfigData* c : old) HTConfigData_delete(c, nullptr);
  g_counter = 0;
  g_loading = 0;
  g_firstLoad = 1;
  t_building = nullptr;
  // A fresh registry: the parsers register after this call.
  HTConfigReader* reader = HTConfig_reader();
  memset(reader->parsers, 0, sizeof reader->parsers);
  memset(reader->labels, 0, sizeof reader->labels);
  HTConfig_setStaticDefaults();
  HTConfigData* first = HTConfigData_new();
  std::lock_guard<std::mutex> g(g_lock);
  g_newest = first;
}

int HTConfig_addConfigFile(const char* path, LTHD* lthd) {
  if (!path || !*path) return 0;
  std::string canonical = HTConfigPath_canonical(path);
  std::lock_guard<std::mutex> g(g_lock);
  for (const char* listed : g_files) {
    // Linux names differ by case: only an exact match is the same file.
    if (canonical == listed) {
      HTLog_error(HTMsg(HT_MSG_CONFIG_INCLUDE_LOOP), lthd, path);
      return 0;
    }
  }
  g_files.push_back(heapCopy(canonical));
  HTTRACE(kTrace, "Added....... config file \"%s\" (from specified file \"%s\") to list.\n", canonical.c_str(), path);
  if (g_files.size() == 1) {
    free(HTMyStaticConfig.ruleFile);
    HTMyStaticConfig.ruleFile = heapCopy(canonical);
    HTTRACE(kTrace, "And......... it's the first!\n");
  }
  return 1;
}

const char* HTConfig_getServerRuleFile(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_files.empty() ? nullptr : g_files.front();
}

int HTConfig_getConfigFileCount(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return static_cast<int>(g_files.size());
}

const char* HTConfig_getConfigFile(int n) {
  std::lock_guard<std::mutex> g(g_lock);
  return n >= 0 && n < static_cast<int>(g_files.size()) ? g_files[n] : nullptr;
}

HTConfigData* HTConfig_loadAll(LTHD* lthd) {
  HTConfigReader* reader = HTConfig_reader();
  t_reader = reader;
  const bool first = g_firstLoad.load() != 0;

  HTConfigData* configuration;
  HTConfigData* inForce;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_newest && first) g_newest = HTConfigData_new();
    inForce = g_newest;
  }
  if (first) {
    if (HTConfig_getConfigFileCount() == 0) findDefaultFile(lthd);
    if (HTConfig_getConfigFileCount() == 0) {
      HTGui_errorMessage("%s", lthd, HTMsg(HT_MSG_NO_CONFIG_FILES));
      exit(1);
    }
    configuration = inForce;
  } else {
    configuration = HTConfigData_new();
    carryFirstLoadFields(configuration, inForce);
  }

  t_building = configuration;
  g_loading = 1;
  bool failed = false;
  for (int i = 0; i < HTConfig_getConfigFileCount(); ++i) {
    const char* path = HTConfig_getConfigFile(i);
    HTTRACE(kTrace, "Loading..... config file \"%s\".\n", path);
    if (HTConfigReader_loadFile(reader, configuration, path, lthd) == 0) continue;
    if (first) {
      HTGui_errorMessage(HTMsg(HT_MSG_CONFIG_FILE_BAD), lthd, path);
      exit(1);
    }
    HTLog_error(HTMsg(HT_MSG_CONFIG_FILE_BAD), lthd, path);
    failed = true;
  }
  HTTRACE(kTrace, "Config...... files loaded; doing post-load processing.\n");
  HTSquid_postLoad(configuration, lthd);
  HTConfig_postLoad(configuration, lthd);
  HTTRACE(kTrace, "Config...... post-load processing done for config #%d.\n", configuration->number);
  g_loading = 0;
  t_building = nullptr;
  t_reader = nullptr;

  if (failed) {
    HTTRACE(kTrace, "Loading....... one or more config files failed; discarding this configuration.\n");
    HTLog_error("Config...... restart failed: configuration #%d was discarded; configuration #%d stays in force.\n",
                lthd, configuration->number, inForce ? inForce->number : 0);
    HTConfigData_delete(configuration, lthd);
    return inForce;
  }

  if (first) {
    HTTRACE(kTrace, "Config...... manager not swapping configs (startup).\n");
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_liveCount = 1;
    }
    adoptFirst(configuration, lthd);
  } else {
    HTConfigData* unused = nullptr;
    int live;
    {
      std::lock_guard<std::mutex> g(g_lock);
      HTConfigData* old = g_newest;
      ++g_liveCount;
      g_newest = configuration;
      g_live.push_back(configuration);
      if (old) {
        doomedOf(old).store(1);
        if (usersOf(old).load() == 0) {
          // Nobody runs on it: nobody would ever release it.
          forgetLocked(old);
          unused = old;
        }
      }
      live = g_liveCount;
    }
    HTTRACE(kTrace, "Config...... manager swapped configs. We now have %d.\n", live);
    if (unused) freeReplaced(unused, lthd, live);
  }
  g_firstLoad = 0;
  // The cache agent's schedule is the process's: only a configuration that
  // is put in force sets it.
  HTLog_cacheAgentScheduleFrom(configuration);
  return configuration;
}

void setCurrentConfig(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s) return;
  if (s->HTMyConfigCount != 0) {
    HTTRACE(kTrace, "Thread...... setCurrentConfig: HTMyConfigCount = %d.\n", s->HTMyConfigCount);
  }
  HTConfigData* dropped = nullptr;
  HTConfigData* current = g_newest.load(std::memory_order_acquire);
  int users = 0;
  int remaining = 0;
  const bool kept = current && current == s->currentConfig;
  if (!kept) {
    std::lock_guard<std::mutex> g(g_lock);
    current = g_newest;
    HTConfigData* old = s->currentConfig;
    if (old != current) {
      if (current) usersOf(current).fetch_add(1);
      if (old && dropUseLocked(old)) dropped = old;
      s->currentConfig = current;
    }
    if (current) users = usersOf(current).load();
    remaining = g_liveCount;
  }
  if (dropped) freeReplaced(dropped, lthd, remaining);
  // A thread that keeps the newest configuration (the next request of a
  // connection) moved nothing and took no lock; its count is read only for
  // the trace, so that the count's line is left alone.
  if (current && HTTRACE_ON(kTrace)) {
    if (kept) users = usersOf(current).load(std::memory_order_relaxed);
    HTTRACE_AT(kTrace, HT_TRACE_LEVEL_MUCH, "Thread...... type \"%s\" picked up config #%d; it has %d users.\n",
               kindName(lthd), current->number, users);
  }
  ++s->HTMyConfigCount;
  pointThreadAt(lthd, current);
}

HTConfigData* HTConfig_hold(void) {
  std::lock_guard<std::mutex> g(g_lock);
  HTConfigData* newest = g_newest;
  if (newest) usersOf(newest).fetch_add(1);
  return newest;
}

void HTConfig_release(HTConfigData* configuration, LTHD* lthd) {
  if (!configuration) return;
  bool freeIt = false;
  int remaining;
  {
    std::lock_guard<std::mutex> g(g_lock);
    freeIt = dropUseLocked(configuration);
    remaining = g_liveCount;
  }
  if (freeIt) freeReplaced(configuration, lthd, remaining);
}

void releaseCurrentConfig(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s) return;
  HTConfigData* current = s->currentConfig;
  if (!current) {
    s->HTMyConfigCount = 0;
    pointThreadAt(lthd, nullptr);
    return;
  }
  if (s->HTMyConfigCount != 1) {
    HTTRACE(kTrace, "Thread...... releaseCurrentConfig: HTMyConfigCount = %d.\n", s->HTMyConfigCount);
  }
  int number = current->number;
  bool doomed = false;
  bool freeIt = false;
  int users = usersOf(current).load();
  int remaining = 0;
  // One of several uses of a configuration still in force goes without the
  // lock: the count stays above 0, so it is never this drop that leaves the
  // configuration to be freed. The last use, and any use of a replaced one,
  // goes under the lock.
  bool dropped = false;
  while (!dropped && users > 1 && !doomedOf(current).load()) {
    if (usersOf(current).compare_exchange_weak(users, users - 1)) {
      --users;
      dropped = true;
    }
  }
  if (!dropped) {
    // The decrement, the doomed test and the removal are one step, so a
    // swap between them cannot leave a configuration that nobody frees.
    std::lock_guard<std::mutex> g(g_lock);
    freeIt = dropUseLocked(current);
    users = usersOf(current).load();
    doomed = doomedOf(current).load() != 0;
    remaining = g_liveCount;
  }
  s->currentConfig = nullptr;
  s->HTMyConfigCount = 0;
  pointThreadAt(lthd, nullptr);
  if (freeIt) {
    freeReplaced(current, lthd, remaining);
  } else if (doomed) {
    HTTRACE(kTrace, "Thread...... type \"%s\" released config #%d, but it still has %d users.\n", kindName(lthd),
            number, users);
  } else {
    HTTRACE_AT(kTrace, HT_TRACE_LEVEL_MUCH, "Thread...... type \"%s\" releasing config #%d (still active; %d users).\n",
               kindName(lthd), number, users);
  }
}

HTConfigData* HTConfig_current(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? s->currentConfig : nullptr;
}

HTConfigData* HTConfig_newest(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_newest;
}

int HTConfig_newestNumber(void) {
  std::lock_guard<std::mutex> g(g_lock);
  HTConfigData* newest = g_newest;
  return newest ? newest->number : 0;
}

unsigned ApiStepMask(LTHD* lthd) {
  const HTConfigData* c = HTConfig_current(lthd);
  return c ? c->apiSteps : 0;
}

HTConfigData* HTConfig_building(void) { return t_building; }
HTConfigReader* HTConfig_loadingReader(void) { return t_reader; }

int HTConfig_liveCount(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_liveCount;
}

int HTConfig_isLoading(void) { return g_loading.load(); }
int HTConfig_isFirstLoad(void) { return g_firstLoad.load(); }
