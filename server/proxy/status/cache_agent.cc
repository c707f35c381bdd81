// The hits file, the hits writer thread, the cache agent's start and end,
// and the cache agent service.
#include "server/proxy/status/cache_agent.h"

#include <ctype.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/spawn.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "server/auth/access_state.h"
#include "server/auth/authorize.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/device_format.h"
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/config/translate.h"
#include "server/proxy/cache_road/proxy_handler.h"
#include "server/proxy/request/request_parse.h"
#include "server/proxy/status/status_pages.h"
#include "server/utils/engine_messages.h"
#include "server/utils/host_services.h"
#include "server/utils/log.h"
#include "server/utils/log_cache_agent.h"
#include "server/utils/sthd.h"

// Writes hit counts of cache entries to a file, then spawns the cache agent program and keeps
// track of its process. The log writer gets in through the hook table, whose start hook runs the
// hits writer on a detached thread. That thread collects the hits, writes the file, starts the
// agent and reports the run to the log, in that order. One mutex guards the running flag, the
// recorded process id and the program directory. The service at the end rewrites a request to the
// URL named in its path, authorizes it afresh and passes it to the proxy.
extern char** environ;

namespace {

constexpr HTTraceComponent kTraceLog = HT_TRACE_ERRORPAGE;  // hits writer and agent lines
constexpr HTTraceComponent kTraceService = HT_TRACE_AGE;

std::mutex g_lock;
bool g_hitsRunning = false;
pid_t g_agent = 0;         // the recorded, unreaped agent
std::string g_programDir;  // set by tests; else the running program's directory
// Milliseconds, two minutes by default. Atomic because the setter and wrHitsFile use it without
// g_lock.
std::atomic<int> g_onlinePollMs{120000};

HTCFsHandle* cacheOf(LTHD* lthd) {
  const HTConfigData* c = HTConfig_current(lthd);
  if (c && c->cache) return c->cache;
  return HTCFs_GetHandle(nullptr);
}

int secondOfDay() {
  struct tm tm;
  HTTime_local(&tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// ---- Hooks of the log writer's schedule ----

int hookOnline(LTHD* lthd) {
  int error = 0;
  HTCFsHandle* fs = cacheOf(lthd);
  return fs && HTCFs_IsOnline(fs, &error) == 1 ? 1 : 0;
}

// Returns 0 once the thread exists, not once its work is done. The thread is detached because
// nothing joins it; HTHitsWriter_running tells whether it is still busy.
int hookStart(LTHD*) {
  pthread_t t = HTThreadLib_start(HTHitsWriter_thread, nullptr);
  if (!t) return -1;
  pthread_detach(t);
  return 0;
}

const HTCacheAgentHooks kHooks = {HTHitsWriter_running, hookOnline, hookStart, HTCacheAgent_kill};

// ---- The agent's reaper ----

// Waits for the agent to end without reaping it, clears the record, then
// reaps: while the record holds the id, the id cannot belong to another
// process.
void reap(void* arg) {
  const pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Held across both steps below. HTCacheAgent_kill signals under the same lock, so it finds
  // either an unreaped child or no record.
  std::lock_guard<std::mutex> guard(g_lock);
  // A newer agent may be recorded by now, and the end of an older one must not wipe its id.
  if (g_agent == pid) g_agent = 0;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The hits line of one entry: "%d %.2f %s\n".
void appendLine(std::string& out, int hits, float share, const std::string& url) {
  char head[64];
  snprintf(head, sizeof head, "%d %.2f ", hits, static_cast<double>(share));
  out += head;
  out += url;
  out += '\n';
}

}  // namespace

int HTHitsWriter_running(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_hitsRunning ? 1 : 0;
}

void HTCacheAgent_init(void) { HTLog_setCacheAgentHooks(&kHooks); }

void HTCacheAgent_setProgramDir(const char* dir) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Null or an empty string brings back the default, the running program's directory.
  g_programDir = dir ? dir : "";
}

std::string HTCacheAgent_programDir(void) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_programDir.empty()) return g_programDir;
  }
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  // readlink writes no terminator, which is why one byte of the buffer was held back.
  exe[n] = '\0';
  std::string dir(exe);
  dir.erase(dir.find_last_of('/'));
  return dir;
}

// Zero or less becomes 1 ms, so the wait in wrHitsFile still sleeps between two looks.
void HTCacheAgent_setOnlinePollMs(int ms) { g_onlinePollMs.store(ms > 0 ? ms : 1); }

int HTCacheAgent_pid(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return static_cast<int>(g_agent);
}

// ---- Hits table and file ----

