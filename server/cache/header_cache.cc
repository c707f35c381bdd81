// The header cache: hashed, reference-counted header buffers, their keep
// and plain lists, and header I/O through the block cache.
#include "server/cache/header_cache.h"

#include <string.h>

#include <new>
#include <vector>

#include "server/cache/block_cache.h"
#include "server/cache/intrusive_list.h"
#include "server/cache/list_sort.h"
#include "server/cache/record_layout.h"
#include "server/cache/ref_count.h"
#include "server/cache/store_assert.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/store_params.h"

namespace {

// Either direction of transfer. Whoever must change a header's state waits on both bits, while a
// plain lookup waits on the reading bit alone, since a header being written can still be read from
// memory.
constexpr uint16_t kIo = HTC_HIO_READING | HTC_HIO_WRITING;

bool isHole(const HTCHeaderBuffer* b) { return b == HTC_HIO_HOLE; }

// Flattens container and slot into one number, then scales it by the device. Device number plus 1
// is used because device 0 would otherwise send every header to bucket 0. With cntrszLog2 10,
// container 3, index 5 and device 1: n is 3077, doubled 6154, which in 1000 buckets is bucket 154.
uint32_t headerHash(const HTCHioCache* c, uint16_t deviceId, uint16_t container, uint16_t index) {
  uint32_t n = (static_cast<uint32_t>(container) << c->cntrszLog2) + index;
  return (n * (static_cast<uint32_t>(deviceId) + 1u)) % c->hdrHashSize;
}

// Relies on the identity fields staying put while the caller holds a reference. They survive
// removal from the bucket, so an unhashed buffer still leads to the same stripe as before.
uint32_t hashOf(const HTCHioCache* c, const HTCHeaderBuffer* b) {
  return headerHash(c, b->deviceId, b->container, b->index);
}

uint16_t stateOf(const HTCHeaderBuffer* b) { return b->state.load(std::memory_order_relaxed); }
// The flags are changed under the stripe, under the list mutex or under neither, depending on the
// caller. Atomic or/and keeps two such changes from losing each other's bits; a separate load and
// store would not.
void setBits(HTCHeaderBuffer* b, uint16_t bits) { b->state.fetch_or(bits, std::memory_order_relaxed); }
void clearBits(HTCHeaderBuffer* b, uint16_t bits) {
  b->state.fetch_and(static_cast<uint16_t>(~bits), std::memory_order_relaxed);
}
// Overwrites all the flags at once, so it fits just the moments when a buffer changes its role:
// freed, handed out or given an identity.
void setState(HTCHeaderBuffer* b, uint16_t s) { b->state.store(s, std::memory_order_relaxed); }

// Guards the free list, both LRU lists and their counts. Lock order is stripe first, then list
// mutex: code that holds the list mutex and needs a stripe must let go of the list first, as
// getHeaderBuffer does.
void lockList(HTCHioCache* c) {
  pthread_mutex_lock(&c->listMutex);
  c->listOwner.store(pthread_self(), std::memory_order_relaxed);
}
// The owner is cleared before the unlock; afterwards the store could wipe out the name of the next
// holder.
void unlockList(HTCHioCache* c) {
  c->listOwner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&c->listMutex);
}
void lockStripe(HTCHioCache* c, uint32_t h) { HTC_Mutex_Lock(h, &c->stripes); }
void unlockStripe(HTCHioCache* c, uint32_t h) { HTC_Mutex_Unlock(h, &c->stripes); }

using LruLinks = HTCLinks<HTCHeaderBuffer, &HTCHeaderBuffer::lruPrev, &HTCHeaderBuffer::lruNext>;
using BucketLinks = HTCLinks<HTCHeaderBuffer, &HTCHeaderBuffer::bucketPrev, &HTCHeaderBuffer::bucketNext>;

// New entries go to the head, so the tail is the buffer released longest ago and the one
// getHeaderBuffer takes first.
void lruPushHead(HTCHeaderLru* l, HTCHeaderBuffer* b) {
  LruLinks::pushFront(&l->head, &l->tail, b);
  ++l->count;
}

void lruRemove(HTCHeaderLru* l, HTCHeaderBuffer* b) {
  LruLinks::remove(&l->head, &l->tail, b);
  --l->count;
}

// List mutex held: an unreferenced hashed buffer leaves its list.
void offLru(HTCHioCache* c, HTCHeaderBuffer* b) {
  // The keep bit records which of the two lists holds the buffer. It has to go together with the
  // list entry, or the next removal would unlink from the wrong list and upset its count. A buffer
  // is listed just while it is hashed and has no references.
  if (stateOf(b) & HTC_HIO_KEEP) {
    lruRemove(&c->keep, b);
    clearBits(b, HTC_HIO_KEEP);
  } else {
    lruRemove(&c->plain, b);
  }
}

// The free list is singly linked through lruNext, so a buffer must be off its LRU list before it
// comes here. Storing the state drops every other flag, the keep bit included.
void pushFree(HTCHioCache* c, HTCHeaderBuffer* b) {
  setState(b, HTC_HIO_FREE);
  b->lruPrev = nullptr;
  b->lruNext = c->freeList;
  c->freeList = b;
  ++c->freeCount;
}

void bucketPushFront(HTCHioCache* c, uint32_t h, HTCHeaderBuffer* b) {
  BucketLinks::pushFront(&c->heads[h], &c->tails[h], b);
}
void bucketRemove(HTCHioCache* c, uint32_t h, HTCHeaderBuffer* b) {
  BucketLinks::remove(&c->heads[h], &c->tails[h], b);
}

// List mutex held: one more chunk of free buffers.
bool moreHeaderBuffers(HTCHioCache* c) {
  size_t size = 0, count = 0;
  HTCHeap_Calculate(sizeof(HTCHeaderBuffer), HTC_HEAP_CHUNK, &size, &count);
  auto* chunk = static_cast<unsigned char*>(HTCHeap_Allocate(&c->heap, size, count));
  if (!chunk) return false;
  for (size_t i = 0; i < count; ++i) {
    auto* b = new (chunk + i * size) HTCHeaderBuffer{};
    // No transfer has taken place yet, so the error field starts out as an invalid state rather
    // than success.
    b->ioError = HTC_E_INVALID_STATE;
    pushFree(c, b);
  }
  c->total += static_cast<uint32_t>(count);
  return true;
}

