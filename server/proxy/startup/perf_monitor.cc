// The performance-counter publisher.
#include "server/proxy/startup/perf_monitor.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "corvlib/lthd.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "server/config/static_config.h"
#include "server/proxy/startup/perf_shm.h"
#include "server/proxy/startup/service_threads.h"
#include "server/utils/server_stats.h"

namespace {

// Registers this process in a shared registry and then copies its statistics block there once per
// cycle. The thread body lets one caller through to the publish loop, which gives up early without
// the reader library or a registration. A stop, explicit or at exit, sets a flag under g_lock; the
// loop sees it on its next pass and ends.
constexpr HTTraceComponent kTrace = HT_TRACE_PERFMON;

std::atomic<bool> g_threadStarted{false};
std::atomic<int> g_cycleMs{250};
std::mutex g_lock;  // the registration, its stop and each copy
// Empty means that the path is worked out from the location of the executable.
std::string g_library;
HTPerfMapping g_registry;
HTPerfInstance g_instance;
bool g_stopped = false;
bool g_atExit = false;

std::string defaultLibrary() {
  char exe[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = '\0';
  std::string dir(exe);
  // For example, /opt/x/bin/engine is cut to /opt/x/bin, then to /opt/x, giving
  // /opt/x/lib/libperfcounters.so.
  dir.erase(dir.find_last_of('/'));  // the programs' directory
  size_t slash = dir.find_last_of('/');
  return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/lib/libperfcounters.so";
}

bool installed() {
  struct stat st;
  // This call takes g_lock, which is not recursive, so installed() must run before the caller
  // locks it.
  std::string path = HTPerfMon_libraryPath();
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void stopAtExit() { HTPerfMon_stop(); }

}  // namespace

std::string HTPerfMon_libraryPath(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_library.empty() ? defaultLibrary() : g_library;
}

void HTPerfMon_setLibraryPath(const char* path) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_library = path ? path : "";
}

// Zero and negative periods become 1 ms, so the loop always sleeps between copies.
void HTPerfMon_setCycleMs(int ms) { g_cycleMs.store(ms > 0 ? ms : 1); }

void HTPerfMon_init(LTHD*) {
  // The statistics block is the engine's own (server_stats.h) and exists
  // from the start: nothing to set up here.
}

int HTPerfMon_publish(int port, LTHD* lthd) {
  if (!installed()) {
    HTTRACE_AT(kTrace, HT_TRACE_LEVEL_VERBOSE, "Performance. monitoring could not be initialized.\n");
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!HTPerfShm_open(HT_PERF_REGISTRY, HT_PERF_REGISTRY_SIZE, &g_registry, HT_PERF_REGISTRY_MUTEX,
                        HT_PERF_OPEN_ANY)) {
      HTTRACE_AT(kTrace, HT_TRACE_LEVEL_VERBOSE, "Performance. monitoring could not be initialized.\n");
      return 0;
    }
    if (!HTPerfShm_register(&g_registry, port, &g_instance)) {
      HTTRACE_AT(kTrace, HT_TRACE_LEVEL_VERBOSE, "Performance. monitoring could not register its data.\n");
      HTPerfShm_close(&g_registry);
      return 0;
    }
    g_stopped = false;
    // Keeps the exit handler to one registration even if publishing is started again after a stop.
    if (!g_atExit) {
      g_atExit = true;
      atexit(stopAtExit);
    }
  }
  uint32_t counters[HT_PERF_COUNTERS];
  for (;;) {
    // Sleeps without g_lock, so a stop need not wait out the cycle.
    HTThreadLib_sleep(g_cycleMs.load());
    HTThreadCtx_enterWork(HT_KIND_PERFMON, lthd);
    HTStats_copyBlock(counters, HT_PERF_COUNTERS);
    bool stopped;
    {
      // The flag test and the copy share one locked section; otherwise a stop could unmap the
      // counters between them.
      std::lock_guard<std::mutex> guard(g_lock);
      stopped = g_stopped;
      if (!stopped) HTPerfShm_publish(&g_instance, counters);
    }
    HTThreadCtx_leaveWork(HT_KIND_PERFMON, lthd);
    if (stopped) return 1;
  }
}

void HTPerfMon_stop(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Slot 0 means nothing is registered, so the exit handler is harmless after an explicit stop.
  if (g_stopped || g_instance.slot == 0) return;
  g_stopped = true;
  HTPerfShm_unregister(&g_registry, &g_instance);
  HTPerfShm_close(&g_registry);
}

void HTPerfMon_thread(void*) {
  // The flag is not cleared again, so a later thread is turned away even when the first has ended.
  if (g_threadStarted.exchange(true)) {
    HTTRACE_AT(kTrace, HT_TRACE_LEVEL_VERBOSE, "Two......... performance-monitor threads started! (Odd...)\n");
    return;
  }
  HTTRACE_AT(kTrace, HT_TRACE_LEVEL_VERBOSE, "Performance. monitor thread up!\n");
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_PERFMON);
  HTPerfMon_publish(HTMyStaticConfig.port, lthd);
  HTThreadCtx_exit(HT_KIND_PERFMON, lthd);
}
