// Start-up, runs and the workers' lifecycle of the cache agent.
#include "server/cacheagent/run_control.h"

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "corvlib/catalog.h"
#include "corvlib/file.h"
#include "corvlib/httime.h"
#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/program.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "server/cacheagent/agent_config.h"
#include "server/cacheagent/agent_log.h"
#include "server/cacheagent/agent_url.h"
#include "server/cacheagent/summary_page.h"
#include "server/cacheagent/work_queue.h"
#include "server/cacheagent/workers.h"
#include "server/runtime/locale_info.h"

namespace {

// The master's and the run thread's tick.
constexpr int kTickMs = 1000;

std::atomic<int64_t> g_runStart{0};
std::vector<CAWorker*> g_workers;
std::atomic<int> g_runDone{0};
bool g_workersGone = true;  // every worker record was deleted after the last run
HTLibConfig* g_libSettings = nullptr;

void* createSettings(int, int, LTHD* lthd) {
  lthd->libConfig = g_libSettings;
  lthd->runtimeConfig = g_libSettings ? &g_libSettings->runtime : nullptr;
  return g_libSettings;
}

void destroySettings(int, int, LTHD*) {}

void usage() {
  fputs(CAMessage(HT_MSG_AGENT_USAGE), stderr);
  fputs(CAMessage(HT_MSG_AGENT_USAGE_OPTIONS), stderr);
  fputs(CAMessage(HT_MSG_AGENT_USAGE_CONFIG), stderr);
  fputs(CAMessage(HT_MSG_AGENT_USAGE_VERBOSE), stderr);
}

int atLeastOne(const char* text) {
  const long v = atol(text);
  return v < 1 ? 0 : v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
}

// The options, left to right; false for a usage error. *configPath gets
// the -r file's path (the caller frees it).
bool readOptions(int argc, char** argv, char** configPath) {
  CAConfig& c = caConfig();
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    const char* argument = i + 1 < argc ? argv[i + 1] : nullptr;
    if (strcmp(option, "-vv") == 0) {
      c.setTraceFile(stderr);
      continue;
    }
    if (!argument) return false;
    if (strcmp(option, "-r") == 0) {
      if (argument[0] == '-') return false;
      char* path = HTFile_path(argument);
      if (!path) return false;
      c.DetermineFilename(path);
      free(*configPath);
      *configPath = path;
    } else if (strcmp(option, "-debug") == 0) {
      c.setDebug(argument);
    } else if (strcmp(option, "-rp") == 0) {
      c.repeat = atLeastOne(argument);
    } else if (strcmp(option, "-rps") == 0) {
      c.requestsPerSecond = atLeastOne(argument);
    } else if (strcmp(option, "-mc") == 0) {
      c.maxConnections = atLeastOne(argument);
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

// Waits in ticks until the run's period (maxRunTime) has passed, and at
// least one tick, so that runs of a program that runs for ever with
// nothing to do do not follow each other without a pause.
void waitForPeriod() {
  const int period = caConfig().maxRunTime;
  do {
    HTThreadLib_sleep(kTickMs);
  } while (HTTime_now() - g_runStart.load() < period);
}

void endRun(const char* trace) {
  CASummary(static_cast<time_t>(g_runStart.load()), g_workers.data(), static_cast<int>(g_workers.size()));
  CAStopWorkers();
  CATrace("%s", trace);
}

}  // namespace

void CASetLocale(void) {
  if (const char* locales = getenv("VRNS_LOCALES")) setenv("LOCPATH", locales, 1);
  const char* current = localeGetCurrent();
  CAConfig& c = caConfig();
  snprintf(c.localeName, sizeof c.localeName, "%s", current && *current ? current : "en_US");
  HTCatalog_setLocale(c.localeName);
}

void CAStartWorkers(void) {
  const CAConfig& c = caConfig();
  g_workers.assign(static_cast<size_t>(c.numClients), nullptr);
  CARate_reset(c.requestsPerSecond);
  for (int i = 0; i < c.numClients; ++i) {
    CATrace("Starting.... client thread #%d.\n", i + 1);
    g_workers[static_cast<size_t>(i)] = new CAWorker(i);
    g_workers[static_cast<size_t>(i)]->start();
  }
}

void CAStopWorkers(void) {
  const CAConfig& c = caConfig();
  const bool last = c.repeat == 1;
  size_t deleted = 0;
  if (last) {
    for (CAWorker* w : g_workers) {
      CATrace("Stopping.... client thread #%d.\n", w->index + 1);
      w->stop();
    }
    HTThreadLib_sleep(kTickMs);
    for (CAWorker*& w : g_workers) {
      CATrace("Deleting.... client thread #%d.\n", w->index + 1);
      if (w->alive.load()) HTThreadLib_sleep(kTickMs);
      if (w->alive.load()) continue;
      if (w->thread) pthread_join(w->thread, nullptr);
      delete w;
      w = nullptr;
      ++deleted;
    }
    // Workers still fetching keep their records; their threads end with
    // the process.
    for (CAWorker* w : g_workers) {
      if (w && w->thread) pthread_detach(w->thread);
    }
    g_workersGone = deleted == g_workers.size();
  } else {
    CATrace("Reporting... Skip deleting thread for following runs\n");
  }
  if (CAVisited_table()) {
    CATrace("Flushing.... remove all processed URLs.\n");
    CAVisited_flush();
  }
  CATrace("Flushing.... remove all non-processed URLs.\n");
  CAQueue* queue = CAQueue_shared();
  while (CAURL* url = queue->take()) delete url;
  // Every run counts the hits of its hosts afresh.
  CAHosts().reset();
  if (last && g_workersGone) {
    CAQueue_setShared(nullptr);
    delete queue;
    CAVisited_destroy();
  }
}

void CAMaster(void) {
  const CAConfig& c = caConfig();
  for (;;) {
    HTLib_setTimerDefault(0);
    const int64_t elapsed = HTTime_now() - g_runStart.load();
    CATrace("Master......  time now=%ds, maxruntime=%d\n", static_cast<int>(elapsed), c.maxRunTime);
    if (c.maxRunTime > 0 && elapsed > c.maxRunTime) {
      CATrace("Master...... TIME's UP! we have to go...\n");
      CATrace("Master......  now=%ds, maxruntime=%d\n", static_cast<int>(elapsed), c.maxRunTime);
      endRun("Master...... all threads done - we outta here!\n");
      return;
    }
    if (c.numClients <= 0) {
      // Nobody would ever take the queued URLs.
      CATrace("Master...... no client threads to do the work, the run ends now.\n");
      endRun("Master...... all threads done - we're outta here!\n");
      return;
    }
    CAQueue* queue = CAQueue_shared();
    if (queue->isEmpty()) {
      CATrace("Master...... queue is empty.\n");
      // The busy marks first, then the queue again: a worker queues the
      // links of its page before it clears its mark.
      bool busy = false;
      for (CAWorker* w : g_workers) {
        if (w->busy.load()) {
          CATrace("Master...... worker thread #%d is still busy.\n", w->index + 1);
          busy = true;
        }
      }
      if (!busy && queue->isEmpty()) {
        endRun("Master...... all threads done - we're outta here!\n");
        return;
      }
    }
    HTThreadLib_sleep(kTickMs);
    CARate_reset(c.requestsPerSecond);
  }
}

void CARunThread(void*) {
  LTHD* context = HTThreadCtx_setKind(HT_KIND_REQUEST);
  CAConfig& c = caConfig();
  CATrace("The locale is set to %s.\n", c.localeName);
  if (c.repeat < 1) {
    CATrace("Starting.... Will run for ever!!\n");
    for (;;) {
      HTThreadCtx_enterWork(HT_KIND_REQUEST, context);
      CAMaster();
      waitForPeriod();
      HTThreadCtx_leaveWork(HT_KIND_REQUEST, context);
      c.reload(CAQueue_shared());
      g_runStart.store(HTTime_now());
    }
  }
  CATrace("Starting.... Will run for %d times!!\n", c.repeat);
  while (c.repeat >= 1) {
    HTThreadCtx_enterWork(HT_KIND_REQUEST, context);
    CAMaster();
    if (c.repeat > 1) waitForPeriod();
    HTThreadCtx_leaveWork(HT_KIND_REQUEST, context);
    c.repeat -= 1;
    if (c.repeat != 0) c.reload(CAQueue_shared());
    g_runStart.store(HTTime_now());
  }
  HTThreadCtx_exit(HT_KIND_REQUEST, context);
  g_runDone.store(1);
}

int CAMain(int argc, char** argv) {
  // A write to a connection the proxy closed is an error to handle, not
  // the end of the program.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  g_runStart.store(HTTime_now());

  HTLib_startB();
  RT_traceSetup();
  HTLib_startA();
  HTLib_setMode(0, 0);
  HTLib_agentStart(HT_KIND_CACHE);
  LTHD* context = static_cast<LTHD*>(pthread_getspecific(HTThreadCtx_key()));
  CASetLocale();
  g_libSettings = HTLibConfig_new();
  HTThreadCtx_register("Cache agent config manager", createSettings, destroySettings, nullptr, nullptr);
  auto* queue = new CAQueue(true);
  CAQueue_setShared(queue);
  CAVisited_create();
  HTLib_setTimerDefault(0);

  char* configPath = nullptr;
  CAConfig& c = caConfig();
  if (!readOptions(argc, argv, &configPath)) {
    usage();
    return 1;
  }
  if (!c.load(queue, configPath)) {
    free(configPath);
    return 1;
  }
  HTLib_setCapacity(c.numClients);
  CAStartWorkers();
  pthread_t run = HTThreadLib_start(CARunThread, nullptr);
  if (!run) {
    CATrace("Starting.... the run thread could not be started.\n");
    return 1;
  }
  pthread_detach(run);
  while (!g_runDone.load()) HTThreadLib_sleep(kTickMs);
  free(configPath);
  HTLib_agentEnd(HT_KIND_CACHE, context);
  c.close();
  if (!g_workersGone) {
    // A worker still in a fetch reads the settings: the process ends
    // without tearing down what it may still use.
    fflush(nullptr);
    _exit(0);
  }
  return 0;
}
