// The timeout table of the application router: which applications a
// failover switched off and when, and the thread that switches them on
// again after the retry interval.
#pragma once
#include <stdint.h>

#define APPSTEER_RETRY_MIN 60
#define APPSTEER_RETRY_MAX 600

// 0, or -1 when the table cannot be had; count entries (at most 50).
int timeoutTableCreate(int count);
// Frees the table (no thread may run on it).
void timeoutTableDestroy(void);
// An application switched off by its Enable key: never switched on again.
void timeoutMarkPermanent(int slot);
// A failover switched the application off now: it waits for the interval.
void timeoutSwitchOff(int slot);
// 1 while the application waits for the interval.
int timeoutIsWaiting(int slot);
// The retry interval the thread uses for a configured value.
int timeoutEffectiveInterval(long configured);
// One walk at time now: every waiting application whose interval has run
// out is switched on again.
void timeoutWalk(int64_t now, int interval);
// The timeout thread; its argument is the retry interval (intptr_t).
void* timeoutThread(void* interval);