// List mutex held: drops a reference; the last one frees an unhashed
// buffer and lists a hashed one.
void releaseHeaderBufferNoLock(HTCHioCache* c, HTCHeaderBuffer* b, int lruFlag) {
  HTC_ASSERT(b->refCount.load(std::memory_order_relaxed) > 0);
  // fetch_sub returns the count before the drop: 2 means another holder remains and nothing more
  // is to be done, 1 means this was the last reference.
  if (b->refCount.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  if (stateOf(b) & HTC_HIO_UNHASHED) {
    pushFree(c, b);
  } else if (lruFlag == 1) {
    setBits(b, HTC_HIO_KEEP);
    lruPushHead(&c->keep, b);
  } else {
    lruPushHead(&c->plain, b);
  }
}

// A buffer for the caller: unhashed, referenced once; or null. Never
// called with a stripe held.
HTCHeaderBuffer* getHeaderBuffer(HTCHioCache* c) {
  lockList(c);
  for (;;) {
    // Free buffers go first. The header bytes are not cleared, so the new owner must fill them.
    if (HTCHeaderBuffer* b = c->freeList) {
      c->freeList = b->lruNext;
      b->lruNext = nullptr;
      --c->freeCount;
      setState(b, HTC_HIO_UNHASHED);
      b->refCount = 1;
      b->openFlags = 0;
      b->openUsers = 0;
      unlockList(c);
      return b;
    }
    HTCHeaderBuffer* v = nullptr;
    // Plain buffers are given up before kept ones, the oldest of each first. A memory-only
    // instance skips this step: its buffers are the sole copy of the headers, so it grows instead
    // of evicting.
    if (!c->memoryHeaders) v = c->plain.tail ? c->plain.tail : c->keep.tail;
    if (!v) {
      if (!moreHeaderBuffers(c)) {
        unlockList(c);
        return nullptr;
      }
      // The new chunk is on the free list now, so the next pass takes a buffer from there.
      continue;
    }
    // The stripe must be locked before the list mutex, so the list has to be let go here. Leaving
    // the LRU list with a count of 1 first keeps another thread in this function from choosing the
    // same victim during the gap.
    offLru(c, v);
    v->refCount = 1;
    unlockList(c);
    uint32_t h = hashOf(c, v);
    lockStripe(c, h);
    lockList(c);
    bool take = false;
    // During the gap a lookup may have found the buffer in its bucket and raised the count to 2.
    // It is in use again, so the reference taken here is given back and the search starts over.
    if (v->refCount.load(std::memory_order_acquire) > 1) {
      // Found meanwhile by another thread, which may have let go again
      // since, without a lock, and left this the last reference.
      releaseHeaderBufferNoLock(c, v, 1);
    } else if (stateOf(v) & HTC_HIO_UNHASHED) {
      take = true;
    } else if (hashOf(c, v) == h) {
      bucketRemove(c, h, v);
      take = true;
    } else {
      releaseHeaderBufferNoLock(c, v, 1);
    }
    unlockStripe(c, h);
    if (take) {
      setState(v, HTC_HIO_UNHASHED);
      v->openFlags = 0;
      v->openUsers = 0;
      unlockList(c);
      return v;
    }
  }
}

// Takes the list mutex for a caller that already holds a stripe; calling release there would lock
// a stripe a second time.
void releaseUnderStripe(HTCHioCache* c, HTCHeaderBuffer* b, int lruFlag) {
  lockList(c);
  releaseHeaderBufferNoLock(c, b, lruFlag);
  unlockList(c);
}

void release(HTCHioCache* c, HTCHeaderBuffer* b, int lruFlag) {
  // While other references remain the count drops without a lock. The last one needs both locks,
  // because the buffer then moves to a list.
  if (isHole(b) || HTCRef_dropNotLast(&b->refCount)) return;
  uint32_t h = hashOf(c, b);
  lockStripe(c, h);
  releaseUnderStripe(c, b, lruFlag);
  unlockStripe(c, h);
}

// Stripe h held.
HTCHeaderBuffer* lookupHeader(HTCHioCache* c, uint32_t h, uint16_t deviceId, uint16_t container, uint16_t index) {
  for (HTCHeaderBuffer* b = c->heads[h]; b; b = b->bucketNext) {
    if (b->deviceId != deviceId || b->container != container || b->index != index) continue;
    BucketLinks::moveToFront(&c->heads[h], &c->tails[h], b);
    if (HTCRef_addToHeld(&b->refCount)) return b;
    // A count of 0 means the buffer sits on an LRU list, where getHeaderBuffer may be about to
    // take it. The count is read again under the list mutex: if it became 1 in between, the buffer
    // is already off the list and must not be removed twice.
    lockList(c);
    if (b->refCount.load(std::memory_order_relaxed) == 0) offLru(c, b);
    b->refCount.fetch_add(1, std::memory_order_relaxed);
    unlockList(c);
    return b;
  }
  return nullptr;
}

// Stripe h held: a fresh buffer takes an identity.
void addHeader(HTCHioCache* c, uint32_t h, uint16_t deviceId, uint16_t container, uint16_t index, HTCHeaderBuffer* b) {
  b->deviceId = deviceId;
  b->container = container;
  b->index = index;
  // Clearing the state removes the unhashed flag and leaves the valid flag unset, so the first
  // reader knows that the contents still have to be fetched.
  setState(b, 0);
  bucketPushFront(c, h, b);
}

// Stripe h held: a referenced buffer leaves its bucket.
void unlinkHeaderBuffer(HTCHioCache* c, uint32_t h, HTCHeaderBuffer* b) {
  lockList(c);
  if (b->refCount.load(std::memory_order_relaxed) == 0) offLru(c, b);
  bucketRemove(c, h, b);
  // From here on the last release sends the buffer to the free list instead of an LRU list.
  setBits(b, HTC_HIO_UNHASHED);
  unlockList(c);
}

// Stripe h held: waits while `bits` (reading, or reading and writing) are
// set, each pass at most the pending-I/O time. Returns 28 on a time-out,
// the buffer's I/O error when a wait ended on a failed transfer, else 0.
int waitNoLock(HTCHioCache* c, uint32_t h, HTCHeaderBuffer* b, uint16_t bits) {
  // The result depends on having waited: a caller that finds no transfer in progress gets 0, even
  // when an older transfer left an error in the buffer.
  bool waited = false;
  while (stateOf(b) & bits) {
    // Set again on each pass, since the signal clears it. Several buffers may share the condition,
    // so a wake-up can be meant for another one; the loop then tests the bits and waits again. The
    // wait gives up the stripe, so callers must check afterwards that the buffer is still hashed.
    setBits(b, HTC_HIO_WAITING);
    int e = HTC_OK;
    HTC_Cond_ArrayWait(h, &c->conds, &c->stripes, 1, &e);
    if (e != HTC_OK) return HTC_E_IO;
    waited = true;
  }
  return waited ? b->ioError : HTC_OK;
}

// The I/O error must be stored before this call, under the same stripe, because woken threads
// return it. The broadcast is skipped when nobody has announced that it waits.
void signalWaitersNoLock(HTCHioCache* c, uint32_t h, HTCHeaderBuffer* b) {
  clearBits(b, kIo);
  if (stateOf(b) & HTC_HIO_WAITING) {
    clearBits(b, HTC_HIO_WAITING);
    HTC_Cond_Broadcast(h, &c->conds);
  }
}

// Ends a transfer for a caller that holds no stripe. The error and the cleared bits change under
// one lock, so a waiter cannot see the one without the other.
void signalWith(HTCHioCache* c, HTCHeaderBuffer* b, int error) {
  if (isHole(b)) return;
  uint32_t h = hashOf(c, b);
  lockStripe(c, h);
  b->ioError = error;
  signalWaitersNoLock(c, h, b);
  unlockStripe(c, h);
}

// A header slot of a memory-only instance that was never written reads as
// a free record.
void fillUnwritten(HTCHeaderBuffer* b) {
  memset(b->header, 0, sizeof b->header);
  HTCRec_put(b->header, htcrec::Head::kind, HTC_KIND_FREE);
}

// Stripe h held: the buffer of an identity, found or new and referenced.
// The stripe is dropped while a buffer is got. Error 24.
int findOrAdd(HTCHioCache* c, uint32_t h, uint16_t deviceId, uint16_t container, uint16_t index,
              HTCHeaderBuffer** out) {
  HTCHeaderBuffer* b = lookupHeader(c, h, deviceId, container, index);
  if (!b) {
    // getHeaderBuffer may lock another stripe to evict its victim, and holding this one meanwhile
    // could deadlock.
    unlockStripe(c, h);
    HTCHeaderBuffer* fresh = getHeaderBuffer(c);
    lockStripe(c, h);
    if (!fresh) return HTC_E_NO_MEMORY;
    // With the stripe dropped, another thread may have added the same header. Without this second
    // lookup one header could have two buffers with different contents. The spare buffer is
    // unhashed, so its release puts it on the free list.
    b = lookupHeader(c, h, deviceId, container, index);
    if (b) {
      releaseUnderStripe(c, fresh, 0);
    } else {
      addHeader(c, h, deviceId, container, index, fresh);
      b = fresh;
    }
  }
  *out = b;
  return HTC_OK;
}

// Stripe h held: the buffer of an identity, referenced, once no read of it
// is in progress; on failure nothing stays referenced.
int takeHeader(HTCHioCache* c, uint32_t h, uint16_t deviceId, uint16_t container, uint16_t index,
               HTCHeaderBuffer** out) {
  for (;;) {
    HTCHeaderBuffer* b = nullptr;
    int e = findOrAdd(c, h, deviceId, container, index, &b);
    if (e != HTC_OK) return e;
    e = waitNoLock(c, h, b, HTC_HIO_READING);
    if (e != HTC_OK) {
      releaseUnderStripe(c, b, 0);
      return e;
    }
    // The wait gives up the stripe: a buffer replaced meanwhile is no
    // longer the header's.
    if (!(stateOf(b) & HTC_HIO_UNHASHED)) {
      *out = b;
      return HTC_OK;
    }
    // The next pass looks the identity up afresh and finds the replacement or adds a new buffer.
    releaseUnderStripe(c, b, 0);
  }
}

// The header blocks follow the data blocks of the container. With 1008 data blocks and 64 headers
// to a block, slot 130 lies in block 1008 + 2 = 1010.
uint32_t slotBlock(const HTCHioCache* c, uint32_t index) { return c->dataBlocks + (index >> c->hpbLog2); }
// The mask requires the headers per block to be a power of two. Slot 130 with 64 headers to a
// block is the third in its block, at byte 2 x 64 = 128.
uint32_t slotOffset(const HTCHioCache* c, uint32_t index) { return (index & (c->hpb - 1)) * HTC_HEADER_SIZE; }

// Maps a thread call's result to an error code: positive numbers are added to the system error
// base, negative ones count upward from the thread error base, so -3 becomes that base plus 3. The
// caller has already ruled out 0.
int threadError(int r) { return r > 0 ? HTC_SYSTEM_ERROR + r : HTC_THREAD_ERROR - r; }

// A run of header blocks, held between the steps of the list operations.
struct Run {
  HTCDataBlock* blocks[HTC_HIO_RUN_BLOCKS];
  uint32_t first = 0;
  uint32_t count = 0;
  // An empty run holds no block, whatever `first` still says, so a fresh or released run makes the
  // caller fetch.
  bool holds(uint32_t block) const { return count && block >= first && block < first + count; }
};

void releaseRun(HTCBioCache* bio, Run* run) {
  HTCBio_ReleaseList(bio, run->blocks, run->count, HTC_BIO_RELEASE_HEADER);
  run->count = 0;
}

}  // namespace

