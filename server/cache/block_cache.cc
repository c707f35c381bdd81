// The block cache: hashed, reference-counted block entries, their LRU
// lists and their overlapped transfers, merged for contiguous blocks.
#include "server/cache/block_cache.h"

#include <string.h>
#include <time.h>

#include <new>

#include "server/cache/intrusive_list.h"
#include "server/cache/overlapped_io.h"
#include "server/cache/ref_count.h"
#include "server/cache/store_assert.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/store_params.h"

namespace {

constexpr uint32_t kPending = HTC_BIO_READING | HTC_BIO_WRITING;
// A wait for another thread's transfer looks again after this long
// (1/1024 s: about 50 ms).
constexpr int kWaitSlice = 51;

bool isHole(const HTCDataBlock* b) { return b == HTC_BIO_HOLE; }

uint32_t blockHash(const HTCBioCache* c, uint16_t deviceId, uint16_t container, uint16_t index) {
  uint32_t n = (static_cast<uint32_t>(container) << c->cntrszLog2) + index;
  return (n * (static_cast<uint32_t>(deviceId) + 1u)) % c->blkHashSize;
}

uint32_t hashOf(const HTCBioCache* c, const HTCDataBlock* b) {
  return blockHash(c, b->deviceId, b->container, b->index);
}

uint64_t deviceBlock(const HTCBioCache* c, uint16_t container, uint16_t index) {
  if (container == 0xFFFFu) return 0;
  return (static_cast<uint64_t>(container) << c->cntrszLog2) + index + 1;
}

void lockCache(HTCBioCache* c) {
  pthread_mutex_lock(&c->lock);
  c->lockOwner.store(pthread_self(), std::memory_order_relaxed);
}

void unlockCache(HTCBioCache* c) {
  c->lockOwner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&c->lock);
}

void lockStripe(HTCBioCache* c, uint32_t h) { HTC_Mutex_Lock(h, &c->stripes); }
void unlockStripe(HTCBioCache* c, uint32_t h) { HTC_Mutex_Unlock(h, &c->stripes); }

// A bit set after the data it stands for (HTC_BIO_VALID) is seen with the
// data by a reader that loads the state without the stripe (waitRead).
void setBits(HTCDataBlock* b, uint32_t bits) { b->state.fetch_or(bits, std::memory_order_release); }
void clearBits(HTCDataBlock* b, uint32_t bits) { b->state.fetch_and(~bits, std::memory_order_relaxed); }
uint32_t stateOf(const HTCDataBlock* b) { return b->state.load(std::memory_order_relaxed); }

using LruLinks = HTCLinks<HTCDataBlock, &HTCDataBlock::lruPrev, &HTCDataBlock::lruNext>;
using BucketLinks = HTCLinks<HTCDataBlock, &HTCDataBlock::bucketPrev, &HTCDataBlock::bucketNext>;
using DeviceLinks = HTCLinks<HTCBioDevice, &HTCBioDevice::prev, &HTCBioDevice::next>;

// LRU lists: inserted at the head, taken from the tail. Cache mutex held.
void lruPushHead(HTCBlockLru* l, HTCDataBlock* b) {
  LruLinks::pushFront(&l->head, &l->tail, b);
  ++l->count;
}

void lruRemove(HTCBlockLru* l, HTCDataBlock* b) {
  LruLinks::remove(&l->head, &l->tail, b);
  --l->count;
}

// Takes an unreferenced hashed entry off the LRU list it is on, clearing
// the list's bit. Cache mutex held.
void offLru(HTCBioCache* c, HTCDataBlock* b) {
  uint32_t s = stateOf(b);
  if (b->device && b->device->memory) {
    lruRemove(&c->memoryLru, b);
  } else if (s & HTC_BIO_HEADER_LRU) {
    lruRemove(&c->headerLru, b);
    clearBits(b, HTC_BIO_HEADER_LRU);
  } else if (s & HTC_BIO_DATA_LRU) {
    lruRemove(&c->dataLru, b);
    clearBits(b, HTC_BIO_DATA_LRU);
  } else {
    lruRemove(&c->noLru, b);
  }
}

void pushAvail(HTCBioCache* c, HTCDataBlock* b) {
  b->device = nullptr;
  b->state.store(HTC_BIO_AVAIL | HTC_BIO_UNHASHED, std::memory_order_relaxed);
  b->lruPrev = nullptr;
  b->lruNext = c->avail;
  c->avail = b;
  ++c->availCount;
}

HTCDataBlock* popAvail(HTCBioCache* c) {
  HTCDataBlock* b = c->avail;
  if (!b) return nullptr;
  c->avail = b->lruNext;
  b->lruNext = nullptr;
  --c->availCount;
  b->state.store(HTC_BIO_UNHASHED, std::memory_order_relaxed);
  return b;
}

// Bucket h (its stripe held).
void bucketPushFront(HTCBioCache* c, uint32_t h, HTCDataBlock* b) {
  BucketLinks::pushFront(&c->heads[h], &c->tails[h], b);
}
void bucketRemove(HTCBioCache* c, uint32_t h, HTCDataBlock* b) { BucketLinks::remove(&c->heads[h], &c->tails[h], b); }

// One entry with a data buffer, unhashed and unreferenced, or null. Cache
// mutex held.
HTCDataBlock* newDataBlockNoLock(HTCBioCache* c) {
  if (!c->freeEntries) {
    size_t size = 0, count = 0;
    HTCHeap_Calculate(sizeof(HTCDataBlock), HTC_HEAP_CHUNK, &size, &count);
    auto* chunk = static_cast<unsigned char*>(HTCHeap_Allocate(&c->heap, size, count));
    if (!chunk) return nullptr;
    for (size_t i = 0; i < count; ++i) {
      auto* b = new (chunk + i * size) HTCDataBlock{};
      b->state.store(HTC_BIO_FREE, std::memory_order_relaxed);
      b->lruNext = c->freeEntries;
      c->freeEntries = b;
    }
  }
  void* data = HTCHeap_BlockAllocate(&c->heap);
  if (!data) return nullptr;
  HTCDataBlock* b = c->freeEntries;
  c->freeEntries = b->lruNext;
  b->lruNext = nullptr;
  b->data = static_cast<unsigned char*>(data);
  b->state.store(HTC_BIO_UNHASHED, std::memory_order_relaxed);
  b->device = nullptr;
  b->refCount = 0;
  b->ioError = HTC_OK;
  b->request = nullptr;
  ++c->entryCount;
  return b;
}

