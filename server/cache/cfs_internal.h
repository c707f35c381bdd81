// What the modules of the cache file operations share: the fields of the
// 64-byte record a header buffer holds, the lock set of one file, and the
// steps that opening, data, variants and closing have in common. Not an
// interface of the store.
#pragma once
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <source_location>
#include <type_traits>

#include "server/cache/block_cache.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/device_format.h"
#include "server/cache/header_cache.h"
#include "server/cache/lock_arrays.h"
#include "server/cache/record_layout.h"
#include "server/cache/store_assert.h"
#include "server/cache/store_messages.h"

namespace htcfs {

namespace rec = htcrec;

// The fields of the record a header buffer holds (record_layout.h).
template <class T>
inline T get(const HTCHeaderBuffer* b, HTCRecField<T> f) {
  return HTCRec_get(b->header, f);
}
template <class T>
inline void put(HTCHeaderBuffer* b, HTCRecField<T> f, const std::type_identity_t<T>& v) {
  HTCRec_put(b->header, f, v);
}
inline unsigned char& byteRef(HTCHeaderBuffer* b, HTCRecField<uint8_t> f) { return HTCRec_byte(b->header, f); }
inline unsigned char* bytesOf(HTCHeaderBuffer* b, HTCRecField<HTCRecBytes> f) { return HTCRec_at(b->header, f); }
inline HTCLocation locationOf(const HTCHeaderBuffer* b) { return {b->deviceId, b->container, b->index}; }
inline bool isVariant(const HTCHeaderBuffer* b) { return get(b, rec::Head::kind) == HTC_KIND_VARIANT; }

inline bool isVariant(const unsigned char* record) { return HTCRec_get(record, rec::Head::kind) == HTC_KIND_VARIANT; }

// The fields a file and a variant both have, each at its own place.
inline HTCRecField<uint32_t> sizeField(const unsigned char* r) {
  return isVariant(r) ? rec::Variant::size : rec::File::size;
}
inline HTCRecField<uint32_t> sizeField(const HTCHeaderBuffer* b) { return sizeField(b->header); }
inline HTCRecField<uint16_t> firstBlockField(const HTCHeaderBuffer* b) {
  return isVariant(b) ? rec::Variant::firstBlock : rec::File::firstBlock;
}
inline HTCRecField<uint16_t> nameLengthField(const HTCHeaderBuffer* b) {
  return isVariant(b) ? rec::Variant::nameLength : rec::File::nameLength;
}
inline HTCRecField<uint32_t> lastAccessField(const unsigned char* r) {
  return isVariant(r) ? rec::Variant::lastAccess : rec::File::lastAccess;
}
inline HTCRecField<uint32_t> lastAccessField(const HTCHeaderBuffer* b) { return lastAccessField(b->header); }
inline HTCRecField<uint16_t> usageField(const unsigned char* r) {
  return isVariant(r) ? rec::Variant::usageCount : rec::File::usageCount;
}
inline HTCRecField<uint16_t> usageField(const HTCHeaderBuffer* b) { return usageField(b->header); }

inline uint32_t now32() { return static_cast<uint32_t>(time(nullptr)); }
// Times of the records are u32 on the devices (valid to 2106); they are
// compared in 64-bit arithmetic.
inline int64_t now64() { return static_cast<int64_t>(time(nullptr)); }

// The locks of one file, taken in the store's order and released in the
// reverse order by release() or the destructor.
class FileLocks {
 public:
  FileLocks(HTCFsHandle* fs, uint32_t index) : fs_(fs), i_(index) {}
  ~FileLocks() { release(); }
  FileLocks(const FileLocks&) = delete;
  FileLocks& operator=(const FileLocks&) = delete;
  void extentRead() {
    HTC_ASSERT(!ext_ && !file_ && !mutex_);
    HTC_RWLock_ObtainRead(i_, &fs_->extentLocks);
    ext_ = 1;
  }
  void fileRead() {
    HTC_ASSERT(!file_ && !mutex_);
    HTC_RWLock_ObtainRead(i_, &fs_->fileLocks);
    file_ = 1;
  }
  void fileWrite() {
    HTC_ASSERT(!file_ && !mutex_);
    HTC_RWLock_ObtainWrite(i_, &fs_->fileLocks);
    file_ = 2;
  }
  void mutex() {
    HTC_ASSERT(!mutex_);
    HTC_Mutex_Lock(i_, &fs_->fileMutexes);
    mutex_ = true;
  }
  void unlockMutex() {
    if (mutex_) HTC_Mutex_Unlock(i_, &fs_->fileMutexes);
    mutex_ = false;
  }
  void unlockFile() {
    HTC_ASSERT(!mutex_);
    if (file_ == 1) HTC_RWLock_ReleaseRead(i_, &fs_->fileLocks);
    if (file_ == 2) HTC_RWLock_ReleaseWrite(i_, &fs_->fileLocks);
    file_ = 0;
  }
  void unlockExtent() {
    if (ext_) HTC_RWLock_ReleaseRead(i_, &fs_->extentLocks);
    ext_ = 0;
  }
  void release() {
    unlockMutex();
    unlockFile();
    unlockExtent();
  }
  // Mutex held: waits on the file's condition stripe at most `seconds`.
  void wait(int seconds) {
    HTC_ASSERT(mutex_);
    int ignored = 0;
    HTC_Cond_ArrayTimedWait(i_, &fs_->fileConds, &fs_->fileMutexes, seconds, &ignored);
  }
  void broadcast() { HTC_Cond_Broadcast(i_, &fs_->fileConds); }
  bool holdsMutex() const { return mutex_; }
  uint32_t index() const { return i_; }