uint32_t HTCHio_SlotBlock(const HTCHioCache* hio, uint32_t index) { return slotBlock(hio, index); }
uint32_t HTCHio_SlotOffset(const HTCHioCache* hio, uint32_t index) { return slotOffset(hio, index); }

void HTCHio_Create(HTCBioCache* bio, uint32_t blockSize, uint32_t cntrSize, uint32_t hdrCacheSize, uint32_t hdrHashSize,
                   int memoryHeaders, HTCHioCache** hio, int* error) {
  HTC_TRACE(HTC_TRACE_HIO,
            "> HTCHio_Create: bioHandle %p, blockSize %u, cntrSize %u, hdrCacheSize %u, hdrHashSize %u, "
            "memoryHeaders %d\n",
            static_cast<void*>(bio), blockSize, cntrSize, hdrCacheSize, hdrHashSize, memoryHeaders);
  *hio = nullptr;
  int log2B = 0, log2C = 0;
  if (HTCFs_ValidateBlockSize(blockSize, &log2B, error) != HTC_OK ||
      HTCFs_ValidateCntrSize(cntrSize, &log2C, error) != HTC_OK) {
    HTC_TRACE(HTC_TRACE_HIO, "< HTCHio_Create: error %d\n", *error);
    return;
  }
  // The hash is taken modulo this number, so it must not be 0.
  if (hdrHashSize == 0) hdrHashSize = 1;
  auto* c = new (std::nothrow) HTCHioCache{};
  if (!c) {
    *error = HTC_E_NO_MEMORY;
    return;
  }
  c->bio = bio;
  c->memoryHeaders = memoryHeaders ? 1 : 0;
  c->hpb = blockSize / HTC_HEADER_SIZE;
  // Headers are 64 bytes, hence the 6: blocks of 4096 bytes give 64 headers per block and a shift
  // of 6.
  c->hpbLog2 = log2B - 6;
  c->cntrSize = cntrSize;
  c->cntrszLog2 = log2C;
  // Sets aside one header slot for each block of the container. With 1024 blocks and 64 headers to
  // a block that is 16 header blocks, leaving 1008 for data.
  c->dataBlocks = cntrSize - (cntrSize >> c->hpbLog2);
  c->hdrHashSize = hdrHashSize;
  // Until the mutex, the stripes and the conditions all exist, a failure must undo by hand just
  // what was set up so far; HTCHio_Destroy would destroy objects that were never initialized.
  int r = pthread_mutex_init(&c->listMutex, nullptr);
  if (r != 0) {
    delete c;
    *error = threadError(r);
    return;
  }
  int e = HTC_OK;
  HTC_MutexArray_Init(hdrHashSize, &c->stripes, &e);
  if (e == HTC_OK) {
    HTC_CondArray_Init(HTC_HIO_COND_STRIPES, &c->conds, &e);
    if (e != HTC_OK) HTC_MutexArray_Destroy(&c->stripes);
  }
  if (e != HTC_OK) {
    pthread_mutex_destroy(&c->listMutex);
    delete c;
    *error = e == HTC_E_NO_MEMORY ? e : HTC_SYSTEM_ERROR + e;
    return;
  }
  HTCHeap_Init(&c->heap, 0);
  c->heads = static_cast<HTCHeaderBuffer**>(HTCHeap_Allocate(&c->heap, sizeof(HTCHeaderBuffer*), hdrHashSize));
  c->tails = static_cast<HTCHeaderBuffer**>(HTCHeap_Allocate(&c->heap, sizeof(HTCHeaderBuffer*), hdrHashSize));
  e = c->heads && c->tails ? HTC_OK : HTC_E_NO_MEMORY;
  if (e == HTC_OK) {
    memset(c->heads, 0, sizeof(HTCHeaderBuffer*) * hdrHashSize);
    memset(c->tails, 0, sizeof(HTCHeaderBuffer*) * hdrHashSize);
    lockList(c);
    // The size is a starting point, not a limit: whole chunks may overshoot it, and
    // getHeaderBuffer adds more when nothing can be evicted.
    while (c->total < hdrCacheSize) {
      if (!moreHeaderBuffers(c)) {
        e = HTC_E_NO_MEMORY;
        break;
      }
    }
    unlockList(c);
  }
  // Six is the key length in bytes that HTCHio_WriteRandomList fills: two each for container,
  // device and slot.
  if (e == HTC_OK) HTCLsort_Create(6, &c->sorter, &e);
  if (e != HTC_OK) {
    HTCHioCache* doomed = c;
    // All locks and the heap exist by now, so the normal teardown works; it allows for a sorter
    // that was not created.
    HTCHio_Destroy(&doomed);
    *error = e;
    HTC_TRACE(HTC_TRACE_HIO, "< HTCHio_Create: error %d\n", *error);
    return;
  }
  *hio = c;
  *error = HTC_OK;
  HTC_TRACE(HTC_TRACE_HIO, "< HTCHio_Create: hioHandle %p, error 0\n", static_cast<void*>(c));
}

