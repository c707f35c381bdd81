// Stop and restart while no control thread runs: StopHTTPD announces the
// stop, lets the worker pool finish what it runs, has the log writer write
// what is queued and close the logs, and announces the end;
// RequestRestart reloads the configuration on a thread of its own, so new
// requests pick up the new one while running requests finish on theirs.
#include <pthread.h>

#include "corvlib/lthd.h"
#include "corvlib/threadlib.h"
#include "corvlib/workpool.h"
#include "server/config/config.h"
#include "server/proxy/gui.h"
#include "server/proxy/startup.h"
#include "server/utils/log.h"

namespace {

constexpr int kStopWaitMs = 10000;

void reload(void*) {
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_CONTROL);
  HTThreadCtx_enterWork(HT_KIND_CONTROL, lthd);
  HTGui_postMessage(HT_WM_RESTART, 0, 0);
  HTConfig_loadAll(lthd);
  HTThreadCtx_leaveWork(HT_KIND_CONTROL, lthd);
}

}  // namespace

void StopHTTPD(int) {
  HTGui_postMessage(HT_WM_STOP_BEGIN, 0, 0);
  HTWorkPool_stop(1, kStopWaitMs);
  // Every queued log line is written before the files close.
  HTLog_shutdown(nullptr);
  HTGui_postMessage(HT_WM_STOP_END, 0, 0);
}

void RequestRestart(void) {
  pthread_t t = HTThreadLib_start(reload, nullptr);
  if (t) pthread_detach(t);
}
