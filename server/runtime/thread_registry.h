// The registry of threads started through threadStart, with per-thread exit
// handlers that run, in ascending priority, when such a thread's function
// returns.
#pragma once
#include <pthread.h>

#include "server/runtime/rt_api.h"

typedef void* (*ThreadFn)(void* arg);
typedef void (*ThreadExitFn)(void* arg);

// threadStart's result when no thread could be started.
#define THREAD_START_FAILED ((pthread_t)-1)

CORV_BEGIN_DECLS

// Starts fn(arg) on a new thread with the given attributes (NULL: the
// library's defaults, a joinable thread) and returns its id, or
// THREAD_START_FAILED. When fn returns, the thread's exit handlers run.
QEL_RT_API pthread_t threadStart(const pthread_attr_t* attr, ThreadFn fn, void* arg);
// threadStart with a detached thread: nobody needs to join it.
QEL_RT_API pthread_t threadStartDefault(ThreadFn fn, void* arg);
// Registers fn(arg) to run when `thread` (started through threadStart and
// still running) ends: after the handlers of lower or equal priority
// registered before it, before those of higher priority. Returns 0, or -1
// when the thread was not started through threadStart or has ended (its
// handlers could never run, and a later thread might reuse its id).
// Handlers run under the registry lock: they may register or remove
// handlers, but must not wait for another thread that does.
QEL_RT_API int threadAtExit(pthread_t thread, ThreadExitFn fn, void* arg, int priority);
// Removes every registered handler fn(arg), of any thread, and returns how
// many there were. When such a handler is running in another thread, waits
// until it has returned.
QEL_RT_API int threadAtExitRemove(ThreadExitFn fn, void* arg);

CORV_END_DECLS