HTCBioDevice* lookupDeviceNoLock(HTCBioCache* c, uint16_t deviceId) {
  uint32_t h = deviceId % c->devHashSize;
  for (HTCBioDevice* d = c->devHeads[h]; d; d = d->next) {
    if (d->deviceId != deviceId) continue;
    // Most recently found first.
    DeviceLinks::moveToFront(&c->devHeads[h], &c->devTails[h], d);
    return d;
  }
  return nullptr;
}

// Drops one reference; the last puts the entry where its kind belongs.
// The cache mutex and the entry's stripe held (or the entry unhashed).
void releaseNoLock(HTCBioCache* c, HTCDataBlock* b, int type) {
  HTC_ASSERT(b->refCount.load(std::memory_order_relaxed) > 0);
  if (b->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    uint32_t s = stateOf(b);
    if (s & HTC_BIO_UNHASHED) {
      pushAvail(c, b);
    } else if (b->device->memory) {
      lruPushHead(&c->memoryLru, b);
    } else if (type == HTC_BIO_RELEASE_HEADER) {
      setBits(b, HTC_BIO_HEADER_LRU);
      lruPushHead(&c->headerLru, b);
      // Header blocks are preferred, but only up to the cap: the oldest
      // beyond it become data blocks.
      while (c->headerLru.count > c->hdrBlkCacheSize) {
        HTCDataBlock* t = c->headerLru.tail;
        lruRemove(&c->headerLru, t);
        clearBits(t, HTC_BIO_HEADER_LRU);
        setBits(t, HTC_BIO_DATA_LRU);
        lruPushHead(&c->dataLru, t);
      }
    } else if (type == HTC_BIO_RELEASE_DATA) {
      setBits(b, HTC_BIO_DATA_LRU);
      lruPushHead(&c->dataLru, b);
    } else {
      lruPushHead(&c->noLru, b);
    }
  }
}

// An entry for the caller: unhashed, referenced once, data of no meaning,
// or null when memory runs out. Never called with a stripe held.
HTCDataBlock* getDataBlock(HTCBioCache* c) {
  lockCache(c);
  for (;;) {
    if (HTCDataBlock* b = popAvail(c)) {
      b->refCount = 1;
      b->ioError = HTC_OK;
      unlockCache(c);
      return b;
    }
    HTCDataBlock* v = c->noLru.tail ? c->noLru.tail : c->dataLru.tail ? c->dataLru.tail : c->headerLru.tail;
    if (!v) break;
    offLru(c, v);
    v->refCount = 1;
    unlockCache(c);
    uint32_t h = hashOf(c, v);
    lockStripe(c, h);
    lockCache(c);
    bool take = false;
    if (v->refCount.load(std::memory_order_acquire) >= 2) {
      // Another thread found it meanwhile and keeps it; the other may have
      // let go again since, without a lock, and left this the last
      // reference.
      releaseNoLock(c, v, HTC_BIO_RELEASE_DATA);
    } else if (stateOf(v) & HTC_BIO_UNHASHED) {
      take = true;
    } else if (hashOf(c, v) == h) {
      bucketRemove(c, h, v);
      setBits(v, HTC_BIO_UNHASHED);
      v->device = nullptr;
      --c->hashedCount;
      take = true;
    } else {
      releaseNoLock(c, v, HTC_BIO_RELEASE_DATA);
    }
    unlockStripe(c, h);
    if (take) {
      v->state.store(HTC_BIO_UNHASHED, std::memory_order_relaxed);
      v->ioError = HTC_OK;
      unlockCache(c);
      return v;
    }
  }
  HTCDataBlock* b = newDataBlockNoLock(c);
  if (b) b->refCount = 1;
  unlockCache(c);
  return b;
}

// Stripe h held: the entry of the identity, referenced, moved to the front
// of its bucket; or null.
HTCDataBlock* lookupBlock(HTCBioCache* c, uint32_t h, uint16_t deviceId, uint16_t container, uint16_t index) {
  for (HTCDataBlock* b = c->heads[h]; b; b = b->bucketNext) {
    if (b->deviceId != deviceId || b->container != container || b->index != index) continue;
    BucketLinks::moveToFront(&c->heads[h], &c->tails[h], b);
    if (HTCRef_addToHeld(&b->refCount)) return b;
    lockCache(c);
    if (b->refCount.load(std::memory_order_relaxed) == 0) offLru(c, b);
    b->refCount.fetch_add(1, std::memory_order_relaxed);
    unlockCache(c);
    return b;
  }
  return nullptr;
}

// Stripe h held: gives an unhashed entry its identity. Errors 19 and 28.
int addBlock(HTCBioCache* c, uint32_t h, uint16_t deviceId, uint16_t container, uint16_t index, HTCDataBlock* b) {
  lockCache(c);
  HTCBioDevice* d = lookupDeviceNoLock(c, deviceId);
  int e = HTC_OK;
  if (!d) {
    e = HTC_E_DEVICE_ID;
  } else if ((container == 0xFFFFu && index != 0) || (container != 0xFFFFu && index >= c->cntrSize) ||
             deviceBlock(c, container, index) >= d->nBlocks) {
    // Only block 0 has container 0xFFFF, and an index beyond the container
    // would name another container's block a second time.
    e = HTC_E_IO;
  } else {
    b->deviceId = deviceId;
    b->container = container;
    b->index = index;
    b->device = d;
    b->state.store(0, std::memory_order_relaxed);
    b->request = nullptr;
    b->ioError = HTC_OK;
    bucketPushFront(c, h, b);
    ++c->hashedCount;
  }
  unlockCache(c);
  return e;
}

