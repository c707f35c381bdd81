// Variants of cached files: a response that varies by a request header is
// kept as the file of its URI plus one variant per vary string
// ("URI:HEADER:value"). Creating a variant, testing that one exists, and
// choosing the variant of a request when a file is opened for reading.
#include <string.h>

#include "server/cache/cfs_internal.h"
#include "server/cache/file_hash.h"
#include "server/cache/store_hooks.h"
#include "server/cache/uri_ids.h"

using namespace htcfs;

namespace {

// Returns void so that an operation can trace and leave in one statement, "return traceExit(...)".
void traceExit(const char* name, int error) { HTC_TRACE(HTC_TRACE_FSOPS, "< %s: error %d\n", name, error); }

// A descriptor with the normalised URI, its untranslated id and the vary
// string of (header, value); notFit for texts that do not fit.
HTCFileDesc* startVariant(HTCFsHandle* fs, uint32_t mode, const char* uri, const char* header, const char* value,
                          int notFit, uint16_t* sum, int* error) {
  // On success the descriptor belongs to the caller, who has to free or close it; on a text that
  // does not fit it is freed here.
  HTCFileDesc* d = HTCFs_AllocFileDesc(fs, mode, error);
  if (!d) return nullptr;
  int n = uri ? HTCFsOps_UriCopy(d->uri, uri, HTC_NAME_MAX) : -1;
  // A missing URI, one that does not fit and a missing header all become -1 here, so the single
  // test below covers every failure.
  int v = n < 0 || !header ? -1 : HTCFsOps_VariantCopy(d->varyString, uri, header, value, HTC_NAME_MAX, sum);
  if (v < 0) {
    HTCFs_FreeFileDesc(fs, d);
    *error = notFit;
    return nullptr;
  }
  d->uriLen = static_cast<uint32_t>(n);
  d->varyLen = static_cast<uint32_t>(v);
  // The file id comes from the URI alone and the variant id from the whole vary string, so all
  // variants of a file share its file id and therefore its lock stripe.
  HTCFsOps_HashUri(d->uri, n, d->fileId, nullptr);
  HTCFsOps_HashVariant(d->varyString, v, d->variantId);
  return d;
}

// The header name of the variants a file already has, tested against
// `header` through the stored vary string of its first listed variant:
// variants of two headers can carry the same sum. True when the file has
// no listed variant. extentLocks held.
bool sameVaryHeader(HTCFileDesc* d, HTCHeaderBuffer* file, const char* header, int* error) {
  HTCFsHandle* fs = d->fsHandle;
  *error = HTC_OK;
  HTCLocation first;
  {
    // The mutex covers only the copy of the list head and is released at the end of this block,
    // before the record and block reads below. The caller must not hold it.
    FileLocks m(fs, stripeOf(d));
    m.mutex();
    first = get(file, rec::File::firstVariant);
  }
  // With no stored vary string to compare, the caller's test of the sums has to decide alone.
  if (HTCLocation_isNone(first)) return true;
  HTCHeaderBuffer* v = nullptr;
  HTCHio_Read(fs->hioHandle, first.device, first.container, first.slot, &v, error);
  if (*error != HTC_OK) return false;
  bool same = false;
  uint32_t length = get(v, rec::Variant::nameLength);
  uint32_t firstBlock = get(v, rec::Variant::firstBlock);
  // The length comes from the record, so it is bounded before it is used to compare text inside
  // the data block.
  if (get(v, rec::Head::kind) == HTC_KIND_VARIANT && length <= HTC_NAME_MAX &&
      HTCLayout_NameFits(length, fs->blockSize)) {
    uint16_t blockIndex = static_cast<uint16_t>(firstBlock);
    HTCHeaderBuffer* x = nullptr;
    // When the flag is set, firstBlock is not a data block but the slot of the first extent record
    // in the same container; that record then gives the real block index.
    if (get(v, rec::Head::flags) & HTC_F_EXTENTS) {
      HTCHio_Read(fs->hioHandle, v->deviceId, v->container, static_cast<uint16_t>(firstBlock), &x, error);
      if (*error == HTC_OK) blockIndex = get(x, rec::Extent::firstBlock);
    }
    HTCDataBlock* b = nullptr;
    if (*error == HTC_OK) HTCBio_Read(fs->bioHandle, v->deviceId, v->container, blockIndex, &b, error);
    if (*error == HTC_OK) {
      // The block must carry this file's id and this variant's id before its text counts. The text
      // starts right after the block header, and uriLen tells where its URI part ends.
      same = HTCDataBlockHeader_Matches(b->data, d->fileId, bytesOf(v, rec::Variant::variantId)) &&
             HTCFsOps_VaryHeaderMatches(reinterpret_cast<const char*>(b->data) + HTC_BLOCK_HEADER_SIZE,
                                        static_cast<int>(length), static_cast<int>(d->uriLen), header);
      HTCBio_Release(fs->bioHandle, b, HTC_BIO_RELEASE_DATA);
    }
    if (x) HTCHio_Release(fs->hioHandle, x, 0);
  }
  HTCHio_Release(fs->hioHandle, v, 0);
  return same;
}

}  // namespace

