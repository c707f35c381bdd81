// The header cache of a cache instance: copies of the 64-byte header
// records of the devices, found by (device id, container, slot) through a
// striped hash table, reference counted, recycled through a keep list and
// a plain list, and read and written through the block cache one header, a
// run of one container or an unordered set at a time.
//
// Header slot s of a container lies in its block D + s / h at byte
// (s mod h) * 64, h = B / 64 headers a block and D = C - C / h the data
// blocks of a container. Headers of containers that a writer has not yet
// written exist only here (memorized). In a memory-only instance headers
// are never read from a device and never evicted.
//
// Lock order: a header stripe before the list mutex; no two header
// stripes at once; no I/O under a stripe or the list mutex: the reading and
// writing bits stand for the lock meanwhile. A wait for another thread's
// I/O gives up after HTC_Cond_PendingIoSeconds() with error 28.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "corvlib/export.h"
#include "server/cache/chunk_heap.h"
#include "server/cache/device_format.h"
#include "server/cache/lock_arrays.h"

struct HTCBioCache;
struct HTCLsortHandle;

// State bits of a header buffer.
#define HTC_HIO_FREE 0x0001u       // on the free list
#define HTC_HIO_VALID 0x0002u      // the 64 bytes hold the header
#define HTC_HIO_UNHASHED 0x0004u   // in no bucket
#define HTC_HIO_WRITING 0x0008u    // write in progress
#define HTC_HIO_READING 0x0010u    // read in progress
#define HTC_HIO_WAITING 0x0020u    // someone waits for its I/O
#define HTC_HIO_MEMORIZED 0x0040u  // exists only in memory
#define HTC_HIO_KEEP 0x0100u       // on the keep list

// Condition stripes of a header cache.
#define HTC_HIO_COND_STRIPES 16001u
// Most blocks one list transfer of a header run covers.
#define HTC_HIO_RUN_BLOCKS 64u
// Most blocks a batch of an unordered write reads at once.
#define HTC_HIO_BATCH_BLOCKS 8u

// A hole in a header list: skipped by the release, forget and signal
// operations, HTCHio_Write and HTCHio_WriteList. Compared, never
// dereferenced.
#define HTC_HIO_HOLE (reinterpret_cast<HTCHeaderBuffer*>(static_cast<uintptr_t>(0xDEADBEEFu)))

struct HTCHeaderBuffer {
  uint16_t deviceId;
  uint16_t container;
  uint16_t index;
  std::atomic<uint16_t> state;
  std::atomic<int32_t> refCount;  // 0 -> 1 and 1 -> 0 under the list mutex (ref_count.h)
  int ioError;       // result of the last read or write; 17 in a new buffer
  HTCHeaderBuffer* bucketNext;
  HTCHeaderBuffer* bucketPrev;
  unsigned char header[HTC_HEADER_SIZE];
  HTCHeaderBuffer* lruPrev;
  HTCHeaderBuffer* lruNext;  // also the free list
  // Kept by the file operations under the file's mutex stripe; a reader
  // that is not the last user drops its use with one atomic step.
  uint16_t openFlags;
  std::atomic<uint16_t> openUsers;
};

struct HTCHeaderLru {
  HTCHeaderBuffer* head;
  HTCHeaderBuffer* tail;
  uint32_t count;
};

struct HTCHioCache {
  HTCBioCache* bio;
  uint16_t memoryHeaders;  // 1: memory-only instance
  uint32_t hpb;            // headers a block
  int hpbLog2;
  uint32_t dataBlocks;  // data blocks a container
  uint32_t cntrSize;
  int cntrszLog2;
  uint32_t hdrHashSize;
  HTCHeaderBuffer** heads;
  HTCHeaderBuffer** tails;
  HTCHeaderLru keep, plain;
  HTCHeaderBuffer* freeList;
  uint32_t freeCount;
  uint32_t total;  // buffers made
  HTCMutexArray stripes;
  HTCCondArray conds;
  pthread_mutex_t listMutex;
  std::atomic<pthread_t> listOwner;
  HTCLsortHandle* sorter;
  HTCHeap heap;
};

