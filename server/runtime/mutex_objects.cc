// Mutex, recursive mutex and event objects on POSIX threads; sleep, time
// and random wrappers.
#include "server/runtime/mutex_objects.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "corvlib/httime.h"
#include "corvlib/memory.h"

namespace {

constexpr long kNsPerSec = 1000000000L;

timespec monotonicAfter(int ms) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= kNsPerSec) {
    t.tv_sec += 1;
    t.tv_nsec -= kNsPerSec;
  }
  return t;
}

// Common wait of eventWait, eventTimedWait and eventWaitUntil. A post made
// while this thread waits leaves a release that exactly one waiter takes;
// the loop on `releases` keeps a spurious wake-up from returning early.
int eventWaitFor(EventObject* e, const timespec* deadline) {
  if (!e) return EINVAL;
  pthread_mutex_lock(&e->mutex);
  if (e->posted) {
    e->posted = 0;
    pthread_mutex_unlock(&e->mutex);
    return 0;
  }
  e->waiting += 1;
  int rc = 0;
  while (e->releases == 0) {
    rc = deadline ? pthread_cond_timedwait(&e->cond, &e->mutex, deadline) : pthread_cond_wait(&e->cond, &e->mutex);
    if (rc == ETIMEDOUT) break;
  }
  int result;
  if (e->releases > 0) {  // released, possibly just as the time ran out
    e->releases -= 1;
    result = 0;
  } else {
    result = EVENT_TIMEDOUT;
  }
  e->waiting -= 1;
  pthread_mutex_unlock(&e->mutex);
  return result;
}

int eventRelease(EventObject* e, bool all) {
  if (!e) return EINVAL;
  pthread_mutex_lock(&e->mutex);
  int unreleased = e->waiting - e->releases;
  if (unreleased > 0) {
    e->releases += all ? unreleased : 1;
    // Broadcast even for one release: the waiter that takes it rechecks the
    // count, and a signal could wake a thread that is not waiting on it yet.
    pthread_cond_broadcast(&e->cond);
  } else {
    e->posted = 1;
  }
  pthread_mutex_unlock(&e->mutex);
  return 0;
}

// Per-thread random generator (splitmix64). A thread that never seeds its
// own starts from the process seed mixed with a stream number, so threads
// do not repeat each other's sequence.
std::atomic<uint64_t> g_randomSeed{1};
std::atomic<uint64_t> g_randomStreams{0};
thread_local uint64_t t_randomState;
thread_local bool t_randomSeeded;

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

MutexObject* mutexCreate(void) {
  auto* m = static_cast<MutexObject*>(HT_MALLOC(sizeof(MutexObject)));
  if (pthread_mutex_init(&m->mutex, nullptr) != 0)
    HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(MutexObject));
  return m;
}

int mutexDestroy(MutexObject* m) {
  if (!m) return 0;
  int rc = pthread_mutex_destroy(&m->mutex);
  if (rc != 0) return rc;
  free(m);
  return 0;
}

int mutexLock(MutexObject* m) { return m ? pthread_mutex_lock(&m->mutex) : EINVAL; }
int mutexTryLock(MutexObject* m) { return m ? pthread_mutex_trylock(&m->mutex) : EINVAL; }
int mutexUnlock(MutexObject* m) { return m ? pthread_mutex_unlock(&m->mutex) : EINVAL; }

int mutexLockTimed(MutexObject* m, int ms) {
  if (!m || ms <= 0) return 1;
  // Try-locks a millisecond apart until the monotonic deadline (the thread
  // library's clocked lock is not seen by the race checkers).
  int64_t deadline = HTTime_monotonicMs() + ms;
  for (;;) {
    if (pthread_mutex_trylock(&m->mutex) == 0) return 0;
    if (HTTime_monotonicMs() >= deadline) return 1;
    sysSleep(1);
  }
}

RecursiveMutex* recMutexCreate(void) {
  auto* r = static_cast<RecursiveMutex*>(HT_CALLOC(1, sizeof(RecursiveMutex)));
  r->guard = mutexCreate();
  r->held = mutexCreate();
  r->event = eventCreate();
  return r;
}

int recMutexDestroy(RecursiveMutex* r) {
  if (!r) return 0;
  mutexLock(r->guard);
  if (r->count != 0) {
    mutexUnlock(r->guard);
    return EBUSY;
  }
  mutexUnlock(r->guard);
  eventDestroy(r->event);
  mutexDestroy(r->guard);
  mutexDestroy(r->held);
  free(r);
  return 0;
}