// The caller's handle is cleared first. Buffers and bucket tables live in the cache's heap, so all
// use of the cache and its buffers must have ended before this call.
void HTCHio_Destroy(HTCHioCache** hio) {
  HTCHioCache* c = hio ? *hio : nullptr;
  HTC_TRACE(HTC_TRACE_HIO, "> HTCHio_Destroy: hioHandle %p\n", static_cast<void*>(c));
  if (!c) return;
  *hio = nullptr;
  if (c->sorter) HTCLsort_Destroy(&c->sorter);
  HTC_CondArray_Destroy(&c->conds);
  HTC_MutexArray_Destroy(&c->stripes);
  pthread_mutex_destroy(&c->listMutex);
  HTCHeap_Destroy(&c->heap);
  delete c;
}

void HTCHio_Read(HTCHioCache* hio, uint16_t deviceId, uint16_t container, uint16_t index, HTCHeaderBuffer** hdrp,
                 int* error) {
  HTC_TRACE(HTC_TRACE_HIO, "> HTCHio_Read: hioHandle %p, deviceId %d, container %d, index %d\n",
            static_cast<void*>(hio), deviceId, container, index);
  HTCHioCache* c = hio;
  uint32_t h = headerHash(c, deviceId, container, index);
  lockStripe(c, h);
  HTCHeaderBuffer* b = nullptr;
  int e = takeHeader(c, h, deviceId, container, index, &b);
  // A valid buffer is returned without touching the block cache. An earlier failed read leaves the
  // buffer hashed but not valid, so the next call tries again.
  if (e == HTC_OK && !(stateOf(b) & HTC_HIO_VALID)) {
    if (c->memoryHeaders) {
      fillUnwritten(b);
      b->ioError = HTC_OK;
      setBits(b, HTC_HIO_VALID);
    } else {
      // The reading bit makes others who want this header wait in takeHeader, which allows the
      // stripe to be dropped for the slow block read. The reference held here keeps the buffer
      // from being evicted.
      setBits(b, HTC_HIO_READING);
      unlockStripe(c, h);
      HTCDataBlock* blk = nullptr;
      HTCBio_Read(c->bio, deviceId, container, static_cast<uint16_t>(slotBlock(c, index)), &blk, &e);
      if (e == HTC_OK) {
        memcpy(b->header, blk->data + slotOffset(c, index), HTC_HEADER_SIZE);
        HTCBio_Release(c->bio, blk, HTC_BIO_RELEASE_HEADER);
      }
      lockStripe(c, h);
      b->ioError = e;
      // Waiters are woken before the valid bit is set, but they need the stripe to go on, so they
      // see both changes.
      signalWaitersNoLock(c, h, b);
      if (e == HTC_OK) setBits(b, HTC_HIO_VALID);
    }
  }
  if (e != HTC_OK && b) {
    releaseUnderStripe(c, b, 0);
    b = nullptr;
  }
  unlockStripe(c, h);
  // On failure the caller's pointer is left as it was and no reference is held.
  if (e == HTC_OK) *hdrp = b;
  *error = e;
  HTC_TRACE(HTC_TRACE_HIO, "< HTCHio_Read: hdrp %p, error %d\n", static_cast<void*>(b), e);
}

// Does the work of HTCHio_Read for consecutive slots, but keeps a run of header blocks between
// steps so that many headers share one block read. The caller gets a reference to each header, or
// to none on failure.
void HTCHio_ReadList(HTCHioCache* hio, uint16_t deviceId, uint16_t container, uint16_t index,
                     HTCHeaderBuffer** headerList, uint32_t headerCount, int* error) {
  HTC_TRACE(HTC_TRACE_HIO, "> HTCHio_ReadList: deviceId %d, container %d, index %d, count %u\n", deviceId, container,
            index, headerCount);
  HTCHioCache* c = hio;
  *error = HTC_OK;
  if (headerCount == 0) return;
  // Bounds the read-ahead. With 64 headers to a block, slots 60 to 69 touch the first two header
  // blocks, so the first miss fetches both at once and nothing beyond them.
  uint32_t lastBlock = slotBlock(c, index + headerCount - 1);
  Run run;
  uint32_t taken = 0;
  int e = HTC_OK;
  for (uint32_t i = 0; i < headerCount && e == HTC_OK; ++i) {
    uint16_t slot = static_cast<uint16_t>(index + i);
    uint32_t h = headerHash(c, deviceId, container, slot);
    lockStripe(c, h);
    HTCHeaderBuffer* b = nullptr;
    e = takeHeader(c, h, deviceId, container, slot, &b);
    if (e != HTC_OK) {
      unlockStripe(c, h);
      break;
    }
    // Entered in the list before it is read, so that a failure further down releases this buffer
    // along with the earlier ones.
    headerList[taken++] = b;
    if (stateOf(b) & HTC_HIO_VALID) {
      unlockStripe(c, h);
      continue;
    }
    if (c->memoryHeaders) {
      fillUnwritten(b);
      b->ioError = HTC_OK;
      setBits(b, HTC_HIO_VALID);
      unlockStripe(c, h);
      continue;
    }
    setBits(b, HTC_HIO_READING);
    unlockStripe(c, h);
    uint32_t block = slotBlock(c, slot);
    // Slots ascend, so a block outside the run means the run is finished with. Headers that were
    // found valid never get here, and a list that is wholly cached reads no block.
    if (!run.holds(block)) {
      releaseRun(c->bio, &run);
      uint32_t n = lastBlock - block + 1;
      if (n > HTC_HIO_RUN_BLOCKS) n = HTC_HIO_RUN_BLOCKS;
      HTCBio_ReadList(c->bio, deviceId, container, static_cast<uint16_t>(block), run.blocks, n, &e);
      if (e != HTC_OK) {
        // This is the one header still marked as being read; the earlier ones were signalled as
        // they were filled. Its waiters must learn of the error before the list is released.
        signalWith(c, b, e);
        break;
      }
      run.first = block;
      run.count = n;
    }
    memcpy(b->header, run.blocks[block - run.first]->data + slotOffset(c, slot), HTC_HEADER_SIZE);
    lockStripe(c, h);
    b->ioError = HTC_OK;
    setBits(b, HTC_HIO_VALID);
    signalWaitersNoLock(c, h, b);
    unlockStripe(c, h);
  }
  releaseRun(c->bio, &run);
  if (e != HTC_OK) HTCHio_ReleaseList(c, headerList, taken, 0);
  *error = e;
  HTC_TRACE(HTC_TRACE_HIO, "< HTCHio_ReadList: error %d\n", e);
}

