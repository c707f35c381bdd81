// The container writers of a cache instance: one thread per usable device
// owns one container at a time, takes the extents that writers of cached
// files hand over (HTCWrtr_AddExtent), writes their data blocks to the
// device in batches and, once the last reference on the container is
// dropped, writes the container's header records, which makes its objects
// visible on the device. Headers never reach a device before the data they
// describe.
//
// Writer lists, device queues and counters are guarded by the instance
// mutex; each writer sleeps on its own condition. Device I/O is never done
// with the instance mutex held. The writers stop once the instance is
// finishing (HTCFs_Finishing).
#pragma once
#include <pthread.h>
#include <stdint.h>

#include "corvlib/export.h"
#include "server/cache/cache_types.h"

// Writer states.
enum HTCWriterState {
  HTC_WRTR_IDLE = 0,
  HTC_WRTR_FILLING = 1,
  HTC_WRTR_BUSY = 3,
  HTC_WRTR_STOPPED = 4,
};

// Instance flag: a caller of HTCWrtr_AddExtent waits for a writer.
#define HTCFS_CALLER_WAITS 0x01u

// How long HTCWrtr_AddExtent waits for a container that takes extents.
#define HTC_WRTR_WAIT_SECONDS 2

struct HTCWriter {
  pthread_t thread;
  HTCFsHandle* fsHandle;
  uint32_t waiting;  // 1: the thread sleeps until enough data has arrived
  pthread_cond_t cond;
  uint32_t state;  // HTCWriterState
  HTCContainer* container;
  HTCDevice* device;
  uint32_t nxtEmptBloc;   // next free data block of the container
  uint32_t nxtfullBlock;  // data blocks written (from block 0 on)
  uint32_t fullcnt;       // filled blocks after those, ready to be written
  uint32_t writeFailed;   // a data write of this container failed
  HTCDataBlock** blocks;  // one entry per data block of the container
  HTCWriter* next;        // the instance's ready, idle or busy list
  HTCWriter* prev;
  HTCWriter** list;  // the head of the list it is on
};

CORV_BEGIN_DECLS

// Creates one writer and its thread (errors 24, 100000 + r, 200000 - r).
void HTCWrtr_StartThread(HTCFsHandle* fsHandle, int* error);
// Wakes every writer and waits until each has stopped; the caller has set
// HTCFS_SHUTDOWN.
void HTCWrtr_StopThreads(HTCFsHandle* fsHandle);
// Instance mutex held: gives devices waiting in the writer queue to idle
// writers.
void HTCWrtr_Kick(HTCFsHandle* fsHandle);
// Places one extent of a file (or of its variant vhdrp) being written:
// blockCount blocks, entered in the block cache under the temporary
// container tmpCntr. The blocks belong to the writers after the call
// whatever its result. extent 0 moves the owner's record into the
// container; lastFlag 1 marks the object's last extent. *cntrp receives the
// object's main container (a reference the caller keeps until its close),
// *prevHdrp and *prevCntrp the new extent record and the container of this
// extent (references given back at the next extent or the close). Errors:
// 26 (nothing can take the extent and the caller does not wait), 28 (no
// container came within HTC_WRTR_WAIT_SECONDS) and the caches' errors.
// Called without any stripe of the file held.
void HTCWrtr_AddExtent(HTCFsHandle* fsHandle, uint32_t lockIndex, HTCContainer* tmpCntr, HTCHeaderBuffer* hdrp,
                       HTCHeaderBuffer* vhdrp, HTCHeaderBuffer* prevHdrp, HTCContainer* prevCntrp,
                       HTCDataBlock** blockList, uint32_t blockCount, uint32_t extent, int lastFlag, uint32_t waitFlag,
                       HTCContainer** cntrp, HTCHeaderBuffer** newPrevHdrp, HTCContainer** newPrevCntrp, int* error);
// Drops one reference on a container; the last one writes its header
// records (or drops them when its data were not all written) and puts it
// on its device's full list.
void HTCWrtr_ReleaseContainer(HTCFsHandle* fsHandle, HTCContainer* cntrp, int* error);

// The shortest time between two waits of the writers for a finishing
// instance (seconds); the grace period of a shutdown ends without a wake-up.
int HTCWrtr_PollSeconds(void);

CORV_END_DECLS