// Drops one reference; the last puts the entry where its kind belongs.
// The entry's stripe held (or the entry unhashed).
void releaseDataBlock(HTCBioCache* c, HTCDataBlock* b, int type) {
  lockCache(c);
  releaseNoLock(c, b, type);
  unlockCache(c);
}

// Stripe h held: takes a referenced entry out of its bucket.
void unlinkDataBlockNoLock(HTCBioCache* c, uint32_t h, HTCDataBlock* b) {
  lockCache(c);
  if (b->refCount.load(std::memory_order_relaxed) == 0) offLru(c, b);
  bucketRemove(c, h, b);
  setBits(b, HTC_BIO_UNHASHED);
  b->device = nullptr;
  --c->hashedCount;
  unlockCache(c);
}

void wakeWaitersNoLock(HTCBioCache* c, uint32_t h, HTCDataBlock* b) {
  if (stateOf(b) & HTC_BIO_WAITERS) {
    clearBits(b, HTC_BIO_WAITERS);
    HTC_Cond_Broadcast(h, &c->conds);
  }
}

// Monotonic seconds.
double monotonicNow() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Stripe h held: waits while a transfer of `bits` (read and/or write) is
// pending. The thread that started it collects it; another thread
// collects it only once it has ended, since the starter may be slow to
// come back (a reader holding blocks it has read ahead of its client).
// The others wait on the condition stripe, in short slices that look for
// an ended transfer, at most the pending-I/O time (error 28, the data then
// no longer counts as valid). Returns the result of the transfer waited
// for, or 0 when none was pending.
int waitTransferNoLock(HTCBioCache* c, uint32_t h, HTCDataBlock* b, uint32_t bits) {
  int result = HTC_OK;
  double deadline = 0;
  for (;;) {
    uint32_t s = stateOf(b);
    uint32_t pending = s & bits & kPending;
    if (!pending) return result;
    pthread_t starter = (pending & HTC_BIO_READING) ? b->reader : b->writer;
    bool collectable = !(s & (HTC_BIO_SUBMITTING | HTC_BIO_COLLECTING)) && b->request;
    if (collectable && (pthread_equal(starter, pthread_self()) || HTCAio_IsDone(b->request))) {
      setBits(b, HTC_BIO_COLLECTING);
      HTCAioRequest* request = b->request;
      HTCAioDevice* aio = b->requestDevice;
      b->request = nullptr;
      unlockStripe(c, h);
      int e = HTC_OK;
      HTCAio_Wait(aio, &request, &e);
      lockStripe(c, h);
      clearBits(b, pending | HTC_BIO_COLLECTING);
      if (pending & HTC_BIO_READING) b->reader = 0;
      if (pending & HTC_BIO_WRITING) b->writer = 0;
      b->ioError = e;
      if (e != HTC_OK) {
        clearBits(b, HTC_BIO_VALID);
      } else if (pending & HTC_BIO_READING) {
        setBits(b, HTC_BIO_VALID);
      }
      wakeWaitersNoLock(c, h, b);
      result = e;
      continue;
    }
    double now = monotonicNow();
    if (deadline == 0) deadline = now + HTC_Cond_PendingIoSeconds();
    if (now >= deadline) {
      clearBits(b, HTC_BIO_VALID);
      return HTC_E_IO;
    }
    setBits(b, HTC_BIO_WAITERS);
    int e = HTC_OK;
    HTC_Cond_ArrayTimedWaitEx(h, &c->conds, &c->stripes, kWaitSlice, &e);
    result = b->ioError;
  }
}

// Stripe h held: waits until no transfer is pending on the entry, however
// long that takes. The thread that started a transfer always collects it,
// so this ends; it is used where an entry must leave its device and the
// transfer's request would otherwise outlive it.
void waitIdleNoLock(HTCBioCache* c, uint32_t h, HTCDataBlock* b) {
  while (stateOf(b) & kPending) waitTransferNoLock(c, h, b, kPending);
}

// Stripe h held: the read wait. An unhashed entry and a memory block have
// nothing to wait for. Data that is not valid after the wait reports the
// error of the transfer that failed.
int waitReadNoLock(HTCBioCache* c, uint32_t h, HTCDataBlock* b) {
  if ((stateOf(b) & HTC_BIO_UNHASHED) || b->device->memory) return b->ioError;
  int e = waitTransferNoLock(c, h, b, HTC_BIO_READING);
  if (e != HTC_OK) return e;
  if (!(stateOf(b) & HTC_BIO_VALID)) return b->ioError != HTC_OK ? b->ioError : HTC_E_IO;
  return HTC_OK;
}

// Stripe h held: marks the entry for a read (HTC_BIO_READING) or write
// (HTC_BIO_WRITING) that the calling thread submits in a TransferRun and
// later collects; the pending and submitting bits hold the entry until the
// run is submitted. Returns the entry's device block.
uint32_t markNoLock(HTCBioCache* c, HTCDataBlock* b, uint32_t pending) {
  setBits(b, HTC_BIO_SUBMITTING | pending);
  (pending == HTC_BIO_READING ? b->reader : b->writer) = pthread_self();
  return static_cast<uint32_t>(deviceBlock(c, b->container, b->index));
}

// The marked entries of contiguous device blocks that one thread starts
// together: they go to the device as one transfer of up to
// HTC_IO_MAX_VECTOR buffers, shared by the entries, so each keeps its own
// pending state, is collected on its own and gets the transfer's result.
// No stripe is held while entries are added or the run is submitted.
class TransferRun {
 public:
  TransferRun(HTCBioCache* c, uint32_t pending) : c_(c), pending_(pending) {}
  TransferRun(const TransferRun&) = delete;
  TransferRun& operator=(const TransferRun&) = delete;
  ~TransferRun() { HTC_ASSERT(count_ == 0); }