// For callers that will overwrite the headers: nothing is read, so a new buffer's bytes mean
// nothing until the caller has filled them. All the buffers come back referenced, or none on
// failure.
void HTCHio_FindOrAllocList(HTCHioCache* hio, uint16_t deviceId, uint16_t container, uint16_t index,
                            HTCHeaderBuffer** headerList, uint32_t headerCount, int* error) {
  HTCHioCache* c = hio;
  int e = HTC_OK;
  uint32_t taken = 0;
  for (uint32_t i = 0; i < headerCount; ++i) {
    uint16_t slot = static_cast<uint16_t>(index + i);
    uint32_t h = headerHash(c, deviceId, container, slot);
    lockStripe(c, h);
    HTCHeaderBuffer* b = nullptr;
    e = takeHeader(c, h, deviceId, container, slot, &b);
    if (e != HTC_OK) {
      unlockStripe(c, h);
      break;
    }
    // Marked valid without a read, so that a later HTCHio_Read does not replace what the caller
    // puts in with the contents of the block.
    setBits(b, HTC_HIO_VALID);
    unlockStripe(c, h);
    headerList[taken++] = b;
  }
  if (e != HTC_OK) HTCHio_ReleaseList(c, headerList, taken, 0);
  *error = e;
}

// The buffer has no identity and cannot be found by others until HTCHio_Insert gives it one.
// Released before that, it returns to the free list.
void HTCHio_Alloc(HTCHioCache* hio, HTCHeaderBuffer** hdrp, int* error) {
  HTCHeaderBuffer* b = getHeaderBuffer(hio);
  *error = b ? HTC_OK : HTC_E_NO_MEMORY;
  if (b) *hdrp = b;
}

void HTCHio_AllocList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount, int* error) {
  for (uint32_t i = 0; i < headerCount; ++i) {
    HTCHeaderBuffer* b = getHeaderBuffer(hio);
    if (!b) {
      // The first i buffers are given back, so a failure leaves the caller nothing to release.
      HTCHio_ReleaseList(hio, headerList, i, 0);
      *error = HTC_E_NO_MEMORY;
      return;
    }
    headerList[i] = b;
  }
  *error = HTC_OK;
}

void HTCHio_Insert(HTCHioCache* hio, uint16_t deviceId, uint16_t container, uint16_t index, HTCHeaderBuffer* hdrp,
                   int* error) {
  HTCHioCache* c = hio;
  uint32_t h = headerHash(c, deviceId, container, index);
  lockStripe(c, h);
  // Repeated because waiting gives up the stripe, and another buffer may be inserted under the
  // same identity meanwhile.
  while (HTCHeaderBuffer* old = lookupHeader(c, h, deviceId, container, index)) {
    // The old buffer keeps its identity fields, so whoever is doing I/O
    // on it still finds its stripe; it leaves only the bucket.
    waitNoLock(c, h, old, kIo);
    lockList(c);
    bucketRemove(c, h, old);
    setBits(old, HTC_HIO_UNHASHED);
    // Gives back the reference that the lookup took. If there is no other holder the old buffer
    // becomes free at once, otherwise at its last release.
    releaseHeaderBufferNoLock(c, old, 0);
    unlockList(c);
  }
  // A buffer that is still hashed would end up in two buckets, with one set of links for both.
  HTC_ASSERT(stateOf(hdrp) & HTC_HIO_UNHASHED);
  addHeader(c, h, deviceId, container, index, hdrp);
  // The contents exist in memory alone so far: memorized says they are yet to be written, valid
  // that no read may overwrite them.
  setBits(hdrp, HTC_HIO_MEMORIZED | HTC_HIO_VALID);
  hdrp->ioError = HTC_OK;
  unlockStripe(c, h);
  *error = HTC_OK;
}

void HTCHio_InsertList(HTCHioCache* hio, uint16_t deviceId, uint16_t container, uint16_t index,
                       HTCHeaderBuffer** headerList, uint32_t headerCount, int* error) {
  *error = HTC_OK;
  for (uint32_t i = 0; i < headerCount && *error == HTC_OK; ++i) {
    HTCHio_Insert(hio, deviceId, container, static_cast<uint16_t>(index + i), headerList[i], error);
  }
}

void HTCHio_Write(HTCHioCache* hio, HTCHeaderBuffer* hdrp, int* error) {
  HTC_TRACE(HTC_TRACE_HIO, "> HTCHio_Write: hioHandle %p, hdrp %p\n", static_cast<void*>(hio),
            static_cast<void*>(hdrp));
  *error = HTC_OK;
  if (isHole(hdrp)) return;
  HTCHioCache* c = hio;
  uint32_t h = hashOf(c, hdrp);
  lockStripe(c, h);
  // Transfers of one header do not overlap. If the one waited for failed, this write is given up
  // with the same error.
  int e = waitNoLock(c, h, hdrp, kIo);
  if (e != HTC_OK) {
    unlockStripe(c, h);
    *error = e;
    return;
  }
  // Cleared before the copy and not after the write: a HTCHio_MemorizeList call made during the
  // write sets the bit again, and it stays set.
  clearBits(hdrp, HTC_HIO_MEMORIZED);
  setBits(hdrp, HTC_HIO_VALID | HTC_HIO_WRITING);
  unlockStripe(c, h);
  HTCDataBlock* blk = nullptr;
  // A block holds many headers, so it is read first and just this header's 64 bytes are replaced;
  // the neighbours are written back unchanged.
  HTCBio_Read(c->bio, hdrp->deviceId, hdrp->container, static_cast<uint16_t>(slotBlock(c, hdrp->index)), &blk, &e);
  if (e == HTC_OK) {
    memcpy(blk->data + slotOffset(c, hdrp->index), hdrp->header, HTC_HEADER_SIZE);
    HTCBio_Write(c->bio, blk, &e);
    HTCBio_Release(c->bio, blk, HTC_BIO_RELEASE_HEADER);
  }
  signalWith(c, hdrp, e);
  *error = e;
  HTC_TRACE(HTC_TRACE_HIO, "< HTCHio_Write: error %d\n", e);
}

