// The compactor: compactor threads that move the live objects of collected
// containers into destination containers and return the emptied sources
// to their device's empty containers.
//
// A source is read whole: its header records, and every data block that a
// live record claims. Its records are then moved one by one, each with the
// blocks of its first (or only) run, under the object's access stripe held
// for writing and its mutex stripe: the header buffer and the block
// buffers themselves move to their new places in the header and block
// caches, so that a reader that holds them keeps reading the same bytes.
// Records that link to a moved one (variant lists, extent chains) are
// rewritten in memory.
//
// The device holds a whole copy of every object at every moment, so that
// a crash loses none: a destination's blocks are written as they fill and
// its records when it ends; the linked records elsewhere are written right
// after them; and only then are the sources whose records have all moved
// out freed on the device. Until a source is freed it keeps its records
// and blocks as they were, and the consistency check of the next start
// keeps one of the two copies of an object it finds.
#include "server/cache/compactor.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "server/cache/block_cache.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_internal.h"
#include "server/cache/container_writer.h"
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

constexpr int kIdle = 0, kCompacting = 1, kEnded = 2;
// Device states of a device being compacted that a writer uses too.
constexpr uint32_t kDevCompactEmpty = 7, kDevCompactWrite = 8, kDevCompactFull = 9;

const char* nameOf(const HTCDevice* d) { return d->name ? d->name : ""; }

void logFailure(uint16_t container, const HTCDevice* d, int e) {
  char text[HTC_ERROR_TEXT];
  HTCFs_LogError(HTC_MSG_COMPACT_CONTAINER_FAILED, static_cast<int>(container), nameOf(d), HTCNls_ErrorText(e, text));
}

bool inMiddle(const HTCDevice* d, const HTCContainer* c) { return c->number >= d->lo && c->number <= d->hi; }

// Mutex held: an empty container goes back to its device by the placement
// rule, counted empty unless it becomes the current one.
void placeEmpty(HTCFsHandle* fs, HTCDevice* d, HTCContainer* c) {
  uint32_t before = d->emptyCount;
  HTCFs_PlaceEmptyContainer(d, c);
  fs->emptyCntrs += d->emptyCount - before;
}

}  // namespace

struct HTCCompactorThread {
  pthread_t thread;
  HTCFsHandle* fsHandle;
  pthread_cond_t ended;  // on CLOCK_MONOTONIC
  int state;
  HTCDevice* device;
  HTCContainer* source;
  HTCContainer* destination;
  uint16_t destinationGeneration;
  std::vector<uint8_t> liveMap;                      // D
  std::vector<HTCDataBlock*> destinationBlocks;      // D
  std::vector<HTCDataBlock*> sourceBlocks;           // D
  std::vector<HTCHeaderBuffer*> destinationHeaders;  // H, 0 the container record
  std::vector<HTCHeaderBuffer*> sourceHeaders;       // H
  uint32_t sourceIndex;
  uint32_t destinationHeaderCount;
  uint32_t blocksWritten;
  uint32_t blocksUsed;
  // Records outside the source and the destination whose links a move
  // changed, referenced; written once the destination is.
  std::vector<HTCHeaderBuffer*> relinked;
  // Sources whose records have all moved out, with their container
  // records: freed once the destination is written.
  std::vector<std::pair<HTCContainer*, HTCHeaderBuffer*>> finished;
  HTCCompactorThread* next;
  HTCCompactorThread* prev;
};

