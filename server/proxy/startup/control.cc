// Restart, stop and the control thread.
#include "server/proxy/startup/control.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <mutex>

#include "corvlib/file.h"
#include "corvlib/lthd.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "corvlib/workpool.h"
#include "server/cache/cache_instance.h"
#include "server/config/config.h"
#include "server/config/postload.h"
#include "server/config/static_config.h"
#include "server/proxy/cache_road/cache_start.h"
#include "server/proxy/connections/conn_settings.h"
#include "server/proxy/connections/listeners.h"
#include "server/proxy/connections/timers.h"
#include "server/proxy/startup/perf_monitor.h"
#include "server/proxy/startup/service_threads.h"
#include "server/proxy/startup/startup.h"
#include "server/sorvel/sorvel.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/gui.h"
#include "server/utils/log.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_STARTUP;
constexpr int kWaitControlMs = 1;
constexpr int kWaitTimersMs = 10;
constexpr int kWaitTerminateMs = 2;

std::atomic<int> g_restartRequested{0};
std::atomic<int> g_terminateRequested{0};
std::atomic<int> g_controlRunning{0};
std::atomic<int> g_signalStop{0};
std::atomic<int> g_restartPauseMs{HT_CONTROL_RESTART_PAUSE_MS};
std::atomic<int> g_restarts{0};
std::atomic<int> g_lastLoaded{0};

// One stop for the life of the process; a second call waits for the first.
std::mutex g_stopLock;
bool g_stopped = false;
std::atomic<int> g_stopBegun{0};  // no restart once the stop has begun

void onSigterm(int) { g_signalStop.store(1); }

// Ends the process once the stop is done. The engine's threads still run,
// so the destructors of objects they use are not run under them; what the
// stop wrote is already out (logs closed, streams flushed here).
[[noreturn]] void endProcess(int status) {
  fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  _exit(status);
}

void runTerminate(LTHD* lthd) {
  HTThreadCtx_enterWork(HT_KIND_CONTROL, lthd);
  HTControl_terminate(lthd);
  HTThreadCtx_leaveWork(HT_KIND_CONTROL, lthd);
}

// The ordered stop, with the lock held. `control` is the control thread's
// context when the control thread runs it itself, else NULL.
void stopLocked(int wait, LTHD* control) {
  g_stopBegun.store(1);
  HTGui_postMessage(HT_WM_STOP_BEGIN, 0, 0);
  if (!control) {
    while (!g_controlRunning.load()) HTThreadLib_sleep(kWaitControlMs);
  }
  HTTimer_signalStop();
  while (HTTimer_stopPending()) HTThreadLib_sleep(kWaitTimersMs);
  // Running requests finish (their timers have tripped) before anything
  // they use goes away.
  HTWorkPool_stop(1, wait > 0 ? wait : -1);
  // So do the requests of the administration port, served on a thread of
  // their own.
  HTDaemon_stopAdmin(wait > 0 ? wait : -1);
  if (control) {
    runTerminate(control);
  } else {
    g_terminateRequested.store(1);
    while (g_terminateRequested.load()) HTThreadLib_sleep(kWaitTerminateMs);
  }
  HTGui_postMessage(HT_WM_STOP_END, 0, 0);
  g_stopped = true;
}

// SIGTERM through set_signals: the same stop, then the process ends. While
// a stop called on another thread runs (it needs this thread for its
// terminate step), the signal waits for it to finish.
void signalledStop(LTHD* lthd) {
  std::unique_lock<std::mutex> lk(g_stopLock, std::try_to_lock);
  if (!lk.owns_lock()) {
    g_signalStop.store(1);
    return;
  }
  if (!g_stopped) stopLocked(0, lthd);
  endProcess(0);
}

}  // namespace

void RequestRestart(void) { g_restartRequested.store(1); }

void StopHTTPD(int wait) {
  std::lock_guard<std::mutex> g(g_stopLock);
  if (g_stopped) return;
  stopLocked(wait, nullptr);
}

void StopConnections(void) {}

HTSignalHandler set_signals(void) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = onSigterm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGTERM, &sa, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

int os2_stat(const char* path, struct stat* out) { return HTFile_stat(path, out); }

