// The cache-agent schedule of the log writer.
#include "server/utils/log_cache_agent.h"

#include <time.h>

#include <atomic>
#include <mutex>

#include "corvlib/httime.h"
#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/static_config.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"

namespace {

// Decides when a run of the hits writer is due and starts it through hooks that another module
// plugs in. HTLog_cacheAgentSchedule compares the clock with the recorded day and second of the
// last run, while HTLog_cacheAgentMidnight does not look at that record; both start through
// startRun. Starting a run does not change the record: HTLog_cacheAgentRan does, once the run
// reports back. g_lock guards the hooks and the record, and the off marks are atomics.
constexpr HTTraceComponent kTrace = HT_TRACE_CACHE;
constexpr int kDay = 86400;

std::mutex g_lock;
HTCacheAgentHooks g_hooks{};
int g_lastDay = -1;    // day number of the last run
int g_lastSecond = 0;  // its local second of the day
// Set when the cache was found offline: the writer's own record that the
// schedule is off, so the configuration stays read-only.
std::atomic<bool> g_intervalOff{false};
std::atomic<bool> g_timeOff{false};
std::atomic<bool> g_autoOff{false};

int secondOfDay() {
  struct tm tm;
  HTTime_local(&tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

bool autoOn(const HTConfigData* c) { return c->autoCacheRefresh && !g_autoOff.load(); }

// Starts a run when the cache is online; offline, the mode is turned off.
int startRun(const char* trace, std::atomic<bool>& modeOff, LTHD* lthd) {
  HTCacheAgentHooks hooks;
  {
    // The hooks are copied so that they run without g_lock. The mutex is not recursive, so a hook
    // that led to HTLog_cacheAgentRan on this thread would otherwise block.
    std::lock_guard<std::mutex> guard(g_lock);
    hooks = g_hooks;
  }
  if (!hooks.start) return 0;
  // A missing online hook counts as online.
  if (hooks.online && !hooks.online(lthd)) {
    modeOff.store(true);
    // autoOn tests this mark, so one offline cache stops both checks until HTLog_cacheAgentReset.
    g_autoOff.store(true);
    HTLog_error("%s", lthd, HTMsg(HT_MSG_CACHE_AGENT_START_FAILED));
    return 0;
  }
  HTTRACE(kTrace, "%s", trace);
  if (hooks.start(lthd) != 0) {
    HTTRACE(kTrace, "ERROR....... failed to create hits writer thread\n");
    return 0;
  }
  return 1;
}

bool agentRunning() {
  std::lock_guard<std::mutex> guard(g_lock);
  // This hook is called with g_lock held, so it must not call back into a function here that takes
  // the lock.
  return g_hooks.running && g_hooks.running();
}

}  // namespace

void HTLog_setCacheAgentHooks(const HTCacheAgentHooks* hooks) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_hooks = hooks ? *hooks : HTCacheAgentHooks{};
}

int HTLog_cacheAgentHooked(void) {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_hooks.start ? 1 : 0;
}

void HTLog_cacheAgentStop(void) {
  void (*stop)(void);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    stop = g_hooks.stop;
  }
  if (stop) stop();
}

void HTLog_cacheAgentRan(int day, int second) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lastDay = day;
  g_lastSecond = second;
}

void HTLog_cacheAgentScheduleFrom(const HTConfigData* c) {
  if (!c || c->cacheAgentSchedule == HT_CACHE_AGENT_NO_SCHEDULE) return;
  const int today = HTTime_today(0);
  const int now = secondOfDay();
  std::lock_guard<std::mutex> guard(g_lock);
  if (c->cacheAgentSchedule == HT_CACHE_AGENT_AT_TIME) {
    // With a refresh time of 3600, a load at second 1800 records yesterday and the run comes
    // today; a load at 7200 records today and the run waits for tomorrow.
    g_lastDay = now < c->cacheRefreshTime ? today - 1 : today;
  } else {
    g_lastDay = today;
    g_lastSecond = now;
  }
  HTTRACE(kTrace, "Cache agent. schedule from the configuration: last run day %d, second %d.\n", g_lastDay,
          g_lastSecond);
}

void HTLog_cacheAgentReset(void) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_lastDay = -1;
    g_lastSecond = 0;
  }
  g_intervalOff.store(false);
  g_timeOff.store(false);
  g_autoOff.store(false);
}

int HTCacheAgent_intervalDue(int now, int base, int interval, int daysLater) {
  // Seconds since the last run, across as many midnights as have passed.
  const long long elapsed = static_cast<long long>(now) - base + static_cast<long long>(daysLater) * kDay;
  // Last run at 82800, now 1800 one day later: 1800 - 82800 + 86400 = 5400, so an interval of 3600
  // is due and one of 7200 is not.
  return elapsed >= interval ? 1 : 0;
}

int HTLog_cacheAgentSchedule(const HTConfigData* c, LTHD* lthd) {
  if (!c || HTMyStaticConfig.cachingOff || !autoOn(c) || agentRunning()) return 0;
  int lastDay, base;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    lastDay = g_lastDay;
    base = g_lastSecond;
  }
  const int today = HTTime_today(0);
  const int now = secondOfDay();
  // The interval takes precedence: while it is set and not yet due, the refresh time below is not
  // looked at.
  if (c->cacheReloadInterval > 0 && !g_intervalOff.load()) {
    if (!HTCacheAgent_intervalDue(now, base, c->cacheReloadInterval, today > lastDay ? today - lastDay : 0)) {
      return 0;
    }
    return startRun("time to execute the cache agt(1)\n", g_intervalOff, lthd);
  }
  if (c->cacheRefreshTime > 0 && !g_timeOff.load()) {
    // Once a run has recorded today, this holds back another until the day number changes.
    if (today == lastDay || now < c->cacheRefreshTime) return 0;
    return startRun("time to execute the cache agt(2)\n", g_timeOff, lthd);
  }
  return 0;
}

int HTLog_cacheAgentMidnight(const HTConfigData* c, LTHD* lthd) {
  if (!c) return 0;
  const bool on = autoOn(c);
  if (on && HTMyStaticConfig.serverRoot && *HTMyStaticConfig.serverRoot && c->cacheRefreshTime <= 0 &&
      !HTMyStaticConfig.cachingOff) {
    return startRun("It's midnight\n", g_timeOff, lthd);
  }
  HTTRACE(kTrace, "Not......... starting cache agent: %s.\n", on ? "cacheing not enabled" : "explicitly disabled");
  return 0;
}
