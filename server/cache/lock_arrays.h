// Striped lock arrays of the cache store: a fixed number of mutexes,
// conditions and reader-writer lock states protects any number of file
// ids. The lock of a 32-bit index (usually the first four bytes of a file id
// read big-endian) is stripe index mod size.
//
// A reader-writer array keeps a table of lock states, each signalled by the
// condition stripes of its index and waited for under its mutex stripe;
// with more states than stripes, indexes that share a stripe need not share
// a state. Readers take and give back a state without the mutex when no
// writer holds it (one atomic operation on the state's word, which has a
// cache line of its own), so that many readers of one hot file do not queue
// on its stripe; they take the mutex only to wait for a writer, or to wake
// a writer that waits for the last of them. While a writer waits, a new
// reader first stands back once for at most ~2 ms, so that the holds of a
// hot file drain and the writer (a delete, a revalidation) gets its turn
// instead of starving behind readers that keep overlapping; the bound keeps
// a thread that already holds a read of the same state from deadlocking
// with that writer.
// Lock order of the store: an access or open stripe (reader-writer) before
// the file's mutex stripe, and both before the instance's mutex.
//
// Timed waits run on CLOCK_MONOTONIC. A pending-I/O wait gives up after
// HTC_Cond_PendingIoSeconds() (60 s unless a test shortens it) with error 28.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include "corvlib/export.h"

// How long a timed wait for pending I/O lasts, in seconds.
#define HTC_PENDING_IO_SECONDS 60

struct HTCMutexArray {
  uint32_t size;
  pthread_mutex_t* stripes;
  pthread_t* owners;  // 0: free
};

struct HTCCondArray {
  uint32_t size;
  pthread_cond_t* conds;  // on CLOCK_MONOTONIC
};

// The word of a lock state: flags in the low bits, the number of read
// holders from HTC_RW_READER_ONE up.
#define HTC_RW_WRITE 0x2u
#define HTC_RW_WRITER_WAITS 0x4u
#define HTC_RW_READER_WAITS 0x8u
#define HTC_RW_READER_ONE 0x10u

struct alignas(64) HTCRWLockState {
  uint32_t word;     // accessed atomically only
  uint32_t waiting;  // threads waiting inside an obtain call (mutex stripe)
  uint32_t writersWaiting;  // of them, writers (mutex stripe)
  pthread_t writer;  // the write holder, 0 when none (mutex stripe)
};

struct HTCRWLockArray {
  uint32_t states;  // number of lock states
  HTCMutexArray mutexes;
  HTCCondArray writers;
  HTCCondArray readers;
  HTCRWLockState* table;
};

CORV_BEGIN_DECLS

// Errors: 24 out of memory, or the thread library's code.
void HTC_MutexArray_Init(uint32_t size, HTCMutexArray* array, int* error);
void HTC_MutexArray_Destroy(HTCMutexArray* array);
void HTC_Mutex_Lock(uint32_t index, HTCMutexArray* array);
void HTC_Mutex_Unlock(uint32_t index, HTCMutexArray* array);
// The holder of the stripe, or 0 (read without a lock).
pthread_t HTC_Mutex_Owner(uint32_t index, HTCMutexArray* array);

void HTC_CondArray_Init(uint32_t size, HTCCondArray* array, int* error);
void HTC_CondArray_Destroy(HTCCondArray* array);
// Waits on condition stripe index with any mutex the caller holds.
void HTC_Cond_Wait(uint32_t index, HTCCondArray* array, pthread_mutex_t* mutex);
// Called with mutex stripe index held: waits on condition stripe index;
// timed != 0 gives up after the pending-I/O time with error 28.
void HTC_Cond_ArrayWait(uint32_t index, HTCCondArray* conds, HTCMutexArray* mutexes, int timed, int* error);
// The same with a limit of `seconds`. With NULL mutexes the wait holds no
// stripe: it is a pause that a broadcast of the stripe may end early.
void HTC_Cond_ArrayTimedWait(uint32_t index, HTCCondArray* conds, HTCMutexArray* mutexes, int seconds, int* error);
// The same with a limit of t / 1024 seconds: (t >> 10) seconds and
// (t mod 1024) << 10 microseconds.
void HTC_Cond_ArrayTimedWaitEx(uint32_t index, HTCCondArray* conds, HTCMutexArray* mutexes, int t, int* error);
void HTC_Cond_Broadcast(uint32_t index, HTCCondArray* array);

// size stripes over rwsize lock states; rwsize must be a multiple of size,
// so that the indexes of one state share its mutex stripe (else EINVAL).
void HTC_RWLockArray_Init(uint32_t size, uint32_t rwsize, HTCRWLockArray* array, int* error);
void HTC_RWLockArray_Destroy(HTCRWLockArray* array);
// A reader waits only for a write holder; a writer waits for every reader
// and writer. Not recursive. The number of readers of one state is below
// 2^28.
void HTC_RWLock_ObtainRead(uint32_t index, HTCRWLockArray* array);
void HTC_RWLock_ReleaseRead(uint32_t index, HTCRWLockArray* array);
void HTC_RWLock_ObtainWrite(uint32_t index, HTCRWLockArray* array);
void HTC_RWLock_ReleaseWrite(uint32_t index, HTCRWLockArray* array);
pthread_t HTC_RWLock_Owner(uint32_t index, HTCRWLockArray* array);

// The time-out of pending-I/O waits, in seconds; tests shorten it.
int HTC_Cond_PendingIoSeconds(void);
void HTC_Cond_SetPendingIoSeconds(int seconds);

// The stripe index of a file id: its first four bytes read big-endian.
uint32_t HTC_LockIndex(const unsigned char* fileId);

CORV_END_DECLS