std::string HTHits_text(const HTHitsEntry* entries, const std::string* urls, int count) {
  // The shares relate to the listed entries alone: hits of 3 and 1 make a total of 4 and shares of
  // 0.75 and 0.25. If all counts are zero, the shares are 0.00 and nothing is divided by zero.
  int total = 0;
  for (int i = 0; i < count; ++i) total += entries[i].hits;
  std::string out = "# QEL PROXY SERVER (Cache Refresh Agent) hits file.\n#\n# DO NOT MODIFY!!!\n";
  for (int i = 0; i < count; ++i) {
    float share = total > 0 ? static_cast<float>(entries[i].hits) / static_cast<float>(total) : 0.0f;
    appendLine(out, entries[i].hits, share, urls[i]);
  }
  char tail[128];
  snprintf(tail, sizeof tail, "#  number in hits table was %d\n#  number of total hits was %d\n", count, total);
  out += tail;
  return out;
}

void wrHitsFile(const HTHitsTable* table, LTHD* lthd) {
  const HTConfigData* c = HTConfig_current(lthd);
  if (!c || !c->autoCacheRefresh || !HTMyStaticConfig.serverRoot || !*HTMyStaticConfig.serverRoot) {
    HTTRACE(kTraceLog, "wrHitsFile.. Not writing hits file, cache agent is disabled.\n");
    return;
  }
  for (;;) {
    // Looked up anew on each turn: if there is no handle by then, the wait ends with an error in
    // the log.
    HTCFsHandle* fs = cacheOf(lthd);
    if (!fs) {
      HTLog_error("%s", lthd, HTMsg(HT_MSG_CACHE_AGENT_START_FAILED));
      HTTRACE(kTraceLog, "wrHitsFile.. not sure how we got here but cache seems to be disabled\n");
      return;
    }
    int error = 0;
    if (HTCFs_IsOnline(fs, &error) == 1) break;
    HTThreadLib_sleep(g_onlinePollMs.load());
  }
  const std::string path = std::string(HTMyStaticConfig.serverRoot) + "/hitsfile.txt";
  // The entries whose file id turns back into a URL.
  std::vector<HTHitsEntry> kept;
  std::vector<std::string> urls;
  HTCFsHandle* fs = cacheOf(lthd);
  // A null table gives a file with its comment lines and no entries.
  for (int i = 0; table && i < table->count; ++i) {
    char uri[1024];
    int length = 0, error = 0;
    HTCFsOps_UriFromFileId(fs, table->entries[i].fileId, sizeof uri, uri, &length, &error);
    if (error != 0) continue;
    uri[sizeof uri - 1] = '\0';
    // Both vectors grow together, since HTHits_text pairs entries and URLs by index. Entries
    // skipped above count neither in the table size nor in the total.
    kept.push_back(table->entries[i]);
    urls.emplace_back(uri);
  }
  std::string text = HTHits_text(kept.data(), urls.data(), static_cast<int>(kept.size()));
  // The former file is emptied first. O_CLOEXEC keeps the descriptor out of programs that other
  // threads spawn meanwhile.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return;
  size_t done = 0;
  // write may take less than it was given, so the loop goes on from the bytes done; an interrupted
  // call is repeated.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// ---- The hits writer thread ----

void HTHitsWriter_thread(void*) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // A second writer leaves here, before it has set up a thread context or taken a configuration
    // that would need releasing.
    if (g_hitsRunning) return;
    g_hitsRunning = true;
  }
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_LOG);
  HTThreadCtx_enterWork(HT_KIND_LOG, lthd);
  // Taken for the whole run, because the calls below find their configuration through lthd;
  // released again before the running flag is cleared.
  setCurrentConfig(lthd);
  HTTRACE_AT(kTraceLog, HT_TRACE_LEVEL_VERBOSE, "Hits thread.. running\n");
  const HTConfigData* c = HTConfig_current(lthd);
  const int top = c ? c->loadTopCached : 0;
  // With no entries asked for, the agent starts and the hits file stays as it is.
  if (top <= 0) {
    HTCacheAgent_start(lthd);
  } else {
    HTHitsTable table{0, static_cast<uint16_t>(top), 0, nullptr};
    std::vector<HTHitsEntry> entries(static_cast<size_t>(top));
    table.entries = entries.data();
    // top is above zero here, so a zero capacity means that the 16-bit cast wrapped, as it does
    // for 65536.
    if (table.capacity != 0) {
      genHits(&table, cacheOf(lthd), lthd);
      // The file has to be written and closed before the agent starts, because the agent reads it.
      wrHitsFile(&table, lthd);
      HTCacheAgent_start(lthd);
    }
  }
  // Reported whatever came of the start; the second argument is the local second of the day, 3723
  // for 01:02:03.
  HTLog_cacheAgentRan(HTTime_today(0), secondOfDay());
  HTTRACE_AT(kTraceLog, HT_TRACE_LEVEL_VERBOSE, "Hits thread.. stopping\n");
  releaseCurrentConfig(lthd);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_hitsRunning = false;
  }
  HTThreadCtx_leaveWork(HT_KIND_LOG, lthd);
}

// ---- Start and end ----