int recMutexLock(RecursiveMutex* r) { return recMutexLockTimed(r, -1); }

int recMutexLockTimed(RecursiveMutex* r, int ms) {
  if (!r) return 1;
  pthread_t self = pthread_self();
  // One deadline for the whole call: waking while the object is still held
  // and waiting again does not restart the limit.
  timespec deadline{};
  if (ms >= 0) deadline = monotonicAfter(ms);
  mutexLock(r->guard);
  while (r->count > 0) {
    if (pthread_equal(r->owner, self)) {
      r->count += 1;
      mutexUnlock(r->guard);
      return 0;
    }
    mutexUnlock(r->guard);
    int rc = eventWaitUntil(r->event, ms >= 0 ? &deadline : nullptr);
    mutexLock(r->guard);
    if (rc == EVENT_TIMEDOUT && r->count > 0) {
      mutexUnlock(r->guard);
      return 1;
    }
  }
  r->owner = self;
  r->count = 1;
  mutexUnlock(r->guard);
  // Taken after the guard: the previous owner unlocked it before the count
  // it left at 0 could be seen, and nobody else takes it while count is 1.
  // The owner holds it and then takes the guard to unlock; never the other
  // way round.
  mutexLock(r->held);
  return 0;
}

int recMutexUnlock(RecursiveMutex* r) {
  if (!r) return EINVAL;
  int rc = EPERM;
  mutexLock(r->guard);
  if (r->count > 0 && pthread_equal(r->owner, pthread_self())) {
    rc = 0;
    r->count -= 1;
    if (r->count == 0) {
      r->owner = pthread_t{};
      mutexUnlock(r->held);
    }
  }
  eventPostAll(r->event);
  mutexUnlock(r->guard);
  return rc;
}

EventObject* eventCreate(void) {
  auto* e = static_cast<EventObject*>(HT_CALLOC(1, sizeof(EventObject)));
  pthread_condattr_t attr;
  if (pthread_mutex_init(&e->mutex, nullptr) != 0 || pthread_condattr_init(&attr) != 0)
    HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(EventObject));
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (pthread_cond_init(&e->cond, &attr) != 0) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(EventObject));
  pthread_condattr_destroy(&attr);
  return e;
}

int eventDestroy(EventObject* e) {
  if (!e) return 0;
  pthread_mutex_lock(&e->mutex);
  bool busy = e->waiting > 0;
  pthread_mutex_unlock(&e->mutex);
  if (busy) return EBUSY;
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
  free(e);
  return 0;
}

int eventWait(EventObject* e) { return eventWaitFor(e, nullptr); }
int eventPost(EventObject* e) { return eventRelease(e, false); }
int eventPostAll(EventObject* e) { return eventRelease(e, true); }

int eventReset(EventObject* e) {
  if (!e) return EINVAL;
  pthread_mutex_lock(&e->mutex);
  e->posted = 0;
  pthread_mutex_unlock(&e->mutex);
  return 0;
}

int eventTimedWait(EventObject* e, int ms) {
  if (ms < 0) return eventWaitFor(e, nullptr);
  timespec deadline = monotonicAfter(ms);
  return eventWaitFor(e, &deadline);
}

int eventWaitUntil(EventObject* e, const struct timespec* deadline) { return eventWaitFor(e, deadline); }

void eventDeadline(int ms, struct timespec* deadline) {
  if (deadline) *deadline = monotonicAfter(ms < 0 ? 0 : ms);
}

void sysSleep(int ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  timespec want{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&want, &want) != 0 && errno == EINTR) {
  }
}

void sysTimeOfDay(int* seconds, int* microseconds) {
  HTTimeOfDay now;
  HTTime_ofDay(&now, 0);
  if (seconds) *seconds = static_cast<int>(now.seconds);
  if (microseconds) *microseconds = now.microseconds;
}

int64_t sysTickCount(void) { return HTTime_monotonicMs(); }

int64_t sysTime(void) { return HTTime_now(); }

void sysSeedRandom(unsigned seed) {
  g_randomSeed.store(seed, std::memory_order_relaxed);
  t_randomState = seed;
  t_randomSeeded = true;
}

int sysRandom(void) {
  if (!t_randomSeeded) {
    uint64_t stream = g_randomStreams.fetch_add(1, std::memory_order_relaxed) + 1;
    t_randomState = g_randomSeed.load(std::memory_order_relaxed) ^ (stream * 0xD1B54A32D192ED03ULL);
    t_randomSeeded = true;
  }
  return static_cast<int>(splitmix64(t_randomState) >> 33);
}