CORV_BEGIN_DECLS

// Errors: 11, 15, 24, or the thread library's (100000 + n).
void HTCHio_Create(HTCBioCache* bio, uint32_t blockSize, uint32_t cntrSize, uint32_t hdrCacheSize, uint32_t hdrHashSize,
                   int memoryHeaders, HTCHioCache** hio, int* error);
void HTCHio_Destroy(HTCHioCache** hio);

// A referenced, valid buffer of one header.
void HTCHio_Read(HTCHioCache* hio, uint16_t deviceId, uint16_t container, uint16_t index, HTCHeaderBuffer** hdrp,
                 int* error);
// headerCount consecutive headers from index, each referenced and valid;
// on failure none stays referenced.
void HTCHio_ReadList(HTCHioCache* hio, uint16_t deviceId, uint16_t container, uint16_t index,
                     HTCHeaderBuffer** headerList, uint32_t headerCount, int* error);
// The same buffers without reading: each is marked valid for the caller
// to fill.
void HTCHio_FindOrAllocList(HTCHioCache* hio, uint16_t deviceId, uint16_t container, uint16_t index,
                            HTCHeaderBuffer** headerList, uint32_t headerCount, int* error);
// Unhashed, referenced buffers.
void HTCHio_Alloc(HTCHioCache* hio, HTCHeaderBuffer** hdrp, int* error);
void HTCHio_AllocList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount, int* error);
// Give unhashed buffers an identity, replacing any cached buffer of it;
// they are then valid and memorized.
void HTCHio_Insert(HTCHioCache* hio, uint16_t deviceId, uint16_t container, uint16_t index, HTCHeaderBuffer* hdrp,
                   int* error);
void HTCHio_InsertList(HTCHioCache* hio, uint16_t deviceId, uint16_t container, uint16_t index,
                       HTCHeaderBuffer** headerList, uint32_t headerCount, int* error);
// Write one header; a run of one container in ascending slot order
// (holes allowed); an unordered set (no holes).
void HTCHio_Write(HTCHioCache* hio, HTCHeaderBuffer* hdrp, int* error);
void HTCHio_WriteList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount, int* error);
void HTCHio_WriteRandomList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount, int* error);
void HTCHio_Reference(HTCHioCache* hio, HTCHeaderBuffer* hdrp);
void HTCHio_ReferenceList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount);
// lruFlag 1 keeps the buffer on the keep list, evicted after every plain one.
void HTCHio_Release(HTCHioCache* hio, HTCHeaderBuffer* hdrp, int lruFlag);
void HTCHio_ReleaseList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount, int lruFlag);
// Drops the identity once I/O on the buffer has ended; the caller's
// reference stays and its release frees the buffer.
void HTCHio_Invalidate(HTCHioCache* hio, HTCHeaderBuffer* hdrp);
void HTCHio_InvalidateList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount);
void HTCHio_MemorizeList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount);
void HTCHio_Forget(HTCHioCache* hio, HTCHeaderBuffer* hdrp);
void HTCHio_ForgetList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount);
// Non-zero when the buffer's record has been written to a device; never in
// a memory-only instance.
int HTCHio_IsOnDisk(HTCHioCache* hio, HTCHeaderBuffer* hdrp);
// Drops every buffer of a device: the unreferenced ones become free, the
// referenced ones lose their identity and become free at their last
// release.
void HTCHio_RemoveDevice(HTCHioCache* hio, uint16_t deviceId);
// Stores an I/O result in the buffer and wakes those waiting for its I/O.
void HTCHio_SignalWaiters(HTCHioCache* hio, HTCHeaderBuffer* hdrp, int error);

// Where header slot `index` lies: its block in the container and the byte
// offset in that block.
uint32_t HTCHio_SlotBlock(const HTCHioCache* hio, uint32_t index);
uint32_t HTCHio_SlotOffset(const HTCHioCache* hio, uint32_t index);

CORV_END_DECLS