  bool empty() const { return count_ == 0; }

  // Adds a marked entry of device block `block` on `aio`; a run it does
  // not continue is submitted first, and that submission's error is
  // returned (the entry itself is then in the new run).
  int add(HTCDataBlock* b, HTCAioDevice* aio, uint32_t block) {
    int e = HTC_OK;
    if (count_ > 0 && (aio != aio_ || block != first_ + count_ || count_ == HTC_IO_MAX_VECTOR)) e = submit();
    if (count_ == 0) {
      aio_ = aio;
      first_ = block;
    }
    blocks_[count_++] = b;
    return e;
  }

  // Starts the run's transfer. A start that fails ends the pending state
  // of every entry of the run with its error.
  int submit() {
    if (count_ == 0) return HTC_OK;
    struct iovec vector[HTC_IO_MAX_VECTOR];
    for (int i = 0; i < count_; ++i) vector[i] = {blocks_[i]->data, c_->blockSize};
    HTCAioRequest* request = nullptr;
    int e = HTC_OK;
    const uint32_t n = static_cast<uint32_t>(count_);
    if (pending_ == HTC_BIO_READING) {
      HTCAio_StartReadVec(aio_, first_, n, c_->blockSize, vector, count_, count_, &request, &e);
    } else {
      HTCAio_StartWriteVec(aio_, first_, n, c_->blockSize, vector, count_, count_, &request, &e);
    }
    for (int i = 0; i < count_; ++i) {
      HTCDataBlock* b = blocks_[i];
      uint32_t h = hashOf(c_, b);
      lockStripe(c_, h);
      clearBits(b, HTC_BIO_SUBMITTING);
      if (e != HTC_OK) {
        clearBits(b, pending_);
        (pending_ == HTC_BIO_READING ? b->reader : b->writer) = 0;
        b->ioError = e;
      } else {
        b->request = request;
        b->requestDevice = aio_;
        b->ioError = HTC_OK;
      }
      wakeWaitersNoLock(c_, h, b);
      unlockStripe(c_, h);
    }
    count_ = 0;
    return e;
  }

 private:
  HTCBioCache* c_;
  uint32_t pending_;
  HTCAioDevice* aio_ = nullptr;
  uint32_t first_ = 0;
  int count_ = 0;
  HTCDataBlock* blocks_[HTC_IO_MAX_VECTOR];
};

// Stripe h held: the lookup of an identity, or a new entry for it. The
// stripe is dropped while an entry is got. Errors 24, 19, 28.
int findOrAdd(HTCBioCache* c, uint32_t h, uint16_t deviceId, uint16_t container, uint16_t index, HTCDataBlock** out) {
  HTCDataBlock* b = lookupBlock(c, h, deviceId, container, index);
  if (!b) {
    unlockStripe(c, h);
    HTCDataBlock* fresh = getDataBlock(c);
    lockStripe(c, h);
    if (!fresh) return HTC_E_NO_MEMORY;
    b = lookupBlock(c, h, deviceId, container, index);
    if (b) {
      releaseDataBlock(c, fresh, HTC_BIO_RELEASE_NONE);
    } else {
      int e = addBlock(c, h, deviceId, container, index, fresh);
      if (e != HTC_OK) {
        releaseDataBlock(c, fresh, HTC_BIO_RELEASE_NONE);
        return e;
      }
      b = fresh;
    }
  }
  *out = b;
  return HTC_OK;
}

// The entry of a block, referenced, with its read added to `run` when the
// data is neither valid nor being read. Errors of the lookup leave *blkp
// null; an error of submitting an earlier part of the run is returned with
// *blkp set.
int startRead(HTCBioCache* c, uint16_t deviceId, uint16_t container, uint16_t index, HTCDataBlock** blkp,
              TransferRun* run) {
  *blkp = nullptr;
  uint32_t h = blockHash(c, deviceId, container, index);
  lockStripe(c, h);
  HTCDataBlock* b = nullptr;
  int e = findOrAdd(c, h, deviceId, container, index, &b);
  if (e != HTC_OK) {
    unlockStripe(c, h);
    return e;
  }
  *blkp = b;
  if (b->device->memory) {
    if (!(stateOf(b) & HTC_BIO_VALID)) {
      memset(b->data, 0, c->blockSize);
      setBits(b, HTC_BIO_VALID);
      b->ioError = HTC_OK;
    }
  } else if (!(stateOf(b) & (HTC_BIO_VALID | HTC_BIO_READING))) {
    uint32_t block = markNoLock(c, b, HTC_BIO_READING);
    HTCAioDevice* aio = b->device->aio;
    unlockStripe(c, h);
    return run->add(b, aio, block);
  }
  unlockStripe(c, h);
  return HTC_OK;
}

int waitRead(HTCBioCache* c, HTCDataBlock* b) {
  // A referenced entry of a device that holds its block and has no read
  // pending has nothing to wait for: the common case of a cached block
  // needs no stripe.
  const uint32_t s = b->state.load(std::memory_order_acquire);
  if ((s & HTC_BIO_VALID) && !(s & (HTC_BIO_READING | HTC_BIO_UNHASHED))) return HTC_OK;
  uint32_t h = hashOf(c, b);
  lockStripe(c, h);
  int e = waitReadNoLock(c, h, b);
  unlockStripe(c, h);
  return e;
}

