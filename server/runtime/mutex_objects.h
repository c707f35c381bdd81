// Mutex objects (plain, timed and recursive), event objects, and the sleep,
// time and random wrappers the tools and the engine share.
//
// Results follow the thread library: 0 is success, an errno value a failure.
// A timed event wait that runs out returns EVENT_TIMEDOUT.
#pragma once
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "server/runtime/rt_api.h"

// Result of a timed event wait whose limit ran out.
#define EVENT_TIMEDOUT 11

// A plain mutex, created unlocked without attributes. Callers keep only the
// pointer.
struct MutexObject {
  pthread_mutex_t mutex;
};

// An event: a post wakes one waiter, or is kept (once) for the next wait
// when nobody waits.
struct EventObject {
  int posted;    // 1 when a post arrived while nobody waited
  int waiting;   // number of threads waiting now
  int releases;  // posts handed to waiting threads that they have not taken yet
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on CLOCK_MONOTONIC
};

// A mutex that its owner may lock again; each lock needs an unlock.
struct RecursiveMutex {
  MutexObject* guard;  // guards owner and count
  MutexObject* held;   // locked by the owner while it owns the object
  EventObject* event;  // posted at every unlock, wakes the waiting lockers
  pthread_t owner;     // valid while count > 0
  int count;           // recursion depth, 0 when free
};

CORV_BEGIN_DECLS

// A new unlocked mutex. Running out of memory or failing to create the
// mutex is fatal, so the result is never NULL.
QEL_RT_API MutexObject* mutexCreate(void);
// 0, or the thread library's error when the mutex cannot be destroyed (it is
// then not freed). NULL is accepted.
QEL_RT_API int mutexDestroy(MutexObject* m);
QEL_RT_API int mutexLock(MutexObject* m);
// 0 when locked, non-zero when the mutex is busy.
QEL_RT_API int mutexTryLock(MutexObject* m);
QEL_RT_API int mutexUnlock(MutexObject* m);
// 0 when locked within ms milliseconds, 1 when not. ms <= 0 returns 1 at
// once without trying.
QEL_RT_API int mutexLockTimed(MutexObject* m, int ms);

// A new free recursive mutex; never NULL (out of memory is fatal).
QEL_RT_API RecursiveMutex* recMutexCreate(void);
// Destroys and frees a free recursive mutex and returns 0; a held one is
// left alone and EBUSY returned. NULL is accepted.
QEL_RT_API int recMutexDestroy(RecursiveMutex* r);
// recMutexLockTimed(r, -1).
QEL_RT_API int recMutexLock(RecursiveMutex* r);
// 0 when locked (again, for the owner), 1 when another thread held it for ms
// milliseconds. A negative ms waits without limit.
QEL_RT_API int recMutexLockTimed(RecursiveMutex* r, int ms);
// One level less for the owner; at 0 the object is free. Every unlock, also
// one by another thread, wakes the waiting lockers (who wait again while the
// object is held). Returns 0, or EPERM when the caller is not the owner.
QEL_RT_API int recMutexUnlock(RecursiveMutex* r);

// A new event, not posted; never NULL (out of memory is fatal).
QEL_RT_API EventObject* eventCreate(void);
// 0, or EBUSY (nothing destroyed) while threads wait on it. NULL is accepted.
QEL_RT_API int eventDestroy(EventObject* e);
// Returns at once when the event is posted (taking the post), else waits
// until a post releases this thread.
QEL_RT_API int eventWait(EventObject* e);
// Releases one waiting thread that no earlier post has released; with none,
// leaves the event posted (two posts with nobody waiting leave one post).
QEL_RT_API int eventPost(EventObject* e);
// Releases every waiting thread; with none, leaves the event posted.
QEL_RT_API int eventPostAll(EventObject* e);
// Clears a post kept for the next wait. Threads already released stay so.
QEL_RT_API int eventReset(EventObject* e);
// eventWait with a limit: 0 when posted, EVENT_TIMEDOUT when ms milliseconds
// passed first. A negative ms waits without limit.
QEL_RT_API int eventTimedWait(EventObject* e, int ms);
// The same with an absolute deadline on CLOCK_MONOTONIC (NULL: no limit).
QEL_RT_API int eventWaitUntil(EventObject* e, const struct timespec* deadline);
// The CLOCK_MONOTONIC deadline ms milliseconds from now, for eventWaitUntil.
QEL_RT_API void eventDeadline(int ms, struct timespec* deadline);

// Sleeps ms milliseconds (0 or less: gives up the processor once).
QEL_RT_API void sysSleep(int ms);
// Wall-clock seconds and microseconds (the runtime's clock, which tests can
// move). Either pointer may be NULL.
QEL_RT_API void sysTimeOfDay(int* seconds, int* microseconds);
// Milliseconds of a monotonic clock.
QEL_RT_API int64_t sysTickCount(void);
// Wall-clock seconds since 1970 (the runtime's clock).
QEL_RT_API int64_t sysTime(void);
// Seeds the calling thread's random generator, and the generators that
// threads which never seeded their own start from.
QEL_RT_API void sysSeedRandom(unsigned seed);
// A random number from 0 to 2147483647 from the calling thread's generator.
QEL_RT_API int sysRandom(void);

CORV_END_DECLS
