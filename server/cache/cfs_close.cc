// Attributes, deletion and close of cached files. Deletion is deferred: a
// doomed file or variant is gone from look-ups at once and is removed by
// the close that leaves it without users, when its records become free on
// the devices and the delete callbacks hear of it.
#include <string.h>

#include <vector>

#include "server/cache/cfs_internal.h"
#include "server/cache/container_writer.h"
#include "server/cache/file_hash.h"
#include "server/cache/header_writer.h"
#include "server/cache/ref_count.h"
#include "server/cache/store_hooks.h"

using namespace htcfs;

namespace {

// Headers freed by a removal, written in batches of this many.
constexpr uint32_t kRemovalBatch = 64;
// A bound on the records of one chain, far beyond any real one.
constexpr uint32_t kMaxChain = 1u << 20;

bool inTempContainer(const HTCHeaderBuffer* b, const HTCContainer* tmp) {
  return tmp && b->deviceId == tmp->deviceId && b->container == tmp->number;
}

// Records freed by a removal: those on a device are written in batches,
// the others (in containers not yet written) only change in memory.
class FreedBatch {
 public:
  explicit FreedBatch(HTCFsHandle* fs) : fs_(fs) {}
  ~FreedBatch() { flush(); }
  // Takes over the caller's reference.
  void add(HTCHeaderBuffer* b) {
    if (!HTCHio_IsOnDisk(fs_->hioHandle, b)) {
      HTCHio_Release(fs_->hioHandle, b, 0);
      return;
    }
    list_.push_back(b);
    if (list_.size() >= kRemovalBatch) flush();
  }
  void flush() {
    if (list_.empty()) return;
    int e = HTC_OK;
    HTCHio_WriteRandomList(fs_->hioHandle, list_.data(), static_cast<uint32_t>(list_.size()), &e);
    HTCHio_ReleaseList(fs_->hioHandle, list_.data(), static_cast<uint32_t>(list_.size()), 0);
    list_.clear();
    note(e);
  }
  void note(int e) {
    if (error_ == HTC_OK) error_ = e;
  }
  int error() const { return error_; }