namespace htcfs {

// Tries the offered headers in order. A match leaves its buffer reference in d->vhdrp; otherwise
// the descriptor reads the plain file. The variant's openUsers is not raised here, yet dropVariant
// lowers it, so it has to be raised in between.
void selectVariant(HTCFileDesc* d, const char* uri, int varyCount, const char* const* names,
                   const char* const* values) {
  HTCFsHandle* fs = d->fsHandle;
  const uint16_t fileSum = get(d->hdrp, rec::File::varySum);
  for (int k = 0; k < varyCount && names && values; ++k) {
    uint16_t sum = 0;
    if (!names[k]) continue;
    int n = HTCFsOps_VariantCopy(d->varyString, uri, names[k], values[k], HTC_NAME_MAX, &sum);
    // A file's variants all vary by one header, so a name with another sum cannot match and costs
    // no hash lookup. A different header with an equal sum gets past this test and is left to the
    // lookup by variant id.
    if (n < 0 || sum != fileSum) continue;
    d->varyLen = static_cast<uint32_t>(n);
    HTCFsOps_HashVariant(d->varyString, n, d->variantId);
    HTCHeaderBuffer* v = nullptr;
    int e = HTC_OK;
    HTCHash_LookupVariant(fs->hashHandle, d->fileId, d->variantId, &v, &e);
    if (e != HTC_OK) continue;
    // The lookup goes by id only; a different length proves that this is another vary string.
    if (get(v, rec::Variant::nameLength) != d->varyLen) {
      HTCHio_Release(fs->hioHandle, v, 0);
      continue;
    }
    // This is the variant the request asks for, but it is deleted or still held by a writer.
    // Trying further headers is pointless, so the search ends and the file itself is used.
    if (v->openFlags & (HTC_HB_DOOMED | HTC_HB_OPENLOCK)) {
      HTCHio_Release(fs->hioHandle, v, 0);
      break;
    }
    d->vhdrp = v;
    return;
  }
  // Failed attempts may have left the length and id of their candidate behind; both are cleared so
  // that the descriptor does not seem to name a variant.
  d->varyLen = 0;
  memset(d->variantId, 0, sizeof d->variantId);
}

// Turns a descriptor with an open variant into one on the plain file. The variant must already be
// counted in openUsers, and the caller must not hold the file's mutex.
void dropVariant(HTCFileDesc* d) {
  HTCFsHandle* fs = d->fsHandle;
  HTCHeaderBuffer* v = d->vhdrp;
  bool remove = false;
  {
    FileLocks m(fs, stripeOf(d));
    m.mutex();
    HTC_ASSERT(v->openUsers > 0);
    --v->openUsers;
    // Whether this was the last user of a doomed variant is settled under the mutex, together with
    // the decrement, so two closers cannot both see zero. The removal itself waits until the mutex
    // is released.
    remove = v->openUsers == 0 && (v->openFlags & HTC_HB_DOOMED);
    // The file is the object read from now on.
    if (d->readClaim) memcpy(d->claimedObject, d->hdrp->header, HTC_HEADER_SIZE);
  }
  // Read-ahead, held blocks and read position all belong to the variant's body. Without this
  // reset, reading the file would continue in the variant's data.
  releaseReadAhead(d);
  if (d->blockCount && d->blockList[0])
    HTCBio_ReleaseList(fs->bioHandle, d->blockList, d->blockCount, HTC_BIO_RELEASE_DATA);
  memset(d->blockList, 0, sizeof d->blockList);
  d->blockCount = d->curBlock = d->blockOffset = 0;
  if (d->prevHdrp) HTCHio_Release(fs->hioHandle, d->prevHdrp, 0);
  d->prevHdrp = nullptr;
  d->readState &= ~0x1u;
  if (remove) {
    int e = HTC_OK;
    HTCFsOps_InternalDeleteVariant(fs, v, &e);
    // The caller gets no error from here, so a failed removal schedules a restart of the instance
    // and the drop goes on.
    if (e != HTC_OK) HTCFs_ScheduleRestart(fs);
  }
  // The reference is given up only now because the removal above still needs the buffer.
  HTCHio_Release(fs->hioHandle, v, 0);
  d->vhdrp = nullptr;
  d->varyLen = 0;
  memset(d->variantId, 0, sizeof d->variantId);
}

// Look-ups go by hashed ids, so the names stored in the first blocks are compared with those the
// descriptor was opened by. Returns HTC_OK, a read error, or HTC_E_NOT_FOUND when the stored
// object has another name.
int verifyOpened(HTCFileDesc* d) {
  HTCFsHandle* fs = d->fsHandle;
  FileLocks locks(fs, stripeOf(d));
  locks.extentRead();
  // A stack buffer: the check of every open takes no allocator lock.
  char scratch[HTC_NAME_MAX];
  int e = HTC_OK;
  if (d->vhdrp) {
    e = readFirst(d, true, scratch, HTC_BLOCK_HEADER_SIZE, d->varyLen);
    // A vary string begins with its URI. If the stored text differs but starts with the same URI,
    // only the variant is dropped and the file is checked next; otherwise nothing is found. Only
    // varyLen bytes were read, hence the length test: with a URI of 20 bytes and a vary string of
    // 45, the first 20 of 45 bytes are compared.
    if (e == HTC_OK && memcmp(scratch, d->varyString, d->varyLen) != 0) {
      if (d->uriLen > d->varyLen || memcmp(scratch, d->uri, d->uriLen) != 0) {
        e = HTC_E_NOT_FOUND;
      } else {
        dropVariant(d);
      }
    }
    // A variant still open here has passed its comparison. A dropped one leaves vhdrp null and
    // goes on to the file's own check.
    if (e != HTC_OK || d->vhdrp) return e;
  }
  e = readFirst(d, false, scratch, HTC_BLOCK_HEADER_SIZE, d->uriLen);
  if (e == HTC_OK && memcmp(scratch, d->uri, d->uriLen) != 0) e = HTC_E_NOT_FOUND;
  return e;
}

}  // namespace htcfs