int HTCacheAgent_start(LTHD*) {
  const char* rules = HTConfig_getServerRuleFile();
  const std::string program = HTCacheAgent_programDir() + "/cacheagent";
  HTTRACE(kTraceLog, "Cache Agent... kicking off %s -r %s \n", program.c_str(), rules ? rules : "");
  // A local copy, because argv needs writable strings that live until posix_spawn has returned.
  std::string ruleFile = rules ? rules : "";
  char* argv[] = {const_cast<char*>("cacheagent"), const_cast<char*>("-r"), ruleFile.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Closes everything from descriptor 3 up, so that the agent does not hold the engine's sockets
  // and files open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  HTSpawn_initAttributes(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    HTTRACE(kTraceLog, "CreateProcess for cacheagent failed rc %d.\n", rc);
    return -1;
  }
  // The old agent is ended after the new one has been spawned: a failed spawn returns above and
  // leaves the old one running.
  HTCacheAgent_kill();
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Recorded before the reaper starts. In the other order, an agent that ends at once could be
    // reaped first, and its id would then be recorded although the system may give it to another
    // process.
    g_agent = pid;
  }
  pthread_t t = HTThreadLib_start(reap, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
  if (t) {
    pthread_detach(t);
  } else {
    // Without a reaper the child is reaped when it is ended.
    std::lock_guard<std::mutex> guard(g_lock);
    g_agent = 0;
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    return -1;
  }
  return 0;
}

void HTCacheAgent_kill(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  // The test for > 0 matters: kill with process id 0 would signal the engine's own process group.
  // The child is not waited for here; its reaper thread does that.
  if (g_agent > 0 && kill(g_agent, SIGKILL) == 0) {
    HTTRACE(kTraceLog, "LOG... cacheagent pid 0x%x is terminated,\n", static_cast<unsigned>(g_agent));
  }
  g_agent = 0;
}

// ---- The cache agent service ----

void CacheAgentService(LTHD* lthd, int* rc) {
  if (rc) *rc = 200;
  if (!lthd) return;
  STHD* sthd = HTSthd(lthd);
  HTRqstObj* request = sthd ? sthd->rq.request : nullptr;
  const char* arg = lthd->HTReqArg;
  const char* slash = arg && *arg ? strchr(arg + 1, '/') : nullptr;
  if (!slash || !request) {
    // Nothing to fetch: an empty reply, so the client is not left waiting.
    HTStatus_sendPage(lthd, "text/plain", "");
    return;
  }
  const HTConfigData* c = HTConfig_current(lthd);
  const bool byIncoming = c && c->cacheByIncomingUrl;
  if (HTStr_caseFind(slash, "http:") || HTStr_caseFind(slash, "https:") || HTStr_caseFind(slash, "ftp:")) {
    char* url = HTPool_strdup(slash + 1, lthd);
    for (char* p = url; *p && *p != '/' && *p != ':'; ++p)
      *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    HTTRACE(kTraceService, "CacheAgent.... service will rewrite url to %s.\n", url);
    lthd->HTReqArg = url;
    lthd->HTIncomingUrl = url;
    HTReqArg_split(lthd);
    // Without cacheByIncomingUrl, the full URL also stands as the translated request.
    if (!byIncoming) {
      lthd->HTReqTranslated = url;
      lthd->HTReqTranslatedLen = strlen(url);
    }
  } else {
    // The slash is kept, unlike above, so "/svc/a/b" becomes the path "/a/b".
    char* path = HTPool_strdup(slash, lthd);
    HTTRACE(kTraceService, "CacheAgent.... service will rewrite url to %s.\n", path);
    lthd->HTReqArg = path;
    HTReqArg_split(lthd);
    if (byIncoming) lthd->HTIncomingUrl = path;
  }
  // The fetch is authorized like any request for its URL: translated and
  // checked afresh, so the protection that the service's own path chose
  // gives way to the one the rules give the URL.
  if (HTAARequestState* access = HTAA_requestState(lthd)) {
    access->currentProt = nullptr;
    access->defaultProt = nullptr;
    access->protSetupError = 0;
    access->refusedForProxy = 0;
  }
  // Has to be reset before HTAA_checkAuth, like the access fields, or the decision made for the
  // service's path would still stand.
  if (HTTranslateState* translation = HTTranslate_state(lthd)) translation->protDecided = 0;
  const int status = HTAA_checkAuth(request, lthd);
  if (status != 200) {
    HTTRACE(kTraceService, "CacheAgent.... service: Auth failed on rewrited URI %s.\n", lthd->HTReqArg);
    // -1 and positive codes pass through, so 401 stays 401; 0 and other negative values become
    // 403.
    if (rc) *rc = status == -1 ? -1 : status > 0 ? status : 403;
    return;
  }
  HTTRACE(kTraceService, "CacheAgent.... service Calling HTProxy to proxy the rewritten URI.\n");
  int r = HTProxy(request, lthd);
  HTTRACE(kTraceService, "CacheAgent.... service HTProxy returns %d\n", r);
  // What HTProxy returned goes to the trace alone; the caller gets 200 once the request was
  // authorized.
  if (rc) *rc = 200;
}
