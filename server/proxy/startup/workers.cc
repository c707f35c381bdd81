// Start-up: the plug-in library and modules, then the worker pool.
#include "server/proxy/startup/workers.h"

#include <stdlib.h>

#include "corvlib/workpool.h"
#include "server/config/config.h"
#include "server/config/postload.h"
#include "server/config/static_config.h"
#include "server/proxy/startup/plugin_library.h"
#include "server/rca/rca.h"
#include "server/utils/engine_messages.h"
#include "server/utils/gui.h"

// Loads the plug-in library and modules when the configuration has API steps, then divides
// maxActiveThreads between client and array work and creates the worker pool. Settings come from
// the thread's current configuration, else from the newest one; with neither it returns without a
// pool.
void HTConfig_startWorkers(LTHD* lthd) {
  HTConfigData* c = HTConfig_current(lthd);
  if (!c) c = HTConfig_newest();
  if (!c) return;
  if (c->apiSteps) {
    if (ApiLibraryLoad(lthd) != 0) exit(1);
    ApiModulesLoad(c, lthd);
  }
  HTConfig_checkExternalCacheManagers(c, lthd);

  HTStaticConfig& s = HTMyStaticConfig;
  const int maxActive = s.maxActiveThreads;
  // An rcaThreads outside 1 to maxActive - 1 is replaced in the static configuration itself, so
  // later readers get the default too.
  if (HTRCA_memberCount() > 1 && (s.rcaThreads <= 0 || s.rcaThreads >= maxActive)) {
    s.rcaThreads = HTRCA_defaultPeerThreads(maxActive);
  }
  // Array threads serve the array's port, which exists only with members.
  const int arrayThreads = HTRCA_memberCount() > 1 ? s.rcaThreads : 0;
  // These come on top of both classes: maxActive 500 gives 50 more, 9 gives none.
  const int extra = s.healthMonitor ? maxActive / 10 : 0;
  HTWorkPool_reset();
  HTWorkPool_setClassThreads(HT_WORK_CLIENT, maxActive - arrayThreads);
  HTWorkPool_setClassThreads(HT_WORK_ARRAY, arrayThreads);
  if (HTWorkPool_create(maxActive + extra, c->maxPersistRequest) != 0) {
    HTGui_errorMessage("%s", lthd, HTMsg(HT_MSG_THREADS_CREATE_FAILED));
    exit(1);
  }
}