// Adds the write of an entry's data to its block to `run`.
int startWrite(HTCBioCache* c, HTCDataBlock* b, TransferRun* run) {
  if (isHole(b)) return HTC_OK;
  uint32_t h = hashOf(c, b);
  lockStripe(c, h);
  int first = HTC_OK;
  if ((stateOf(b) & kPending) && !run->empty()) {
    // The wait below may take as long as another thread needs to collect
    // its transfer: the entries of this run are started before it.
    unlockStripe(c, h);
    first = run->submit();
    lockStripe(c, h);
  }
  if (stateOf(b) & HTC_BIO_UNHASHED) {
    // Invalidated meanwhile: nothing to write it to.
    unlockStripe(c, h);
    return first;
  }
  if (b->device->memory) {
    setBits(b, HTC_BIO_VALID);
    unlockStripe(c, h);
    return first;
  }
  // The new data replaces whatever an earlier transfer did; only one that
  // is still pending after the wait stops the write. The wait may give up
  // the stripe, and the entry may lose its identity meanwhile.
  waitTransferNoLock(c, h, b, kPending);
  if (stateOf(b) & kPending) {
    unlockStripe(c, h);
    return first != HTC_OK ? first : HTC_E_IO;
  }
  if (stateOf(b) & HTC_BIO_UNHASHED) {
    unlockStripe(c, h);
    return first;
  }
  setBits(b, HTC_BIO_VALID);
  uint32_t block = markNoLock(c, b, HTC_BIO_WRITING);
  HTCAioDevice* aio = b->device->aio;
  unlockStripe(c, h);
  int e = run->add(b, aio, block);
  return first != HTC_OK ? first : e;
}

int waitAny(HTCBioCache* c, HTCDataBlock* b) {
  if (isHole(b)) return HTC_OK;
  uint32_t h = hashOf(c, b);
  lockStripe(c, h);
  int e = HTC_OK;
  if (!(stateOf(b) & HTC_BIO_UNHASHED) && !b->device->memory) e = waitTransferNoLock(c, h, b, kPending);
  unlockStripe(c, h);
  return e;
}

void release(HTCBioCache* c, HTCDataBlock* b, int type) {
  if (isHole(b) || HTCRef_dropNotLast(&b->refCount)) return;
  uint32_t h = hashOf(c, b);
  lockStripe(c, h);
  releaseDataBlock(c, b, type);
  unlockStripe(c, h);
}

int threadError(int r) { return r > 0 ? HTC_SYSTEM_ERROR + r : HTC_THREAD_ERROR - r; }

}  // namespace

void HTCBio_Create(uint32_t blockSize, uint32_t cntrSize, uint32_t hdrBlkCacheSize, uint32_t dataBlkCacheSize,
                   uint32_t blkHashSize, uint32_t devHashSize, HTCBioCache** bio, int* error) {
  HTC_TRACE(HTC_TRACE_BIO,
            "> HTCBio_Create: blockSize %u, cntrSize %u, hdrBlkCacheSize %u, dataBlkCacheSize %u, "
            "blkHashSize %u, devHashSize %u\n",
            blockSize, cntrSize, hdrBlkCacheSize, dataBlkCacheSize, blkHashSize, devHashSize);
  *bio = nullptr;
  int log2B = 0, log2C = 0;
  if (HTCFs_ValidateBlockSize(blockSize, &log2B, error) != HTC_OK ||
      HTCFs_ValidateCntrSize(cntrSize, &log2C, error) != HTC_OK) {
    HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_Create: error %d\n", *error);
    return;
  }
  if (blkHashSize == 0) blkHashSize = 1;
  if (devHashSize == 0) devHashSize = 1;
  auto* c = new (std::nothrow) HTCBioCache{};
  if (!c) {
    *error = HTC_E_NO_MEMORY;
    HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_Create: error %d\n", *error);
    return;
  }
  c->blockSize = blockSize;
  c->cntrSize = cntrSize;
  c->cntrszLog2 = log2C;
  c->hdrBlkCacheSize = hdrBlkCacheSize;
  c->blkHashSize = blkHashSize;
  c->devHashSize = devHashSize;
  int e = HTC_OK;
  int r = pthread_mutex_init(&c->lock, nullptr);
  if (r != 0) {
    delete c;
    *error = threadError(r);
    HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_Create: error %d\n", *error);
    return;
  }
  HTC_CondArray_Init(blkHashSize, &c->conds, &e);
  if (e == HTC_OK) {
    HTC_MutexArray_Init(blkHashSize, &c->stripes, &e);
    if (e != HTC_OK) HTC_CondArray_Destroy(&c->conds);
  }
  if (e != HTC_OK) {
    pthread_mutex_destroy(&c->lock);
    delete c;
    *error = e == HTC_E_NO_MEMORY ? e : HTC_SYSTEM_ERROR + e;
    HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_Create: error %d\n", *error);
    return;
  }
  HTCHeap_Init(&c->heap, blockSize);
  c->heads = static_cast<HTCDataBlock**>(HTCHeap_Allocate(&c->heap, sizeof(HTCDataBlock*), blkHashSize));
  c->tails = static_cast<HTCDataBlock**>(HTCHeap_Allocate(&c->heap, sizeof(HTCDataBlock*), blkHashSize));
  c->devHeads = static_cast<HTCBioDevice**>(HTCHeap_Allocate(&c->heap, sizeof(HTCBioDevice*), devHashSize));
  c->devTails = static_cast<HTCBioDevice**>(HTCHeap_Allocate(&c->heap, sizeof(HTCBioDevice*), devHashSize));
  e = c->heads && c->tails && c->devHeads && c->devTails ? HTC_OK : HTC_E_NO_MEMORY;
  if (e == HTC_OK) {
    memset(c->heads, 0, sizeof(HTCDataBlock*) * blkHashSize);
    memset(c->tails, 0, sizeof(HTCDataBlock*) * blkHashSize);
    memset(c->devHeads, 0, sizeof(HTCBioDevice*) * devHashSize);
    memset(c->devTails, 0, sizeof(HTCBioDevice*) * devHashSize);
    uint64_t total = static_cast<uint64_t>(hdrBlkCacheSize) + dataBlkCacheSize;
    lockCache(c);
    for (uint64_t i = 0; i < total; ++i) {
      HTCDataBlock* b = newDataBlockNoLock(c);
      if (!b) {
        e = HTC_E_NO_MEMORY;
        break;
      }
      pushAvail(c, b);
    }
    unlockCache(c);
  }
  if (e != HTC_OK) {
    HTCBioCache* doomed = c;
    HTCBio_Destroy(&doomed);
    *error = e;
    HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_Create: error %d\n", *error);
    return;
  }
  *bio = c;
  *error = HTC_OK;
  HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_Create: bioHandle %p, error 0\n", static_cast<void*>(c));
}

