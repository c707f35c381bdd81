// The garbage collector: collector threads that value the files and
// variants of a full device, delete the least valuable ones, mark the
// device's containers collected and hand the device to the compactor.
//
// Deletions go through the removal steps of the file operations: a file
// or variant without users is removed at once, one in use is doomed and
// goes at its last close.
#include "server/cache/garbage_collector.h"

#include <string.h>
#include <time.h>

#include <new>
#include <random>
#include <vector>

#include "server/cache/cache_instance.h"
#include "server/cache/cfs_internal.h"
#include "server/cache/compactor.h"
#include "server/cache/file_hash.h"
#include "server/cache/gc_value.h"
#include "server/cache/header_cache.h"
#include "server/cache/instance_wait.h"
#include "server/cache/list_sort.h"
#include "server/cache/record_layout.h"
#include "server/cache/store_assert.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

using namespace htcfs;

namespace {

constexpr uint32_t kWaiting = 0x1;
constexpr int kRunning = 0, kEnded = 2;
// Largest scaled value in a selection key; the class takes the top two bits.
constexpr uint32_t kValueMax = 0x3FFFFFFFu;

struct Candidate {
  uint32_t blocks;
  uint16_t container;
  uint16_t index;
  float value;
  uint8_t cls;
  Candidate* next;
};

// What a collection has valued so far.
struct Accumulated {
  Candidate* list = nullptr;
  uint32_t count = 0;
  float maxValue = 0.0f;
  uint64_t fileBlocks = 0;  // blocks of the candidates
  uint64_t fullBlocks = 0;  // blocks in use in the collected containers
  uint64_t totBlocks = 0;   // data blocks of the collected containers
};

void putBig16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

void putBig32(unsigned char* p, uint32_t v) {
  putBig16(p, static_cast<uint16_t>(v >> 16));
  putBig16(p + 2, static_cast<uint16_t>(v));
}

// Instance mutex held.
bool shuttingDown(const HTCFsHandle* fs) { return (fs->flags & HTCFS_SHUTDOWN) != 0; }

const char* nameOf(const HTCDevice* d) { return d->name ? d->name : ""; }

void logContainerError(const HTCDevice* d, uint16_t container, int e) {
  char text[HTC_ERROR_TEXT];
  HTCFs_LogError(HTC_MSG_GC_CONTAINER_FAILED, static_cast<int>(container), nameOf(d), HTCNls_ErrorText(e, text));
}

void logDeviceError(const HTCDevice* d, int e) {
  char text[HTC_ERROR_TEXT];
  HTCFs_LogError(HTC_MSG_GC_FAILED, nameOf(d), HTCNls_ErrorText(e, text));
}

}  // namespace

struct HTCGcThread {
  pthread_t thread;
  HTCFsHandle* fsHandle;
  uint32_t flags;       // kWaiting while it waits for work
  pthread_cond_t cond;  // on CLOCK_MONOTONIC; broadcast when it ends
  int state;
  std::vector<Candidate> pool;
  Candidate* freeCandidates;
  std::vector<HTCHeaderBuffer*> headers;  // those of the container being valued
  HTCLsortHandle* sort;
  std::mt19937 random;  // shuffles containers; each collector has its own
  HTCGcThread* next;
  HTCGcThread* prev;
};

