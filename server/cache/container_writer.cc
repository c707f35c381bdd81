// The container writers: each writer thread takes a device from the
// instance's writer queue, fills one of its empty containers with the
// extents that file writers hand over, writes the data blocks in batches
// and ends the container. The container's header records are written by
// the release of its last reference, after all of its data.
#include <errno.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>
#include <vector>

#include "server/cache/block_cache.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_internal.h"
#include "server/cache/container_writer.h"
#include "server/cache/device_io.h"
#include "server/cache/file_hash.h"
#include "server/cache/garbage_collector.h"
#include "server/cache/header_cache.h"
#include "server/cache/header_writer.h"
#include "server/cache/instance_wait.h"
#include "server/cache/record_layout.h"
#include "server/cache/store_assert.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

using namespace htcfs;

namespace {

std::atomic<int> g_pollSeconds{1};

// Device states of the writers while the compactor works on a device.
constexpr uint32_t kDevCompactEmpty = 7, kDevCompactWrite = 8, kDevCompactFull = 9;

bool passed(const struct timespec& d) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec > d.tv_sec || (t.tv_sec == d.tv_sec && t.tv_nsec >= d.tv_nsec);
}

// Instance mutex held: a writer's sleep. While a shutdown is pending the
// sleep is bounded, so that the end of the grace period is seen.
void sleepWriter(HTCFsHandle* fs, HTCWriter* w) {
  if (fs->flags & HTCFS_SHUTDOWN) {
    struct timespec d = HTCFs_DeadlineIn(HTCWrtr_PollSeconds());
    HTCFs_WaitCond(fs, &w->cond, &d);
  } else {
    HTCFs_WaitCond(fs, &w->cond, nullptr);
  }
}

// The writer lists: doubly linked through next and prev, head only.
void unlinkWriter(HTCWriter* w) {
  if (!w->list) return;
  if (w->prev) {
    w->prev->next = w->next;
  } else {
    *w->list = w->next;
  }
  if (w->next) w->next->prev = w->prev;
  w->next = w->prev = nullptr;
  w->list = nullptr;
}

void pushWriter(HTCWriter** head, HTCWriter* w) {
  unlinkWriter(w);
  HTCWriter* tail = *head;
  while (tail && tail->next) tail = tail->next;
  w->prev = tail;
  w->next = nullptr;
  if (tail) {
    tail->next = w;
  } else {
    *head = w;
  }
  w->list = head;
}

// Instance mutex held: the writer leaves the idle list (or any other) for
// the busy list, counted as running.
void makeBusy(HTCFsHandle* fs, HTCWriter* w) {
  if (w->list == &fs->idleWriters) ++fs->writersRunning;
  pushWriter(&fs->busyWriters, w);
  w->state = HTC_WRTR_BUSY;
}

void logContainer(HTCMsgNumber number, const HTCContainer* c, const HTCDevice* d, int e) {
  char text[HTC_ERROR_TEXT];
  HTCFs_LogError(number, static_cast<int>(c->number), d && d->name ? d->name : "", HTCNls_ErrorText(e, text));
}

// Drops blocks still entered under a temporary container.
void dropTempBlocks(HTCFsHandle* fs, HTCDataBlock** blocks, uint32_t count) {
  HTCBio_InvalidateList(fs->bioHandle, blocks, count);
  HTCBio_ReleaseList(fs->bioHandle, blocks, count, HTC_BIO_RELEASE_NONE);
}