namespace {

// The blocks a run of one container touches, and for each how many of its
// slots the list fills: a block filled whole is not read before it is
// written.
struct Coverage {
  uint32_t firstBlock = 0;
  std::vector<uint32_t> slots;  // per block from firstBlock
  bool full(const HTCHioCache* c, uint32_t first, uint32_t count) const {
    for (uint32_t b = first; b < first + count; ++b) {
      // Compares a count of list entries with the slots of a block: 64 of 64 is full, 63 is not.
      // This takes the slots in the list to be distinct, as a repeated one would hide a gap.
      if (slots[b - firstBlock] != c->hpb) return false;
    }
    return true;
  }
};

// Fetches `count` blocks from `first` for a header write: without reading
// when the list fills them whole, else read.
int fetchRun(HTCHioCache* c, const Coverage& cover, uint16_t deviceId, uint16_t container, uint32_t first,
             uint32_t count, Run* run) {
  int e = HTC_OK;
  // One block that is partly filled makes the whole run be read, since its other slots must keep
  // their contents.
  if (cover.full(c, first, count)) {
    HTCBio_FindOrAllocList(c->bio, deviceId, container, static_cast<uint16_t>(first), run->blocks, count, &e);
  } else {
    HTCBio_ReadList(c->bio, deviceId, container, static_cast<uint16_t>(first), run->blocks, count, &e);
  }
  // The run is set on success alone, so after a failure it stays empty and releasing it does no
  // harm.
  if (e == HTC_OK) {
    run->first = first;
    run->count = count;
  }
  return e;
}

void signalList(HTCHioCache* c, HTCHeaderBuffer** list, uint32_t from, uint32_t to, int error) {
  for (uint32_t i = from; i < to; ++i) signalWith(c, list[i], error);
}

}  // namespace

// Writes headers of one container, in ascending slot order and without repeats; holes are allowed
// and skipped. It fetches a run of blocks, marks all headers as being written, copies them in run
// by run and then wakes the waiters. On every failure the memorized marks of the list are dropped.
void HTCHio_WriteList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount, int* error) {
  HTC_TRACE(HTC_TRACE_HIO, "> HTCHio_WriteList: hioHandle %p, count %u\n", static_cast<void*>(hio), headerCount);
  HTCHioCache* c = hio;
  *error = HTC_OK;
  uint32_t i0 = 0, i1 = headerCount;
  while (i0 < headerCount && isHole(headerList[i0])) ++i0;
  while (i1 > i0 && isHole(headerList[i1 - 1])) --i1;
  if (i0 == i1) return;
  HTCHeaderBuffer* first = headerList[i0];
  uint16_t deviceId = first->deviceId, container = first->container;
  uint32_t fb = slotBlock(c, first->index);
  uint32_t lb = slotBlock(c, headerList[i1 - 1]->index);
  // Together with the order of the list, this ensures that the runs below need only move forward.
  HTC_ASSERT(lb >= fb);
  Coverage cover;
  cover.firstBlock = fb;
  cover.slots.assign(lb - fb + 1, 0);
  for (uint32_t i = i0; i < i1; ++i) {
    if (isHole(headerList[i])) continue;
    HTC_ASSERT(headerList[i]->deviceId == deviceId && headerList[i]->container == container);
    ++cover.slots[slotBlock(c, headerList[i]->index) - fb];
  }
  Run run;
  // The blocks left up to the last one, capped at the run size.
  auto chunk = [&](uint32_t from) { return lb - from + 1 > HTC_HIO_RUN_BLOCKS ? HTC_HIO_RUN_BLOCKS : lb - from + 1; };
  int e = fetchRun(c, cover, deviceId, container, fb, chunk(fb), &run);
  if (e != HTC_OK) {
    HTCHio_ForgetList(c, headerList, headerCount);
    *error = e;
    return;
  }
  for (uint32_t i = i0; i < i1; ++i) {
    HTCHeaderBuffer* b = headerList[i];
    if (isHole(b)) continue;
    uint32_t h = hashOf(c, b);
    lockStripe(c, h);
    // Waits for other transfers of the header to end before it is claimed. A buffer listed twice
    // would wait here for its own write.
    e = waitNoLock(c, h, b, kIo);
    if (e == HTC_OK) {
      setBits(b, HTC_HIO_VALID | HTC_HIO_WRITING);
      clearBits(b, HTC_HIO_MEMORIZED);
    }
    unlockStripe(c, h);
    if (e != HTC_OK) {
      // Headers before i carry the writing bit and must be signalled, or those waiting for them
      // would hang until the time-out. Header i was not claimed.
      signalList(c, headerList, i0, i, e);
      releaseRun(c->bio, &run);
      HTCHio_ForgetList(c, headerList, headerCount);
      *error = e;
      return;
    }
  }
  for (uint32_t i = i0; i < i1 && e == HTC_OK; ++i) {
    HTCHeaderBuffer* b = headerList[i];
    if (isHole(b)) continue;
    uint32_t block = slotBlock(c, b->index);
    // Moves on until the run reaches the header's block, writing each run before it is let go. A
    // header whose block lies behind the run would never be reached, hence the ascending order.
    while (e == HTC_OK && !run.holds(block)) {
      // Worked out before releaseRun, which sets the count to 0.
      uint32_t next = run.first + run.count;
      HTCBio_WriteList(c->bio, run.blocks, run.count, &e);
      releaseRun(c->bio, &run);
      if (e == HTC_OK) e = fetchRun(c, cover, deviceId, container, next, chunk(next), &run);
    }
    if (e == HTC_OK) memcpy(run.blocks[block - run.first]->data + slotOffset(c, b->index), b->header, HTC_HEADER_SIZE);
  }
  // The loop writes a run when it leaves it, so the last one is still to be written.
  if (e == HTC_OK) HTCBio_WriteList(c->bio, run.blocks, run.count, &e);
  releaseRun(c->bio, &run);
  // Signalled after every run is done, so all the headers report one common result, even those
  // whose blocks were written before a later run failed.
  signalList(c, headerList, i0, i1, e);
  if (e != HTC_OK) HTCHio_ForgetList(c, headerList, headerCount);
  *error = e;
  HTC_TRACE(HTC_TRACE_HIO, "< HTCHio_WriteList: error %d\n", e);
}

