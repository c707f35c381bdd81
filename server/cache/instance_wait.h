// Waits of the store's background threads (the collectors, compactors and
// the dump thread) on conditions of their own with the instance mutex
// held, on CLOCK_MONOTONIC, keeping the mutex's owner word right.
#pragma once
#include <pthread.h>
#include <time.h>

#include "corvlib/export.h"

struct HTCFsHandle;

// The longest a background thread sleeps while it polls for work that no
// one announces (seconds).
#define HTC_BACKGROUND_POLL_SECONDS 1

CORV_BEGIN_DECLS

// A condition on CLOCK_MONOTONIC; the thread library's result.
int HTCFs_InitCond(pthread_cond_t* cond);
// The monotonic time `seconds` from now.
struct timespec HTCFs_DeadlineIn(int seconds);
// Instance mutex held: waits on `cond`, until `deadline` when given.
void HTCFs_WaitCond(HTCFsHandle* fsHandle, pthread_cond_t* cond, const struct timespec* deadline);
// The poll period of the background threads.
int HTCFs_PollSeconds(void);
// Takes the instance mutex to read whether a shutdown is requested.
int HTCFs_ShutdownRequested(HTCFsHandle* fsHandle);
// The store's error for a thread-library result r (not 0): 100000 + r, or
// 200000 - r when r is negative.
int HTCFs_ThreadError(int r);

CORV_END_DECLS