// Instance mutex held: takes the empty container at the writer end of the
// device and prepares its header list. The mutex is released meanwhile.
int newContainer(HTCFsHandle* fs, HTCWriter* w, HTCDevice* d) {
  HTCContainer* c = d->empty.head;
  HTCFs_ListRemove(&d->empty, c);
  HTCFs_ListPushTail(&d->writing, c);
  int e = HTC_OK;
  HTCHeaderBuffer** list = HTCFs_AllocHeaderList(fs, &e);
  auto undo = [&]() {
    HTCFs_ListRemove(&d->writing, c);
    HTCFs_ListPushHead(&d->empty, c);
    logContainer(HTC_MSG_CONTAINER_WRITE_FAILED, c, d, e);
    return e;
  };
  if (!list) return undo();
  c->refCount = 1;
  c->nextSlot = 1;
  c->flags |= HTC_CNTR_WRITING | HTC_CNTR_DATA_PENDING;
  HTC_ASSERT(d->emptyCount > 0);
  --d->emptyCount;
  --fs->emptyCntrs;
  w->container = c;
  w->nxtEmptBloc = w->nxtfullBlock = w->fullcnt = 0;
  w->writeFailed = 0;
  memset(w->blocks, 0, sizeof(HTCDataBlock*) * fs->blksPerCntr);
  HTCFs_UnlockInstance(fs);
  const uint32_t C = fs->cntrSize;
  HTCHio_Read(fs->hioHandle, c->deviceId, c->number, 0, &list[0], &e);
  uint16_t generation = 0;
  if (e == HTC_OK) {
    generation = static_cast<uint16_t>(get(list[0], rec::Head::generation) + 1);
    put(list[0], rec::Head::generation, generation);
    put(list[0], rec::Head::flags, HTC_CNTR_FULL);
    HTCHio_FindOrAllocList(fs->hioHandle, c->deviceId, c->number, 1, list + 1, C - 1, &e);
    if (e != HTC_OK) HTCHio_Release(fs->hioHandle, list[0], 0);
  }
  if (e == HTC_OK) {
    // Until the container's records are written they exist only here:
    // nothing schedules them with the header writer meanwhile.
    HTCHio_MemorizeList(fs->hioHandle, list, C);
    for (uint32_t s = 1; s < C; ++s) {
      unsigned char* h = list[s]->header;
      HTCRec_put(h, rec::Head::kind, HTC_KIND_FREE);
      HTCRec_put(h, rec::Head::flags, 0);
      HTCRec_put(h, rec::Head::generation, generation);
      list[s]->openFlags = 0;
      list[s]->openUsers = 0;
    }
  }
  HTCFs_LockInstance(fs);
  if (e != HTC_OK) {
    HTCFs_FreeHeaderList(fs, list);
    c->refCount = 0;
    c->flags &= static_cast<uint16_t>(~(HTC_CNTR_WRITING | HTC_CNTR_DATA_PENDING));
    ++d->emptyCount;
    ++fs->emptyCntrs;
    w->container = nullptr;
    return undo();
  }
  c->generation = generation;
  c->headerList = list;
  pushWriter(&fs->readyWriters, w);
  w->state = HTC_WRTR_FILLING;
  if (fs->flags & HTCFS_CALLER_WAITS) fs->flags &= ~HTCFS_CALLER_WAITS;
  pthread_cond_broadcast(&fs->instanceCond);
  return HTC_OK;
}

// Where writing would go on in a full container, from its records: the
// slot after the last record in use and the block after the last one that
// a record names. A record of another generation counts as in use.
struct ResumePoint {
  uint32_t slot = 1;
  uint32_t block = 0;
};

ResumePoint resumePointOf(HTCFsHandle* fs, HTCHeaderBuffer** list) {
  ResumePoint p;
  const uint16_t generation = get(list[0], rec::Head::generation);
  for (uint32_t s = 1; s < fs->cntrSize; ++s) {
    HTCHeaderBuffer* b = list[s];
    const unsigned char kind = get(b, rec::Head::kind);
    const bool current = get(b, rec::Head::generation) == generation;
    if (kind == HTC_KIND_FREE && current) continue;
    p.slot = s + 1;
    uint32_t end = 0;
    if (kind == HTC_KIND_EXTENT) {
      end = static_cast<uint32_t>(get(b, rec::Extent::firstBlock)) + get(b, rec::Extent::blockCount);
    } else if ((kind == HTC_KIND_FILE || kind == HTC_KIND_VARIANT) && !(get(b, rec::Head::flags) & HTC_F_EXTENTS)) {
      end = get(b, firstBlockField(b)) +
            HTCLayout_ObjectBlocks(get(b, nameLengthField(b)), get(b, sizeField(b)), fs->blockSize);
    } else if (kind != HTC_KIND_FREE) {
      end = fs->blksPerCntr;  // unknown: nothing after it is taken as free
    }
    if (end > p.block) p.block = end;
  }
  return p;
}

// The rule by which a container takes no more extents.
bool roomFor(const HTCFsHandle* fs, const ResumePoint& p) {
  return fs->blksPerCntr - fs->extentSize >= p.block && fs->cntrSize - p.slot >= 2 && p.block <= fs->blksPerCntr;
}