 private:
  HTCFsHandle* fs_;
  uint32_t i_;
  int ext_ = 0;
  int file_ = 0;
  bool mutex_ = false;
};

inline uint32_t stripeOf(const HTCFileDesc* d) { return HTC_LockIndex(d->fileId); }

// Copies the 64-byte record of a header buffer under its file's mutex
// stripe, for a reader that holds no lock of the file.
inline void copyRecord(HTCFsHandle* fs, HTCHeaderBuffer* b, unsigned char* out) {
  uint32_t i = HTC_LockIndex(bytesOf(b, rec::Object::fileId));
  HTC_Mutex_Lock(i, &fs->fileMutexes);
  memcpy(out, b->header, HTC_HEADER_SIZE);
  HTC_Mutex_Unlock(i, &fs->fileMutexes);
}

// Takes the descriptor's file stripes for an open (fileLocks for reading,
// then the mutex) and looks its file up: the file's header buffer,
// referenced, or null with the look-up's error and the stripes released.
HTCHeaderBuffer* lookupForOpen(FileLocks& locks, HTCFileDesc* d, int* error);

// The gate of an operation on a descriptor: entered when alive() is true,
// left at the end of the scope. The descriptor's mark is checked first, in
// the name of the operation that makes the call.
class DescCall {
 public:
  DescCall(HTCFileDesc* d, int* error, const char* where = std::source_location::current().function_name())
      : fs_(d ? d->fsHandle : nullptr) {
    if (d) HTCFs_CheckDesc(d, where);
    int ignored = 0;
    alive_ = d && HTCFs_EnterDesc(d, error ? error : &ignored);
    if (!alive_ && error) *error = HTC_E_OFFLINE;
  }
  ~DescCall() {
    if (alive_) HTCFs_LeaveCall(fs_);
  }
  DescCall(const DescCall&) = delete;
  DescCall& operator=(const DescCall&) = delete;
  bool alive() const { return alive_; }

 private:
  HTCFsHandle* fs_;
  bool alive_ = false;
};

// The gate of an operation on an instance.
class InstanceCall {
 public:
  InstanceCall(HTCFsHandle* fs, int* error) : fs_(fs) { entered_ = HTCFs_EnterInstance(fs, error); }
  ~InstanceCall() {
    if (entered_) HTCFs_LeaveCall(fs_);
  }
  InstanceCall(const InstanceCall&) = delete;
  InstanceCall& operator=(const InstanceCall&) = delete;
  bool entered() const { return entered_; }