namespace {

Candidate* newCandidate(HTCGcThread* t) {
  Candidate* c = t->freeCandidates;
  HTC_ASSERT(c);  // the pool holds a container's headers beyond a selection
  t->freeCandidates = c->next;
  return c;
}

void freeCandidate(HTCGcThread* t, Candidate* c) {
  c->next = t->freeCandidates;
  t->freeCandidates = c;
}

void dropAll(HTCGcThread* t, Accumulated* acc) {
  while (Candidate* c = acc->list) {
    acc->list = c->next;
    freeCandidate(t, c);
  }
  *acc = Accumulated{};
}

// Mutex held: the device goes back to the tail of the GC queue, and the
// instance is asked for a restart.
void failDevice(HTCFsHandle* fs, HTCDevice* d) {
  if (d->state == HTC_DEV_GCHOLD) {
    HTCFs_QueueRemove(&fs->gcProgress, d);
    d->state = HTC_DEV_FULL;
    HTCFs_QueueAppend(&fs->gcQueue, d);
  }
  HTCFs_UnlockInstance(fs);
  HTCFs_ScheduleRestart(fs);
  HTCFs_LockInstance(fs);
}

// The value of a variant from its parent's record; 0 for a variant whose
// parent is no longer cached.
void valueVariant(HTCFsHandle* fs, const unsigned char* v, uint8_t* cls, float* value) {
  *cls = HTC_GC_CLASS_WORTHLESS;
  *value = 0.0f;
  const unsigned char* id = HTCRec_at(v, rec::Object::fileId);
  uint32_t i = HTC_LockIndex(id);
  HTCHeaderBuffer* parent = nullptr;
  unsigned char record[HTC_HEADER_SIZE];
  int e = HTC_OK;
  HTC_Mutex_Lock(i, &fs->fileMutexes);
  HTCHash_Lookup(fs->hashHandle, id, &parent, &e);
  if (e == HTC_OK) memcpy(record, parent->header, HTC_HEADER_SIZE);
  HTC_Mutex_Unlock(i, &fs->fileMutexes);
  if (e != HTC_OK) return;
  HTCHio_Release(fs->hioHandle, parent, 0);
  HTCGcEval_Variant(fs, record, v, cls, value);
}

// Values every file and variant of a container into the accumulators.
int valueContainer(HTCGcThread* t, HTCDevice* d, HTCContainer* c, Accumulated* acc) {
  HTCFsHandle* fs = t->fsHandle;
  const uint32_t H = fs->cntrSize;
  int e = HTC_OK;
  HTCHio_ReadList(fs->hioHandle, d->deviceId, c->number, 0, t->headers.data(), H, &e);
  if (e != HTC_OK) return e;
  const bool byOrder = fs->gcPolicy == 5;
  for (uint32_t s = 1; s < H; ++s) {
    HTCHeaderBuffer* b = t->headers[s];
    const unsigned char kind = get(b, rec::Head::kind);
    if (kind == HTC_KIND_EXTENT) {
      acc->fullBlocks += get(b, rec::Extent::blockCount);
      continue;
    }
    if (kind != HTC_KIND_FILE && kind != HTC_KIND_VARIANT) continue;
    unsigned char r[HTC_HEADER_SIZE];
    copyRecord(fs, b, r);
    if (HTCRec_get(r, rec::Head::kind) != kind) continue;
    const bool variant = kind == HTC_KIND_VARIANT;
    const uint32_t blocks =
        HTCLayout_ObjectBlocks(HTCRec_get(r, variant ? rec::Variant::nameLength : rec::File::nameLength),
                               HTCRec_get(r, variant ? rec::Variant::size : rec::File::size), fs->blockSize);
    Candidate* cand = newCandidate(t);
    cand->blocks = blocks;
    cand->container = c->number;
    cand->index = static_cast<uint16_t>(s);
    cand->value = 0.0f;
    cand->cls = HTC_GC_CLASS_WORTHLESS;
    if (!byOrder) {
      if (variant) {
        valueVariant(fs, r, &cand->cls, &cand->value);
      } else {
        HTCGcEval_File(fs, r, &cand->cls, &cand->value);
      }
    }
    if (cand->value > acc->maxValue) acc->maxValue = cand->value;
    acc->fileBlocks += blocks;
    // The blocks of an object with extents are counted by its extent
    // records, in the containers that hold them.
    if (!(HTCRec_get(r, rec::Head::flags) & HTC_F_EXTENTS)) acc->fullBlocks += blocks;
    cand->next = acc->list;
    acc->list = cand;
    ++acc->count;
  }
  HTCHio_ReleaseList(fs->hioHandle, t->headers.data(), H, 0);
  acc->totBlocks += fs->blksPerCntr;
  return HTC_OK;
}

uint32_t keyOf(const Candidate* c, float maxValue) {
  uint32_t scaled;
  if (!(c->value > 0.0f)) {
    scaled = 0;
  } else if (c->value >= maxValue) {
    scaled = kValueMax;
  } else {
    scaled = static_cast<uint32_t>(static_cast<double>(c->value) / static_cast<double>(maxValue) *
                                   static_cast<double>(kValueMax));
  }
  return (static_cast<uint32_t>(c->cls & 3u) << 30) | (scaled & kValueMax);
}

// How many blocks of candidates a selection deletes: down to the low water
// mark of the collected containers' data blocks.
uint64_t targetBlocks(const HTCFsHandle* fs, const Accumulated& acc) {
  if (fs->gcLowWater == 0 || fs->gcPolicy == 5 || acc.totBlocks == 0) return acc.fileBlocks;
  double low = static_cast<double>(fs->gcLowWater) * static_cast<double>(acc.totBlocks) * 0.01;
  double full = static_cast<double>(acc.fullBlocks);
  if (low >= full) return 1;
  return static_cast<uint64_t>(static_cast<double>(acc.fileBlocks) * (full - low) / static_cast<double>(acc.totBlocks));
}

// Removes a file or a variant (`kind`): at once when nobody uses it, else
// at its last close. A file leaves the hash at once either way.
int deleteObject(HTCFsHandle* fs, HTCHeaderBuffer* b, unsigned char kind) {
  unsigned char id[HTC_FILE_ID_SIZE];
  memcpy(id, bytesOf(b, rec::Object::fileId), HTC_FILE_ID_SIZE);
  const bool file = kind == HTC_KIND_FILE;
  {
    FileLocks locks(fs, HTC_LockIndex(id));
    locks.extentRead();
    locks.fileWrite();
    locks.mutex();
    if (get(b, rec::Head::kind) != kind || memcmp(bytesOf(b, rec::Object::fileId), id, HTC_FILE_ID_SIZE) != 0 ||
        (b->openFlags & HTC_HB_DOOMED)) {
      return HTC_OK;
    }
    b->openFlags |= HTC_HB_DOOMED;
    if (file && !(b->openFlags & (HTC_HB_UNHASHED | HTC_HB_DELISTED))) {
      HTCHash_Remove(fs->hashHandle, id, b->deviceId, b->container, b->index);
      b->openFlags |= HTC_HB_DELISTED;
    }
    if (b->openUsers != 0) return HTC_OK;
  }
  int e = HTC_OK;
  if (!file) {
    HTCFsOps_InternalDeleteVariant(fs, b, &e);
    return e;
  }
  HTCFsOps_InternalDeleteFile(fs, b, &e);
  if (e == HTC_OK) HTCFs_CallDeleteCallbacks(id);
  return e;
}

int deleteCandidate(HTCFsHandle* fs, HTCDevice* d, const Candidate* c) {
  HTCHeaderBuffer* b = nullptr;
  int e = HTC_OK;
  HTCHio_Read(fs->hioHandle, d->deviceId, c->container, c->index, &b, &e);
  if (e != HTC_OK) return e;
  // A record freed meanwhile is passed over.
  const unsigned char kind = get(b, rec::Head::kind);
  if (kind == HTC_KIND_FILE || kind == HTC_KIND_VARIANT) e = deleteObject(fs, b, kind);
  HTCHio_Release(fs->hioHandle, b, 0);
  return e;
}

// Sorts the candidates by value, deletes the least valuable down to the
// target and gives every candidate back to the pool. *failed receives the
// container of a failed deletion.
int selectAndDelete(HTCGcThread* t, HTCDevice* d, Accumulated* acc, uint16_t* failed) {
  HTCFsHandle* fs = t->fsHandle;
  if (acc->count == 0) return HTC_OK;
  HTCLsortInstance* sort = nullptr;
  int e = HTC_OK;
  HTCLsort_NewSort(t->sort, acc->count, &sort, &e);
  if (e != HTC_OK) {
    dropAll(t, acc);
    return e;
  }
  for (Candidate* c = acc->list; c; c = c->next) {
    HTCLsortElement* el = HTCLsort_Take(sort);
    HTC_ASSERT(el);
    el->user = c;
    putBig32(HTCLsort_Key(el), keyOf(c, acc->maxValue));
    HTCLsort_Push(sort, el);
  }
  HTCLsort_SortElements(sort);
  uint64_t target = targetBlocks(fs, *acc);
  std::vector<Candidate*> chosen;
  chosen.reserve(acc->count);
  while (HTCLsortElement* el = HTCLsort_Pop(sort)) {
    auto* c = static_cast<Candidate*>(el->user);
    if (c->value == 0.0f || target > 0) {
      target = c->blocks >= target ? 0 : target - c->blocks;
      chosen.push_back(c);
    } else {
      freeCandidate(t, c);
    }
  }
  HTCLsort_EndSort(&sort);
  acc->list = nullptr;
  HTC_TRACE(HTC_TRACE_GC, "  HTCGc_SelectFiles: %u candidates, %zu selected\n", acc->count, chosen.size());
  *acc = Accumulated{};
  for (Candidate* c : chosen) {
    if (e == HTC_OK && !HTCFs_ShutdownRequested(fs)) {
      e = deleteCandidate(fs, d, c);
      if (e != HTC_OK) *failed = c->container;
    }
    freeCandidate(t, c);
  }
  return e;
}

// Mutex held: gives every full container of the device a random place in
// its full list.
int shuffleFullList(HTCGcThread* t, HTCDevice* d) {
  HTCFsHandle* fs = t->fsHandle;
  const uint32_t n = d->full.count;
  if (n < 2) return HTC_OK;
  HTCLsortInstance* sort = nullptr;
  int e = HTC_OK;
  HTCLsort_NewSort(t->sort, n, &sort, &e);
  if (e != HTC_OK) return e;
  std::uniform_int_distribution<uint32_t> bits(0, kValueMax);
  for (HTCContainer* c = d->full.head; c; c = c->next) {
    HTCLsortElement* el = HTCLsort_Take(sort);
    if (!el) break;  // a container added by a release after the count
    el->user = c;
    putBig32(HTCLsort_Key(el), bits(t->random));
    HTCLsort_Push(sort, el);
  }
  HTCFs_UnlockInstance(fs);
  HTCLsort_SortElements(sort);
  HTCFs_LockInstance(fs);
  // Only releases of written containers change the list meanwhile, and
  // they add to it.
  while (HTCLsortElement* el = HTCLsort_Pop(sort)) {
    auto* c = static_cast<HTCContainer*>(el->user);
    HTCFs_ListRemove(&d->full, c);
    HTCFs_ListPushHead(&d->full, c);
  }
  HTCLsort_EndSort(&sort);
  return HTC_OK;
}

// Marks a container collected on its device.
int markCollected(HTCFsHandle* fs, HTCDevice* d, HTCContainer* c) {
  HTCHeaderBuffer* h = nullptr;
  int e = HTC_OK;
  HTCHio_Read(fs->hioHandle, d->deviceId, c->number, 0, &h, &e);
  if (e != HTC_OK) return e;
  put(h, rec::Head::flags, HTC_CNTR_COLLECTED);
  HTCHio_Write(fs->hioHandle, h, &e);
  HTCHio_Release(fs->hioHandle, h, 0);
  return e;
}

// Mutex held, in and out: collects one device taken from the GC queue.
// False when the collection failed and the thread must end.
bool collectDevice(HTCGcThread* t, HTCDevice* d) {
  HTCFsHandle* fs = t->fsHandle;
  HTCFs_LogInfo(HTC_MSG_GC_STARTING, nameOf(d));
  HTCFs_QueueRemove(&fs->gcQueue, d);
  HTCFs_QueueAppend(&fs->gcProgress, d);
  d->state = HTC_DEV_GCHOLD;
  uint32_t n = d->full.count;
  if (fs->gcPolicy == 5) {
    uint32_t part = (100u - fs->gcHighWater) * n / 100u;
    n = part < 2 ? (n < 2 ? n : 2) : part;
  } else {
    int e = shuffleFullList(t, d);
    if (e != HTC_OK) {
      logDeviceError(d, e);
      failDevice(fs, d);
      return false;
    }
    if (n > d->full.count) n = d->full.count;
  }
  std::vector<HTCContainer*> containers;
  for (HTCContainer* c = d->full.head; c && containers.size() < n; c = c->next) containers.push_back(c);
  Accumulated acc;
  uint32_t given = 0;
  for (HTCContainer* c : containers) {
    if (shuttingDown(fs)) break;
    HTCFs_UnlockInstance(fs);
    uint16_t failedAt = c->number;
    int e = valueContainer(t, d, c, &acc);
    if (e == HTC_OK && acc.count >= HTC_GC_MAX_CANDIDATES) e = selectAndDelete(t, d, &acc, &failedAt);
    HTCFs_LockInstance(fs);
    if (e != HTC_OK) {
      HTCFs_UnlockInstance(fs);
      dropAll(t, &acc);
      logContainerError(d, failedAt, e);
      HTCFs_LockInstance(fs);
      failDevice(fs, d);
      return false;
    }
    HTCFs_ListRemove(&d->full, c);
    HTCFs_ListPushTail(&d->toCompact, c);
    --d->fullCount;
    --fs->fullCntrs;
    ++fs->gcCntrs;
    ++given;
  }
  const bool down = shuttingDown(fs);
  HTCFs_UnlockInstance(fs);
  if (down) {
    dropAll(t, &acc);
    HTCFs_LockInstance(fs);
    return true;
  }
  uint16_t failedAt = 0;
  int e = selectAndDelete(t, d, &acc, &failedAt);
  if (e != HTC_OK) {
    logDeviceError(d, e);
    HTCFs_LockInstance(fs);
    failDevice(fs, d);
    return false;
  }
  // The containers of the to-compact list are marked collected on the
  // device; a failure sends the device back to the collector.
  HTCFs_LockInstance(fs);
  std::vector<HTCContainer*> collected;
  for (HTCContainer* c = d->toCompact.head; c; c = c->next) collected.push_back(c);
  HTCFs_UnlockInstance(fs);
  bool marked = true;
  for (HTCContainer* c : collected) {
    e = markCollected(fs, d, c);
    if (e != HTC_OK) {
      logDeviceError(d, e);
      marked = false;
      break;
    }
  }
  HTCFs_LockInstance(fs);
  if (!marked) failDevice(fs, d);
  HTCFs_LogInfo(HTC_MSG_GC_FINISHED, nameOf(d));
  if (d->state == HTC_DEV_GCHOLD) {
    HTCFs_QueueRemove(&fs->gcProgress, d);
    d->state = HTC_DEV_GCDONE;
    HTCFs_QueueAppend(&fs->compactQueue, d);
    fs->gcCntrs -= given;
    fs->compactCntrs += given;
    HTCCompact_Kick(fs);
  }
  return true;
}

// Mutex held: the first full device of the GC queue that has full
// containers.
HTCDevice* collectable(HTCFsHandle* fs) {
  for (HTCDevice* d = fs->gcQueue.head; d; d = d->queueNext) {
    HTC_ASSERT(d->state == HTC_DEV_FULL);
    if (d->full.head) return d;
  }
  return nullptr;
}

void* collectorThread(void* arg) {
  auto* t = static_cast<HTCGcThread*>(arg);
  HTCFsHandle* fs = t->fsHandle;
  HTCFs_CallThreadStart();
  HTC_TRACE(HTC_TRACE_GC, "> HTCGc_Thread: thread %p\n", arg);
  if (fs->gcStartupCallout) fs->gcStartupCallout();
  HTCFs_LockInstance(fs);
  bool ok = true;
  while (ok && !shuttingDown(fs)) {
    HTCDevice* d = HTCGc_ShouldRun(fs) ? collectable(fs) : nullptr;
    if (!d) {
      // A due collection whose devices have no full container yet waits
      // for the releases of their last written containers, which kick no
      // one: it looks again after a while.
      t->flags |= kWaiting;
      bool due = HTCGc_ShouldRun(fs) != 0;
      struct timespec deadline = HTCFs_DeadlineIn(HTCFs_PollSeconds());
      HTCFs_WaitCond(fs, &t->cond, due ? &deadline : nullptr);
      t->flags &= ~kWaiting;
      continue;
    }
    ++fs->gcRunning;
    ok = collectDevice(t, d);
    --fs->gcRunning;
  }
  HTCFs_UnlockInstance(fs);
  if (fs->gcShutdownCallout) fs->gcShutdownCallout();
  HTCFs_LockInstance(fs);
  t->state = kEnded;
  pthread_cond_broadcast(&t->cond);
  HTCFs_UnlockInstance(fs);
  HTC_TRACE(HTC_TRACE_GC, "< HTCGc_Thread: thread %p\n", arg);
  return nullptr;
}

void freeThread(HTCGcThread* t) {
  if (t->sort) HTCLsort_Destroy(&t->sort);
  delete t;
}

}  // namespace

