// The worker pool: the queue every client request, label-bureau lookup and
// cache-array job passes through, served by threads of kind 1 (request
// servers, so they get request contexts and timers).
//
// Work kinds: 4 client connections, 2 label-bureau lookups, 3 cache-array
// work. Threads come in two classes: the ordinary class serves every kind;
// the array class, when it has threads, serves kind 3 alone (so array work
// cannot be starved by client work and the other way round). Without array
// threads kind 3 goes to the ordinary class.
//
// Set-up: HTWorkPool_reset(), HTWorkPool_setClassThreads() per class, then
// HTWorkPool_create(total, maxPersist). The ordinary class gets every thread
// of the total that the array class does not take (the health monitor's
// extra threads land there).
//
// Items run in queue order within a class. An item that is dropped instead
// of run (HTWorkPool_shed, HTWorkPool_stop) goes to the discard hook of its
// work kind, so whoever queued it can release what the record refers to
// (close the socket, return the session); dropped items never run.
//
// `pool` arguments: 0 is the whole pool (every class); other values are not
// valid and give -1.
#pragma once
#include <stddef.h>

#include "corvlib/export.h"

struct LTHD;

#define HT_WORK_LABEL 2   // label-bureau lookup
#define HT_WORK_ARRAY 3   // cache-array work
#define HT_WORK_CLIENT 4  // client connection
#define HT_WORK_KINDS 8   // valid work kinds are 0..7

// An item: called on a pool thread with the pool's copy of the record and
// the thread's context. The copy is freed when the function returns; the
// result is not used.
typedef int (*HTWorkFn)(void* record, LTHD* lthd);
// Called for an item that is dropped, on the thread that drops it, with the
// pool's copy of the record (freed after the hook returns).
typedef void (*HTWorkDiscardFn)(int workKind, HTWorkFn fn, void* record);

CORV_BEGIN_DECLS

// Queues fn with a copy of the size bytes at record (the copy is aligned
// for any type; callers' records start with a session pointer). Wakes one
// idle thread of the class. 0 when queued; -1 when the pool is not running
// (never created, stopping or stopped) or the arguments are bad (no fn, a
// size without a record, a work kind outside 0..7). A caller that gets -1
// still owns everything the record refers to.
CORV_API int HTWorkPool_queue(HTWorkFn fn, const void* record, size_t size, int workKind);

// Items waiting in the queue (not counting running ones).
CORV_API int HTWorkPool_queueLength(int pool);
// Age of the oldest waiting item in milliseconds of a monotonic clock; 0 when
// nothing waits. The health monitor's lifetime limit is in the same unit.
CORV_API int HTWorkPool_oldestAge(int pool);
// Drops up to n waiting items, the OLDEST first (those whose clients have
// waited longest and are the likeliest to have given up), through the
// discard hooks. Returns the number dropped; -1 for a bad pool.
CORV_API int HTWorkPool_shed(int pool, int n);
// Pool threads that are running an item now.
CORV_API int HTWorkPool_busyThreads(void);

// Registers the discard hook of a work kind (NULL: dropped items of that
// kind only have their copy freed). 0, or -1 for a bad kind.
CORV_API int HTWorkPool_setDiscard(int workKind, HTWorkDiscardFn fn);

// Stops the pool: no more items are taken, waiting items go to the discard
// hooks (oldest first), running items finish, then the threads end.
// mode 0 returns at once; mode 1 also waits for the pool threads to end,
// for at most waitMs milliseconds (a negative waitMs waits without limit; a
// pool thread that calls this does not wait for itself). Returns the number
// of pool threads still running. Stopping a pool that is not running only
// waits (mode 1) and returns that number.
CORV_API int HTWorkPool_stop(int mode, int waitMs);

// Configuration. Both return 0, or -1 while the pool is running or still
// has threads, or for bad arguments.
CORV_API int HTWorkPool_reset(void);
// n threads for the class that serves workKind: kind 3 selects the array
// class (n 0: none, kind 3 then goes to the ordinary class); any other kind
// selects the ordinary class, for which n is the least thread count create
// must be able to give it.
CORV_API int HTWorkPool_setClassThreads(int workKind, int n);
// Starts totalThreads threads: the array class's configured count, the rest
// ordinary. maxPersist (requests per persistent connection) is kept for the
// engine (HTWorkPool_maxPersist). 0 on success; non-zero when the pool is
// already running or its old threads have not ended yet, when the total
// leaves the ordinary class below its configured count or below 1, or when
// a thread cannot be started (the threads already started are stopped).
CORV_API int HTWorkPool_create(int totalThreads, int maxPersist);
CORV_API int HTWorkPool_maxPersist(void);
// The thread total the running pool was created with (0 before).
CORV_API int HTWorkPool_totalThreads(void);

CORV_END_DECLS
