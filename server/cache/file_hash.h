// The file and variant hash table of a cache instance: it maps a file id,
// or a (file id, variant id) pair, to the location of its 64-byte header
// (device, container, slot). An entry holds six key bytes and the
// location only; a key match is confirmed by reading the header through
// the header cache.
//
// The bucket of a file is the first four bytes of its id read big-endian
// modulo the bucket count; that of a variant the same of its variant id.
// The bucket number is also the stripe of the table's reader-writer lock
// array: look-ups take it for reading (and keep it while they read
// candidate headers), insertions and removals for writing. Entries with
// one id are told apart by their location; the newest is found first.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include "corvlib/export.h"
#include "server/cache/chunk_heap.h"
#include "server/cache/lock_arrays.h"

struct HTCHioCache;
struct HTCHeaderBuffer;

// Sizes of the table's lock array.
#define HTC_HASH_STRIPES 16384u
#define HTC_HASH_LOCK_STATES 131072u

struct HTCHashEntry {
  unsigned char key[6];
  uint16_t device;
  uint16_t container;
  uint16_t index;
  HTCHashEntry* next;  // bucket chain or free list
};

struct HTCHashTable {
  HTCHioCache* hio;
  uint32_t nBuckets;
  HTCHashEntry** buckets;
  HTCRWLockArray stripes;
  HTCHashEntry* freeList;
  pthread_mutex_t freeMutex;
  HTCHeap heap;
};

CORV_BEGIN_DECLS

// Errors: 24, or those of the lock array.
void HTCHash_Create(HTCHioCache* hio, uint32_t nBuckets, HTCHashTable** table, int* error);
void HTCHash_Destroy(HTCHashTable** table);
// The header buffer of a cached file (kind 'f' with that id), referenced;
// 23 when there is none, or the error of a header read.
void HTCHash_Lookup(HTCHashTable* table, const unsigned char* fileId, HTCHeaderBuffer** hdrp, int* error);
// The same for a variant (kind 'v' with that variant id and parent id).
void HTCHash_LookupVariant(HTCHashTable* table, const unsigned char* fileId, const unsigned char* variantId,
                           HTCHeaderBuffer** hdrp, int* error);
// Adds an entry at the head of its bucket (no test for an existing one);
// 24 when no entry can be had.
void HTCHash_Insert(HTCHashTable* table, const unsigned char* fileId, uint16_t device, uint16_t container,
                    uint16_t index, int* error);
void HTCHash_InsertVariant(HTCHashTable* table, const unsigned char* fileId, const unsigned char* variantId,
                           uint16_t device, uint16_t container, uint16_t index, int* error);
// Removes the id's entry with that location, if there is one.
void HTCHash_Remove(HTCHashTable* table, const unsigned char* fileId, uint16_t device, uint16_t container,
                    uint16_t index);
void HTCHash_RemoveVariant(HTCHashTable* table, const unsigned char* fileId, const unsigned char* variantId,
                           uint16_t device, uint16_t container, uint16_t index);
HTCHashEntry* HTCHash_AllocEntry(HTCHashTable* table);
void HTCHash_FreeEntry(HTCHashTable* table, HTCHashEntry* entry);
// The bucket of a file id, and of a variant id.
uint32_t HTCHash_FileBucket(const HTCHashTable* table, const unsigned char* fileId);
uint32_t HTCHash_VariantBucket(const HTCHashTable* table, const unsigned char* variantId);

CORV_END_DECLS
