// The three consistency passes of a device that was not shut down cleanly:
// pass 1 validates and normalises every container record and marks the
// records of every container that is not empty as orphans; pass 2 follows
// the extent chain and variant list of every file record, enters valid
// files and their variants into the hash and clears the marks of what they
// reach; pass 3 frees what still carries the mark and puts the device in
// service.
#include <string.h>

#include <memory>
#include <new>

#include "server/cache/cache_instance.h"
#include "server/cache/device_check.h"
#include "server/cache/device_format.h"
#include "server/cache/file_hash.h"
#include "server/cache/header_cache.h"
#include "server/cache/lock_arrays.h"
#include "server/cache/record_layout.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

namespace {

namespace rec = htcrec;

// A bound on a variant list, far beyond any real one.
constexpr uint32_t kMaxVariants = 65536;

bool isObjectKind(unsigned char kind) {
  return kind == HTC_KIND_FILE || kind == HTC_KIND_VARIANT || kind == HTC_KIND_EXTENT;
}

unsigned char kindOf(const unsigned char* h) { return HTCRec_get(h, rec::Head::kind); }
uint16_t generationOf(const unsigned char* h) { return HTCRec_get(h, rec::Head::generation); }
void setGeneration(unsigned char* h, uint16_t g) { HTCRec_put(h, rec::Head::generation, g); }
bool hasExtents(const unsigned char* h) { return (HTCRec_get(h, rec::Head::flags) & HTC_F_EXTENTS) != 0; }
bool isOrphan(const unsigned char* h) { return (HTCRec_get(h, rec::Head::flags) & HTC_F_ORPHAN) != 0; }
void clearOrphan(unsigned char* h) { HTCRec_byte(h, rec::Head::flags) &= static_cast<unsigned char>(~HTC_F_ORPHAN); }
const unsigned char* fileIdOf(const unsigned char* h) { return HTCRec_at(h, rec::Object::fileId); }

void makeFree(unsigned char* h, uint16_t generation) {
  HTCDiskHeader free;
  HTCDiskHeader_MakeFree(&free, generation);
  HTCDiskHeader_Encode(&free, h);
}

// Rewrites the records of a container as an empty container of generation
// 0 with every other slot free.
void makeEmptyContainer(HTCFsHandle* fs, HTCHeaderBuffer** list, uint16_t deviceId, uint16_t container,
                        const HTCGeometry& g) {
  HTCDiskHeader c;
  HTCDiskHeader_MakeContainer(&c, 0, deviceId, container, &g);
  HTCDiskHeader_Encode(&c, list[0]->header);
  for (uint32_t s = 1; s < fs->cntrSize; ++s) makeFree(list[s]->header, 0);
}

// A record of the check: from the scanned container's list, or read
// through the header cache (and released with the object).
class Record {
 public:
  Record(HTCFsHandle* fs, HTCHeaderBuffer** list, uint16_t deviceId, uint16_t container)
      : fs_(fs), list_(list), deviceId_(deviceId), container_(container) {}
  ~Record() { drop(); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  // Non-zero error for a read that failed or a slot beyond the container.
  int fetch(const HTCLocation& at) {
    drop();
    if (at.slot >= fs_->cntrSize) return HTC_E_IO;
    if (at.device == deviceId_ && at.container == container_) {
      buffer_ = list_[at.slot];
      return HTC_OK;
    }
    int e = HTC_OK;
    HTCHio_Read(fs_->hioHandle, at.device, at.container, at.slot, &buffer_, &e);
    if (e != HTC_OK) {
      buffer_ = nullptr;
      return e;
    }
    owned_ = true;
    return HTC_OK;
  }
  unsigned char* bytes() const { return buffer_->header; }
  bool outside() const { return owned_; }
  // Hands the reference of a record read from elsewhere to the caller.
  HTCHeaderBuffer* take() {
    HTCHeaderBuffer* b = owned_ ? buffer_ : nullptr;
    owned_ = false;
    buffer_ = nullptr;
    return b;
  }

 private:
  void drop() {
    if (owned_ && buffer_) HTCHio_Release(fs_->hioHandle, buffer_, 0);
    owned_ = false;
    buffer_ = nullptr;
  }
  HTCFsHandle* fs_;
  HTCHeaderBuffer** list_;
  uint16_t deviceId_, container_;
  HTCHeaderBuffer* buffer_ = nullptr;
  bool owned_ = false;
};

// What a file or variant record says about its object.
struct Object {
  HTCLocation at;
  uint32_t nameLength;
  uint32_t size;
  uint16_t firstBlock;
  bool extents;
};

Object fileObject(const unsigned char* h, const HTCLocation& at) {
  return {at, HTCRec_get(h, rec::File::nameLength), HTCRec_get(h, rec::File::size),
          HTCRec_get(h, rec::File::firstBlock), hasExtents(h)};
}

Object variantObject(const unsigned char* h, const HTCLocation& at) {
  return {at, HTCRec_get(h, rec::Variant::nameLength), HTCRec_get(h, rec::Variant::size),
          HTCRec_get(h, rec::Variant::firstBlock), hasExtents(h)};
}

// Walks the extents of an object: calls visit(record) for every extent
// record of a multi-extent object. False when the object is not valid:
// its name does not fit, its blocks lie outside the data blocks of their
// container, or its chain is not exactly as long as its size needs, each
// record an 'e' of the file that points back at the one before it.
template <typename Visit>
bool walkExtents(HTCFsHandle* fs, HTCHeaderBuffer** list, uint16_t deviceId, uint16_t container,
                 const unsigned char* fileId, const Object& o, Visit visit, int* readError) {
  const HTCGeometry g = HTCFsck_Geometry(fs);
  if (!HTCLayout_NameFits(o.nameLength, fs->blockSize)) return false;
  uint32_t blocks = HTCLayout_ObjectBlocks(o.nameLength, o.size, fs->blockSize);
  uint32_t extents = HTCLayout_ObjectExtents(blocks, fs->extentSize);
  if (extents <= 1) return !o.extents && o.firstBlock + static_cast<uint64_t>(blocks) <= g.dataBlocks;
  if (!o.extents) return false;
  HTCLocation at = {o.at.device, o.at.container, o.firstBlock};
  HTCLocation previous = o.at;
  uint32_t sequence = 0;
  Record r(fs, list, deviceId, container);
  while (!HTCLocation_isNone(at)) {
    if (sequence == extents) return false;
    int e = r.fetch(at);
    if (e != HTC_OK) {
      *readError = e;
      return false;
    }
    const unsigned char* h = r.bytes();
    uint32_t count = HTCRec_get(h, rec::Extent::blockCount);
    uint32_t expected = sequence + 1 < extents ? fs->extentSize : blocks - sequence * fs->extentSize;
    if (kindOf(h) != HTC_KIND_EXTENT || !(HTCRec_get(h, rec::Extent::previous) == previous) ||
        HTCRec_get(h, rec::Extent::sequence) != sequence || memcmp(fileIdOf(h), fileId, HTC_FILE_ID_SIZE) != 0 ||
        count != expected || HTCRec_get(h, rec::Extent::firstBlock) + static_cast<uint64_t>(count) > g.dataBlocks) {
      return false;
    }
    // The visit may hand the record on and drop it: its link is read first.
    HTCLocation next = HTCRec_get(h, rec::Extent::next);
    int v = visit(r, at);
    if (v != HTC_OK) {
      *readError = v;
      return false;
    }
    previous = at;
    at = next;
    ++sequence;
  }
  // A chain that ends early leaves blocks of the object unreachable.
  return sequence == extents;
}

// Walks the variant list of a file: calls visit(record, at) for every
// variant record and checks each variant's extents with visitExtent.
template <typename Visit, typename VisitExtent>
bool walkVariants(HTCFsHandle* fs, HTCHeaderBuffer** list, uint16_t deviceId, uint16_t container,
                  const unsigned char* file, const HTCLocation& fileAt, Visit visit, VisitExtent visitExtent,
                  int* readError) {
  HTCLocation at = HTCRec_get(file, rec::File::firstVariant);
  HTCLocation previous = fileAt;
  uint32_t count = 0;
  Record r(fs, list, deviceId, container);
  while (!HTCLocation_isNone(at)) {
    if (++count > kMaxVariants) return false;
    int e = r.fetch(at);
    if (e != HTC_OK) {
      *readError = e;
      return false;
    }
    const unsigned char* h = r.bytes();
    if (kindOf(h) != HTC_KIND_VARIANT || !(HTCRec_get(h, rec::Variant::previous) == previous) ||
        memcmp(fileIdOf(h), fileIdOf(file), HTC_FILE_ID_SIZE) != 0) {
      return false;
    }
    HTCLocation next = HTCRec_get(h, rec::Variant::next);
    if (!walkExtents(fs, list, deviceId, container, fileIdOf(file), variantObject(h, at), visitExtent, readError)) {
      return false;
    }
    int v = visit(r, at);
    if (v != HTC_OK) {
      *readError = v;
      return false;
    }
    previous = at;
    at = next;
  }
  return true;
}

// Mutex stripe held by the caller or not needed: adds a record reached
// from outside the container to the pending list, writing the list when it
// is full.
int addPending(HTCFsHandle* fs, Record& r, HTCHeaderBuffer** pending, uint32_t* count) {
  if (!r.outside()) return HTC_OK;
  pending[(*count)++] = r.take();
  if (*count < HTC_FSCK_PENDING) return HTC_OK;
  int e = HTC_OK;
  HTCHio_WriteRandomList(fs->hioHandle, pending, *count, &e);
  HTCHio_ReleaseList(fs->hioHandle, pending, *count, 0);
  *count = 0;
  return e;
}

void countFiles(HTCFsHandle* fs, int files, int variants) {
  HTCFs_LockInstance(fs);
  fs->numCacheFiles += files;
  fs->numCacheVariants += variants;
  HTCFs_UnlockInstance(fs);
}

}  // namespace

void HTCFsck_AddDevicePass1(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, int* error) {
  HTCFs_LogInfo(HTC_MSG_PASS1_STARTING, path);
  uint32_t containers = 0;
  HTCFsck_OpenDevice(fs, path, deviceId, blockCount, &containers, error);
  if (*error != HTC_OK) {
    HTCFsck_LogPathError(HTC_MSG_PASS1_FAILED, path, *error);
    return;
  }
  const HTCGeometry g = HTCFsck_Geometry(fs);
  int e = HTC_OK;
  HTCHeaderBuffer** list = HTCFs_AllocHeaderList(fs, &e);
  bool anyEmpty = false;
  for (uint32_t k = 0; list && e == HTC_OK && k < containers; ++k) {
    uint16_t container = static_cast<uint16_t>(k);
    HTCHio_ReadList(fs->hioHandle, deviceId, container, 0, list, fs->cntrSize, &e);
    if (e != HTC_OK) break;
    HTCDiskHeader c;
    HTCDiskHeader_Decode(list[0]->header, &c);
    bool changed = false;
    if (!HTCDiskHeader_IsValidContainer(&c, deviceId, container, &g)) {
      // The whole container counts as empty.
      makeEmptyContainer(fs, list, deviceId, container, g);
      changed = anyEmpty = true;
    } else if (c.flags & HTC_CNTR_EMPTY) {
      anyEmpty = true;
      for (uint32_t s = 1; s < fs->cntrSize; ++s) {
        unsigned char* h = list[s]->header;
        if (kindOf(h) != HTC_KIND_FREE) {
          makeFree(h, c.generation);
          changed = true;
        }
      }
    } else {
      uint8_t state = (c.flags & HTC_CNTR_FULL) ? HTC_CNTR_FULL : HTC_CNTR_COLLECTED;
      if (c.flags != state) {
        HTCRec_put(list[0]->header, rec::Head::flags, state);
        changed = true;
      }
      for (uint32_t s = 1; s < fs->cntrSize; ++s) {
        unsigned char* h = list[s]->header;
        uint16_t generation = generationOf(h);
        if (isObjectKind(kindOf(h)) && generation == c.generation) {
          if (!isOrphan(h)) {
            HTCRec_byte(h, rec::Head::flags) |= HTC_F_ORPHAN;
            changed = true;
          }
        } else if (kindOf(h) != HTC_KIND_FREE) {
          // Stale, or of no kind the format knows.
          makeFree(h, c.generation);
          changed = true;
        } else if (generation != c.generation) {
          setGeneration(h, c.generation);
          changed = true;
        }
      }
    }
    if (changed) HTCHio_WriteList(fs->hioHandle, list, fs->cntrSize, &e);
    HTCHio_ReleaseList(fs->hioHandle, list, fs->cntrSize, 0);
  }
  if (list && e == HTC_OK && !anyEmpty) {
    // A device needs an empty container: the middle one gives up its
    // objects.
    uint16_t container = static_cast<uint16_t>(containers / 2);
    HTCHio_FindOrAllocList(fs->hioHandle, deviceId, container, 0, list, fs->cntrSize, &e);
    if (e == HTC_OK) {
      makeEmptyContainer(fs, list, deviceId, container, g);
      HTCHio_WriteList(fs->hioHandle, list, fs->cntrSize, &e);
      HTCHio_ReleaseList(fs->hioHandle, list, fs->cntrSize, 0);
    }
  }
  if (list) HTCFs_FreeHeaderList(fs, list);
  if (HTCFsck_PassFailed(fs, path, deviceId, e, HTC_MSG_PASS1_FAILED, error)) return;
  HTCFs_LogInfo(HTC_MSG_PASS1_FINISHED, path);
  *error = HTC_OK;
}

void HTCFsck_CheckLinks(HTCFsHandle* fs, HTCHeaderBuffer** list, HTCHeaderBuffer* file, uint16_t deviceId,
                        uint16_t container, uint16_t slot, int* valid) {
  const unsigned char* h = file->header;
  const unsigned char* fileId = fileIdOf(h);
  const HTCLocation at = {deviceId, container, slot};
  *valid = 0;
  // Of two records with one id, on any devices, the first entered stays.
  uint32_t stripe = HTC_LockIndex(fileId);
  HTC_Mutex_Lock(stripe, &fs->fileMutexes);
  HTCHeaderBuffer* other = nullptr;
  int e = HTC_OK;
  HTCHash_Lookup(fs->hashHandle, fileId, &other, &e);
  if (e == HTC_OK) {
    HTCHio_Release(fs->hioHandle, other, 0);
    e = HTC_E_EXISTS;
  } else if (e == HTC_E_NOT_FOUND) {
    HTCHash_Insert(fs->hashHandle, fileId, deviceId, container, slot, &e);
  }
  if (e != HTC_OK) {
    HTC_Mutex_Unlock(stripe, &fs->fileMutexes);
    return;
  }
  countFiles(fs, 1, 0);
  auto none = [](Record&, const HTCLocation&) { return HTC_OK; };
  int readError = HTC_OK;
  bool ok = walkExtents(fs, list, deviceId, container, fileId, fileObject(h, at), none, &readError) &&
            walkVariants(fs, list, deviceId, container, h, at, none, none, &readError);
  if (!ok) {
    HTCHash_Remove(fs->hashHandle, fileId, deviceId, container, slot);
    countFiles(fs, -1, 0);
  }
  HTC_Mutex_Unlock(stripe, &fs->fileMutexes);
  *valid = ok ? 1 : 0;
}

void HTCFsck_ClearOrphanFlags(HTCFsHandle* fs, HTCHeaderBuffer** list, HTCHeaderBuffer* file, uint16_t deviceId,
                              uint16_t container, uint16_t slot, HTCHeaderBuffer** pending, uint32_t* pendingCount,
                              int* error) {
  unsigned char* h = file->header;
  const HTCLocation at = {deviceId, container, slot};
  clearOrphan(h);
  auto clearExtent = [&](Record& r, const HTCLocation&) {
    clearOrphan(r.bytes());
    return addPending(fs, r, pending, pendingCount);
  };
  auto clearVariant = [&](Record& r, const HTCLocation& v) {
    unsigned char* vh = r.bytes();
    clearOrphan(vh);
    int e = HTC_OK;
    HTCHash_InsertVariant(fs->hashHandle, fileIdOf(h), HTCRec_at(vh, rec::Variant::variantId), v.device, v.container,
                          v.slot, &e);
    if (e != HTC_OK) return e;
    countFiles(fs, 0, 1);
    return addPending(fs, r, pending, pendingCount);
  };
  int e = HTC_OK;
  uint32_t stripe = HTC_LockIndex(fileIdOf(h));
  HTC_Mutex_Lock(stripe, &fs->fileMutexes);
  bool ok = walkExtents(fs, list, deviceId, container, fileIdOf(h), fileObject(h, at), clearExtent, &e) &&
            walkVariants(fs, list, deviceId, container, h, at, clearVariant, clearExtent, &e);
  HTC_Mutex_Unlock(stripe, &fs->fileMutexes);
  // The file was validated just before: only a read or write error can
  // stop the walk now.
  *error = ok ? HTC_OK : e != HTC_OK ? e : HTC_E_IO;
}

void HTCFsck_AddDevicePass2(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, int* error) {
  HTCFs_LogInfo(HTC_MSG_PASS2_STARTING, path);
  const HTCGeometry g = HTCFsck_Geometry(fs);
  uint32_t containers = 0;
  int e = HTC_OK;
  HTCGeometry_Containers(&g, blockCount, &containers, &e);
  HTCHeaderBuffer** list = e == HTC_OK ? HTCFs_AllocHeaderList(fs, &e) : nullptr;
  std::unique_ptr<HTCHeaderBuffer*[]> pending(new (std::nothrow) HTCHeaderBuffer*[HTC_FSCK_PENDING]);
  if (!pending && e == HTC_OK) e = HTC_E_NO_MEMORY;
  uint32_t pendingCount = 0;
  for (uint32_t k = 0; list && e == HTC_OK && k < containers; ++k) {
    uint16_t container = static_cast<uint16_t>(k);
    HTCHio_ReadList(fs->hioHandle, deviceId, container, 0, list, fs->cntrSize, &e);
    if (e != HTC_OK) break;
    const unsigned char* c = list[0]->header;
    if (!(HTCRec_get(c, rec::Head::flags) & HTC_CNTR_EMPTY)) {
      for (uint32_t s = 1; s < fs->cntrSize && e == HTC_OK; ++s) {
        HTCHeaderBuffer* f = list[s];
        if (kindOf(f->header) != HTC_KIND_FILE || generationOf(f->header) != generationOf(c)) continue;
        int valid = 0;
        HTCFsck_CheckLinks(fs, list, f, deviceId, container, static_cast<uint16_t>(s), &valid);
        if (valid) {
          HTCFsck_ClearOrphanFlags(fs, list, f, deviceId, container, static_cast<uint16_t>(s), pending.get(),
                                   &pendingCount, &e);
        }
      }
      int w = HTC_OK;
      HTCHio_WriteList(fs->hioHandle, list, fs->cntrSize, &w);
      if (e == HTC_OK) e = w;
    }
    HTCHio_ReleaseList(fs->hioHandle, list, fs->cntrSize, 0);
  }
  if (pendingCount) {
    int w = HTC_OK;
    if (e == HTC_OK) HTCHio_WriteRandomList(fs->hioHandle, pending.get(), pendingCount, &w);
    HTCHio_ReleaseList(fs->hioHandle, pending.get(), pendingCount, 0);
    if (e == HTC_OK) e = w;
  }
  if (list) HTCFs_FreeHeaderList(fs, list);
  if (HTCFsck_PassFailed(fs, path, deviceId, e, HTC_MSG_PASS2_FAILED, error)) return;
  HTCFs_LogInfo(HTC_MSG_PASS2_FINISHED, path);
  *error = HTC_OK;
}

void HTCFsck_AddDevicePass3(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, int* error) {
  HTCFs_LogInfo(HTC_MSG_PASS3_STARTING, path);
  const HTCGeometry g = HTCFsck_Geometry(fs);
  uint32_t containers = 0;
  int e = HTC_OK;
  HTCGeometry_Containers(&g, blockCount, &containers, &e);
  HTCDevice* d = e == HTC_OK ? HTCFsck_NewDevice(fs, path, deviceId, containers, &e) : nullptr;
  HTCHeaderBuffer** list = d ? HTCFs_AllocHeaderList(fs, &e) : nullptr;
  for (uint32_t k = 0; list && e == HTC_OK && k < containers; ++k) {
    uint16_t container = static_cast<uint16_t>(k);
    HTCContainer* cr = HTCFs_AllocContainer(fs, &e);
    if (!cr) break;
    cr->deviceId = deviceId;
    cr->number = container;
    cr->device = d;
    HTCHio_ReadList(fs->hioHandle, deviceId, container, 0, list, fs->cntrSize, &e);
    if (e != HTC_OK) break;
    const unsigned char* c = list[0]->header;
    const uint8_t state = HTCRec_get(c, rec::Head::flags);
    if (state & HTC_CNTR_EMPTY) {
      cr->generation = 0;
      HTCFs_PlaceEmptyContainer(d, cr);
    } else {
      cr->generation = generationOf(c);
      HTCFs_ListPushTail((state & HTC_CNTR_FULL) ? &d->full : &d->toCompact, cr);
      bool changed = false;
      for (uint32_t s = 1; s < fs->cntrSize; ++s) {
        unsigned char* h = list[s]->header;
        if (isObjectKind(kindOf(h)) && isOrphan(h)) {
          // No valid file reaches it; the flags stay as they are.
          HTCRec_put(h, rec::Head::kind, HTC_KIND_FREE);
          changed = true;
        }
      }
      if (changed) HTCHio_WriteList(fs->hioHandle, list, fs->cntrSize, &e);
    }
    HTCHio_ReleaseList(fs->hioHandle, list, fs->cntrSize, 0);
  }
  if (list) HTCFs_FreeHeaderList(fs, list);
  if (HTCFsck_PassFailed(fs, path, deviceId, e, HTC_MSG_PASS3_FAILED, error)) return;
  HTCFsck_InstallDevice(fs, d, 0, 0, 1);
  HTCFs_LogInfo(HTC_MSG_PASS3_FINISHED, path);
  *error = HTC_OK;
}
