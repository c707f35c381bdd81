// The cache store's chunk heap: an owner-scoped allocator that remembers
// every piece of memory it handed out and frees them all at once when its
// owner destroys it. Fixed-size records are carved from 8 KB chunks; a heap
// with a block size also hands out block-sized buffers for device I/O, cut
// from page-aligned, zero-filled 64 KB regions.
#pragma once
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "corvlib/export.h"

// The chunk size of the store's record pools.
#define HTC_HEAP_CHUNK 8192u
// Aligned blocks are cut from regions of this size (one block when the
// block size is larger).
#define HTC_HEAP_REGION 65536u

// Kinds of a descriptor.
enum HTCHeapChunkKind {
  HTC_CHUNK_FREE_BLOCK = 0,  // an aligned block not handed out yet
  HTC_CHUNK_REGION = 1,      // an aligned region
  HTC_CHUNK_MEMORY = 2,      // heap memory
  HTC_CHUNK_UNUSED = 3,      // a free descriptor
};

struct HTCHeapChunk {
  void* address;
  size_t size;
  int kind;
  HTCHeapChunk* next;
};

struct HTCHeap {
  pthread_mutex_t mutex;
  uint32_t blockSize;         // 0: no aligned blocks
  HTCHeapChunk* allocations;  // everything the heap must free
  HTCHeapChunk* freeBlocks;   // aligned blocks not handed out yet
  HTCHeapChunk* freeHeaders;  // unused descriptors
};

CORV_BEGIN_DECLS

// An empty heap; blockSize 0 for a heap without aligned blocks.
void HTCHeap_Init(HTCHeap* heap, uint32_t blockSize);
// Frees everything the heap allocated; the heap may be initialised again.
void HTCHeap_Destroy(HTCHeap* heap);
// How many records of `size` bytes fit one chunk: *outSize is size rounded
// up to a multiple of 8, *count chunk / *outSize, or 1 when a record does
// not fit the chunk.
void HTCHeap_Calculate(size_t size, size_t chunk, size_t* outSize, size_t* count);
// size * count bytes of uncleared memory, or NULL.
void* HTCHeap_Allocate(HTCHeap* heap, size_t size, size_t count);
// One page-aligned, zero-filled buffer of the heap's block size, or NULL
// (always NULL for block size 0).
void* HTCHeap_BlockAllocate(HTCHeap* heap);
// One free descriptor, or NULL; the caller holds the heap's mutex.
HTCHeapChunk* HTCHeap_AllocHeader(HTCHeap* heap);

CORV_END_DECLS
