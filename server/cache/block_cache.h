// The block cache of a cache instance: every read and write of a device
// block goes through it. Entries (one block each) are found by (device id,
// container, index) through a striped hash table, reference counted,
// recycled through LRU lists with a cap on header blocks, and transferred
// with the overlapped device I/O: the blocks of a list that lie next to
// each other on the device go as one vector transfer, shared by their
// entries, each of which keeps its own states, completion and result.
// Several threads may wait for one transfer; the thread that started it
// collects it, or another waiter once it has ended.
//
// Memory devices keep their blocks only here: the memory cache's device 42
// and every instance's temporary device 0xFFFD. Their blocks read as zeros
// the first time, are never written to a device and never reused.
//
// A block is named by (device id, container, index in the container); its
// device block is 0 for container 0xFFFF (the super block), else
// container * C + index + 1.
//
// Lock order: a block stripe before the cache mutex. No transfer is
// submitted or waited for under a stripe or the mutex: the pending bits of
// an entry stand for the lock meanwhile. A wait for another thread's
// transfer that has not ended gives up after HTC_Cond_PendingIoSeconds()
// with error 28.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "corvlib/export.h"
#include "server/cache/chunk_heap.h"
#include "server/cache/lock_arrays.h"

struct HTCAioDevice;
struct HTCAioRequest;

// State bits of an entry.
#define HTC_BIO_FREE 0x001u        // entry without data, on the entry free list
#define HTC_BIO_AVAIL 0x002u       // on the avail list
#define HTC_BIO_VALID 0x004u       // the data holds the block
#define HTC_BIO_UNHASHED 0x008u    // in no bucket
#define HTC_BIO_SUBMITTING 0x010u  // a transfer is being submitted
#define HTC_BIO_WRITING 0x020u     // write pending
#define HTC_BIO_READING 0x040u     // read pending
#define HTC_BIO_COLLECTING 0x080u  // a thread is collecting the pending transfer
#define HTC_BIO_WAITERS 0x100u     // someone waits on the condition stripe
#define HTC_BIO_HEADER_LRU 0x200u  // on the header LRU
#define HTC_BIO_DATA_LRU 0x400u    // on the data LRU

// Release types (lruFlag of the release operations).
#define HTC_BIO_RELEASE_NONE 0
#define HTC_BIO_RELEASE_HEADER 1
#define HTC_BIO_RELEASE_DATA 2

// A hole in a block list: skipped by the release, start-write and
// write-wait operations. Compared, never dereferenced.
#define HTC_BIO_HOLE (reinterpret_cast<HTCDataBlock*>(static_cast<uintptr_t>(0xBAADF00Du)))

struct HTCBioDevice {
  uint16_t deviceId;
  uint32_t nBlocks;
  int memory;          // 1 for a memory device
  HTCAioDevice* aio;   // none for a memory device
  HTCBioDevice* next;  // device bucket, or the device free list
  HTCBioDevice* prev;
};

struct HTCDataBlock {
  uint16_t deviceId;
  uint16_t container;
  uint16_t index;
  HTCBioDevice* device;  // null while unhashed
  unsigned char* data;   // blockSize bytes, page-aligned
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> refCount;  // 0 -> 1 and 1 -> 0 under the cache mutex (ref_count.h)
  int ioError;        // result of the last transfer
  HTCAioRequest* request;
  HTCAioDevice* requestDevice;  // the device the pending transfer runs on
  pthread_t reader;             // thread that started the pending read
  pthread_t writer;             // thread that started the pending write
  HTCDataBlock* bucketNext;
  HTCDataBlock* bucketPrev;
  HTCDataBlock* lruPrev;
  HTCDataBlock* lruNext;  // also the avail and free lists
};

struct HTCBlockLru {
  HTCDataBlock* head;
  HTCDataBlock* tail;
  uint32_t count;
};

struct HTCBioCache {
  uint32_t blockSize;
  uint32_t cntrSize;
  int cntrszLog2;
  uint32_t hdrBlkCacheSize;  // cap of the header LRU
  uint32_t hashedCount;
  uint32_t deviceCount;
  uint32_t entryCount;  // entries with data
  uint32_t blkHashSize;
  HTCDataBlock** heads;
  HTCDataBlock** tails;
  HTCBlockLru headerLru, dataLru, noLru, memoryLru;
  HTCDataBlock* avail;
  uint32_t availCount;
  HTCDataBlock* freeEntries;
  uint32_t devHashSize;
  HTCBioDevice** devHeads;
  HTCBioDevice** devTails;
  HTCBioDevice* devFree;
  pthread_mutex_t lock;
  std::atomic<pthread_t> lockOwner;
  HTCCondArray conds;
  HTCMutexArray stripes;
  HTCHeap heap;
};