// Instance mutex held: reopens for writing the full container of the
// device with the most blocks left, as a device that came up without an
// empty container has it. Its records stay as they are on the device;
// writing goes on after them. False when no container has room (or its
// records cannot be read): the device is full. The mutex is released
// meanwhile; the device is with this writer, so no one else takes its
// containers.
bool reopenContainer(HTCFsHandle* fs, HTCWriter* w, HTCDevice* d) {
  const uint32_t C = fs->cntrSize;
  std::vector<HTCContainer*> full;
  for (HTCContainer* c = d->full.head; c; c = c->next) full.push_back(c);
  int e = HTC_OK;
  HTCHeaderBuffer** list = HTCFs_AllocHeaderList(fs, &e);
  if (!list) return false;
  HTCFs_UnlockInstance(fs);
  HTCContainer* best = nullptr;
  ResumePoint at;
  for (HTCContainer* c : full) {
    HTCHio_ReadList(fs->hioHandle, c->deviceId, c->number, 0, list, C, &e);
    if (e != HTC_OK) break;
    ResumePoint p = resumePointOf(fs, list);
    if (roomFor(fs, p) && (!best || p.block < at.block)) {
      best = c;
      at = p;
    }
    HTCHio_ReleaseList(fs->hioHandle, list, C, 0);
  }
  if (e == HTC_OK && best) {
    HTCHio_ReadList(fs->hioHandle, best->deviceId, best->number, 0, list, C, &e);
    // The records may have changed since the look: the point is taken again.
    if (e == HTC_OK) {
      at = resumePointOf(fs, list);
      if (!roomFor(fs, at)) {
        HTCHio_ReleaseList(fs->hioHandle, list, C, 0);
        best = nullptr;
      }
    }
  }
  if (e != HTC_OK || !best) {
    HTCFs_FreeHeaderList(fs, list);
    HTCFs_LockInstance(fs);
    return false;
  }
  // The free records after the last one in use are written only with the
  // container's records, after its new data.
  HTCHio_MemorizeList(fs->hioHandle, list + at.slot, C - at.slot);
  HTCFs_LockInstance(fs);
  HTCContainer* c = best;
  HTCFs_ListRemove(&d->full, c);
  HTCFs_ListPushTail(&d->writing, c);
  --d->fullCount;
  --fs->fullCntrs;
  c->refCount = 1;
  c->nextSlot = at.slot;
  c->flags |= HTC_CNTR_WRITING | HTC_CNTR_DATA_PENDING;
  c->headerList = list;
  w->container = c;
  w->nxtEmptBloc = w->nxtfullBlock = at.block;
  w->fullcnt = 0;
  w->writeFailed = 0;
  memset(w->blocks, 0, sizeof(HTCDataBlock*) * fs->blksPerCntr);
  pushWriter(&fs->readyWriters, w);
  w->state = HTC_WRTR_FILLING;
  if (fs->flags & HTCFS_CALLER_WAITS) fs->flags &= ~HTCFS_CALLER_WAITS;
  pthread_cond_broadcast(&fs->instanceCond);
  return true;
}

// Instance mutex held: writes the container's data blocks as they fill.
// A batch starts once the write threshold is reached and takes every block
// filled by then, up to the longest merged transfer: blocks that have
// waited behind a write go to the device together, in the same order as
// batches of the threshold each.
int writeContainer(HTCFsHandle* fs, HTCWriter* w) {
  const uint32_t threshold = fs->cacheWriteSize ? fs->cacheWriteSize : fs->extentSize;
  const uint32_t batchMost = threshold > HTC_IO_MAX_VECTOR ? threshold : HTC_IO_MAX_VECTOR;
  int first = HTC_OK;
  while (w->nxtfullBlock != w->nxtEmptBloc || (w->state == HTC_WRTR_FILLING && !HTCFs_Finishing(fs))) {
    while (!HTCFs_Finishing(fs) && w->fullcnt < threshold &&
           (w->state == HTC_WRTR_FILLING || w->nxtfullBlock + w->fullcnt < w->nxtEmptBloc)) {
      w->waiting = 1;
      HTC_TRACE(HTC_TRACE_WRTR, "HTCWrtr_WriteContainer: state %d, fullcnt %d, nxtfullBlock %d, nxtEmptBloc %d\n",
                w->state, w->fullcnt, w->nxtfullBlock, w->nxtEmptBloc);
      sleepWriter(fs, w);
    }
    uint32_t n = w->fullcnt < batchMost ? w->fullcnt : batchMost;
    if (n == 0) {
      // Finishing with places that an extent is still being put into.
      struct timespec d = HTCFs_DeadlineIn(HTCWrtr_PollSeconds());
      HTCFs_WaitCond(fs, &w->cond, &d);
      if (w->fullcnt == 0 && HTCFs_Finishing(fs) && w->nxtfullBlock + w->fullcnt < w->nxtEmptBloc) {
        // Those places never filled: the container's headers stay unwritten.
        w->writeFailed = 1;
        break;
      }
      continue;
    }
    uint32_t start = w->nxtfullBlock;
    w->fullcnt -= n;
    w->nxtfullBlock += n;
    HTC_TRACE(HTC_TRACE_WRTR, "HTCWrtr_WriteContainer: writing %d data blocks to storage\n", n);
    HTCFs_UnlockInstance(fs);
    HTCDataBlock** blocks = w->blocks + start;
    if (!w->writeFailed) {
      int e = HTC_OK;
      HTCBio_WriteList(fs->bioHandle, blocks, n, &e);
      if (e != HTC_OK) {
        logContainer(HTC_MSG_CONTAINER_WRITE_FAILED, w->container, w->device, e);
        w->writeFailed = 1;
        first = e;
        HTCFs_ScheduleRestart(fs);
      }
    }
    HTCBio_ReleaseList(fs->bioHandle, blocks, n, HTC_BIO_RELEASE_DATA);
    memset(blocks, 0, sizeof(HTCDataBlock*) * n);
    HTCFs_LockInstance(fs);
  }
  if (!w->writeFailed) w->container->flags &= static_cast<uint16_t>(~HTC_CNTR_DATA_PENDING);
  return first;
}