// Checks, allocation and hash entry all happen under the file's stripe, so two creators of one
// variant cannot both succeed. The caller's pointer is set only at the very end.
void HTCFsOps_CreateVariant(HTCFsHandle* fs, HTCFileDesc** fdp, const char* uri, const char* varyHdr,
                            const char* varyVal, int wait, int* error) {
  static const char kName[] = "HTCFsOps_CreateVariant";
  HTC_TRACE(HTC_TRACE_FSOPS, "> %s: header %s\n", kName, varyHdr ? varyHdr : "");
  InstanceCall call(fs, error);
  if (!call.entered()) return traceExit(kName, *error);
  uint16_t sum = 0;
  HTCFileDesc* d = startVariant(fs, HTC_FD_WRITE, uri, varyHdr, varyVal, HTC_E_EXISTS, &sum, error);
  if (!d) return traceExit(kName, *error);
  // Gives back the file reference, if any, and the descriptor. Wherever locks were taken, they are
  // released before this is called.
  auto abandon = [&](int e, HTCHeaderBuffer* f) {
    if (f) HTCHio_Release(fs->hioHandle, f, 0);
    HTCFs_FreeFileDesc(fs, d);
    *error = e;
    traceExit(kName, e);
  };
  // The vary string is what gets stored in the variant's first block, so its length is tested, not
  // that of the URI.
  if (!HTCFsOps_CheckCreateUri(static_cast<int>(d->varyLen), fs->blockSize, error)) return abandon(*error, nullptr);
  FileLocks locks(fs, stripeOf(d));
  locks.extentRead();
  locks.fileWrite();
  locks.mutex();
  HTCHeaderBuffer* f = nullptr;
  HTCHash_Lookup(fs->hashHandle, d->fileId, &f, error);
  if (*error != HTC_OK) {
    locks.release();
    return abandon(*error, nullptr);
  }
  uint16_t fileSum = get(f, rec::File::varySum);
  // A file sum of 0 means no variant has fixed the header yet, so any header is accepted.
  // Otherwise the sums must agree: with 7 stored, a new sum of 7 goes on to the closer test below
  // and 9 is refused.
  if ((f->openFlags & (HTC_HB_DOOMED | HTC_HB_OPENLOCK)) || (fileSum != 0 && fileSum != sum)) {
    locks.release();
    return abandon(HTC_E_EXISTS, f);
  }
  HTCHeaderBuffer* other = nullptr;
  int e = HTC_OK;
  HTCHash_LookupVariant(fs->hashHandle, d->fileId, d->variantId, &other, &e);
  // Success is the failure case here: the variant is already in the hash, perhaps still being
  // written.
  if (e == HTC_OK) {
    HTCHio_Release(fs->hioHandle, other, 0);
    locks.release();
    return abandon(HTC_E_EXISTS, f);
  }
  if (fileSum != 0) {
    // sameVaryHeader takes the mutex itself, so it must be free here. The write lock on the file
    // stays held, which keeps another CreateVariant on this file out in the meantime.
    locks.unlockMutex();
    bool same = sameVaryHeader(d, f, varyHdr, &e);
    locks.mutex();
    if (!same) {
      locks.release();
      return abandon(e != HTC_OK ? e : HTC_E_EXISTS, f);
    }
  }
  // Both allocations come before any change to the file or the hash, so a failure here has nothing
  // to undo there.
  HTCContainer* tmp = HTCFs_AllocTempCntr(fs, &e);
  HTCHeaderBuffer* v = nullptr;
  if (tmp) HTCHio_Alloc(fs->hioHandle, &v, &e);
  if (e != HTC_OK) {
    locks.release();
    HTCFs_FreeTempCntr(fs, tmp);
    return abandon(e, f);
  }
  // Fixes the header by which this file varies; from now on a variant with another sum is refused.
  put(f, rec::File::varySum, sum);
  memset(v->header, 0, HTC_HEADER_SIZE);
  put(v, rec::Head::kind, HTC_KIND_VARIANT);
  put(v, rec::Head::flags, HTC_F_VARIANT);
  memcpy(bytesOf(v, rec::Object::fileId), d->fileId, HTC_FILE_ID_SIZE);
  memcpy(bytesOf(v, rec::Variant::variantId), d->variantId, HTC_VARIANT_ID_SIZE);
  put(v, rec::Variant::lastAccess, now32());
  put(v, rec::Variant::nameLength, static_cast<uint16_t>(d->varyLen));
  // The new record is not linked into the file's variant list here, so until it is, sameVaryHeader
  // does not come across it.
  put(v, rec::Variant::next, kHTCLocationNone);
  put(v, rec::Variant::previous, kHTCLocationNone);
  // The record enters the header cache before the hash, so a hash entry never names a place where
  // no record was put.
  HTCHio_Insert(fs->hioHandle, HTC_DEVICE_TEMP, tmp->number, 1, v, &e);
  if (e == HTC_OK) {
    HTCHash_InsertVariant(fs->hashHandle, d->fileId, d->variantId, HTC_DEVICE_TEMP, tmp->number, 1, &e);
  }
  if (e != HTC_OK) {
    locks.release();
    // The record is invalidated before its reference goes, and the container is given back last
    // because the record was entered under its number.
    HTCHio_Invalidate(fs->hioHandle, v);
    HTCHio_Release(fs->hioHandle, v, 0);
    HTCFs_FreeTempCntr(fs, tmp);
    return abandon(e, f);
  }
  HTCFs_LockInstance(fs);
  ++fs->numCacheVariants;
  HTCFs_UnlockInstance(fs);
  HTC_ASSERT(f->openUsers < 0xFFFFu);
  // The new variant counts as a user of its file, so the file is not removed while the variant is
  // being written. HTC_HB_OPENLOCK makes selectVariant pass over the unfinished variant.
  ++f->openUsers;
  v->openUsers = 1;
  v->openFlags = HTC_HB_OPENLOCK;
  locks.release();
  // The references from the look-up and the allocation now belong to the descriptor, as does the
  // temporary container.
  d->hdrp = f;
  d->vhdrp = v;
  d->tmpCntr = tmp;
  d->waitFlag = static_cast<uint32_t>(wait);
  *fdp = d;
  *error = HTC_OK;
  traceExit(kName, HTC_OK);
}