 private:
  HTCFsHandle* fs_;
  std::vector<HTCHeaderBuffer*> list_;
  int error_ = HTC_OK;
};

// A free record keeps its id bytes, so that a header writer holding it
// still finds its stripe.
void makeFree(HTCHeaderBuffer* b) {
  put(b, rec::Head::kind, HTC_KIND_FREE);
  put(b, rec::Head::flags, 0);
  b->openFlags = 0;
}

// Frees the extent records of an object (from its first-block slot, in
// its own container); each freed record joins the batch.
void freeExtents(HTCFsHandle* fs, HTCHeaderBuffer* owner, FreedBatch* batch) {
  if (!(get(owner, rec::Head::flags) & HTC_F_EXTENTS)) return;
  HTCLocation at = {owner->deviceId, owner->container, get(owner, firstBlockField(owner))};
  for (uint32_t n = 0; !HTCLocation_isNone(at) && n < kMaxChain; ++n) {
    if (at.device >= HTC_DEVICE_TEMP) break;  // the chain ended before its last extent was placed
    HTCHeaderBuffer* x = nullptr;
    int e = HTC_OK;
    HTCHio_Read(fs->hioHandle, at.device, at.container, at.slot, &x, &e);
    if (e != HTC_OK) return batch->note(e);
    if (get(x, rec::Head::kind) != HTC_KIND_EXTENT) {
      HTCHio_Release(fs->hioHandle, x, 0);
      HTCFs_ScheduleRestart(fs);
      return;
    }
    at = get(x, rec::Extent::next);
    makeFree(x);
    batch->add(x);
  }
}

void countFiles(HTCFsHandle* fs, int files, int variants) {
  HTCFs_LockInstance(fs);
  fs->numCacheFiles += static_cast<uint32_t>(files);
  fs->numCacheVariants += static_cast<uint32_t>(variants);
  HTCFs_UnlockInstance(fs);
}

// The temporary file of a descriptor enters the hash at its close.
int hashInsertTempFile(HTCFileDesc* d) {
  HTCFsHandle* fs = d->fsHandle;
  FileLocks locks(fs, stripeOf(d));
  locks.fileWrite();
  locks.mutex();
  HTCHeaderBuffer* f = d->hdrp;
  f->openFlags &= static_cast<uint16_t>(~HTC_HB_UNHASHED);
  int e = HTC_OK;
  HTCHash_Insert(fs->hashHandle, d->fileId, f->deviceId, f->container, f->index, &e);
  if (e != HTC_OK) {
    f->openFlags |= HTC_HB_UNHASHED;
    (d->vhdrp ? d->vhdrp : f)->openFlags |= HTC_HB_DOOMED;
  }
  return e;
}

// The stripe of a record about to be removed, its file id copied to id.
uint32_t removalStripe(HTCHeaderBuffer* b, unsigned char* id) {
  memcpy(id, bytesOf(b, rec::Object::fileId), HTC_FILE_ID_SIZE);
  return HTC_LockIndex(id);
}

// Takes the locks of a removal and tells whether the record is still one
// of `kind`, doomed and without users.
bool removable(FileLocks& locks, HTCHeaderBuffer* b, unsigned char kind) {
  locks.extentRead();
  locks.fileWrite();
  locks.mutex();
  return get(b, rec::Head::kind) == kind && (b->openFlags & HTC_HB_DOOMED) && b->openUsers == 0;
}

void releaseHeader(HTCFsHandle* fs, HTCHeaderBuffer* b, const HTCContainer* tmp) {
  if (!b) return;
  if (inTempContainer(b, tmp)) HTCHio_Invalidate(fs->hioHandle, b);
  HTCHio_Release(fs->hioHandle, b, 0);
}

// What a closed descriptor still holds, given back: its headers, the
// extents read ahead, its blocks (those of its temporary container taken
// out of the cache) and its temporary container, then the descriptor.
void releaseDesc(HTCFsHandle* fs, HTCFileDesc* d, int* error) {
  releaseHeader(fs, d->hdrp, d->tmpCntr);
  releaseReadAhead(d);
  if (d->prevHdrp) HTCHio_Release(fs->hioHandle, d->prevHdrp, 0);
  releaseHeader(fs, d->vhdrp, d->tmpCntr);
  if (d->blockCount && d->blockList[0]) {
    for (uint32_t k = 0; k < d->blockCount; ++k) {
      HTCDataBlock* b = d->blockList[k];
      if (d->tmpCntr && b->deviceId == d->tmpCntr->deviceId && b->container == d->tmpCntr->number) {
        HTCBio_Invalidate(fs->bioHandle, b);
      }
    }
    HTCBio_ReleaseList(fs->bioHandle, d->blockList, d->blockCount, HTC_BIO_RELEASE_DATA);
  }
  HTCFs_FreeTempCntr(fs, d->tmpCntr);
  HTCFs_FreeFileDesc(fs, d);
  *error = HTC_OK;
}

}  // namespace