// Instance mutex held: ends the writer's container and gives its device
// back to the writer queue, or to the collector when it is full.
void endContainer(HTCFsHandle* fs, HTCWriter* w) {
  HTCContainer* c = w->container;
  HTCDevice* d = w->device;
  c->flags &= static_cast<uint16_t>(~HTC_CNTR_WRITING);
  w->container = nullptr;
  makeBusy(fs, w);
  if (c->refCount == 1 && c->nextSlot == 1) {
    // It never took an extent: it goes back to the empty containers as it
    // is on the device, and its records in memory are dropped.
    HTCHeaderBuffer** list = c->headerList;
    c->headerList = nullptr;
    c->refCount = 0;
    c->flags &= static_cast<uint16_t>(~HTC_CNTR_DATA_PENDING);
    c->generation = 0;
    HTCFs_ListRemove(&d->writing, c);
    HTCFs_ListPushHead(&d->empty, c);
    ++d->emptyCount;
    ++fs->emptyCntrs;
    HTCFs_UnlockInstance(fs);
    HTCHio_InvalidateList(fs->hioHandle, list, fs->cntrSize);
    HTCHio_ReleaseList(fs->hioHandle, list, fs->cntrSize, 0);
    HTCFs_FreeHeaderList(fs, list);
  } else {
    HTCFs_UnlockInstance(fs);
    int e = HTC_OK;
    HTCWrtr_ReleaseContainer(fs, c, &e);
    if (e != HTC_OK) HTCFs_ScheduleRestart(fs);
  }
  HTCFs_LockInstance(fs);
  w->device = nullptr;
  if (d->state == kDevCompactWrite) {
    if (d->emptyCount == 0) {
      d->state = kDevCompactFull;
    } else {
      d->state = kDevCompactEmpty;
      HTCFs_QueueAppend(&fs->writerQueue, d);
    }
  } else if (d->emptyCount == 0 || !d->empty.head) {
    d->state = HTC_DEV_FULL;
    HTCFs_LogInfo(HTC_MSG_DEVICE_FULL, d->name ? d->name : "");
    HTCFs_QueueAppend(&fs->gcQueue, d);
  } else {
    d->state = HTC_DEV_EMPTY;
    HTCFs_QueueAppend(&fs->writerQueue, d);
  }
  HTCGc_Kick(fs);
}

void* writerThread(void* arg) {
  auto* w = static_cast<HTCWriter*>(arg);
  HTCFsHandle* fs = w->fsHandle;
  HTCFs_CallThreadStart();
  HTC_TRACE(HTC_TRACE_WRTR, "> HTCWrtr_Thread: writer %p\n", arg);
  HTCFs_LockInstance(fs);
  while (!HTCFs_Finishing(fs)) {
    if (!w->device && fs->writerQueue.head) {
      HTCDevice* d = fs->writerQueue.head;
      HTCFs_QueueRemove(&fs->writerQueue, d);
      d->state = d->state == kDevCompactEmpty ? kDevCompactWrite : static_cast<uint32_t>(HTC_DEV_WRITE);
      makeBusy(fs, w);
      w->device = d;
    }
    if (!w->device) {
      if (w->list != &fs->idleWriters) {
        HTC_ASSERT(fs->writersRunning > 0);
        --fs->writersRunning;
        pushWriter(&fs->idleWriters, w);
      }
      w->state = HTC_WRTR_IDLE;
      if (!fs->busyWriters) pthread_cond_broadcast(&fs->instanceCond);
      while (!HTCFs_Finishing(fs) && !w->device) sleepWriter(fs, w);
      continue;
    }
    HTCDevice* d = w->device;
    bool reopened = false;
    if (!d->empty.head && d->reopenFull) {
      d->reopenFull = false;
      reopened = reopenContainer(fs, w, d);
    }
    if (!d->empty.head && !reopened) {
      // Nothing to write on it: the device is full. One being compacted
      // stays with its compactor, which hands it on when it is done.
      w->device = nullptr;
      if (d->state == kDevCompactWrite) {
        d->state = kDevCompactFull;
      } else {
        d->state = HTC_DEV_FULL;
        HTCFs_QueueAppend(&fs->gcQueue, d);
        HTCGc_Kick(fs);
      }
      continue;
    }
    int e = reopened ? HTC_OK : newContainer(fs, w, d);
    if (e == HTC_OK) {
      int we = writeContainer(fs, w);
      endContainer(fs, w);
      e = we;
    } else {
      w->device = nullptr;
      d->state = HTC_DEV_EMPTY;
      HTCFs_QueueAppend(&fs->writerQueue, d);
    }
    if (e != HTC_OK) {
      HTCFs_UnlockInstance(fs);
      HTCFs_ScheduleRestart(fs);
      HTCFs_LockInstance(fs);
      struct timespec pause = HTCFs_DeadlineIn(HTCWrtr_PollSeconds());
      HTCFs_WaitCond(fs, &w->cond, &pause);
    }
  }
  w->state = HTC_WRTR_STOPPED;
  pthread_cond_broadcast(&w->cond);
  HTCFs_UnlockInstance(fs);
  HTC_TRACE(HTC_TRACE_WRTR, "< HTCWrtr_Thread: writer %p\n", arg);
  return nullptr;
}

