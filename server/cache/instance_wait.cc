// Waits of the store's background threads with the instance mutex held.
#include "server/cache/instance_wait.h"

#include "server/cache/cache_instance.h"
#include "server/cache/store_assert.h"
#include "server/cache/store_messages.h"

// Keeps timed waits on CLOCK_MONOTONIC, so a change of the wall clock neither shortens nor
// stretches them. HTCFs_WaitCond takes a condition from HTCFs_InitCond and a deadline from
// HTCFs_DeadlineIn, and clears the mutex's owner word for the sleep. It does not report why it
// woke, so callers test their state again.
int HTCFs_InitCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int r = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return r;
}

struct timespec HTCFs_DeadlineIn(int seconds) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += seconds;
  return t;
}

void HTCFs_WaitCond(HTCFsHandle* fs, pthread_cond_t* cond, const struct timespec* deadline) {
  HTC_ASSERT(HTCFs_HoldsInstance(fs));
  fs->instanceOwner.store(0, std::memory_order_relaxed);
  if (deadline) {
    pthread_cond_timedwait(cond, &fs->instanceMutex, deadline);
  } else {
    pthread_cond_wait(cond, &fs->instanceMutex);
  }
  fs->instanceOwner.store(pthread_self(), std::memory_order_relaxed);
}

int HTCFs_PollSeconds(void) { return HTC_BACKGROUND_POLL_SECONDS; }

// A result of 11 becomes 100011 and one of -5 becomes 200005.
int HTCFs_ThreadError(int r) { return r > 0 ? HTC_SYSTEM_ERROR + r : HTC_THREAD_ERROR - r; }

int HTCFs_ShutdownRequested(HTCFsHandle* fs) {
  HTCFs_LockInstance(fs);
  int down = (fs->flags & HTCFS_SHUTDOWN) != 0;
  HTCFs_UnlockInstance(fs);
  return down;
}