namespace {

using Thread = HTCCompactorThread;

HTCLocation at(const HTCContainer* c, uint32_t slot) { return {c->deviceId, c->number, static_cast<uint16_t>(slot)}; }

bool inContainer(const HTCLocation& l, const HTCContainer* c) {
  return c && l.device == c->deviceId && l.container == c->number;
}

// Drops the source's records and blocks from the compactor's hands; the
// records leave the header cache unwritten.
void dropSource(Thread* t) {
  HTCFsHandle* fs = t->fsHandle;
  for (HTCDataBlock*& b : t->sourceBlocks) {
    if (b) HTCBio_Release(fs->bioHandle, b, HTC_BIO_RELEASE_NONE);
    b = nullptr;
  }
  for (HTCHeaderBuffer*& h : t->sourceHeaders) {
    if (!h) continue;
    HTCHio_Forget(fs->hioHandle, h);
    HTCHio_Release(fs->hioHandle, h, 0);
    h = nullptr;
  }
}

void dropPending(Thread* t);

void dropDestination(Thread* t) {
  HTCFsHandle* fs = t->fsHandle;
  for (uint32_t k = t->blocksWritten; k < t->blocksUsed; ++k) {
    if (t->destinationBlocks[k]) HTCBio_Release(fs->bioHandle, t->destinationBlocks[k], HTC_BIO_RELEASE_NONE);
  }
  for (uint32_t s = 0; s < t->destinationHeaderCount; ++s) {
    if (!t->destinationHeaders[s]) continue;
    HTCHio_Forget(fs->hioHandle, t->destinationHeaders[s]);
    HTCHio_Release(fs->hioHandle, t->destinationHeaders[s], 0);
  }
  std::fill(t->destinationBlocks.begin(), t->destinationBlocks.end(), nullptr);
  std::fill(t->destinationHeaders.begin(), t->destinationHeaders.end(), nullptr);
  t->destination = nullptr;
  dropPending(t);
}

// The first block and block count of a record's own run: that of an
// extent record, or the blocks of an object without extents. False for
// any other record.
bool runOf(HTCFsHandle* fs, HTCHeaderBuffer* h, uint32_t* first, uint32_t* count) {
  const unsigned char kind = get(h, rec::Head::kind);
  if (kind == HTC_KIND_EXTENT) {
    *first = get(h, rec::Extent::firstBlock);
    *count = get(h, rec::Extent::blockCount);
    return true;
  }
  if ((kind == HTC_KIND_FILE || kind == HTC_KIND_VARIANT) && !(get(h, rec::Head::flags) & HTC_F_EXTENTS)) {
    *first = get(h, firstBlockField(h));
    *count = HTCLayout_ObjectBlocks(get(h, nameLengthField(h)), get(h, sizeField(h)), fs->blockSize);
    return true;
  }
  return false;
}

// Reads the source's records and every live block. *skip is set for a
// container too full of live data to be worth compacting, which is marked
// full again.
int readContainer(Thread* t, bool* skip) {
  HTCFsHandle* fs = t->fsHandle;
  HTCContainer* c = t->source;
  const uint32_t H = fs->cntrSize, D = fs->blksPerCntr;
  *skip = false;
  int e = HTC_OK;
  HTCHio_ReadList(fs->hioHandle, c->deviceId, c->number, 0, t->sourceHeaders.data(), H, &e);
  if (e != HTC_OK) {
    std::fill(t->sourceHeaders.begin(), t->sourceHeaders.end(), nullptr);
    return e;
  }
  std::fill(t->liveMap.begin(), t->liveMap.end(), 0);
  uint32_t live = 0;
  for (uint32_t s = 1; s < H && e == HTC_OK; ++s) {
    uint32_t first = 0, count = 0;
    if (!runOf(fs, t->sourceHeaders[s], &first, &count)) continue;
    if (count == 0 || first + count > D) {
      e = HTC_E_IO;  // a record claiming blocks the container does not have
      break;
    }
    for (uint32_t k = first; k < first + count; ++k) {
      if (!t->liveMap[k]) ++live;
      t->liveMap[k] = 1;
    }
  }
  HTC_TRACE(HTC_TRACE_COMPACT, "  HTCCompact_ReadContainer:  D %d C %d Blocks %d / %d \n", c->deviceId, c->number, live,
            D);
  if (e == HTC_OK && live >= D * HTC_COMPACT_LIVE_PERCENT / 100) {
    HTCHeaderBuffer* h0 = t->sourceHeaders[0];
    put(h0, rec::Head::flags, HTC_CNTR_FULL);
    HTCHio_Write(fs->hioHandle, h0, &e);
    HTCHio_ReleaseList(fs->hioHandle, t->sourceHeaders.data(), H, 1);
    std::fill(t->sourceHeaders.begin(), t->sourceHeaders.end(), nullptr);
    *skip = true;
    return e;
  }
  // The live blocks, read in batches of the compactor's size.
  const uint32_t batch = fs->compactSize ? fs->compactSize : fs->extentSize;
  std::vector<uint32_t> pending;
  auto waitPending = [&]() {
    for (uint32_t k : pending) {
      int r = HTC_OK;
      HTCBio_WaitRead(fs->bioHandle, t->sourceBlocks[k], &r);
      if (r != HTC_OK && e == HTC_OK) e = r;
    }
    pending.clear();
  };
  for (uint32_t k = 0; k < D && e == HTC_OK; ++k) {
    if (!t->liveMap[k]) continue;
    HTCBio_StartRead(fs->bioHandle, c->deviceId, c->number, static_cast<uint16_t>(k), &t->sourceBlocks[k], &e);
    if (e != HTC_OK) {
      t->sourceBlocks[k] = nullptr;
      break;
    }
    pending.push_back(k);
    if (pending.size() >= batch) waitPending();
  }
  waitPending();
  if (e != HTC_OK) dropSource(t);
  return e;
}

// Takes the next container of the device's to-compact list as the source.
int newSource(Thread* t, bool* skip) {
  HTCFsHandle* fs = t->fsHandle;
  HTCDevice* d = t->device;
  HTCFs_LockInstance(fs);
  HTCContainer* c = d->toCompact.head;
  HTCFs_ListRemove(&d->toCompact, c);
  c->flags |= HTC_CNTR_COMPACT_SRC;
  t->source = c;
  t->sourceIndex = 1;
  HTCFs_UnlockInstance(fs);
  int e = readContainer(t, skip);
  if (e != HTC_OK || *skip) {
    HTCFs_LockInstance(fs);
    HTCFs_ListPushTail(&d->full, c);
    ++d->fullCount;
    ++fs->fullCntrs;
    --fs->compactCntrs;
    c->flags &= static_cast<uint16_t>(~HTC_CNTR_COMPACT_SRC);
    t->source = nullptr;
    HTCFs_UnlockInstance(fs);
    return e;
  }
  // From here the source's records are kept in memory and go where they
  // move: changes made to them meanwhile are written there. The device
  // keeps the source as it is until it is freed.
  const uint32_t H = fs->cntrSize;
  HTCHio_MemorizeList(fs->hioHandle, t->sourceHeaders.data(), H);
  HTCWhdr_CancelList(fs, t->sourceHeaders.data(), H);
  return HTC_OK;
}

// A source whose records have all moved out waits, with its container
// record, for the destination to be written.
void finishSource(Thread* t) {
  HTCHeaderBuffer* h0 = t->sourceHeaders[0];
  t->sourceHeaders[0] = nullptr;
  dropSource(t);
  t->finished.emplace_back(t->source, h0);
  t->source = nullptr;
}

// Frees a finished source on the device: every record of it becomes free
// under a new generation, and the container goes back to the device's
// empty containers.
int freeSource(Thread* t, HTCContainer* c, HTCHeaderBuffer* h0) {
  HTCFsHandle* fs = t->fsHandle;
  HTCDevice* d = t->device;
  const uint32_t H = fs->cntrSize;
  const uint16_t generation = static_cast<uint16_t>(get(h0, rec::Head::generation) + 1);
  std::vector<HTCHeaderBuffer*> list(H, nullptr);
  int e = HTC_OK;
  HTCHio_FindOrAllocList(fs->hioHandle, c->deviceId, c->number, 1, list.data() + 1, H - 1, &e);
  if (e != HTC_OK) {
    logFailure(c->number, d, e);
    HTCHio_Forget(fs->hioHandle, h0);
    HTCHio_Release(fs->hioHandle, h0, 0);
  } else {
    for (uint32_t s = 1; s < H; ++s) {
      unsigned char* h = list[s]->header;
      memset(h, 0, HTC_HEADER_SIZE);
      HTCRec_put(h, rec::Head::kind, HTC_KIND_FREE);
      HTCRec_put(h, rec::Head::generation, generation);
      list[s]->openFlags = 0;
    }
    put(h0, rec::Head::flags, HTC_CNTR_EMPTY);
    put(h0, rec::Head::generation, generation);
    list[0] = h0;
    HTCHio_WriteList(fs->hioHandle, list.data(), H, &e);
    if (e != HTC_OK) logFailure(c->number, d, e);
    HTCHio_ReleaseList(fs->hioHandle, list.data(), H, 0);
  }
  HTCFs_LockInstance(fs);
  c->generation = generation;
  --fs->compactCntrs;
  placeEmpty(fs, d, c);
  if ((d->state == HTC_DEV_COMPACT || d->state == kDevCompactFull) && d->empty.head) {
    d->state = kDevCompactEmpty;
    HTCFs_QueueAppend(&fs->writerQueue, d);
    HTCWrtr_Kick(fs);
  }
  c->flags &= static_cast<uint16_t>(~HTC_CNTR_COMPACT_SRC);
  HTCFs_UnlockInstance(fs);
  return e;
}

// Writes the linked records that moves changed. The header writer's lock
// keeps its own writes of them apart.
int writeRelinked(Thread* t) {
  HTCFsHandle* fs = t->fsHandle;
  std::vector<HTCHeaderBuffer*>& r = t->relinked;
  if (r.empty()) return HTC_OK;
  // One write of each, however many moves changed it.
  std::sort(r.begin(), r.end());
  std::vector<HTCHeaderBuffer*> once;
  for (size_t k = 0; k < r.size(); ++k) {
    if (k > 0 && r[k] == r[k - 1]) {
      HTCHio_Release(fs->hioHandle, r[k], 1);
    } else {
      once.push_back(r[k]);
    }
  }
  r.clear();
  int e = HTC_OK;
  HTC_RWLock_ObtainWrite(0, &fs->hdrWriterLock);
  HTCHio_WriteRandomList(fs->hioHandle, once.data(), static_cast<uint32_t>(once.size()), &e);
  HTC_RWLock_ReleaseWrite(0, &fs->hdrWriterLock);
  HTCHio_ReleaseList(fs->hioHandle, once.data(), static_cast<uint32_t>(once.size()), 1);
  return e;
}

// After a failure: the linked records are let go (their changes are in
// memory only) and the finished sources are left out of every list; the
// restart that the failure asks for checks the device and rebuilds them.
void dropPending(Thread* t) {
  HTCFsHandle* fs = t->fsHandle;
  for (HTCHeaderBuffer* b : t->relinked) HTCHio_Release(fs->hioHandle, b, 1);
  t->relinked.clear();
  for (auto& [c, h0] : t->finished) {
    HTCHio_Forget(fs->hioHandle, h0);
    HTCHio_Release(fs->hioHandle, h0, 0);
    HTCFs_LockInstance(fs);
    c->flags &= static_cast<uint16_t>(~HTC_CNTR_COMPACT_SRC);
    HTCFs_UnlockInstance(fs);
  }
  t->finished.clear();
}

// Takes a destination: an empty container of the middle range from the
// compactor's end of the empty list when a writer can spare it, else the
// device's current empty container. Error 26 when there is none.
int newDestination(Thread* t) {
  HTCFsHandle* fs = t->fsHandle;
  HTCDevice* d = t->device;
  HTCFs_LockInstance(fs);
  HTCContainer* c = d->empty.tail;
  if (c && inMiddle(d, c) && (d->emptyCount > 1 || d->state == HTC_DEV_COMPACT)) {
    HTCFs_ListRemove(&d->empty, c);
    --d->emptyCount;
    --fs->emptyCntrs;
  } else {
    c = d->current;
    d->current = nullptr;
  }
  HTCFs_UnlockInstance(fs);
  if (!c) {
    HTC_TRACE(HTC_TRACE_COMPACT, " < HTCCompact_NewDstCntr: error %d\n", HTC_E_FULL);
    return HTC_E_FULL;
  }
  t->destinationHeaderCount = 1;
  t->blocksWritten = t->blocksUsed = 0;
  int e = HTC_OK;
  HTCHio_Read(fs->hioHandle, c->deviceId, c->number, 0, &t->destinationHeaders[0], &e);
  if (e != HTC_OK) {
    logFailure(c->number, d, e);
    t->destinationHeaders[0] = nullptr;
    t->destinationHeaderCount = 0;
    HTCFs_LockInstance(fs);
    placeEmpty(fs, d, c);
    HTCFs_UnlockInstance(fs);
    return e;
  }
  HTCHeaderBuffer* h0 = t->destinationHeaders[0];
  const uint16_t generation = static_cast<uint16_t>(get(h0, rec::Head::generation) + 1);
  put(h0, rec::Head::generation, generation);
  put(h0, rec::Head::flags, HTC_CNTR_FULL);
  HTCFs_LockInstance(fs);
  c->generation = generation;
  HTCFs_UnlockInstance(fs);
  t->destinationGeneration = generation;
  t->destination = c;
  return HTC_OK;
}

// Writes what the destination holds and hands it to its device's full
// containers (see below for one that took no block).
int endDestination(Thread* t) {
  HTCFsHandle* fs = t->fsHandle;
  HTCDevice* d = t->device;
  HTCContainer* c = t->destination;
  int e = HTC_OK;
  const uint32_t rest = t->blocksUsed - t->blocksWritten;
  if (rest > 0) {
    HTCDataBlock** blocks = t->destinationBlocks.data() + t->blocksWritten;
    HTCBio_WriteList(fs->bioHandle, blocks, rest, &e);
    if (e != HTC_OK) {
      logFailure(c->number, d, e);
      dropDestination(t);
      return e;
    }
    HTCBio_ReleaseList(fs->bioHandle, blocks, rest, HTC_BIO_RELEASE_DATA);
    std::fill(t->destinationBlocks.begin(), t->destinationBlocks.end(), nullptr);
    t->blocksWritten = t->blocksUsed;
  }
  // A destination that took nothing goes back to the empty containers
  // under container order; under the value policies it counts as full,
  // and the collector takes it again.
  const bool unused = t->blocksUsed == 0 && fs->gcPolicy == 5;
  if (unused) put(t->destinationHeaders[0], rec::Head::flags, HTC_CNTR_EMPTY);
  HTCHio_WriteList(fs->hioHandle, t->destinationHeaders.data(), t->destinationHeaderCount, &e);
  HTCHio_ReleaseList(fs->hioHandle, t->destinationHeaders.data(), t->destinationHeaderCount, 1);
  std::fill(t->destinationHeaders.begin(), t->destinationHeaders.end(), nullptr);
  t->destination = nullptr;
  if (e == HTC_OK) e = writeRelinked(t);
  if (e != HTC_OK) {
    logFailure(c->number, d, e);
    dropPending(t);
    return e;
  }
  HTCFs_LockInstance(fs);
  if (unused) {
    placeEmpty(fs, d, c);
  } else {
    ++d->fullCount;
    ++fs->fullCntrs;
    // Under container order the newest content goes where the collector
    // takes next; otherwise it is the newest.
    if (fs->gcPolicy == 5) {
      HTCFs_ListPushHead(&d->full, c);
    } else {
      HTCFs_ListPushTail(&d->full, c);
    }
  }
  HTCFs_UnlockInstance(fs);
  // Every object of the finished sources now lies whole in the
  // destinations written: the sources can go.
  int kept = HTC_OK;
  for (auto& [source, h0] : t->finished) {
    int r = freeSource(t, source, h0);
    if (kept == HTC_OK) kept = r;
  }
  t->finished.clear();
  return kept;
}

// Moves one record from the source to destination slot `slot`: its
// header buffer takes the new location in the header cache, the new
// generation, and its hash entry follows a file or variant.
int moveHeader(Thread* t, HTCHeaderBuffer* h, uint32_t fromSlot, uint32_t slot) {
  HTCFsHandle* fs = t->fsHandle;
  const HTCLocation old = locationOf(h);
  const HTCLocation to = at(t->destination, slot);
  const unsigned char kind = get(h, rec::Head::kind);
  const unsigned char* id = bytesOf(h, rec::Object::fileId);
  int e = HTC_OK;
  if (kind == HTC_KIND_FILE && !(h->openFlags & (HTC_HB_UNHASHED | HTC_HB_DELISTED))) {
    HTCHash_Remove(fs->hashHandle, id, old.device, old.container, old.slot);
    HTCHash_Insert(fs->hashHandle, id, to.device, to.container, to.slot, &e);
    if (e != HTC_OK) h->openFlags |= HTC_HB_DELISTED | HTC_HB_DOOMED;
  } else if (kind == HTC_KIND_VARIANT && !(h->openFlags & HTC_HB_UNHASHED)) {
    const unsigned char* vid = bytesOf(h, rec::Variant::variantId);
    HTCHash_RemoveVariant(fs->hashHandle, id, vid, old.device, old.container, old.slot);
    HTCHash_InsertVariant(fs->hashHandle, id, vid, to.device, to.container, to.slot, &e);
    if (e != HTC_OK) h->openFlags |= HTC_HB_UNHASHED | HTC_HB_DOOMED;
  }
  // A record that lost its hash entry stays in the source and is freed
  // with it.
  if (e != HTC_OK) return e;
  HTCHio_Invalidate(fs->hioHandle, h);
  HTCHio_Insert(fs->hioHandle, to.device, to.container, to.slot, h, &e);
  HTC_ASSERT(e == HTC_OK);
  put(h, rec::Head::generation, t->destinationGeneration);
  t->destinationHeaders[slot] = h;
  t->sourceHeaders[fromSlot] = nullptr;
  ++t->destinationHeaderCount;
  return HTC_OK;
}

// Moves a run of source blocks to the next free destination blocks;
// returns the first of them in *to.
int moveBlocks(Thread* t, uint32_t first, uint32_t count, uint16_t* to) {
  HTCFsHandle* fs = t->fsHandle;
  if (count == 0 || first + count > fs->blksPerCntr) return HTC_E_IO;
  for (uint32_t k = first; k < first + count; ++k) {
    // A block that was not read, or that another record took already.
    if (!t->sourceBlocks[k]) return HTC_E_IO;
  }
  HTCDataBlock** blocks = t->sourceBlocks.data() + first;
  const uint32_t dst = t->blocksUsed;
  HTCBio_InvalidateList(fs->bioHandle, blocks, count);
  int e = HTC_OK;
  HTCBio_InsertList(fs->bioHandle, t->destination->deviceId, t->destination->number, static_cast<uint16_t>(dst), blocks,
                    count, &e);
  for (uint32_t k = 0; k < count; ++k) {
    t->destinationBlocks[dst + k] = blocks[k];
    blocks[k] = nullptr;
  }
  t->blocksUsed += count;
  *to = static_cast<uint16_t>(dst);
  return e;
}

// Rewrites the link `field` of the record at `loc` to `value`. A record in the
// source or the destination changes in memory and moves or is written with
// its container; any other is read, changed and, when it is on a device,
// kept to be written after the destination. File stripes held.
int relink(Thread* t, const HTCLocation& loc, HTCRecField<HTCLocation> field, const HTCLocation& value) {
  HTCFsHandle* fs = t->fsHandle;
  if (HTCLocation_isNone(loc) || loc.device >= HTC_DEVICE_TEMP) return HTC_OK;
  if (inContainer(loc, t->destination) || inContainer(loc, t->source)) {
    auto& list = inContainer(loc, t->destination) ? t->destinationHeaders : t->sourceHeaders;
    HTCHeaderBuffer* b = loc.slot < list.size() ? list[loc.slot] : nullptr;
    if (!b) return HTC_E_IO;
    put(b, field, value);
    return HTC_OK;
  }
  HTCHeaderBuffer* b = nullptr;
  int e = HTC_OK;
  HTCHio_Read(fs->hioHandle, loc.device, loc.container, loc.slot, &b, &e);
  if (e != HTC_OK) return e;
  put(b, field, value);
  if (HTCHio_IsOnDisk(fs->hioHandle, b)) {
    t->relinked.push_back(b);
  } else {
    // Not on the device yet: its container's writer writes it.
    HTCHio_Release(fs->hioHandle, b, 1);
  }
  return HTC_OK;
}

// The links of a moved file or variant record: the variant list around it.
int relinkOwner(Thread* t, HTCHeaderBuffer* h) {
  const HTCLocation self = locationOf(h);
  if (!isVariant(h)) return relink(t, get(h, rec::File::firstVariant), rec::Variant::previous, self);
  const HTCLocation previous = get(h, rec::Variant::previous);
  int e = HTC_OK;
  if (!HTCLocation_isNone(previous) && previous.device < HTC_DEVICE_TEMP) {
    // The record before it is its file or a variant: the forward link of
    // its kind.
    HTCHeaderBuffer* p = nullptr;
    HTCHio_Read(t->fsHandle->hioHandle, previous.device, previous.container, previous.slot, &p, &e);
    if (e != HTC_OK) return e;
    const HTCRecField<HTCLocation> field =
        get(p, rec::Head::kind) == HTC_KIND_FILE ? rec::File::firstVariant : rec::Variant::next;
    HTCHio_Release(t->fsHandle->hioHandle, p, 1);
    e = relink(t, previous, field, self);
  }
  if (e == HTC_OK) e = relink(t, get(h, rec::Variant::next), rec::Variant::previous, self);
  return e;
}

// Moves a record with the blocks of its own run to the next free places of
// the destination, and points its first-block field (`field`) at them.
int moveWithRun(Thread* t, HTCHeaderBuffer* h, uint32_t s, HTCRecField<uint16_t> field) {
  uint32_t first = 0, count = 0;
  runOf(t->fsHandle, h, &first, &count);
  uint16_t to = 0;
  int e = moveHeader(t, h, s, t->destinationHeaderCount);
  if (e == HTC_OK) e = moveBlocks(t, first, count, &to);
  if (e == HTC_OK) put(h, field, to);
  return e;
}

// Moves the record at source slot s with the blocks of its first run:
// an object without extents with its blocks, one with extents with its
// first extent record (placed right after it), an extent record with its
// blocks. File stripes held.
int moveRecord(Thread* t, uint32_t s) {
  HTCHeaderBuffer* h = t->sourceHeaders[s];
  const unsigned char kind = get(h, rec::Head::kind);
  if (kind == HTC_KIND_EXTENT) {
    // The first extent moves with its owner, which lies before it in the
    // same container.
    if (get(h, rec::Extent::sequence) == 0) return HTC_OK;
    int e = moveWithRun(t, h, s, rec::Extent::firstBlock);
    if (e != HTC_OK) return e;
    const HTCLocation self = locationOf(h);
    e = relink(t, get(h, rec::Extent::previous), rec::Extent::next, self);
    if (e == HTC_OK) e = relink(t, get(h, rec::Extent::next), rec::Extent::previous, self);
    return e;
  }
  const HTCRecField<uint16_t> firstField = firstBlockField(h);
  if (!(get(h, rec::Head::flags) & HTC_F_EXTENTS)) {
    int e = moveWithRun(t, h, s, firstField);
    return e == HTC_OK ? relinkOwner(t, h) : e;
  }
  // With extents: the first extent record lies in the owner's container at
  // the slot of its first-block field.
  const uint32_t xs = get(h, firstField);
  HTCHeaderBuffer* x = xs < t->sourceHeaders.size() ? t->sourceHeaders[xs] : nullptr;
  if (!x || get(x, rec::Head::kind) != HTC_KIND_EXTENT || get(x, rec::Extent::sequence) != 0 ||
      memcmp(bytesOf(x, rec::Object::fileId), bytesOf(h, rec::Object::fileId), HTC_FILE_ID_SIZE) != 0) {
    return HTC_E_IO;
  }
  const uint32_t slot = t->destinationHeaderCount;
  int e = moveHeader(t, h, s, slot);
  if (e != HTC_OK) return e;
  put(h, firstField, static_cast<uint16_t>(slot + 1));
  e = moveWithRun(t, x, xs, rec::Extent::firstBlock);
  if (e != HTC_OK) return e;
  put(x, rec::Extent::previous, locationOf(h));
  e = relinkOwner(t, h);
  if (e == HTC_OK) e = relink(t, get(x, rec::Extent::next), rec::Extent::previous, locationOf(x));
  return e;
}

// Moves records while the destination has room for another run.
int moveExtents(Thread* t) {
  HTCFsHandle* fs = t->fsHandle;
  const uint32_t H = fs->cntrSize, D = fs->blksPerCntr, E = fs->extentSize;
  const uint32_t batch = fs->compactSize ? fs->compactSize : E;
  int kept = HTC_OK;
  while (t->sourceIndex < H && t->blocksUsed + E <= D && t->destinationHeaderCount + 2 <= H) {
    const uint32_t s = t->sourceIndex;
    HTCHeaderBuffer* h = t->sourceHeaders[s];
    const unsigned char kind = h ? get(h, rec::Head::kind) : 0;
    if (kind == HTC_KIND_FILE || kind == HTC_KIND_VARIANT || kind == HTC_KIND_EXTENT) {
      const uint32_t i = HTC_LockIndex(bytesOf(h, rec::Object::fileId));
      HTC_RWLock_ObtainRead(i, &fs->hdrWriterLock);
      HTC_RWLock_ObtainWrite(i, &fs->extentLocks);
      HTC_Mutex_Lock(i, &fs->fileMutexes);
      int e = HTC_OK;
      if (get(h, rec::Head::kind) == HTC_KIND_FREE) {
        // Deleted while it waited for the stripes.
        HTCHio_Forget(fs->hioHandle, h);
        HTCHio_Release(fs->hioHandle, h, 0);
        t->sourceHeaders[s] = nullptr;
      } else {
        e = moveRecord(t, s);
      }
      HTC_Mutex_Unlock(i, &fs->fileMutexes);
      HTC_RWLock_ReleaseWrite(i, &fs->extentLocks);
      HTC_RWLock_ReleaseRead(i, &fs->hdrWriterLock);
      if (e != HTC_OK && kept == HTC_OK) {
        logFailure(t->source->number, t->device, e);
        kept = e;
      }
    } else if (h) {
      HTCHio_Forget(fs->hioHandle, h);
      HTCHio_Release(fs->hioHandle, h, 0);
      t->sourceHeaders[s] = nullptr;
    }
    while (t->blocksUsed - t->blocksWritten >= batch) {
      HTCDataBlock** blocks = t->destinationBlocks.data() + t->blocksWritten;
      int e = HTC_OK;
      HTCBio_WriteList(fs->bioHandle, blocks, batch, &e);
      if (e != HTC_OK) {
        logFailure(t->destination->number, t->device, e);
        kept = e;
      }
      HTCBio_ReleaseList(fs->bioHandle, blocks, batch, HTC_BIO_RELEASE_NONE);
      std::fill(blocks, blocks + batch, nullptr);
      t->blocksWritten += batch;
    }
    ++t->sourceIndex;
  }
  return kept;
}

// Compacts every container of the device's to-compact list.
void compactDevice(Thread* t) {
  HTCFsHandle* fs = t->fsHandle;
  HTCDevice* d = t->device;
  const uint32_t H = fs->cntrSize, D = fs->blksPerCntr, E = fs->extentSize;
  for (;;) {
    int e = HTC_OK;
    if (!t->destination && HTCFs_ShutdownRequested(fs)) break;
    if (t->destination && (t->blocksUsed + E > D || t->destinationHeaderCount + 2 > H)) e = endDestination(t);
    if (e == HTC_OK && !t->destination) e = newDestination(t);
    if (e == HTC_OK && t->source && t->sourceIndex >= H) finishSource(t);
    if (e == HTC_OK && !t->source) {
      HTCFs_LockInstance(fs);
      while (!t->source && d->toCompact.head && !(fs->flags & HTCFS_SHUTDOWN)) {
        HTCFs_UnlockInstance(fs);
        bool skip = false;
        e = newSource(t, &skip);
        HTCFs_LockInstance(fs);
        if (e != HTC_OK) break;
      }
      HTCFs_UnlockInstance(fs);
      if (e == HTC_OK && !t->source) {
        if (t->destination) e = endDestination(t);
        if (e != HTC_OK) HTCFs_ScheduleRestart(fs);
        break;
      }
    }
    if (e == HTC_OK && t->source && t->destination) e = moveExtents(t);
    if (e != HTC_OK) HTCFs_ScheduleRestart(fs);
  }
  // Left with a source by a failure: the restart rebuilds the lists.
  dropPending(t);
  if (t->source) {
    dropSource(t);
    HTCFs_LockInstance(fs);
    t->source->flags &= static_cast<uint16_t>(~HTC_CNTR_COMPACT_SRC);
    t->source = nullptr;
    HTCFs_UnlockInstance(fs);
  }
}

// Mutex held: the device goes back to the writers when it has empty
// containers, else to the collector.
void releaseDevice(HTCFsHandle* fs, HTCDevice* d) {
  HTCFs_LogInfo(HTC_MSG_COMPACT_FINISHED, nameOf(d), static_cast<int>(d->fullCount), static_cast<int>(d->emptyCount));
  const bool empty = d->empty.head != nullptr;
  switch (d->state) {
    case HTC_DEV_COMPACT:
    case kDevCompactFull:
      if (empty) {
        d->state = HTC_DEV_EMPTY;
        HTCFs_QueueAppend(&fs->writerQueue, d);
        HTCWrtr_Kick(fs);
      } else {
        d->state = HTC_DEV_FULL;
        HTCFs_QueueAppend(&fs->gcQueue, d);
        HTCGc_Kick(fs);
      }
      break;
    case kDevCompactEmpty:
      d->state = HTC_DEV_EMPTY;  // already in the writer queue
      break;
    case kDevCompactWrite: d->state = HTC_DEV_WRITE; break;
    default: break;
  }
}

void* compactorThread(void* arg) {
  auto* t = static_cast<Thread*>(arg);
  HTCFsHandle* fs = t->fsHandle;
  HTCFs_CallThreadStart();
  HTC_TRACE(HTC_TRACE_COMPACT, "> HTCCompact_Thread: thread %p\n", arg);
  HTCFs_LockInstance(fs);
  while (!(fs->flags & HTCFS_SHUTDOWN)) {
    if (!fs->compactQueue.head) {
      HTCFs_WaitCond(fs, &fs->compactCond, nullptr);
      continue;
    }
    t->state = kCompacting;
    HTCDevice* d = fs->compactQueue.head;
    HTCFs_QueueRemove(&fs->compactQueue, d);
    ++fs->devicesCompacting;
    d->state = HTC_DEV_COMPACT;
    t->device = d;
    HTCFs_LogInfo(HTC_MSG_COMPACT_STARTING, nameOf(d));
    HTCFs_UnlockInstance(fs);
    compactDevice(t);
    HTCFs_LockInstance(fs);
    releaseDevice(fs, d);
    t->device = nullptr;
    t->state = kIdle;
    --fs->devicesCompacting;
  }
  t->state = kEnded;
  pthread_cond_broadcast(&t->ended);
  HTCFs_UnlockInstance(fs);
  HTC_TRACE(HTC_TRACE_COMPACT, "< HTCCompact_Thread: thread %p\n", arg);
  return nullptr;
}

}  // namespace