 private:
  HTCFsHandle* fs_;
  bool entered_ = false;
};

// Mutex stripe held: one more user of a file or variant opened by a
// caller: openUsers + 1, usage_count + 1 below HTC_USAGE_MAX, last_access
// now.
void claim(HTCHeaderBuffer* b);

// Mutex stripe held, after the claims of an open for reading: a reader of
// a fresh, complete object (no update, no open lock, not doomed, off the
// temporary device) copies the records of its file and object, so that
// its later reads of them take no lock. Anything else reads them under the
// stripe.
void takeReadClaim(HTCFileDesc* d);
// Mutex stripe held: the read claim's copies made anew after a change of
// the records through the descriptor.
inline void copyClaimedRecords(HTCFileDesc* d) {
  memcpy(d->claimedFile, d->hdrp->header, HTC_HEADER_SIZE);
  memcpy(d->claimedObject, (d->vhdrp ? d->vhdrp : d->hdrp)->header, HTC_HEADER_SIZE);
}
// The records a descriptor's reads see: the copies of its read claim, or
// the live records (then only under the mutex stripe).
inline const unsigned char* fileRecordOf(const HTCFileDesc* d) {
  return d->readClaim ? d->claimedFile : d->hdrp->header;
}
inline const unsigned char* objectRecordOf(const HTCFileDesc* d) {
  return d->readClaim ? d->claimedObject : (d->vhdrp ? d->vhdrp : d->hdrp)->header;
}

// The name of what the descriptor writes or reads: the vary string of its
// variant, else its URI.
inline const char* nameOf(const HTCFileDesc* d) { return d->vhdrp ? d->varyString : d->uri; }
inline uint32_t nameLengthOf(const HTCFileDesc* d) { return d->vhdrp ? d->varyLen : d->uriLen; }
inline const unsigned char* variantIdOf(const HTCFileDesc* d) { return d->vhdrp ? d->variantId : nullptr; }

// Fills the 32-byte header of a new data block of the descriptor's object
// and, for block 0, its name at offset 32.
void fillNewBlock(HTCFileDesc* d, HTCDataBlock* b, bool first);

// Waits for and lets go of the extents a reader has read ahead.
void releaseReadAhead(HTCFileDesc* d);

// Reports a block that does not belong to the descriptor's object: message
// 97, the object (the variant when `variant`) doomed; returns 28.
int foreignBlock(HTCFileDesc* d, bool variant);

// Schedules a record with the header writer when it lies on a device and
// is not yet dirty (mutex stripe held); true when the caller must queue it
// with HTCWhdr_ScheduleWrite once every stripe is released.
bool markDirty(HTCFsHandle* fs, HTCHeaderBuffer* b);

// The close of a descriptor inside a call that passed the gate: the
// hand-over of a writer's last extent, then the common close.
void closeDesc(HTCFileDesc** fdp, int* error);
void commonClose(HTCFileDesc** fdp, int* error);
// Doom under the locks (extentLocks read, fileLocks write, the mutex
// stripe): the open variant, or the file (out of the hash at once).
void doomLocked(HTCFileDesc* d);
// The variant selection of an open for reading, file mutex stripe held:
// fills varyString, varyLen, variantId and vhdrp (referenced, not claimed)
// when a live variant is chosen.
void selectVariant(HTCFileDesc* d, const char* uri, int varyCount, const char* const* names, const char* const* values);
// Steps 10 and 11 of an open for reading: the stored name of the selected
// variant (or, failing that, of the file) is checked against the
// descriptor's; a variant that turns out to be the file's own URI is let
// go. Error 23 on a mismatch, or a read error.
int verifyOpened(HTCFileDesc* d);
// Reads `len` bytes at `offset` of the first block of the file (variant
// false) or of the open variant into buf.
int readFirst(HTCFileDesc* d, bool variant, char* buf, uint32_t offset, uint32_t len);
// Lets go of the selected variant of a descriptor (its user count was
// raised): the count goes down and a doomed variant without users is
// removed.
void dropVariant(HTCFileDesc* d);

}  // namespace htcfs