void HTCBio_Destroy(HTCBioCache** bio) {
  HTCBioCache* c = bio ? *bio : nullptr;
  HTC_TRACE(HTC_TRACE_BIO, "> HTCBio_Destroy: bioHandle %p\n", static_cast<void*>(c));
  if (!c) return;
  *bio = nullptr;
  if (c->devHeads) {
    for (uint32_t h = 0; h < c->devHashSize; ++h) {
      for (HTCBioDevice* d = c->devHeads[h]; d; d = d->next) {
        if (d->aio) {
          int ignored;
          HTCAio_DeviceClose(&d->aio, &ignored);
        }
      }
    }
  }
  HTC_MutexArray_Destroy(&c->stripes);
  HTC_CondArray_Destroy(&c->conds);
  pthread_mutex_destroy(&c->lock);
  HTCHeap_Destroy(&c->heap);
  delete c;
  HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_Destroy\n");
}

namespace {

void addDevice(HTCBioCache* c, HTCAioDevice* aio, int memory, uint16_t deviceId, uint32_t blockSize, uint32_t nBlocks,
               int* error) {
  if (blockSize != c->blockSize) {
    *error = HTC_E_BLOCK_SIZE;
    return;
  }
  lockCache(c);
  if (lookupDeviceNoLock(c, deviceId)) {
    unlockCache(c);
    *error = HTC_E_DEVICE_EXISTS;
    return;
  }
  HTCBioDevice* d = c->devFree;
  if (d) {
    c->devFree = d->next;
  } else {
    d = static_cast<HTCBioDevice*>(HTCHeap_Allocate(&c->heap, sizeof(HTCBioDevice), 1));
  }
  if (!d) {
    unlockCache(c);
    *error = HTC_E_NO_MEMORY;
    return;
  }
  *d = HTCBioDevice{deviceId, nBlocks, memory, aio, nullptr, nullptr};
  uint32_t h = deviceId % c->devHashSize;
  DeviceLinks::pushFront(&c->devHeads[h], &c->devTails[h], d);
  ++c->deviceCount;
  unlockCache(c);
  *error = HTC_OK;
}

}  // namespace

void HTCBio_AddDevice(HTCBioCache* bio, HTCAioDevice* aio, uint16_t deviceId, uint32_t blockSize, uint32_t nBlocks,
                      int* error) {
  HTC_TRACE(HTC_TRACE_BIO, "> HTCBio_AddDevice: bioHandle %p, aioHandle %p, deviceId %u, nBlocks %u\n",
            static_cast<void*>(bio), static_cast<void*>(aio), deviceId, nBlocks);
  addDevice(bio, aio, 0, deviceId, blockSize, nBlocks, error);
  HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_AddDevice: error %d\n", *error);
}

void HTCBio_AddMemoryDevice(HTCBioCache* bio, uint16_t deviceId, uint32_t blockSize, uint32_t nBlocks, int* error) {
  HTC_TRACE(HTC_TRACE_BIO, "> HTCBio_AddMemoryDevice: bioHandle %p, deviceId %u, nBlocks %u\n", static_cast<void*>(bio),
            deviceId, nBlocks);
  addDevice(bio, nullptr, 1, deviceId, blockSize, nBlocks, error);
  HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_AddMemoryDevice: error %d\n", *error);
}

HTCBioDevice* HTCBio_LookupDevice(HTCBioCache* bio, uint16_t deviceId) {
  lockCache(bio);
  HTCBioDevice* d = lookupDeviceNoLock(bio, deviceId);
  unlockCache(bio);
  return d;
}

void HTCBio_RemoveDevice(HTCBioCache* bio, uint16_t deviceId) {
  HTC_TRACE(HTC_TRACE_BIO, "> HTCBio_RemoveDevice: bioHandle %p, deviceId %u\n", static_cast<void*>(bio), deviceId);
  HTCBioCache* c = bio;
  HTCBioDevice* d = HTCBio_LookupDevice(c, deviceId);
  if (!d) {
    HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_RemoveDevice: no such device\n");
    return;
  }
  for (uint32_t h = 0; h < c->blkHashSize; ++h) {
    lockStripe(c, h);
    HTCDataBlock* b = c->heads[h];
    while (b) {
      if (b->device != d) {
        b = b->bucketNext;
        continue;
      }
      if (stateOf(b) & kPending) {
        // Its transfer runs on the device about to be closed: let its
        // starter collect it, then look at the bucket again.
        waitIdleNoLock(c, h, b);
        b = c->heads[h];
        continue;
      }
      HTCDataBlock* next = b->bucketNext;
      lockCache(c);
      bucketRemove(c, h, b);
      --c->hashedCount;
      if (b->refCount == 0) {
        offLru(c, b);
        pushAvail(c, b);
      } else {
        // Still referenced: its holder keeps the data until its release,
        // which makes the entry available.
        setBits(b, HTC_BIO_UNHASHED);
        b->device = nullptr;
        if (!(stateOf(b) & HTC_BIO_VALID)) b->ioError = HTC_E_IO;
      }
      unlockCache(c);
      b = next;
    }
    unlockStripe(c, h);
  }
  lockCache(c);
  uint32_t dh = deviceId % c->devHashSize;
  DeviceLinks::remove(&c->devHeads[dh], &c->devTails[dh], d);
  HTCAioDevice* aio = d->aio;
  d->aio = nullptr;
  d->next = c->devFree;
  c->devFree = d;
  --c->deviceCount;
  unlockCache(c);
  if (aio) {
    int ignored;
    HTCAio_DeviceClose(&aio, &ignored);
  }
  HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_RemoveDevice\n");
}