// Moves the owner record of an object into slot s of the container,
// re-enters it into the hash at its new place and, for a variant, links
// it at the head of its file's variant list. Records that lie on a device
// and changed are added to `schedule`. File stripes held.
int placeOwner(HTCFsHandle* fs, HTCContainer* c, uint16_t s, HTCHeaderBuffer* owner, HTCHeaderBuffer* file,
               uint16_t firstBlock, std::vector<HTCHeaderBuffer*>* schedule) {
  const HTCLocation old = locationOf(owner);
  const HTCLocation at = {c->deviceId, c->number, s};
  HTCHio_Invalidate(fs->hioHandle, owner);
  int e = HTC_OK;
  HTCHio_Insert(fs->hioHandle, at.device, at.container, at.slot, owner, &e);
  if (e != HTC_OK) return e;
  // The slot's free record left the header cache with the insertion; the
  // list now holds the owner, and the list's reference to the free record
  // is given back, so that its buffer returns to the free buffers.
  HTCHio_Reference(fs->hioHandle, owner);
  HTCHeaderBuffer* freeRecord = c->headerList[s];
  c->headerList[s] = owner;
  if (freeRecord && freeRecord != owner) HTCHio_Release(fs->hioHandle, freeRecord, 0);
  put(owner, rec::Head::generation, c->generation);
  put(owner, firstBlockField(owner), firstBlock);
  const bool variant = isVariant(owner);
  const unsigned char* id = bytesOf(owner, rec::Object::fileId);
  if (variant) {
    if (!(owner->openFlags & HTC_HB_UNHASHED)) {
      const unsigned char* variantId = bytesOf(owner, rec::Variant::variantId);
      HTCHash_RemoveVariant(fs->hashHandle, id, variantId, old.device, old.container, old.slot);
      HTCHash_InsertVariant(fs->hashHandle, id, variantId, at.device, at.container, at.slot, &e);
    }
  } else if (!(owner->openFlags & (HTC_HB_UNHASHED | HTC_HB_DELISTED))) {
    HTCHash_Remove(fs->hashHandle, id, old.device, old.container, old.slot);
    HTCHash_Insert(fs->hashHandle, id, at.device, at.container, at.slot, &e);
  }
  if (e != HTC_OK) {
    owner->openFlags |= variant ? HTC_HB_UNHASHED : HTC_HB_DELISTED;
    owner->openFlags |= HTC_HB_DOOMED;
    return e;
  }
  if (!variant) return HTC_OK;
  const HTCLocation oldFirst = get(file, rec::File::firstVariant);
  if (!HTCLocation_isNone(oldFirst)) {
    HTCHeaderBuffer* older = nullptr;
    HTCHio_Read(fs->hioHandle, oldFirst.device, oldFirst.container, oldFirst.slot, &older, &e);
    if (e != HTC_OK) return e;
    put(owner, rec::Variant::next, oldFirst);
    put(older, rec::Variant::previous, at);
    bool elsewhere = oldFirst.device != at.device || oldFirst.container != at.container;
    if (elsewhere && HTCHio_IsOnDisk(fs->hioHandle, older) && !(older->openFlags & HTC_HB_DIRTY)) {
      older->openFlags |= HTC_HB_DIRTY;
      if (!(older->openFlags & HTC_HB_QUEUED)) {
        older->openFlags |= HTC_HB_QUEUED;
        schedule->push_back(older);
        older = nullptr;
      }
    }
    if (older) HTCHio_Release(fs->hioHandle, older, 0);
  }
  put(file, rec::File::firstVariant, at);
  put(owner, rec::Variant::previous, locationOf(file));
  return HTC_OK;
}

}  // namespace

