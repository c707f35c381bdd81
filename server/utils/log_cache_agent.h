// When the log writer starts the cache agent (the hits writer thread): at
// midnight with AutoCacheRefresh on and no CacheRefreshTime, every
// cachereloadinterval seconds after its last run, or once a day at the
// CacheRefreshTime second of the day. The cache-agent module plugs in how a
// run is started and whether the cache is online; without its hooks the
// writer starts nothing. A cache found offline turns the schedule off in the
// writer's own state (the configuration is never written) and logs message
// 149.
#pragma once

struct LTHD;
struct HTConfigData;

struct HTCacheAgentHooks {
  int (*running)(void);       // non-zero while a hits writer thread runs
  int (*online)(LTHD* lthd);  // non-zero when the cache instance is online
  int (*start)(LTHD* lthd);   // starts the hits writer thread: 0 when started
  void (*stop)(void);         // ends a running agent (at the log writer's stop)
};

void HTLog_setCacheAgentHooks(const HTCacheAgentHooks* hooks);
// 1 once a cache-agent module has set its hooks.
int HTLog_cacheAgentHooked(void);
// The stop: ends a running agent through the hooks.
void HTLog_cacheAgentStop(void);
// The hits writer records the day number and the local second of the day
// of its run when it ends.
void HTLog_cacheAgentRan(int day, int secondOfDay);

// A configuration is put in force: its CacheRefreshTime or
// CacheReloadInterval (the last one it read) sets the recorded run. With a
// refresh time the day is today, or yesterday while the time of day is
// still before it, so that today's run comes; with an interval the run is
// now, so that the first run comes one interval later.
void HTLog_cacheAgentScheduleFrom(const HTConfigData* configuration);

// Interval mode: 1 when interval seconds have passed since the last run at
// second `base` of its day, now being a second of a day daysLater days on
// (a run at 23:30:00 with an interval of 3600 is due at 00:30:00).
int HTCacheAgent_intervalDue(int now, int base, int interval, int daysLater);

// The writer's checks: during the day (every loop) and at midnight. 1 when a
// run was started.
int HTLog_cacheAgentSchedule(const HTConfigData* configuration, LTHD* lthd);
int HTLog_cacheAgentMidnight(const HTConfigData* configuration, LTHD* lthd);
// Forgets the recorded run and the writer's disabled marks (start-up, tests).
void HTLog_cacheAgentReset(void);
