// The health monitor thread.
#include "server/proxy/connections/health_monitor.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "corvlib/lthd.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "corvlib/workpool.h"
#include "server/config/config.h"
#include "server/proxy/connections/conn_settings.h"
#include "server/proxy/connections/listeners.h"
#include "server/utils/log.h"

namespace {
// Measures the worker pool's run queue again and again and reacts when it grows too long or its
// oldest item too old. health_sloop keeps a corrected copy of the settings in its own state, then
// alternates a check with the sleep that the check returns. Action brings the sleep back to its
// short start, while quiet checks stretch it towards the interval.
constexpr HTTraceComponent kTrace = HT_TRACE_HEALTH;
}  // namespace

void HTHealth_begin(HTHealthState* st, const HTHealthSettings* in) {
  st->settings = *in;
  HTHealthSettings& s = st->settings;
  // The upper limit also keeps the interval in milliseconds small enough for an int: 3600 gives
  // 3600000.
  if (s.interval < 1 || s.interval > 3600) s.interval = 30;
  if (s.queueLimit < 1) s.queueLimit = 16384;
  if (s.lifetimeLimit < 1) s.lifetimeLimit = 3600;
  st->intervalMs = s.interval * 1000;
  st->sleepMs = HT_HEALTH_FIRST_SLEEP_MS;
}

int HTHealth_check(HTHealthState* st, LTHD* lthd) {
  const HTHealthSettings& s = st->settings;
  const int length = HTWorkPool_queueLength(0);
  const int age = HTWorkPool_oldestAge(0);
  HTTRACE(kTrace, "h-sloop..... run queue length=%d/%d, top life time=%d/%d.\n", length, s.queueLimit, age,
          s.lifetimeLimit);
  char line[256];
  snprintf(line, sizeof line, "Health Monitor reports run queue length=%d/%d, top element life time in queue=%d/%d.\n",
           length, s.queueLimit, age, s.lifetimeLimit);
  if (s.logging) HTLog_event("%s", lthd, line);

  bool acted = false;
  if (length > s.queueLimit) {
    HTDaemon_setAcceptSlowly(1);
    // A tenth of the queue plus one: 200 queued items shed 21. The one makes sure that something
    // is shed when the tenth rounds to 0.
    HTWorkPool_shed(0, length / 10 + 1);  // each shed connection goes to the discard hook
    acted = true;
  } else {
    // Slow accepting ends at the first check that finds the queue at or below its limit.
    HTDaemon_setAcceptSlowly(0);
  }
  // Judged apart from the length, so a short queue with one stuck item still asks for the
  // shutdown.
  if (age > s.lifetimeLimit) {
    HTDaemon_requestSelectiveShutdown();
    acted = true;
  }
  // With a 30 second interval the sleeps run 250, 500, 1000 and so on to 16000, then 30000, where
  // doubling is capped.
  if (acted)
    st->sleepMs = HT_HEALTH_FIRST_SLEEP_MS;
  else if (st->sleepMs < st->intervalMs)
    st->sleepMs = std::min(st->sleepMs * 2, st->intervalMs);
  HTTRACE(kTrace, "h-sloop..... health monitor will sleep %d/1000 seconds.\n", st->sleepMs);
  return st->sleepMs;
}

// The values are copied uncorrected, as HTHealth_begin corrects them later. The result is null
// when memory runs out.
HTHealthSettings* HTHealth_settings(void) {
  const HTConnSettings* cfg = HTConn_settings();
  auto* s = static_cast<HTHealthSettings*>(calloc(1, sizeof(HTHealthSettings)));
  if (!s) return nullptr;
  s->logging = cfg->healthLogging;
  s->interval = cfg->healthInterval;
  s->queueLimit = cfg->healthQueueLimit;
  s->lifetimeLimit = cfg->healthLifetimeLimit;
  return s;
}

void* health_sloop(HTHealthSettings* settings) {
  HTHealthState st;
  HTHealth_begin(&st, settings);
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_ACCEPT);
  HTThreadCtx_enterWork(HT_KIND_ACCEPT, lthd);
  // The loop reads no configuration, so it holds none: a thread that
  // waits here for good must not keep a replaced configuration alive.
  releaseCurrentConfig(lthd);
  // Registers the discard hook before the first check, so that connections shed by it are closed
  // and their sessions returned.
  HTConn_init();
  for (;;) HTThreadLib_sleep(HTHealth_check(&st, lthd));
  return nullptr;
}