CORV_BEGIN_DECLS

// Errors: 11 and 15 for the sizes, 24, or the thread library's (100000 + n).
void HTCBio_Create(uint32_t blockSize, uint32_t cntrSize, uint32_t hdrBlkCacheSize, uint32_t dataBlkCacheSize,
                   uint32_t blkHashSize, uint32_t devHashSize, HTCBioCache** bio, int* error);
// Closes any device still registered and frees everything.
void HTCBio_Destroy(HTCBioCache** bio);

// Devices. Errors: 11 when the block size is not the cache's, 7 when the
// id is present, 24.
void HTCBio_AddDevice(HTCBioCache* bio, HTCAioDevice* aio, uint16_t deviceId, uint32_t blockSize, uint32_t nBlocks,
                      int* error);
void HTCBio_AddMemoryDevice(HTCBioCache* bio, uint16_t deviceId, uint32_t blockSize, uint32_t nBlocks, int* error);
HTCBioDevice* HTCBio_LookupDevice(HTCBioCache* bio, uint16_t deviceId);
// Takes the device out: its unreferenced entries become available, the
// referenced ones lose their identity and become available at their last
// release (their data stays theirs until then); transfers in flight are
// waited for; the device's I/O handle is closed. Nothing for an unknown id.
void HTCBio_RemoveDevice(HTCBioCache* bio, uint16_t deviceId);

// Reading: a referenced entry with valid data. Errors: 24, 19 for an
// unknown device, 28 for a block beyond the device or a wait that ran out,
// and the device's transfer errors.
void HTCBio_Read(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index, HTCDataBlock** blkp,
                 int* error);
void HTCBio_ReadList(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index, HTCDataBlock** blockList,
                     uint32_t blockCount, int* error);
// The same without waiting for the transfer; HTCBio_WaitRead collects it.
void HTCBio_StartRead(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index, HTCDataBlock** blkp,
                      int* error);
void HTCBio_StartReadList(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index,
                          HTCDataBlock** blockList, uint32_t blockCount, int* error);
void HTCBio_WaitRead(HTCBioCache* bio, HTCDataBlock* blkp, int* error);
void HTCBio_WaitReadList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int* error);

// Writing an entry's data to its block.
void HTCBio_Write(HTCBioCache* bio, HTCDataBlock* blkp, int* error);
void HTCBio_WriteList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int* error);
void HTCBio_StartWrite(HTCBioCache* bio, HTCDataBlock* blkp, int* error);
void HTCBio_StartWriteList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int* error);
void HTCBio_Wait(HTCBioCache* bio, HTCDataBlock* blkp, int* error);
void HTCBio_WaitList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int* error);

// Entries without an identity (unhashed, referenced).
void HTCBio_Alloc(HTCBioCache* bio, HTCDataBlock** blkp, int* error);
void HTCBio_AllocList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int* error);
// The entries of a run of blocks without reading them: each is marked
// valid, its whole data the caller's to fill.
void HTCBio_FindOrAllocList(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index,
                            HTCDataBlock** blockList, uint32_t blockCount, int* error);
// Gives an unhashed entry an identity, replacing any cached entry of it;
// the entry is then valid.
void HTCBio_Insert(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index, HTCDataBlock* blkp,
                   int* error);
void HTCBio_InsertList(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index,
                       HTCDataBlock** blockList, uint32_t blockCount, int* error);
void HTCBio_Reference(HTCBioCache* bio, HTCDataBlock* blkp);
void HTCBio_ReferenceList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount);
void HTCBio_Release(HTCBioCache* bio, HTCDataBlock* blkp, int lruFlag);
void HTCBio_ReleaseList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int lruFlag);
// Takes an entry out of the lookup once its transfer has ended; the
// caller's reference stays, and its release makes the entry available.
void HTCBio_Invalidate(HTCBioCache* bio, HTCDataBlock* blkp);
void HTCBio_InvalidateList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount);
// Does nothing and returns 0.
void HTCBio_FindAndInvalidateExt(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index,
                                 uint32_t blockCount, int* error);

CORV_END_DECLS
