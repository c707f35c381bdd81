// The header writer of a cache instance: one thread that writes header
// records changed after their container reached the device (a file closed
// with a new access time, a variant whose neighbour moved), in batches of
// the instance's header write size, every flush period, and once more when
// the instance stops.
//
// Callers mark a record dirty and scheduled under its file's mutex stripe,
// release every stripe, and only then call HTCWhdr_ScheduleWrite: the
// thread takes those stripes while it writes a batch, and a caller blocked
// on a full queue must not hold one. Lock order in the thread: its own
// mutex, then the instance mutex; the stripes with neither held.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include "corvlib/export.h"
#include "server/cache/cache_types.h"

// The period after which a partly filled batch is written anyway.
#define HTC_WHDR_FLUSH_SECONDS 1800

enum HTCHeaderWriterState {
  HTC_WHDR_RUNNING = 1,
  HTC_WHDR_STOPPED = 2,
};

struct HTCHeaderWriter {
  pthread_t thread;
  HTCFsHandle* fsHandle;
  uint32_t waiting;  // the thread or a caller sleeps on the condition
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // on CLOCK_MONOTONIC
  uint32_t state;
  uint32_t size;            // W: records a batch holds
  HTCHeaderBuffer** batch;  // being written, or null
  uint32_t batchCount;
  uint32_t* stripes;        // the mutex stripe of each record written
  HTCHeaderBuffer** accum;  // the accumulating list, or null while both lists are taken
  uint32_t accumCount;
  HTCHeaderBuffer** spare;
  HTCHeaderBuffer** arrays[2];  // the two lists, for freeing
};

CORV_BEGIN_DECLS

void HTCWhdr_StartThread(HTCFsHandle* fsHandle, int* error);
// Wakes the thread and waits until it has written what it holds and
// stopped; the caller has set HTCFS_SHUTDOWN.
void HTCWhdr_StopThread(HTCFsHandle* fsHandle);
// Queues a changed record (kind 'f', 'v' or 'e') already marked dirty and
// scheduled; blocks while the queue is full and a batch is being written.
// After the thread has stopped the record only loses its dirty mark.
void HTCWhdr_ScheduleWrite(HTCFsHandle* fsHandle, HTCHeaderBuffer* hdrp);
// Withdraws records from the next write: their dirty marks are cleared and
// the thread releases them unwritten.
void HTCWhdr_CancelList(HTCFsHandle* fsHandle, HTCHeaderBuffer** headerList, uint32_t count);

// The flush period in seconds; tests shorten it.
int HTCWhdr_FlushSeconds(void);
void HTCWhdr_SetFlushSeconds(int seconds);

CORV_END_DECLS
