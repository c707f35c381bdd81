/*
 * ptshim.h: a small POSIX-style thread layer (threads, mutexes, conditions,
 * once controls and thread-specific data) with fixed results.
 *
 * One source, compiled into each deliverable that uses it (libicpwire.so,
 * icpplugin.so); every copy keeps its own state, and none of it is exported.
 *
 * Results are 0 or an error number: EINVAL for a missing or bad argument,
 * EBUSY for a mutex held elsewhere, EDEADLK for a relock or a self-join,
 * ENOMEM, EAGAIN (also the result of a timed wait that expires) and ESRCH.
 * A condition wait reports its own failures as -1 to -5.
 *
 * Mutexes are never recursive: a second lock by the holder returns EDEADLK,
 * and an unlock by a thread that does not hold the mutex returns 0 and
 * changes nothing. Cancellation is honoured only inside condition waits and
 * ptshim_testcancel; ptshim_exit and a cancel end the thread through
 * pthread_exit, running its key destructors. Any thread may use the layer;
 * a thread it did not create gets its record on first use.
 */
#ifndef PTSHIM_H
#define PTSHIM_H

#include <pthread.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A thread: its record in the layer. */
typedef struct ptshim_thread* ptshim_t;

/* Once control: {started, busy}. */
typedef struct {
  int started;
  int busy;
} ptshim_once_t;
#define PTSHIM_ONCE_INIT \
  { 0, 1 }

typedef struct {
  pthread_mutex_t m;
} ptshim_mutex_t;
#define PTSHIM_MUTEX_INITIALIZER \
  { PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP }

/* A condition: its waiters, oldest at the tail, each woken on its own. */
struct ptshim_waiter;
typedef struct {
  pthread_mutex_t lock;
  struct ptshim_waiter* head;
  struct ptshim_waiter* tail;
} ptshim_cond_t;
#define PTSHIM_COND_INITIALIZER \
  { PTHREAD_MUTEX_INITIALIZER, 0, 0 }

/* Mutex and condition attributes: none exist; the init calls take NULL. */
typedef struct ptshim_mutexattr ptshim_mutexattr_t;
typedef struct ptshim_condattr ptshim_condattr_t;

/* Thread attributes: the detach state. */
#define PTSHIM_CREATE_DETACHED 0
#define PTSHIM_CREATE_JOINABLE 1
typedef struct {
  int detachstate;
} ptshim_attr_t;

/* Thread-specific data: 32 keys per process. */
#define PTSHIM_KEYS_MAX 32
typedef int ptshim_key_t;

/* The layer's own results of a condition wait. */
#define PTSHIM_WAIT_FAILED (-1)
#define PTSHIM_WAIT_ABANDONED (-2)
#define PTSHIM_WAIT_RELOCK_FAILED (-3)
#define PTSHIM_WAIT_OTHER (-4)
#define PTSHIM_WAIT_RACE_RELOCK_FAILED (-5)
/* Key set-up results. */
#define PTSHIM_KEY_LOCK_FAILED (-1)
#define PTSHIM_KEY_SETUP_FAILED (-2)

int ptshim_once(ptshim_once_t* control, void (*routine)(void));

int ptshim_mutex_init(ptshim_mutex_t* mutex, const ptshim_mutexattr_t* attributes);
int ptshim_mutex_lock(ptshim_mutex_t* mutex);
int ptshim_mutex_trylock(ptshim_mutex_t* mutex);
int ptshim_mutex_unlock(ptshim_mutex_t* mutex);
int ptshim_mutex_destroy(ptshim_mutex_t* mutex);

int ptshim_create(ptshim_t* thread, const ptshim_attr_t* attributes, void* (*start)(void*), void* argument);
int ptshim_join(ptshim_t thread, void** result);
ptshim_t ptshim_self(void);
int ptshim_equal(ptshim_t a, ptshim_t b);
void ptshim_exit(void* result) __attribute__((noreturn));
int ptshim_cancel(ptshim_t thread);
void ptshim_testcancel(void);

int ptshim_attr_init(ptshim_attr_t* attr);
int ptshim_attr_getdetachstate(const ptshim_attr_t* attr, int* state);
int ptshim_attr_setdetachstate(ptshim_attr_t* attr, int state);

int ptshim_cond_init(ptshim_cond_t* cond, const ptshim_condattr_t* attributes);
int ptshim_cond_wait(ptshim_cond_t* cond, ptshim_mutex_t* mutex);
/* deadline: seconds since 1970 and nanoseconds (below 10^9). */
int ptshim_cond_timedwait(ptshim_cond_t* cond, ptshim_mutex_t* mutex, const struct timespec* deadline);
int ptshim_cond_signal(ptshim_cond_t* cond);
int ptshim_cond_broadcast(ptshim_cond_t* cond);
int ptshim_cond_destroy(ptshim_cond_t* cond);

int ptshim_key_create(ptshim_key_t* key, void (*destructor)(void*));
int ptshim_key_delete(ptshim_key_t key);
void* ptshim_getspecific(ptshim_key_t key);
int ptshim_setspecific(ptshim_key_t key, const void* value);

#ifdef __cplusplus
}
#endif

#endif /* PTSHIM_H */