namespace htcfs {

void doomLocked(HTCFileDesc* d) {
  if (d->vhdrp) {
    d->vhdrp->openFlags |= HTC_HB_DOOMED;
    return;
  }
  HTCHeaderBuffer* f = d->hdrp;
  f->openFlags |= HTC_HB_DOOMED;
  if (get(f, rec::Head::kind) == HTC_KIND_FILE && !(f->openFlags & (HTC_HB_UNHASHED | HTC_HB_DELISTED))) {
    HTCHash_Remove(d->fsHandle->hashHandle, d->fileId, f->deviceId, f->container, f->index);
    f->openFlags |= HTC_HB_DELISTED;
  }
}

void closeDesc(HTCFileDesc** fdp, int* error) {
  HTCFileDesc* d = *fdp;
  HTCFsHandle* fs = d->fsHandle;
  *error = HTC_OK;
  if (d->mode & HTC_FD_TEMP) {
    if (hashInsertTempFile(d) == HTC_OK) {
      d->mode &= ~HTC_FD_TEMP;
      if (HTCFileDesc* old = d->replacedFdp) {
        d->replacedFdp = nullptr;
        int ignored = 0;
        {
          FileLocks locks(fs, stripeOf(old));
          locks.extentRead();
          locks.fileWrite();
          locks.mutex();
          doomLocked(old);
        }
        closeDesc(&old, &ignored);
      }
    }
  }
  if ((d->mode & HTC_FD_WRITE) && d->tmpCntr) {
    HTCHeaderBuffer* obj = d->vhdrp ? d->vhdrp : d->hdrp;
    bool doomed;
    {
      FileLocks m(fs, stripeOf(d));
      m.mutex();
      doomed = (obj->openFlags & HTC_HB_DOOMED) != 0;
    }
    int e = HTC_OK;
    // Every object keeps at least its first block: its name and header
    // area, so that a record always has the data block it counts.
    if (!doomed && d->extent == 0 && d->blockCount == 0) {
      HTCDataBlock* b = nullptr;
      HTCBio_Alloc(fs->bioHandle, &b, &e);
      if (e == HTC_OK) HTCBio_Insert(fs->bioHandle, d->tmpCntr->deviceId, d->tmpCntr->number, 0, b, &e);
      if (e == HTC_OK) {
        fillNewBlock(d, b, true);
        d->blockList[0] = b;
        d->blockCount = 1;
      } else if (b) {
        HTCBio_Release(fs->bioHandle, b, HTC_BIO_RELEASE_NONE);
      }
    }
    if (!doomed && e == HTC_OK && d->blockCount > 0) {
      HTCWrtr_AddExtent(fs, stripeOf(d), d->tmpCntr, d->hdrp, d->vhdrp, d->prevHdrp, d->prevCntrp, d->blockList,
                        d->blockCount, d->extent, 1, d->waitFlag, &d->cntrp, &d->prevHdrp, &d->prevCntrp, &e);
      memset(d->blockList, 0, sizeof d->blockList);
      d->blockCount = d->curBlock = 0;
    }
    if (e != HTC_OK) {
      FileLocks locks(fs, stripeOf(d));
      locks.extentRead();
      locks.mutex();
      obj->openFlags |= HTC_HB_DOOMED;
    }
    *error = e;
  }
  int ignored = 0;
  commonClose(fdp, &ignored);
}

bool markDirty(HTCFsHandle* fs, HTCHeaderBuffer* b) {
  if (b->openFlags & HTC_HB_DIRTY) return false;
  if (!HTCHio_IsOnDisk(fs->hioHandle, b)) return false;
  b->openFlags |= HTC_HB_DIRTY;
  if (b->openFlags & HTC_HB_QUEUED) return false;
  b->openFlags |= HTC_HB_QUEUED;
  return true;
}

}  // namespace htcfs

namespace {

// The close of a read claim that changes no record takes no lock of the
// file: the claim's file (not a variant) has other users, so this is not
// the last and a doomed copy is left for the last one to remove under the
// stripe; and the close falls in the second the open stamped as the last
// access, so the record stays as the open left it (the open queued it for
// the header writer). The use is dropped with one atomic step; any other
// close takes the stripe.
bool dropSharedRead(HTCFileDesc* d) {
  if (!d->readClaim || d->vhdrp || (d->mode & (HTC_FD_WRITE | HTC_FD_UPDATE | HTC_FD_TEMP))) return false;
  if (HTCRec_get(d->claimedFile, rec::File::lastAccess) != now32()) return false;
  return HTCRef_dropNotLast(&d->hdrp->openUsers);
}

}  // namespace