namespace {

// A batch of the unordered write: up to 8 blocks read at once, and the
// headers met since the batch began.
struct Batch {
  struct Block {
    uint16_t deviceId, container;
    uint32_t block;
    HTCDataBlock* data;
    bool used;
  };
  Block blocks[HTC_HIO_BATCH_BLOCKS];
  uint32_t count = 0;
  uint32_t headersFrom = 0;  // index in the sorted list
  // Looking at the newest block is enough while the batch is being filled, since sorting brings
  // headers of one block together.
  bool isLast(uint16_t d, uint16_t c, uint32_t b) const {
    return count && blocks[count - 1].deviceId == d && blocks[count - 1].container == c && blocks[count - 1].block == b;
  }
  Block* find(uint16_t d, uint16_t c, uint32_t b) {
    for (uint32_t i = 0; i < count; ++i) {
      if (blocks[i].deviceId == d && blocks[i].container == c && blocks[i].block == b) return &blocks[i];
    }
    return nullptr;
  }
};

// Gives up the blocks without writing. A read that was started must be waited for before its block
// is released. headersFrom is left alone, because the caller still has to signal the headers from
// there on.
void dropBatch(HTCHioCache* c, Batch* batch) {
  for (uint32_t i = 0; i < batch->count; ++i) {
    int ignored;
    HTCBio_WaitRead(c->bio, batch->blocks[i].data, &ignored);
    HTCBio_Release(c->bio, batch->blocks[i].data, HTC_BIO_RELEASE_HEADER);
  }
  batch->count = 0;
}

// Writes the batch: waits for its reads, copies its non-memorized headers
// into their blocks, writes the blocks that got one and signals the
// batch's headers with the result.
int flushBatch(HTCHioCache* c, Batch* batch, const std::vector<HTCHeaderBuffer*>& sorted, uint32_t end) {
  int e = HTC_OK;
  // Every read is waited for, even after one has failed, so that all the blocks can be released;
  // the first error is the one reported.
  for (uint32_t i = 0; i < batch->count; ++i) {
    int r = HTC_OK;
    HTCBio_WaitRead(c->bio, batch->blocks[i].data, &r);
    if (e == HTC_OK) e = r;
    batch->blocks[i].used = false;
  }
  if (e == HTC_OK) {
    for (uint32_t k = batch->headersFrom; k < end; ++k) {
      HTCHeaderBuffer* b = sorted[k];
      uint32_t h = hashOf(c, b);
      lockStripe(c, h);
      // A header that was memorized when its block was chosen has no block
      // here: its container's writer writes it with the container.
      Batch::Block* blk = batch->find(b->deviceId, b->container, slotBlock(c, b->index));
      // The memorized bit is tested again because it may have been set since the block was chosen.
      // Such a header is left out, and a block that receives no header is released unwritten.
      if (blk && !(stateOf(b) & HTC_HIO_MEMORIZED)) {
        memcpy(blk->data->data + slotOffset(c, b->index), b->header, HTC_HEADER_SIZE);
        blk->used = true;
      }
      unlockStripe(c, h);
    }
    HTCDataBlock* used[HTC_HIO_BATCH_BLOCKS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < batch->count; ++i) {
      if (batch->blocks[i].used) {
        used[n++] = batch->blocks[i].data;
      } else {
        HTCBio_Release(c->bio, batch->blocks[i].data, HTC_BIO_RELEASE_HEADER);
      }
    }
    HTCBio_WriteList(c->bio, used, n, &e);
    HTCBio_ReleaseList(c->bio, used, n, HTC_BIO_RELEASE_HEADER);
  } else {
    for (uint32_t i = 0; i < batch->count; ++i) HTCBio_Release(c->bio, batch->blocks[i].data, HTC_BIO_RELEASE_HEADER);
  }
  // Memorized headers are signalled as well, since they too were marked as being written when they
  // joined the batch.
  for (uint32_t k = batch->headersFrom; k < end; ++k) signalWith(c, sorted[k], e);
  batch->count = 0;
  batch->headersFrom = end;
  return e;
}

}  // namespace

// Writes headers of any containers and devices, in any order. Each entry's identity is read and
// its state waited for, so the list may contain neither holes nor the same buffer twice.
void HTCHio_WriteRandomList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount, int* error) {
  HTC_TRACE(HTC_TRACE_HIO, "> HTCHio_WriteRandomList: hioHandle %p, count %u\n", static_cast<void*>(hio), headerCount);
  HTCHioCache* c = hio;
  *error = HTC_OK;
  if (headerCount == 0) return;
  // Sorted by container, device and slot, so that headers of one block
  // come together and the blocks of a container in ascending order.
  HTCLsortInstance* sort = nullptr;
  int e = HTC_OK;
  HTCLsort_NewSort(c->sorter, headerCount, &sort, &e);
  if (e != HTC_OK) {
    *error = e;
    return;
  }
  for (uint32_t i = 0; i < headerCount; ++i) {
    HTCLsortElement* el = HTCLsort_Take(sort);
    HTC_ASSERT(el);
    HTCHeaderBuffer* b = headerList[i];
    el->user = b;
    unsigned char* key = HTCLsort_Key(el);
    // High bytes come first, so that comparing the keys byte by byte orders them as numbers: slot
    // 258 is stored as 1, 2 and follows slot 3, stored as 0, 3.
    key[0] = static_cast<unsigned char>(b->container >> 8);
    key[1] = static_cast<unsigned char>(b->container);
    key[2] = static_cast<unsigned char>(b->deviceId >> 8);
    key[3] = static_cast<unsigned char>(b->deviceId);
    key[4] = static_cast<unsigned char>(b->index >> 8);
    key[5] = static_cast<unsigned char>(b->index);
    HTCLsort_Push(sort, el);
  }
  HTCLsort_SortElements(sort);
  std::vector<HTCHeaderBuffer*> sorted;
  sorted.reserve(headerCount);
  while (HTCLsortElement* el = HTCLsort_Pop(sort)) sorted.push_back(static_cast<HTCHeaderBuffer*>(el->user));
  HTCLsort_EndSort(&sort);

  Batch batch;
  for (uint32_t k = 0; k < sorted.size(); ++k) {
    HTCHeaderBuffer* b = sorted[k];
    uint32_t block = slotBlock(c, b->index);
    uint32_t h = hashOf(c, b);
    // A full batch can still take headers of its newest block. With 8 blocks held, a header of a
    // ninth one first causes a flush of the headers before k; header k opens the next batch.
    if (batch.count == HTC_HIO_BATCH_BLOCKS && !batch.isLast(b->deviceId, b->container, block)) {
      e = flushBatch(c, &batch, sorted, k);
      // The flush has already signalled its headers, and header k is not marked yet, so there is
      // nothing left to undo. Batches flushed earlier stay written.
      if (e != HTC_OK) {
        *error = e;
        return;
      }
    }
    lockStripe(c, h);
    e = waitNoLock(c, h, b, kIo);
    bool memorized = false;
    if (e == HTC_OK) {
      setBits(b, HTC_HIO_VALID | HTC_HIO_WRITING);
      // A memorized header is marked as being written but brings no block into the batch; it
      // simply waits there for the common signal.
      memorized = (stateOf(b) & HTC_HIO_MEMORIZED) != 0;
    }
    unlockStripe(c, h);
    if (e != HTC_OK) {
      dropBatch(c, &batch);
      // Stops before k, whose wait failed and which was never marked.
      for (uint32_t j = batch.headersFrom; j < k; ++j) signalWith(c, sorted[j], e);
      *error = e;
      return;
    }
    if (!memorized && !batch.isLast(b->deviceId, b->container, block)) {
      Batch::Block& nb = batch.blocks[batch.count];
      nb = {b->deviceId, b->container, block, nullptr, false};
      // Starts the read without waiting for it, so the reads of a batch can run side by side;
      // flushBatch collects them.
      HTCBio_StartRead(c->bio, b->deviceId, b->container, static_cast<uint16_t>(block), &nb.data, &e);
      if (e != HTC_OK) {
        dropBatch(c, &batch);
        // Includes k this time, since it was marked as being written above.
        for (uint32_t j = batch.headersFrom; j <= k; ++j) signalWith(c, sorted[j], e);
        *error = e;
        return;
      }
      // Counted after the start has succeeded, so that dropBatch does not wait for a read that
      // never began.
      ++batch.count;
    }
  }
  *error = flushBatch(c, &batch, sorted, static_cast<uint32_t>(sorted.size()));
  HTC_TRACE(HTC_TRACE_HIO, "< HTCHio_WriteRandomList: error %d\n", *error);
}

