// The thread library: starting threads, sleeping, and the thread counts of
// the status pages.
//
// Counts cover the threads started through HTThreadLib_start (worker-pool
// threads included), from the start call until the thread function returns:
//   HTThreadLib_countRunning(): every such thread that has not ended;
//   HTThreadLib_countAlive():   those of them that are not idle in the worker
//                               pool waiting for work, i.e. the threads that
//                               are doing something.
// So countRunning() - countAlive() is the number of idle pool threads.
#pragma once
#include <pthread.h>

#include "corvlib/export.h"

typedef void (*HTThreadFn)(void* arg);

CORV_BEGIN_DECLS

// Starts fn(arg) on a new thread. The result is the thread's pthread_t
// (never 0), created joinable: the caller detaches it (pthread_detach) or
// joins it. 0 when fn is NULL or the thread cannot be created.
CORV_API pthread_t HTThreadLib_start(HTThreadFn fn, void* arg);
// Sleeps the calling thread for ms milliseconds (0 or less: yields once).
// Interrupted sleeps are resumed, so the full time always passes.
CORV_API void HTThreadLib_sleep(int ms);
// Scheduling hints of the callers; threads keep the default policy. Returns 0.
CORV_API int HTThreadLib_setPriority(int scope, int priority);
CORV_API int HTThreadLib_countAlive(void);
CORV_API int HTThreadLib_countRunning(void);

CORV_END_DECLS