void HTCBio_StartRead(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index, HTCDataBlock** blkp,
                      int* error) {
  HTC_TRACE(HTC_TRACE_BIO, "> HTCBio_StartRead: deviceId %u, container %u, index %u\n", deviceId, container, index);
  TransferRun run(bio, HTC_BIO_READING);
  HTCDataBlock* b = nullptr;
  *error = startRead(bio, deviceId, container, index, &b, &run);
  if (*error == HTC_OK) *error = run.submit();
  if (*error == HTC_OK) {
    *blkp = b;
  } else if (b) {
    release(bio, b, HTC_BIO_RELEASE_NONE);
  }
  HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_StartRead: error %d\n", *error);
}

void HTCBio_WaitRead(HTCBioCache* bio, HTCDataBlock* blkp, int* error) { *error = waitRead(bio, blkp); }

void HTCBio_Read(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index, HTCDataBlock** blkp,
                 int* error) {
  HTC_TRACE(HTC_TRACE_BIO, "> HTCBio_Read: deviceId %u, container %u, index %u\n", deviceId, container, index);
  HTCDataBlock* b = nullptr;
  HTCBio_StartRead(bio, deviceId, container, index, &b, error);
  if (*error == HTC_OK) {
    *error = waitRead(bio, b);
    if (*error != HTC_OK) {
      release(bio, b, HTC_BIO_RELEASE_NONE);
    } else {
      *blkp = b;
    }
  }
  HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_Read: blkp %p, error %d\n", static_cast<void*>(b), *error);
}

void HTCBio_StartReadList(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index,
                          HTCDataBlock** blockList, uint32_t blockCount, int* error) {
  TransferRun run(bio, HTC_BIO_READING);
  int e = HTC_OK;
  uint32_t started = 0;
  for (uint32_t i = 0; i < blockCount && e == HTC_OK; ++i) {
    HTCDataBlock* b = nullptr;
    e = startRead(bio, deviceId, container, static_cast<uint16_t>(index + i), &b, &run);
    if (b) {
      blockList[i] = b;
      started = i + 1;
    }
  }
  int submitted = run.submit();
  if (e == HTC_OK) e = submitted;
  if (e != HTC_OK) {
    for (uint32_t j = 0; j < started; ++j) {
      waitRead(bio, blockList[j]);
      release(bio, blockList[j], HTC_BIO_RELEASE_NONE);
    }
  }
  *error = e;
}

void HTCBio_WaitReadList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int* error) {
  *error = HTC_OK;
  for (uint32_t i = 0; i < blockCount; ++i) {
    if (isHole(blockList[i])) continue;
    int e = waitRead(bio, blockList[i]);
    if (*error == HTC_OK) *error = e;
  }
}

void HTCBio_ReadList(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index, HTCDataBlock** blockList,
                     uint32_t blockCount, int* error) {
  HTC_TRACE(HTC_TRACE_BIO, "> HTCBio_ReadList: deviceId %u, container %u, index %u, count %u\n", deviceId, container,
            index, blockCount);
  HTCBio_StartReadList(bio, deviceId, container, index, blockList, blockCount, error);
  if (*error == HTC_OK) {
    HTCBio_WaitReadList(bio, blockList, blockCount, error);
    if (*error != HTC_OK) HTCBio_ReleaseList(bio, blockList, blockCount, HTC_BIO_RELEASE_NONE);
  }
  HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_ReadList: error %d\n", *error);
}

void HTCBio_StartWrite(HTCBioCache* bio, HTCDataBlock* blkp, int* error) {
  TransferRun run(bio, HTC_BIO_WRITING);
  *error = startWrite(bio, blkp, &run);
  int submitted = run.submit();
  if (*error == HTC_OK) *error = submitted;
}

void HTCBio_Wait(HTCBioCache* bio, HTCDataBlock* blkp, int* error) { *error = waitAny(bio, blkp); }

void HTCBio_Write(HTCBioCache* bio, HTCDataBlock* blkp, int* error) {
  HTC_TRACE(HTC_TRACE_BIO, "> HTCBio_Write: blkp %p\n", static_cast<void*>(blkp));
  HTCBio_StartWrite(bio, blkp, error);
  if (*error == HTC_OK) *error = waitAny(bio, blkp);
  HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_Write: error %d\n", *error);
}

void HTCBio_StartWriteList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int* error) {
  TransferRun run(bio, HTC_BIO_WRITING);
  int e = HTC_OK;
  uint32_t tried = 0;
  while (tried < blockCount && e == HTC_OK) e = startWrite(bio, blockList[tried++], &run);
  int submitted = run.submit();
  if (e == HTC_OK) e = submitted;
  if (e != HTC_OK) {
    for (uint32_t j = 0; j < tried; ++j) waitAny(bio, blockList[j]);
  }
  *error = e;
}

void HTCBio_WaitList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int* error) {
  *error = HTC_OK;
  for (uint32_t i = 0; i < blockCount; ++i) {
    int e = waitAny(bio, blockList[i]);
    if (*error == HTC_OK) *error = e;
  }
}

void HTCBio_WriteList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int* error) {
  HTC_TRACE(HTC_TRACE_BIO, "> HTCBio_WriteList: count %u\n", blockCount);
  HTCBio_StartWriteList(bio, blockList, blockCount, error);
  if (*error == HTC_OK) HTCBio_WaitList(bio, blockList, blockCount, error);
  HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_WriteList: error %d\n", *error);
}

void HTCBio_Alloc(HTCBioCache* bio, HTCDataBlock** blkp, int* error) {
  HTCDataBlock* b = getDataBlock(bio);
  *error = b ? HTC_OK : HTC_E_NO_MEMORY;
  if (b) *blkp = b;
}