int HTCGc_ShouldRun(HTCFsHandle* fs) {
  HTC_ASSERT(HTCFs_HoldsInstance(fs));
  if (!fs->gcThreads) return 0;
  const bool online = (fs->flags & HTCFS_ONLINE) != 0;
  if (!online || !fs->gcQueue.head) return 0;
  const uint32_t P = fs->gcPolicy;
  if (P >= 1 && P <= 4) {
    if (fs->gcAlways) return 1;
    // Computed so that more compactors than containers cannot wrap.
    const uint64_t C = fs->nCompactors;
    const uint64_t U = fs->numCntrs > C ? fs->numCntrs - C : 0;
    const uint64_t F = (fs->emptyCntrs > C ? fs->emptyCntrs - C : 0) +
                       (100u - fs->gcLowWater) * static_cast<uint64_t>(fs->compactCntrs) / 100u;
    return F <= (100u - fs->gcHighWater) * U / 100u ? 1 : 0;
  }
  if (P == 5) {
    return !fs->compactQueue.head && fs->devicesCompacting < fs->nCompactors ? 1 : 0;
  }
  return 0;
}

void HTCGc_Kick(HTCFsHandle* fs) {
  HTC_ASSERT(HTCFs_HoldsInstance(fs));
  if (!HTCGc_ShouldRun(fs)) return;
  for (HTCGcThread* t = fs->gcThreads; t; t = t->next) {
    if (t->flags & kWaiting) {
      t->flags &= ~kWaiting;
      pthread_cond_signal(&t->cond);
    }
  }
}