namespace htcfs {

void commonClose(HTCFileDesc** fdp, int* error) {
  HTCFileDesc* d = *fdp;
  *fdp = nullptr;
  HTCFsHandle* fs = d->fsHandle;
  HTC_ASSERT(d->hdrp);
  if (dropSharedRead(d)) return releaseDesc(fs, d, error);
  if ((d->mode & HTC_FD_TEMP) && d->replacedFdp) {
    // An aborted replacement: the copy it was to replace stays as it was,
    // released by its own descriptor's close.
    HTCFileDesc* old = d->replacedFdp;
    d->replacedFdp = nullptr;
    int ignored = 0;
    closeDesc(&old, &ignored);
  }
  const bool writer = (d->mode & HTC_FD_WRITE) != 0;
  const bool updater = (d->mode & HTC_FD_UPDATE) != 0;
  HTCHeaderBuffer* f = d->hdrp;
  HTCHeaderBuffer* v = d->vhdrp;
  bool removeFile = false, removeVariant = false, queueFile = false, queueVariant = false, doomed = false;
  {
    FileLocks locks(fs, stripeOf(d));
    locks.extentRead();
    locks.mutex();
    const uint32_t now = now32();
    if (writer && get(f, rec::File::loadDelay) == 0) {
      int64_t delay = static_cast<int64_t>(now) - static_cast<int64_t>(get(f, rec::File::sentTime));
      put(f, rec::File::loadDelay, static_cast<uint8_t>(delay < 1 ? 1 : delay > 255 ? 255 : delay));
    }
    if (writer || updater) (v ? v : f)->openFlags &= static_cast<uint16_t>(~HTC_HB_OPENLOCK);
    put(f, rec::File::lastAccess, now);
    HTC_ASSERT(f->openUsers > 0);
    --f->openUsers;
    if (v) {
      put(v, rec::Variant::lastAccess, now);
      HTC_ASSERT(v->openUsers > 0);
      --v->openUsers;
    }
    removeFile = f->openUsers == 0 && (f->openFlags & HTC_HB_DOOMED);
    removeVariant = v && v->openUsers == 0 && (v->openFlags & HTC_HB_DOOMED);
    if (!removeFile) {
      queueFile = markDirty(fs, f);
      if (v && !removeVariant) queueVariant = markDirty(fs, v);
    }
    if (updater) byteRef(f, rec::Head::flags) &= static_cast<uint8_t>(~HTC_F_UPDATING);
    doomed = (f->openFlags & HTC_HB_DOOMED) != 0;
    if (writer || (updater && !doomed)) locks.broadcast();
  }
  // The containers first: a record queued for the header writer may link
  // to records of a container that its last release writes.
  for (HTCContainer* c : {d->cntrp, d->prevCntrp}) {
    if (!c) continue;
    int r = HTC_OK;
    HTCWrtr_ReleaseContainer(fs, c, &r);
    if (r != HTC_OK) HTCFs_ScheduleRestart(fs);
  }
  if (queueFile) HTCWhdr_ScheduleWrite(fs, f);
  if (queueVariant) HTCWhdr_ScheduleWrite(fs, v);
  int e = HTC_OK;
  if (removeVariant) {
    HTCFsOps_InternalDeleteVariant(fs, v, &e);
    if (e != HTC_OK) HTCFs_ScheduleRestart(fs);
  }
  if (removeFile) {
    e = HTC_OK;
    HTCFsOps_InternalDeleteFile(fs, f, &e);
    if (e == HTC_OK) {
      HTCFs_CallDeleteCallbacks(d->fileId);
    } else {
      HTCFs_ScheduleRestart(fs);
    }
  }
  releaseDesc(fs, d, error);
}

}  // namespace htcfs

namespace {

// Reads or changes the records of an open file under its locks; a read
// claim's copies follow what the change did.
template <typename Change>
void markFile(HTCFileDesc* d, int* error, Change change) {
  DescCall call(d, error);
  if (!call.alive()) return;
  FileLocks locks(d->fsHandle, stripeOf(d));
  locks.extentRead();
  locks.mutex();
  change(d);
  if (d->readClaim) copyClaimedRecords(d);
  if (error) *error = HTC_OK;
}

void attrOf(const unsigned char* f, const unsigned char* o, HTCAttr* attr) {
  attr->expires = HTCRec_get(f, rec::File::expires);
  attr->last_modified = HTCRec_get(f, rec::File::lastModified);
  attr->max_unused = HTCRec_get(f, rec::File::maxUnused);
  attr->sent_time = HTCRec_get(f, rec::File::sentTime);
  attr->load_delay = HTCRec_get(f, rec::File::loadDelay);
  attr->state = HTCRec_get(f, rec::File::state);
  attr->last_access = HTCRec_get(o, lastAccessField(o));
  attr->size = HTCRec_get(o, sizeField(o));
  attr->flags = HTCRec_get(o, rec::Head::flags);
  attr->usage_count = HTCRec_get(o, usageField(o));
}

}  // namespace

