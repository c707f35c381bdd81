// Timeout table and timeout thread of the application router.
#include "plugins/appsteer/failover_timer.h"

#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "lib/icpwire/ptshim/ptshim.h"
#include "plugins/appsteer/app_config.h"
#include "plugins/appsteer/rule_tables.h"
#include "server/runtime/mutex_objects.h"

namespace {

// Remembers per application slot whether a failover switched it off and since when, and switches
// it on again once the interval has passed. timeoutSwitchOff stamps an entry and wakes
// timeoutThread through gWalkRequested and gTimeoutCond; the thread runs timeoutWalk, which calls
// enablePrimaryChain for the entries that are due. timeoutTableCreate must have succeeded before
// the thread starts, and until then the slot functions do nothing. Locks are taken in the order
// gTimeoutMutex, gTableLock, entry mutex.
struct TimeoutEntry {
  int permanent;
  int waiting;
  int timesOff;
  int64_t offSince;
  ptshim_mutex_t mutex;
};

constexpr int kTableReady = 1;

TimeoutEntry* gEntries = nullptr;
int gEntryCount = 0;
RWLock gTableLock;   // guards gEntries
RWLock gStatusLock;  // guards gStatus
int gStatus = 0;

ptshim_mutex_t gTimeoutMutex = PTSHIM_MUTEX_INITIALIZER;
ptshim_cond_t gTimeoutCond = PTSHIM_COND_INITIALIZER;
int gWalkRequested = 0;
// Set by a walk that met an entry not yet due, so that a timed wake-up walks the table without a
// new request.
int gPending = 0;

bool tableReady() {
  rwReadLock(&gStatusLock);
  bool ready = gStatus & kTableReady;
  rwUnlock(&gStatusLock);
  return ready;
}

// The entry of a slot under the table's read lock, or null (lock released).
TimeoutEntry* entryFor(int slot) {
  if (!tableReady()) return nullptr;
  rwReadLock(&gTableLock);
  // Checked under the table lock; a slot outside the table is treated like a missing table.
  if (slot < 0 || slot >= gEntryCount) {
    rwUnlock(&gTableLock);
    return nullptr;
  }
  // gTableLock stays read-locked here, so a caller that gets an entry must call rwUnlock when done
  // with it.
  return &gEntries[slot];
}

}  // namespace

int timeoutTableCreate(int count) {
  if (count <= 0 || count > APPSTEER_MAX_APPS) return -1;
  rwCreate(&gTableLock);
  rwCreate(&gStatusLock);
  // Zeroed entries mean neither permanent nor waiting, so the applications start without a pending
  // interval.
  gEntries = static_cast<TimeoutEntry*>(calloc(static_cast<size_t>(count), sizeof(TimeoutEntry)));
  if (!gEntries) return -1;
  for (int i = 0; i < count; ++i) ptshim_mutex_init(&gEntries[i].mutex, nullptr);
  gEntryCount = count;
  gWalkRequested = gPending = 0;
  rwWriteLock(&gStatusLock);
  // Set last: entryFor hands out entries as soon as this bit is visible, so the array, its mutexes
  // and the count must be complete.
  gStatus |= kTableReady;
  rwUnlock(&gStatusLock);
  return 0;
}

void timeoutTableDestroy(void) {
  if (!gEntries) return;
  rwWriteLock(&gStatusLock);
  // Cleared before anything is freed, so that entryFor refuses later calls. A second call finds
  // gEntries null and returns.
  gStatus = 0;
  rwUnlock(&gStatusLock);
  for (int i = 0; i < gEntryCount; ++i) ptshim_mutex_destroy(&gEntries[i].mutex);
  free(gEntries);
  gEntries = nullptr;
  gEntryCount = 0;
}

void timeoutMarkPermanent(int slot) {
  if (TimeoutEntry* e = entryFor(slot)) {
    ptshim_mutex_lock(&e->mutex);
    e->permanent = 1;
    ptshim_mutex_unlock(&e->mutex);
    rwUnlock(&gTableLock);
  }
}

void timeoutSwitchOff(int slot) {
  TimeoutEntry* e = entryFor(slot);
  if (!e) return;
  ptshim_mutex_lock(&e->mutex);
  // A permanent entry is left untouched and no walk is requested, since there is nothing to switch
  // on later.
  bool switched = !e->permanent;
  if (switched) {
    e->waiting = 1;
    ++e->timesOff;
    e->offSince = sysTime();
  }
  ptshim_mutex_unlock(&e->mutex);
  rwUnlock(&gTableLock);
  if (!switched) return;
  // Taken only after the entry and table locks are released. The thread holds this mutex while its
  // walk takes those locks, so nesting them the other way round here could deadlock.
  ptshim_mutex_lock(&gTimeoutMutex);
  gWalkRequested = 1;
  ptshim_cond_signal(&gTimeoutCond);
  ptshim_mutex_unlock(&gTimeoutMutex);
}

