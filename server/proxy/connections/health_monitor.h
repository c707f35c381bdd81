// The health monitor: watches the worker pool's run queue, slows the accept
// loops down and sheds queued connections while the queue is above its
// limit, and asks for a selective shutdown when the oldest queued item has
// waited too long.
#pragma once

struct LTHD;

// HealthMonitor settings, copied into a heap record for the thread.
struct HTHealthSettings {
  int logging;        // 1: each check is written to the event log
  int interval;       // seconds (the longest sleep between checks)
  int queueLimit;     // queued items
  int lifetimeLimit;  // milliseconds, the unit of HTWorkPool_oldestAge
};

#define HT_HEALTH_FIRST_SLEEP_MS 250

// A monitor's running state.
struct HTHealthState {
  HTHealthSettings settings;  // corrected
  int intervalMs;
  int sleepMs;  // the next sleep
};

// Corrects the settings (interval outside 1..3600 -> 30, queue limit below
// 1 -> 16384, lifetime limit below 1 -> 3600) and starts the sleep at 250 ms.
void HTHealth_begin(HTHealthState* state, const HTHealthSettings* settings);
// One check; returns the milliseconds to sleep before the next.
int HTHealth_check(HTHealthState* state, LTHD* lthd);
// A heap copy of the configured settings for health_sloop.
HTHealthSettings* HTHealth_settings(void);
// Thread entry: checks forever.
void* health_sloop(HTHealthSettings* settings);