void HTCFsOps_GetAttr(HTCFileDesc* fd, HTCAttr* attr) {
  if (!attr) return;
  DescCall call(fd, nullptr);
  if (!call.alive()) return;
  if (fd->readClaim) return attrOf(fd->claimedFile, fd->claimedObject, attr);
  FileLocks locks(fd->fsHandle, stripeOf(fd));
  locks.extentRead();
  locks.mutex();
  attrOf(fileRecordOf(fd), objectRecordOf(fd), attr);
}

void HTCFsOps_SetAttr(HTCFileDesc* fd, uint32_t mask, const HTCAttr* attr) {
  if (!attr) return;
  markFile(fd, nullptr, [mask, attr](HTCFileDesc* d) {
    HTCHeaderBuffer* f = d->hdrp;
    HTCHeaderBuffer* o = d->vhdrp ? d->vhdrp : f;
    const bool add = (mask & HTC_ATTR_ADD) != 0;
    auto set32 = [add](HTCHeaderBuffer* b, HTCRecField<uint32_t> at, uint32_t value) {
      put(b, at, add ? get(b, at) + value : value);
    };
    if (mask & HTC_ATTR_EXPIRES) set32(f, rec::File::expires, attr->expires);
    if (mask & HTC_ATTR_LAST_MODIFIED) set32(f, rec::File::lastModified, attr->last_modified);
    if (mask & HTC_ATTR_MAX_UNUSED) set32(f, rec::File::maxUnused, attr->max_unused);
    if (mask & HTC_ATTR_SENT_TIME) set32(f, rec::File::sentTime, attr->sent_time);
    if (mask & HTC_ATTR_LOAD_DELAY) {
      uint8_t& delay = byteRef(f, rec::File::loadDelay);
      delay = static_cast<uint8_t>(add ? delay + attr->load_delay : attr->load_delay);
      byteRef(f, rec::Head::flags) |= HTC_F_LOADDELAY;
    }
    if (mask & HTC_ATTR_STATE) {
      uint8_t& state = byteRef(f, rec::File::state);
      state = add ? static_cast<uint8_t>(state | attr->state) : attr->state;
    }
    if (mask & HTC_ATTR_LAST_ACCESS) set32(o, lastAccessField(o), attr->last_access);
    if (mask & HTC_ATTR_USAGE_COUNT) {
      uint16_t u = get(o, usageField(o));
      put(o, usageField(o), static_cast<uint16_t>(add ? u + attr->usage_count : attr->usage_count));
    }
  });
}

void HTCFsOps_ForceRevalidate(HTCFileDesc* d, int* error) {
  markFile(d, error, [](HTCFileDesc* x) {
    byteRef(x->hdrp, rec::Head::flags) |= HTC_F_REVALIDATE;
    if (x->fsHandle->keepExpired && (x->mode & HTC_FD_UPDATE)) x->mode = (x->mode & ~HTC_FD_UPDATE) | HTC_FD_READ;
  });
}

void HTCFsOps_MustRevalidate(HTCFileDesc* d, int* error) {
  markFile(d, error, [](HTCFileDesc* x) { byteRef(x->hdrp, rec::File::state) |= HTC_S_MUSTREVALIDATE; });
}

void HTCFsOps_AddCDFFlag(HTCFileDesc* d, int* error) {
  markFile(d, error, [](HTCFileDesc* x) { byteRef(x->hdrp, rec::Head::flags) |= HTC_F_CDF; });
}

int HTCFsOps_HasVariants(HTCFileDesc* d) {
  DescCall call(d, nullptr);
  if (!call.alive()) return 0;
  FileLocks locks(d->fsHandle, stripeOf(d));
  locks.mutex();
  return get(d->hdrp, rec::File::firstVariant).device != HTC_DEVICE_UNASSIGNED ? 1 : 0;
}

void HTCFsOps_GetReadWaitFlag(HTCFileDesc* d, int* flag) {
  DescCall call(d, nullptr);
  if (flag) *flag = call.alive() ? static_cast<int>(d->readState & HTC_FD_WAITED) : 0;
}