void HTCGc_StartThread(HTCFsHandle* fs, int* error) {
  auto* t = new (std::nothrow) HTCGcThread{};
  if (!t) {
    *error = HTC_E_NO_MEMORY;
    return;
  }
  t->fsHandle = fs;
  try {
    t->pool.resize(fs->cntrSize + HTC_GC_MAX_CANDIDATES);
    t->headers.resize(fs->cntrSize);
  } catch (const std::bad_alloc&) {
    delete t;
    *error = HTC_E_NO_MEMORY;
    return;
  }
  for (Candidate& c : t->pool) freeCandidate(t, &c);
  t->random.seed(std::random_device{}() ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(t)));
  int e = HTC_OK;
  HTCLsort_Create(4, &t->sort, &e);
  if (e != HTC_OK) {
    freeThread(t);
    *error = e;
    return;
  }
  int r = HTCFs_InitCond(&t->cond);
  if (r != 0) {
    freeThread(t);
    *error = HTCFs_ThreadError(r);
    return;
  }
  HTCFs_LockInstance(fs);
  t->state = kRunning;
  r = pthread_create(&t->thread, nullptr, collectorThread, t);
  if (r == 0) {
    t->next = fs->gcThreads;
    if (t->next) t->next->prev = t;
    fs->gcThreads = t;
  }
  HTCFs_UnlockInstance(fs);
  if (r != 0) {
    pthread_cond_destroy(&t->cond);
    freeThread(t);
    *error = HTCFs_ThreadError(r);
    return;
  }
  *error = HTC_OK;
}

void HTCGc_StopThreads(HTCFsHandle* fs) {
  HTCFs_LockInstance(fs);
  for (HTCGcThread* t = fs->gcThreads; t; t = t->next) pthread_cond_signal(&t->cond);
  while (HTCGcThread* t = fs->gcThreads) {
    while (t->state != kEnded) {
      pthread_cond_signal(&t->cond);
      struct timespec d = HTCFs_DeadlineIn(HTCFs_PollSeconds());
      HTCFs_WaitCond(fs, &t->cond, &d);
    }
    fs->gcThreads = t->next;
    if (fs->gcThreads) fs->gcThreads->prev = nullptr;
    HTCFs_UnlockInstance(fs);
    pthread_join(t->thread, nullptr);
    pthread_cond_destroy(&t->cond);
    freeThread(t);
    HTCFs_LockInstance(fs);
  }
  HTCFs_UnlockInstance(fs);
}