// Opens file and variant much as a reader would, compares the stored name and closes again; only
// the error code reaches the caller.
void HTCFsOps_LookupVariant(HTCFsHandle* fs, const char* uri, const char* varyHdr, const char* varyVal, int* error) {
  static const char kName[] = "HTCFsOps_LookupVariant";
  InstanceCall call(fs, error);
  if (!call.entered()) return traceExit(kName, *error);
  uint16_t sum = 0;
  HTCFileDesc* d = startVariant(fs, HTC_FD_LOOKUP, uri, varyHdr, varyVal, HTC_E_NOT_FOUND, &sum, error);
  if (!d) return traceExit(kName, *error);
  FileLocks locks(fs, stripeOf(d));
  HTCHeaderBuffer* f = lookupForOpen(locks, d, error);
  if (!f) {
    HTCFs_FreeFileDesc(fs, d);
    return traceExit(kName, *error);
  }
  HTCHeaderBuffer* v = nullptr;
  int e = HTC_E_NOT_FOUND;
  // The error starts as not found, so a file that fails one of these tests gives that answer
  // without a look-up of the variant.
  if (get(f, rec::File::varySum) == sum && get(f, rec::File::nameLength) == d->uriLen &&
      !(f->openFlags & (HTC_HB_DOOMED | HTC_HB_OPENLOCK))) {
    HTCHash_LookupVariant(fs->hashHandle, d->fileId, d->variantId, &v, &e);
    if (e == HTC_OK && (get(v, rec::Variant::nameLength) != d->varyLen || (v->openFlags & HTC_HB_DOOMED))) {
      HTCHio_Release(fs->hioHandle, v, 0);
      v = nullptr;
      e = HTC_E_NOT_FOUND;
    }
  }
  if (e != HTC_OK) {
    locks.release();
    HTCHio_Release(fs->hioHandle, f, 0);
    HTCFs_FreeFileDesc(fs, d);
    *error = e;
    return traceExit(kName, e);
  }
  // Both objects are counted as in use before the locks go, so neither is removed while the stored
  // name is read; closeDesc ends that use.
  ++f->openUsers;
  ++v->openUsers;
  d->hdrp = f;
  d->vhdrp = v;
  // A variant still being written has no stored name to compare yet.
  bool writing = (v->openFlags & HTC_HB_OPENLOCK) != 0;
  locks.release();
  if (!writing) {
    FileLocks ext(fs, stripeOf(d));
    ext.extentRead();
    char* scratch = static_cast<char*>(HTCFs_AllocHeaderBuffer(fs, &e));
    if (scratch) {
      // Equal id and equal length do not prove equal text, so the stored vary string decides. A
      // variant still being written skips this and counts as existing.
      e = readFirst(d, true, scratch, HTC_BLOCK_HEADER_SIZE, d->varyLen);
      if (e == HTC_OK && memcmp(scratch, d->varyString, d->varyLen) != 0) e = HTC_E_NOT_FOUND;
      HTCFs_FreeHeaderBuffer(fs, scratch);
    }
  }
  // The answer is already in e; an error from closing the temporary descriptor must not replace
  // it.
  int ignored = 0;
  closeDesc(&d, &ignored);
  *error = e;
  traceExit(kName, e);
}