void HTCFsOps_DeleteFile(HTCFileDesc* d, int* error) {
  HTC_TRACE(HTC_TRACE_FSOPS, "> HTCFsOps_DeleteFile: fdp %p\n", static_cast<void*>(d));
  DescCall call(d, error);
  if (!call.alive()) return;
  FileLocks locks(d->fsHandle, stripeOf(d));
  locks.extentRead();
  locks.fileWrite();
  locks.mutex();
  doomLocked(d);
  *error = HTC_OK;
}

void HTCFsOps_AbortWrite(HTCFileDesc** fdp, int* error) {
  HTC_TRACE(HTC_TRACE_FSOPS, "> HTCFsOps_AbortWrite: fdp %p\n", static_cast<void*>(fdp ? *fdp : nullptr));
  HTCFileDesc* d = fdp ? *fdp : nullptr;
  DescCall call(d, error);
  if (!call.alive()) {
    if (fdp) {
      HTCFs_FreeDeadDesc(fdp);
      *fdp = nullptr;
    }
    return;
  }
  {
    FileLocks locks(d->fsHandle, stripeOf(d));
    locks.extentRead();
    locks.fileWrite();
    locks.mutex();
    doomLocked(d);
    locks.broadcast();
  }
  commonClose(fdp, error);
}

void HTCFsOps_Close(HTCFileDesc** fdp, int* error) {
  HTC_TRACE(HTC_TRACE_FSOPS, "> HTCFsOps_Close: fdp %p\n", static_cast<void*>(fdp ? *fdp : nullptr));
  int ignored = 0;
  if (!error) error = &ignored;
  if (!fdp || !*fdp) {
    *error = HTC_OK;
    return;
  }
  HTCFileDesc* d = *fdp;
  DescCall call(d, error);
  if (!call.alive()) {
    HTCFs_FreeDeadDesc(fdp);
    *fdp = nullptr;
    return;
  }
  closeDesc(fdp, error);
  HTC_TRACE(HTC_TRACE_FSOPS, "< HTCFsOps_Close: error %d\n", *error);
}

void HTCFsOps_internalExtInvalidate(HTCFsHandle* fs, HTCHeaderBuffer* hdrp, int* error) {
  *error = HTC_OK;
  if (get(hdrp, rec::Head::flags) & HTC_F_EXTENTS) {
    HTCLocation at = {hdrp->deviceId, hdrp->container, get(hdrp, firstBlockField(hdrp))};
    for (uint32_t n = 0; !HTCLocation_isNone(at) && at.device < HTC_DEVICE_TEMP && n < kMaxChain; ++n) {
      HTCHeaderBuffer* x = nullptr;
      int e = HTC_OK;
      HTCHio_Read(fs->hioHandle, at.device, at.container, at.slot, &x, &e);
      if (e != HTC_OK) break;
      int ignored = 0;
      HTCBio_FindAndInvalidateExt(fs->bioHandle, at.device, at.container, get(x, rec::Extent::firstBlock),
                                  get(x, rec::Extent::blockCount), &ignored);
      at = get(x, rec::Extent::next);
      HTCHio_Release(fs->hioHandle, x, 0);
    }
    return;
  }
  uint32_t blocks = HTCLayout_ObjectBlocks(get(hdrp, nameLengthField(hdrp)), get(hdrp, sizeField(hdrp)), fs->blockSize);
  int ignored = 0;
  HTCBio_FindAndInvalidateExt(fs->bioHandle, hdrp->deviceId, hdrp->container, get(hdrp, firstBlockField(hdrp)), blocks,
                              &ignored);
}