int HTThread_setspecific(pthread_key_t key, const void* value) { return pthread_setspecific(key, value); }

void HTControl_setRestartPause(int ms) { g_restartPauseMs.store(ms < 0 ? 0 : ms); }
int HTControl_restartCount(void) { return g_restarts.load(); }
int HTControl_stopBegun(void) { return g_stopBegun.load() || g_signalStop.load(); }
int HTControl_lastRestartLoaded(void) { return g_lastLoaded.load(); }

void HTControl_thread(void*) {
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_CONTROL);
  g_controlRunning.store(1);
  for (;;) {
    HTThreadLib_sleep(HT_CONTROL_POLL_MS);
    // Taken before the step runs: a request that comes during a restart
    // gets a restart of its own (the files may have changed after the
    // running one read them).
    if (g_restartRequested.exchange(0) && !g_stopBegun.load()) {
      HTThreadCtx_enterWork(HT_KIND_CONTROL, lthd);
      HTLog_event("%s", lthd, HTMsg(HT_MSG_RELOADING_CONFIG));
      HTControl_restart(lthd);
      HTThreadCtx_leaveWork(HT_KIND_CONTROL, lthd);
    }
    if (g_signalStop.exchange(0)) signalledStop(lthd);
    if (g_terminateRequested.load() == 1) {
      runTerminate(lthd);
      g_terminateRequested.store(0);
    }
  }
}

void HTControl_restart(LTHD* lthd) {
  HTGui_postMessage(HT_WM_RESTART, 0, 0);
  HTTimer_setRestarting(1);
  const bool caching = !HTMyStaticConfig.cachingOff;
  // The thread picked the newest configuration up when the step began.
  HTConfigData* inForce = HTConfig_current(lthd);
  const int before = HTConfig_newestNumber();
  bool shutDown = false;
  if (caching && inForce && inForce->cache) {
    HTCFs_Shutdown(inForce->cache);
    shutDown = true;
  }
  HTConfigData* loaded = HTConfig_loadAll(lthd);
  const bool swapped = HTConfig_newestNumber() != before;
  // The step goes on with the configuration now in force; the replaced one
  // is freed by its last user.
  setCurrentConfig(lthd);
  // The select threads wait for clients as the configuration in force says.
  HTConn_refreshWaits(HTConfig_current(lthd));
  // The logs are reopened (by their writer) for the configuration in force.
  HTConfig_startNewDay(lthd);
  // A failed load leaves the old configuration in force: its cache store
  // comes back up if it was taken down.
  if (caching && loaded && (swapped || shutDown)) HTAdmit_CacheInit(loaded, lthd);
  if (swapped) {
    HTLog_event("%s", lthd, HTMsg(HT_MSG_RESTART_SUCCEEDED));
  } else {
    HTLog_event("Restart failed: the configuration in force is unchanged.\n", lthd);
  }
  HTTRACE(kTrace, "Restart..... %s (configuration #%d in force).\n", swapped ? "succeeded" : "failed",
          HTConfig_newestNumber());
  HTThreadLib_sleep(g_restartPauseMs.load());
  HTTimer_setRestarting(0);
  g_lastLoaded.store(swapped ? 1 : 0);
  g_restarts.fetch_add(1);
}

void HTControl_terminate(LTHD* lthd) {
  HTConfigData* c = HTConfig_current(lthd);
  // The content filter's core stops with every engine: it ends the cache
  // array's sharing, whose threads must not outlive the stop.
  Sorvel_uninit(lthd);
  if (c && (c->apiSteps & HT_API_SERVERTERM)) {
    if (STHD* s = HTSthd(lthd)) s->rq.step = HT_STEP_NONE;
    ApiStep_run(HT_API_STEP_SERVERTERM, lthd);
  }
  if (c && c->cache) HTCFs_Destroy(&c->cache);
  StopConnections();
  fprintf(stderr, "SIGTERM... waiting for %d thread(s) to end.\n", HTThreadLib_countAlive());
  // Every queued log line is written before the files close.
  HTLog_shutdown(lthd);
  // The published counters' slot is free for the next engine.
  HTPerfMon_stop();
  fprintf(stderr, "SIGTERM... Terminating now.\n");
}