void HTCBio_AllocList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int* error) {
  for (uint32_t i = 0; i < blockCount; ++i) {
    HTCDataBlock* b = getDataBlock(bio);
    if (!b) {
      for (uint32_t j = 0; j < i; ++j) release(bio, blockList[j], HTC_BIO_RELEASE_NONE);
      *error = HTC_E_NO_MEMORY;
      return;
    }
    blockList[i] = b;
  }
  *error = HTC_OK;
}

void HTCBio_FindOrAllocList(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index,
                            HTCDataBlock** blockList, uint32_t blockCount, int* error) {
  HTC_TRACE(HTC_TRACE_BIO, "> HTCBio_FindOrAllocList: deviceId %u, container %u, index %u, count %u\n", deviceId,
            container, index, blockCount);
  HTCBioCache* c = bio;
  *error = HTC_OK;
  for (uint32_t i = 0; i < blockCount; ++i) {
    uint16_t idx = static_cast<uint16_t>(index + i);
    uint32_t h = blockHash(c, deviceId, container, idx);
    lockStripe(c, h);
    HTCDataBlock* b = nullptr;
    int e = HTC_OK;
    for (;;) {
      e = findOrAdd(c, h, deviceId, container, idx, &b);
      if (e != HTC_OK || b->device->memory) break;
      // The caller overwrites the data: no transfer may still use it. The
      // wait may give up the stripe; an entry that lost its identity
      // meanwhile is no longer the block's.
      waitTransferNoLock(c, h, b, kPending);
      if (stateOf(b) & kPending) {
        releaseDataBlock(c, b, HTC_BIO_RELEASE_NONE);
        e = HTC_E_IO;
        break;
      }
      if (!(stateOf(b) & HTC_BIO_UNHASHED)) break;
      releaseDataBlock(c, b, HTC_BIO_RELEASE_NONE);
    }
    if (e != HTC_OK) {
      unlockStripe(c, h);
      for (uint32_t j = 0; j < i; ++j) release(c, blockList[j], HTC_BIO_RELEASE_NONE);
      *error = e;
      HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_FindOrAllocList: error %d\n", *error);
      return;
    }
    setBits(b, HTC_BIO_VALID);
    b->ioError = HTC_OK;
    unlockStripe(c, h);
    blockList[i] = b;
  }
  HTC_TRACE(HTC_TRACE_BIO, "< HTCBio_FindOrAllocList: error 0\n");
}

void HTCBio_Insert(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index, HTCDataBlock* blkp,
                   int* error) {
  HTCBioCache* c = bio;
  uint32_t h = blockHash(c, deviceId, container, index);
  lockStripe(c, h);
  while (HTCDataBlock* old = lookupBlock(c, h, deviceId, container, index)) {
    waitIdleNoLock(c, h, old);
    if (!(stateOf(old) & HTC_BIO_UNHASHED)) unlinkDataBlockNoLock(c, h, old);
    releaseDataBlock(c, old, HTC_BIO_RELEASE_NONE);
  }
  HTC_ASSERT(stateOf(blkp) & HTC_BIO_UNHASHED);
  int e = addBlock(c, h, deviceId, container, index, blkp);
  if (e != HTC_OK) {
    blkp->ioError = e;
  } else {
    setBits(blkp, HTC_BIO_VALID);
    blkp->ioError = HTC_OK;
  }
  unlockStripe(c, h);
  *error = e;
}

void HTCBio_InsertList(HTCBioCache* bio, uint16_t deviceId, uint16_t container, uint16_t index,
                       HTCDataBlock** blockList, uint32_t blockCount, int* error) {
  *error = HTC_OK;
  for (uint32_t i = 0; i < blockCount && *error == HTC_OK; ++i) {
    HTCBio_Insert(bio, deviceId, container, static_cast<uint16_t>(index + i), blockList[i], error);
  }
}

void HTCBio_Reference(HTCBioCache* bio, HTCDataBlock* blkp) {
  if (isHole(blkp) || HTCRef_addToHeld(&blkp->refCount)) return;
  lockCache(bio);
  if (blkp->refCount.load(std::memory_order_relaxed) == 0 && !(stateOf(blkp) & HTC_BIO_UNHASHED)) offLru(bio, blkp);
  blkp->refCount.fetch_add(1, std::memory_order_relaxed);
  unlockCache(bio);
}

void HTCBio_ReferenceList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount) {
  for (uint32_t i = 0; i < blockCount; ++i) HTCBio_Reference(bio, blockList[i]);
}

void HTCBio_Release(HTCBioCache* bio, HTCDataBlock* blkp, int lruFlag) { release(bio, blkp, lruFlag); }

void HTCBio_ReleaseList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount, int lruFlag) {
  for (uint32_t i = 0; i < blockCount; ++i) release(bio, blockList[i], lruFlag);
}

void HTCBio_Invalidate(HTCBioCache* bio, HTCDataBlock* blkp) {
  if (isHole(blkp)) return;
  HTCBioCache* c = bio;
  uint32_t h = hashOf(c, blkp);
  lockStripe(c, h);
  if (!(stateOf(blkp) & HTC_BIO_UNHASHED)) {
    waitIdleNoLock(c, h, blkp);
    if (!(stateOf(blkp) & HTC_BIO_UNHASHED)) unlinkDataBlockNoLock(c, h, blkp);
  }
  unlockStripe(c, h);
}

void HTCBio_InvalidateList(HTCBioCache* bio, HTCDataBlock** blockList, uint32_t blockCount) {
  for (uint32_t i = 0; i < blockCount; ++i) HTCBio_Invalidate(bio, blockList[i]);
}

void HTCBio_FindAndInvalidateExt(HTCBioCache*, uint16_t, uint16_t, uint16_t, uint32_t, int* error) { *error = HTC_OK; }