// With a count above 0 no lock is needed. From 0, a hashed buffer must leave its LRU list under
// the list mutex, or it could be evicted while in use.
void HTCHio_Reference(HTCHioCache* hio, HTCHeaderBuffer* hdrp) {
  if (isHole(hdrp) || HTCRef_addToHeld(&hdrp->refCount)) return;
  lockList(hio);
  if (hdrp->refCount.load(std::memory_order_relaxed) == 0 && !(stateOf(hdrp) & HTC_HIO_UNHASHED)) offLru(hio, hdrp);
  hdrp->refCount.fetch_add(1, std::memory_order_relaxed);
  unlockList(hio);
}

void HTCHio_ReferenceList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount) {
  for (uint32_t i = 0; i < headerCount; ++i) HTCHio_Reference(hio, headerList[i]);
}

void HTCHio_Release(HTCHioCache* hio, HTCHeaderBuffer* hdrp, int lruFlag) { release(hio, hdrp, lruFlag); }

void HTCHio_ReleaseList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount, int lruFlag) {
  for (uint32_t i = 0; i < headerCount; ++i) release(hio, headerList[i], lruFlag);
}

// Takes the header out of its bucket, so that the next lookup gets a new buffer and reads the
// header again. The caller's reference stays and is still to be released.
void HTCHio_Invalidate(HTCHioCache* hio, HTCHeaderBuffer* hdrp) {
  if (isHole(hdrp)) return;
  HTCHioCache* c = hio;
  uint32_t h = hashOf(c, hdrp);
  lockStripe(c, h);
  if (!(stateOf(hdrp) & HTC_HIO_UNHASHED)) {
    waitNoLock(c, h, hdrp, kIo);
    // Tested a second time because the wait gives up the stripe, and another thread may have
    // unhashed the buffer meanwhile; unlinking it twice would damage the bucket.
    if (!(stateOf(hdrp) & HTC_HIO_UNHASHED)) unlinkHeaderBuffer(c, h, hdrp);
  }
  unlockStripe(c, h);
}

void HTCHio_InvalidateList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount) {
  for (uint32_t i = 0; i < headerCount; ++i) HTCHio_Invalidate(hio, headerList[i]);
}

// Marks headers as newer in memory than on disk. The list mutex is held for the whole list, so
// HTCHio_IsOnDisk, which takes it too, does not see it half marked.
void HTCHio_MemorizeList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount) {
  lockList(hio);
  for (uint32_t i = 0; i < headerCount; ++i) {
    if (!isHole(headerList[i])) setBits(headerList[i], HTC_HIO_MEMORIZED | HTC_HIO_VALID);
  }
  unlockList(hio);
}

void HTCHio_Forget(HTCHioCache*, HTCHeaderBuffer* hdrp) {
  // Clearing one bit is atomic, so no lock is taken. The header then counts as matching the disk,
  // although nothing is written here.
  if (!isHole(hdrp)) clearBits(hdrp, HTC_HIO_MEMORIZED);
}

void HTCHio_ForgetList(HTCHioCache* hio, HTCHeaderBuffer** headerList, uint32_t headerCount) {
  for (uint32_t i = 0; i < headerCount; ++i) HTCHio_Forget(hio, headerList[i]);
}

int HTCHio_IsOnDisk(HTCHioCache* hio, HTCHeaderBuffer* hdrp) {
  if (hio->memoryHeaders) return 0;
  lockList(hio);
  uint16_t s = stateOf(hdrp);
  // A hashed header counts as on disk when a transfer is in progress or when it is not memorized.
  // Memorized and idle gives 0; memorized but being written gives 1; an unhashed one gives 0 in
  // any case.
  int on = !(s & HTC_HIO_UNHASHED) && ((s & kIo) || !(s & HTC_HIO_MEMORIZED));
  unlockList(hio);
  return on;
}

// Drops a device's headers from memory without writing them. The hash spreads them over all
// buckets, so each one is walked. Stripes are locked one at a time, so a header added to a bucket
// already passed stays: use of the device should have ended first.
void HTCHio_RemoveDevice(HTCHioCache* hio, uint16_t deviceId) {
  HTC_TRACE(HTC_TRACE_HIO, "> HTCHio_RemoveDevice: hioHandle %p, deviceId %d\n", static_cast<void*>(hio), deviceId);
  HTCHioCache* c = hio;
  for (uint32_t h = 0; h < c->hdrHashSize; ++h) {
    lockStripe(c, h);
    for (HTCHeaderBuffer* b = c->heads[h]; b;) {
      // Fetched before the removal, which changes the buffer's links.
      HTCHeaderBuffer* next = b->bucketNext;
      if (b->deviceId == deviceId) {
        lockList(c);
        bucketRemove(c, h, b);
        if (b->refCount == 0) {
          // Must come before pushFree, which overwrites both the keep bit that names the list and
          // the links needed to leave it.
          offLru(c, b);
          pushFree(c, b);
        } else {
          // A holder still uses it: it becomes free at its last release.
          setBits(b, HTC_HIO_UNHASHED);
        }
        unlockList(c);
      }
      b = next;
    }
    unlockStripe(c, h);
  }
  HTC_TRACE(HTC_TRACE_HIO, "< HTCHio_RemoveDevice\n");
}

// Lets a caller that carried out the transfer itself end it: the error is stored, both I/O bits
// are cleared and the waiters wake up.
void HTCHio_SignalWaiters(HTCHioCache* hio, HTCHeaderBuffer* hdrp, int error) { signalWith(hio, hdrp, error); }