int timeoutIsWaiting(int slot) {
  TimeoutEntry* e = entryFor(slot);
  if (!e) return 0;
  ptshim_mutex_lock(&e->mutex);
  int waiting = e->waiting;
  ptshim_mutex_unlock(&e->mutex);
  rwUnlock(&gTableLock);
  return waiting;
}

int timeoutEffectiveInterval(long configured) {
  // Out-of-range values on either side become the minimum: 0 and 900 both give 60, while 600 is
  // kept.
  return configured < APPSTEER_RETRY_MIN || configured > APPSTEER_RETRY_MAX ? APPSTEER_RETRY_MIN
                                                                            : static_cast<int>(configured);
}

void timeoutWalk(int64_t now, int interval) {
  appsteerStdoutTrace(1, "Timeout..... check on current time   %lld.\n", static_cast<long long>(now));
  rwReadLock(&gTableLock);
  for (int slot = 0; slot < gEntryCount; ++slot) {
    TimeoutEntry* e = &gEntries[slot];
    ptshim_mutex_lock(&e->mutex);
    if (!e->permanent && e->waiting) {
      // The end of the interval counts as due. Switched off at 1000 with an interval of 60, the
      // application stays off at 1059 and comes back at 1060.
      if (now < e->offSince + interval) {
        gPending = 1;
      } else {
        appsteerStdoutTrace(1, "Timeout..... need to start offloading again of slot %d.\n", slot);
        int rc = enablePrimaryChain(gCtxRootTable, slot);
        if (rc != TWIT_OK) {
          appsteerStdoutTrace(1, "Timeout..... enablePrimaryChain of slot %d failed [rc:%d].\n", slot, rc);
        }
        e->waiting = 0;
        e->offSince = 0;
      }
    }
    ptshim_mutex_unlock(&e->mutex);
  }
  rwUnlock(&gTableLock);
  // Shared with timeoutSwitchOff, so the thread calls this function with gTimeoutMutex held.
  gWalkRequested = 0;
}

void* timeoutThread(void* argument) {
  long configured = static_cast<long>(reinterpret_cast<intptr_t>(argument));
  appsteerStdoutTrace(1, "Timeout..... Timeout thread is being started.\n");
  if (!tableReady()) return nullptr;
  int interval = timeoutEffectiveInterval(configured);
  appsteerStdoutTrace(1, "Timeout..... use timeout value %d.\n", interval);
  for (;;) {
    ptshim_mutex_lock(&gTimeoutMutex);
    // A request made while the thread was not waiting is kept in the flag, so its signal is not
    // needed to start this walk.
    if (gWalkRequested) {
      appsteerStdoutTrace(2, "Timeout..... Start to walk through Timeout Table.\n");
      timeoutWalk(sysTime(), interval);
    } else {
      // The wait's deadline is on the real clock; the walk reads the
      // runtime's clock, which tests can move.
      struct timespec deadline;
      clock_gettime(CLOCK_REALTIME, &deadline);
      // Half the interval bounds the delay: at 60 the thread wakes every 30 seconds or so, and an
      // application that became due just after a walk waits about that much longer.
      deadline.tv_sec += interval / 2;
      appsteerStdoutTrace(2, "Timeout..... Wait on alarm with timeout at %d.\n", static_cast<int>(deadline.tv_sec));
      bool timedOut = false;
      // A wake-up without a request goes back to waiting for the same absolute deadline, so stray
      // wake-ups do not prolong the wait.
      while (!gWalkRequested && !timedOut) {
        int rc = ptshim_cond_timedwait(&gTimeoutCond, &gTimeoutMutex, &deadline);
        if (rc != 0) {
          appsteerStdoutTrace(2, "Timeout..... timeout from cond timedwait.\n");
          timedOut = true;
        } else {
          appsteerStdoutTrace(2, "Timeout..... Check on alarm.\n");
        }
      }
      if (gWalkRequested || gPending) {
        appsteerStdoutTrace(2, "Timeout..... Start to walk through Timeout Table.\n");
        timeoutWalk(sysTime(), interval);
      }
    }
    ptshim_mutex_unlock(&gTimeoutMutex);
  }
  return nullptr;
}
