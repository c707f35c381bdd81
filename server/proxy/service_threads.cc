// Starting the service threads.
#include "server/proxy/service_threads.h"

#include <pthread.h>
#include <stdlib.h>

#include "corvlib/threadlib.h"
#include "server/config/static_config.h"
#include "server/proxy/gui.h"
#include "server/proxy/health_monitor.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/engine_messages.h"

namespace {

// False covers two cases: no thread was started (id 0), or one runs but could not be detached.
// Detaching lets the system reclaim a thread when it ends, since nobody joins it.
bool startDetached(HTThreadFn fn, void* arg) {
  pthread_t t = HTThreadLib_start(fn, arg);
  return t != 0 && pthread_detach(t) == 0;
}

void healthEntry(void* settings) { health_sloop(static_cast<HTHealthSettings*>(settings)); }

}  // namespace

// Returns only 0: a failed start of a required thread ends the process with status 1, even when
// earlier ones already run.
int HTDaemon_startThreads(LTHD* lthd) {
  const HTThreadFn core[] = {HTTimer_thread, HTLog_thread, NetMonitor, HTControl_thread};
  for (HTThreadFn fn : core) {
    if (!startDetached(fn, nullptr)) {
      HTGui_errorMessage(HTMsg(HT_MSG_THREADS_CREATE_FAILED), lthd);
      exit(1);
    }
  }
  // The health monitor is optional: if its start fails, the setting is switched off and start-up
  // goes on.
  if (HTMyStaticConfig.healthMonitor) {
    HTHealthSettings* settings = HTHealth_settings();
    if (!startDetached(healthEntry, settings)) {
      HTGui_errorMessage("%s", lthd, "Unable to create health monitor thread!\n");
      HTMyStaticConfig.healthMonitor = 0;
    }
  }
  if (IsSNMPEnabled() && !startDetached(SNMPThread, nullptr)) {
    HTGui_errorMessage(HTMsg(HT_MSG_THREADS_CREATE_FAILED), lthd);
    exit(1);
  }
  if (!startDetached(HTPerfMon_thread, nullptr)) {
    HTGui_errorMessage(HTMsg(HT_MSG_THREADS_CREATE_FAILED), lthd);
    exit(1);
  }
  return 0;
}