int HTCWrtr_PollSeconds(void) { return g_pollSeconds.load(std::memory_order_relaxed); }

void HTCWrtr_StartThread(HTCFsHandle* fs, int* error) {
  auto* w = new (std::nothrow) HTCWriter{};
  HTCDataBlock** blocks = w ? new (std::nothrow) HTCDataBlock*[fs->blksPerCntr]() : nullptr;
  if (!w || !blocks) {
    delete w;
    *error = HTC_E_NO_MEMORY;
    return;
  }
  w->blocks = blocks;
  w->fsHandle = fs;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int r = pthread_cond_init(&w->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (r != 0) {
    delete[] blocks;
    delete w;
    *error = HTCFs_ThreadError(r);
    return;
  }
  HTCFs_LockInstance(fs);
  r = pthread_create(&w->thread, nullptr, writerThread, w);
  if (r == 0) {
    w->state = HTC_WRTR_BUSY;
    pushWriter(&fs->busyWriters, w);
    ++fs->writersRunning;
  }
  HTCFs_UnlockInstance(fs);
  if (r != 0) {
    pthread_cond_destroy(&w->cond);
    delete[] blocks;
    delete w;
    *error = HTCFs_ThreadError(r);
    return;
  }
  *error = HTC_OK;
}

void HTCWrtr_StopThreads(HTCFsHandle* fs) {
  HTCFs_LockInstance(fs);
  for (HTCWriter* list : {fs->readyWriters, fs->idleWriters, fs->busyWriters}) {
    for (HTCWriter* w = list; w; w = w->next) pthread_cond_signal(&w->cond);
  }
  for (;;) {
    HTCWriter* w = fs->readyWriters ? fs->readyWriters : fs->busyWriters ? fs->busyWriters : fs->idleWriters;
    if (!w) break;
    while (w->state != HTC_WRTR_STOPPED) {
      pthread_cond_signal(&w->cond);
      struct timespec d = HTCFs_DeadlineIn(HTCWrtr_PollSeconds());
      HTCFs_WaitCond(fs, &w->cond, &d);
    }
    if (w->list != &fs->idleWriters && fs->writersRunning > 0) --fs->writersRunning;
    unlinkWriter(w);
    HTCFs_UnlockInstance(fs);
    pthread_join(w->thread, nullptr);
    pthread_cond_destroy(&w->cond);
    delete[] w->blocks;
    delete w;
    HTCFs_LockInstance(fs);
  }
  // A container whose last reference is still held by a descriptor left
  // open past the grace period never got its headers: the devices are not
  // in a state a stop may call clean.
  for (HTCDevice* d = fs->devices.head; d; d = d->next) {
    if (d->writing.count) fs->flags &= ~HTCFS_CLEAN_ON_STOP;
  }
  HTCFs_UnlockInstance(fs);
}

void HTCWrtr_Kick(HTCFsHandle* fs) {
  HTC_ASSERT(HTCFs_HoldsInstance(fs));
  while (fs->idleWriters && fs->writerQueue.head) {
    HTCWriter* w = fs->idleWriters;
    HTCDevice* d = fs->writerQueue.head;
    HTCFs_QueueRemove(&fs->writerQueue, d);
    d->state = d->state == kDevCompactEmpty ? kDevCompactWrite : static_cast<uint32_t>(HTC_DEV_WRITE);
    makeBusy(fs, w);
    w->device = d;
    pthread_cond_signal(&w->cond);
  }
}

void HTCWrtr_AddExtent(HTCFsHandle* fs, uint32_t lockIndex, HTCContainer* tmpCntr, HTCHeaderBuffer* hdrp,
                       HTCHeaderBuffer* vhdrp, HTCHeaderBuffer* prevHdrp, HTCContainer* prevCntrp,
                       HTCDataBlock** blockList, uint32_t blockCount, uint32_t extent, int lastFlag, uint32_t waitFlag,
                       HTCContainer** cntrp, HTCHeaderBuffer** newPrevHdrp, HTCContainer** newPrevCntrp, int* error) {
  (void)tmpCntr;
  HTC_TRACE(HTC_TRACE_WRTR, "> HTCWrtr_AddExtent: count %u, extent %u, last %d\n", blockCount, extent, lastFlag);
  HTC_ASSERT(blockCount > 0 && blockCount <= fs->extentSize);
  const bool first = extent == 0;
  const bool two = first && !lastFlag;
  FileLocks locks(fs, lockIndex);
  struct timespec deadline = HTCFs_DeadlineIn(HTC_WRTR_WAIT_SECONDS);
  auto giveUp = [&](int e) {
    HTCFs_UnlockInstance(fs);
    locks.release();
    dropTempBlocks(fs, blockList, blockCount);
    *error = e;
    HTC_TRACE(HTC_TRACE_WRTR, "< HTCWrtr_AddExtent: %serror %d\n", e == HTC_E_IO ? "timed out, " : "", e);
  };
  locks.extentRead();
  locks.mutex();
  HTCFs_LockInstance(fs);
  while (!fs->readyWriters) {
    if (HTCFs_Finishing(fs)) return giveUp(HTC_E_IO);
    if (waitFlag != 1 && !fs->busyWriters && first) return giveUp(HTC_E_FULL);
    if (passed(deadline)) return giveUp(HTC_E_IO);
    HTCFs_UnlockInstance(fs);
    locks.release();
    HTCFs_LockInstance(fs);
    if (!fs->readyWriters) {
      fs->flags |= HTCFS_CALLER_WAITS;
      HTCFs_WaitCond(fs, &fs->instanceCond, &deadline);
    }
    HTCFs_UnlockInstance(fs);
    locks.extentRead();
    locks.mutex();
    HTCFs_LockInstance(fs);
  }
  HTCWriter* w = fs->readyWriters;
  pushWriter(&fs->readyWriters, w);
  HTCContainer* c = w->container;
  HTCDevice* device = w->device;
  const uint32_t D = fs->blksPerCntr, C = fs->cntrSize, E = fs->extentSize;
  c->refCount += two ? 2 : 1;
  const uint32_t firstBlock = w->nxtEmptBloc;
  w->nxtEmptBloc += blockCount;
  HTC_ASSERT(w->nxtEmptBloc <= D);
  const uint16_t s = static_cast<uint16_t>(c->nextSlot);
  c->nextSlot += two ? 2 : 1;
  HTC_ASSERT(c->nextSlot <= C);
  // A container takes no more extents when fewer than an extent's blocks
  // or two header slots remain, so that every placement finds both.
  if (D - E < w->nxtEmptBloc || C - c->nextSlot < 2) makeBusy(fs, w);
  HTCFs_UnlockInstance(fs);
  int e = HTC_OK;
  HTCBio_InvalidateList(fs->bioHandle, blockList, blockCount);
  HTCBio_InsertList(fs->bioHandle, c->deviceId, c->number, static_cast<uint16_t>(firstBlock), blockList, blockCount,
                    &e);
  auto fill = [&](bool holes) {
    HTCFs_LockInstance(fs);
    for (uint32_t k = 0; k < blockCount; ++k) w->blocks[firstBlock + k] = holes ? HTC_BIO_HOLE : blockList[k];
    if (holes) w->writeFailed = 1;
    while (w->nxtfullBlock + w->fullcnt < w->nxtEmptBloc && w->blocks[w->nxtfullBlock + w->fullcnt]) ++w->fullcnt;
    const uint32_t threshold = fs->cacheWriteSize ? fs->cacheWriteSize : E;
    if (w->waiting &&
        ((w->state == HTC_WRTR_BUSY && w->nxtEmptBloc <= w->nxtfullBlock + w->fullcnt) || w->fullcnt >= threshold)) {
      w->waiting = 0;
      pthread_cond_signal(&w->cond);
    }
    HTCFs_UnlockInstance(fs);
  };
  if (e != HTC_OK) {
    logContainer(HTC_MSG_CONTAINER_WRITE_FAILED, c, device, e);
    HTCBio_ReleaseList(fs->bioHandle, blockList, blockCount, HTC_BIO_RELEASE_NONE);
    locks.release();
    fill(true);
    for (int k = two ? 2 : 1; k > 0; --k) {
      int ignored = 0;
      HTCWrtr_ReleaseContainer(fs, c, &ignored);
    }
    HTCFs_ScheduleRestart(fs);
    *error = e;
    return;
  }
  fill(false);
  std::vector<HTCHeaderBuffer*> schedule;
  HTCHeaderBuffer* owner = vhdrp ? vhdrp : hdrp;
  HTCHeaderBuffer* newExtent = nullptr;
  const unsigned char* id = bytesOf(owner, rec::Object::fileId);
  auto extentRecord = [&](uint16_t slot, const HTCLocation& previous, uint16_t sequence) {
    HTCHeaderBuffer* x = c->headerList[slot];
    memset(x->header, 0, HTC_HEADER_SIZE);
    put(x, rec::Head::kind, HTC_KIND_EXTENT);
    put(x, rec::Head::generation, c->generation);
    memcpy(bytesOf(x, rec::Object::fileId), id, HTC_FILE_ID_SIZE);
    put(x, rec::Extent::next, kHTCLocationNone);
    put(x, rec::Extent::previous, previous);
    put(x, rec::Extent::sequence, sequence);
    put(x, rec::Extent::firstBlock, static_cast<uint16_t>(firstBlock));
    put(x, rec::Extent::blockCount, static_cast<uint16_t>(blockCount));
    x->openFlags = 0;
    HTCHio_Reference(fs->hioHandle, x);
    return x;
  };
  if (first) {
    if (two) byteRef(owner, rec::Head::flags) |= HTC_F_EXTENTS;
    e = placeOwner(fs, c, s, owner, hdrp, static_cast<uint16_t>(two ? s + 1 : firstBlock), &schedule);
    if (e == HTC_OK && two) newExtent = extentRecord(static_cast<uint16_t>(s + 1), {c->deviceId, c->number, s}, 0);
    if (e != HTC_OK) {
      locks.release();
      for (int k = two ? 2 : 1; k > 0; --k) {
        int ignored = 0;
        HTCWrtr_ReleaseContainer(fs, c, &ignored);
      }
      HTCFs_ScheduleRestart(fs);
      logContainer(HTC_MSG_CONTAINER_WRITE_FAILED, c, device, e);
      *error = e;
      return;
    }
    *cntrp = c;
    *newPrevHdrp = newExtent;
    *newPrevCntrp = two ? c : nullptr;
  } else {
    HTC_ASSERT(prevHdrp && prevCntrp);
    newExtent = extentRecord(s, locationOf(prevHdrp), static_cast<uint16_t>(get(prevHdrp, rec::Extent::sequence) + 1));
    put(prevHdrp, rec::Extent::next, {c->deviceId, c->number, s});
    if (HTCHio_IsOnDisk(fs->hioHandle, prevHdrp) && !(prevHdrp->openFlags & HTC_HB_DIRTY)) {
      prevHdrp->openFlags |= HTC_HB_DIRTY;
      if (!(prevHdrp->openFlags & HTC_HB_QUEUED)) {
        prevHdrp->openFlags |= HTC_HB_QUEUED;
        HTCHio_Reference(fs->hioHandle, prevHdrp);
        schedule.push_back(prevHdrp);
      }
    }
    locks.release();
    HTCHio_Release(fs->hioHandle, prevHdrp, 0);
    int r = HTC_OK;
    HTCWrtr_ReleaseContainer(fs, prevCntrp, &r);
    *newPrevHdrp = newExtent;
    *newPrevCntrp = c;
    if (r != HTC_OK) e = r;
  }
  locks.release();
  // Queued only now, with every stripe released: the header writer takes
  // those stripes while it writes a batch.
  for (HTCHeaderBuffer* b : schedule) {
    HTCWhdr_ScheduleWrite(fs, b);
    HTCHio_Release(fs->hioHandle, b, 0);
  }
  *error = e;
  HTC_TRACE(HTC_TRACE_WRTR, "< HTCWrtr_AddExtent: container %u, first block %u, error %d\n", c->number, firstBlock, e);
}

void HTCWrtr_ReleaseContainer(HTCFsHandle* fs, HTCContainer* c, int* error) {
  *error = HTC_OK;
  HTCFs_LockInstance(fs);
  HTC_ASSERT(c->refCount > 0);
  if (--c->refCount > 0) {
    HTCFs_UnlockInstance(fs);
    return;
  }
  HTCDevice* d = c->device;
  HTCFs_UnlockInstance(fs);
  HTCHeaderBuffer** list = c->headerList;
  const uint32_t C = fs->cntrSize;
  int e = HTC_OK;
  if (!(c->flags & HTC_CNTR_DATA_PENDING)) {
    HTCHio_WriteList(fs->hioHandle, list, C, &e);
    if (e != HTC_OK) logContainer(HTC_MSG_CONTAINER_WRITE_FAILED, c, d, e);
  } else {
    HTCHio_InvalidateList(fs->hioHandle, list, C);
    HTCFs_LogInfo(HTC_MSG_CONTAINER_HEADERS_INVALID, static_cast<int>(c->number), d && d->name ? d->name : "");
  }
  HTCHio_ReleaseList(fs->hioHandle, list, C, 0);
  HTCFs_FreeHeaderList(fs, list);
  HTCFs_LockInstance(fs);
  c->headerList = nullptr;
  ++fs->fullCntrs;
  if (d) {
    ++d->fullCount;
    HTCFs_ListRemove(&d->writing, c);
    HTCFs_ListPushTail(&d->full, c);
  }
  HTCFs_UnlockInstance(fs);
  *error = e;
}