void HTCCompact_StartThread(HTCFsHandle* fs, int* error) {
  auto* t = new (std::nothrow) Thread{};
  if (!t) {
    *error = HTC_E_NO_MEMORY;
    return;
  }
  t->fsHandle = fs;
  try {
    t->liveMap.resize(fs->blksPerCntr);
    t->destinationBlocks.resize(fs->blksPerCntr);
    t->sourceBlocks.resize(fs->blksPerCntr);
    t->destinationHeaders.resize(fs->cntrSize);
    t->sourceHeaders.resize(fs->cntrSize);
  } catch (const std::bad_alloc&) {
    delete t;
    *error = HTC_E_NO_MEMORY;
    return;
  }
  int r = HTCFs_InitCond(&t->ended);
  if (r != 0) {
    delete t;
    *error = HTCFs_ThreadError(r);
    return;
  }
  HTCFs_LockInstance(fs);
  t->state = kIdle;
  r = pthread_create(&t->thread, nullptr, compactorThread, t);
  if (r == 0) {
    t->next = fs->compactors;
    if (t->next) t->next->prev = t;
    fs->compactors = t;
    ++fs->compactorsRunning;
  }
  HTCFs_UnlockInstance(fs);
  if (r != 0) {
    pthread_cond_destroy(&t->ended);
    delete t;
    *error = HTCFs_ThreadError(r);
    return;
  }
  *error = HTC_OK;
}

void HTCCompact_StopThreads(HTCFsHandle* fs) {
  HTCFs_LockInstance(fs);
  pthread_cond_broadcast(&fs->compactCond);
  while (Thread* t = fs->compactors) {
    while (t->state != kEnded) {
      pthread_cond_broadcast(&fs->compactCond);
      struct timespec d = HTCFs_DeadlineIn(HTCFs_PollSeconds());
      HTCFs_WaitCond(fs, &t->ended, &d);
    }
    fs->compactors = t->next;
    if (fs->compactors) fs->compactors->prev = nullptr;
    --fs->compactorsRunning;
    HTCFs_UnlockInstance(fs);
    pthread_join(t->thread, nullptr);
    pthread_cond_destroy(&t->ended);
    delete t;
    HTCFs_LockInstance(fs);
  }
  HTCFs_UnlockInstance(fs);
}

void HTCCompact_Kick(HTCFsHandle* fs) {
  HTC_ASSERT(HTCFs_HoldsInstance(fs));
  if (fs->compactQueue.head && fs->devicesCompacting < fs->nCompactors) pthread_cond_signal(&fs->compactCond);
}