void HTCFsOps_InternalDeleteFile(HTCFsHandle* fs, HTCHeaderBuffer* f, int* error) {
  *error = HTC_OK;
  unsigned char id[HTC_FILE_ID_SIZE];
  FileLocks locks(fs, removalStripe(f, id));
  if (!removable(locks, f, HTC_KIND_FILE)) return;
  if (!(f->openFlags & (HTC_HB_UNHASHED | HTC_HB_DELISTED))) {
    HTCHash_Remove(fs->hashHandle, id, f->deviceId, f->container, f->index);
  }
  f->openFlags |= HTC_HB_DELISTED;
  countFiles(fs, -1, 0);
  locks.unlockMutex();
  int ignored = 0;
  HTCFsOps_internalExtInvalidate(fs, f, &ignored);
  // The variants leave the hash first, so that no open finds one of them
  // while the file's records are freed.
  const HTCLocation firstVariant = get(f, rec::File::firstVariant);
  FreedBatch batch(fs);
  std::vector<HTCHeaderBuffer*> variants;
  for (HTCLocation at = firstVariant;
       !HTCLocation_isNone(at) && at.device < HTC_DEVICE_TEMP && variants.size() < kMaxChain;) {
    HTCHeaderBuffer* v = nullptr;
    int e = HTC_OK;
    HTCHio_Read(fs->hioHandle, at.device, at.container, at.slot, &v, &e);
    if (e != HTC_OK) {
      batch.note(e);
      break;
    }
    if (get(v, rec::Head::kind) != HTC_KIND_VARIANT) {
      HTCHio_Release(fs->hioHandle, v, 0);
      HTCFs_ScheduleRestart(fs);
      break;
    }
    locks.mutex();
    if (!(v->openFlags & HTC_HB_UNHASHED)) {
      HTCHash_RemoveVariant(fs->hashHandle, id, bytesOf(v, rec::Variant::variantId), v->deviceId, v->container,
                            v->index);
      v->openFlags |= HTC_HB_UNHASHED;
      countFiles(fs, 0, -1);
    }
    locks.unlockMutex();
    HTCFsOps_internalExtInvalidate(fs, v, &ignored);
    at = get(v, rec::Variant::next);
    variants.push_back(v);
  }
  locks.unlockFile();
  freeExtents(fs, f, &batch);
  makeFree(f);
  HTCHio_Reference(fs->hioHandle, f);
  batch.add(f);
  for (HTCHeaderBuffer* v : variants) {
    freeExtents(fs, v, &batch);
    makeFree(v);
    batch.add(v);
  }
  batch.flush();
  *error = batch.error();
}

void HTCFsOps_InternalDeleteVariant(HTCFsHandle* fs, HTCHeaderBuffer* v, int* error) {
  *error = HTC_OK;
  unsigned char id[HTC_FILE_ID_SIZE];
  FileLocks locks(fs, removalStripe(v, id));
  if (!removable(locks, v, HTC_KIND_VARIANT)) return;
  if (!(v->openFlags & HTC_HB_UNHASHED)) {
    HTCHash_RemoveVariant(fs->hashHandle, id, bytesOf(v, rec::Variant::variantId), v->deviceId, v->container, v->index);
    v->openFlags |= HTC_HB_UNHASHED;
    countFiles(fs, 0, -1);
  }
  locks.unlockMutex();
  int ignored = 0;
  HTCFsOps_internalExtInvalidate(fs, v, &ignored);
  FreedBatch batch(fs);
  const HTCLocation previous = get(v, rec::Variant::previous);
  const HTCLocation next = get(v, rec::Variant::next);
  // Out of the file's list: the record before it takes its next link, the
  // one after it its previous link. A variant never placed has no links.
  if (!HTCLocation_isNone(previous) && previous.device < HTC_DEVICE_TEMP) {
    HTCHeaderBuffer* p = nullptr;
    int e = HTC_OK;
    HTCHio_Read(fs->hioHandle, previous.device, previous.container, previous.slot, &p, &e);
    HTCHeaderBuffer* n = nullptr;
    if (e == HTC_OK && !HTCLocation_isNone(next))
      HTCHio_Read(fs->hioHandle, next.device, next.container, next.slot, &n, &e);
    if (e == HTC_OK) {
      locks.mutex();
      put(p, get(p, rec::Head::kind) == HTC_KIND_FILE ? rec::File::firstVariant : rec::Variant::next, next);
      if (n) put(n, rec::Variant::previous, previous);
      locks.unlockMutex();
      batch.add(p);
      if (n) batch.add(n);
    } else {
      if (p) HTCHio_Release(fs->hioHandle, p, 0);
      batch.note(e);
    }
  }
  locks.unlockFile();
  freeExtents(fs, v, &batch);
  makeFree(v);
  HTCHio_Reference(fs->hioHandle, v);
  batch.add(v);
  batch.flush();
  *error = batch.error();
}
