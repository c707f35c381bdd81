// Reading and writing the data and headers of cached files. An object's
// bytes are its name (URI or vary string) at offset 32 of its first block,
// the 1024-byte header area after it, then the body; every block starts
// with the 32-byte header naming the object, checked on every read.
//
// A writer keeps up to one extent of blocks in memory under its temporary
// container and hands full extents to the container writers; a reader
// holds the blocks of the extent it is in, loaded with one list read (or
// later, when it only skips), and reads ahead: the reads of the extents
// that follow are started while it serves the current one, up to the
// object's end and the read-ahead bounds.
#include <string.h>

#include "server/cache/cfs_internal.h"
#include "server/cache/container_writer.h"
#include "server/cache/store_hooks.h"

using namespace htcfs;

namespace {

// readState: the first run of the object has been loaded once.
constexpr uint32_t kFirstLoaded = 0x1;

HTCHeaderBuffer* objectOf(HTCFileDesc* d) { return d->vhdrp ? d->vhdrp : d->hdrp; }

bool blockMatches(HTCFileDesc* d, HTCDataBlock* b) {
  return b && HTCDataBlockHeader_Matches(b->data, d->fileId, variantIdOf(d)) != 0;
}

// Where the first run of an object lies: its container, first block and
// count; with extents, the first extent record (referenced) as well.
struct Run {
  uint16_t device = 0, container = 0, first = 0;
  uint32_t count = 0;
  HTCHeaderBuffer* extent = nullptr;
};

int firstRun(HTCFileDesc* d, HTCHeaderBuffer* obj, Run* r) {
  HTCFsHandle* fs = d->fsHandle;
  r->device = obj->deviceId;
  r->container = obj->container;
  uint16_t first = get(obj, firstBlockField(obj));
  if (get(obj, rec::Head::flags) & HTC_F_EXTENTS) {
    int e = HTC_OK;
    HTCHio_Read(fs->hioHandle, obj->deviceId, obj->container, first, &r->extent, &e);
    if (e != HTC_OK) return e;
    if (get(r->extent, rec::Head::kind) != HTC_KIND_EXTENT ||
        memcmp(bytesOf(r->extent, rec::Object::fileId), d->fileId, HTC_FILE_ID_SIZE) != 0) {
      HTCHio_Release(fs->hioHandle, r->extent, 0);
      r->extent = nullptr;
      return HTC_E_IO;
    }
    r->first = get(r->extent, rec::Extent::firstBlock);
    r->count = get(r->extent, rec::Extent::blockCount);
  } else {
    r->first = first;
    r->count = HTCLayout_ObjectBlocks(get(obj, nameLengthField(obj)), get(obj, sizeField(obj)), fs->blockSize);
  }
  if (r->count == 0 || r->count > fs->extentSize || r->count > 32) {
    if (r->extent) HTCHio_Release(fs->hioHandle, r->extent, 0);
    r->extent = nullptr;
    return HTC_E_IO;
  }
  return HTC_OK;
}

// Data bytes of `count` blocks of an object after its first block.
uint64_t extentBytes(const HTCFsHandle* fs, uint32_t count) {
  return static_cast<uint64_t>(count) * (fs->blockSize - HTC_BLOCK_HEADER_SIZE);
}

// A reader's first run, loaded into its block list.
int loadFirstRun(HTCFileDesc* d) {
  HTCFsHandle* fs = d->fsHandle;
  HTCHeaderBuffer* obj = objectOf(d);
  Run r;
  int e = firstRun(d, obj, &r);
  if (e == HTC_E_IO) return foreignBlock(d, d->vhdrp != nullptr);
  if (e != HTC_OK) return e;
  HTCBio_ReadList(fs->bioHandle, r.device, r.container, r.first, d->blockList, r.count, &e);
  if (e != HTC_OK) {
    if (r.extent) HTCHio_Release(fs->hioHandle, r.extent, 0);
    return e;
  }
  d->prevHdrp = r.extent;
  d->blockCount = r.count;
  d->curBlock = 0;
  d->blockOffset = nameLengthOf(d) + HTC_BLOCK_HEADER_SIZE + HTC_HEADER_AREA;
  d->ahead.endOffset = extentBytes(fs, r.count) - nameLengthOf(d) - HTC_HEADER_AREA;
  d->readState |= kFirstLoaded;
  if (!blockMatches(d, d->blockList[0])) return foreignBlock(d, d->vhdrp != nullptr);
  return HTC_OK;
}

// The stored first block of an object, referenced; 28 for one of another
// object.
int storedFirstBlock(HTCFileDesc* d, bool variant, HTCDataBlock** out) {
  HTCFsHandle* fs = d->fsHandle;
  HTCHeaderBuffer* obj = variant ? d->vhdrp : d->hdrp;
  Run r;
  int e = firstRun(d, obj, &r);
  if (e == HTC_E_IO) return foreignBlock(d, variant);
  if (e != HTC_OK) return e;
  if (r.extent) HTCHio_Release(fs->hioHandle, r.extent, 0);
  HTCBio_Read(fs->bioHandle, r.device, r.container, r.first, out, &e);
  if (e != HTC_OK) return e;
  if (!HTCDataBlockHeader_Matches((*out)->data, d->fileId, variant ? d->variantId : nullptr)) {
    HTCBio_Release(fs->bioHandle, *out, HTC_BIO_RELEASE_DATA);
    *out = nullptr;
    return foreignBlock(d, variant);
  }
  return HTC_OK;
}

bool writesInMemory(const HTCFileDesc* d, bool variant) {
  return (d->mode & HTC_FD_WRITE) && d->tmpCntr && d->extent == 0 && variant == (d->vhdrp != nullptr);
}

// A new block of the writer at index blockCount of its temporary
// container.
int newWriterBlock(HTCFileDesc* d) {
  HTCFsHandle* fs = d->fsHandle;
  HTCDataBlock* b = nullptr;
  int e = HTC_OK;
  HTCBio_Alloc(fs->bioHandle, &b, &e);
  if (e != HTC_OK) return e;
  HTCBio_Insert(fs->bioHandle, d->tmpCntr->deviceId, d->tmpCntr->number, static_cast<uint16_t>(d->blockCount), b, &e);
  if (e != HTC_OK) {
    HTCBio_Release(fs->bioHandle, b, HTC_BIO_RELEASE_NONE);
    return e;
  }
  bool first = d->extent == 0 && d->blockCount == 0;
  fillNewBlock(d, b, first);
  d->curBlock = d->blockCount;
  d->blockList[d->blockCount++] = b;
  d->blockOffset = first ? nameLengthOf(d) + HTC_BLOCK_HEADER_SIZE + HTC_HEADER_AREA : HTC_BLOCK_HEADER_SIZE;
  return HTC_OK;
}

int writeFirst(HTCFileDesc* d, bool variant, const char* buf, uint32_t offset, uint32_t len) {
  HTCFsHandle* fs = d->fsHandle;
  if (static_cast<uint64_t>(offset) + len > fs->blockSize) return HTC_E_DATA_OFFSET;
  if (variant && !d->vhdrp) return HTC_E_NOT_VARIANT;
  if (writesInMemory(d, variant)) {
    if (d->blockCount == 0) {
      int e = newWriterBlock(d);
      if (e != HTC_OK) return e;
    }
    memcpy(d->blockList[0]->data + offset, buf, len);
    return HTC_OK;
  }
  if (!(d->mode & (HTC_FD_WRITE | HTC_FD_UPDATE))) return HTC_E_READ_ONLY;
  HTCDataBlock* b = nullptr;
  int e = storedFirstBlock(d, variant, &b);
  if (e != HTC_OK) return e;
  memcpy(b->data + offset, buf, len);
  HTCBio_Write(fs->bioHandle, b, &e);
  HTCBio_Release(fs->bioHandle, b, HTC_BIO_RELEASE_DATA);
  return e;
}

int checkedRead(HTCFileDesc* d, bool variant, char* buf, int offset, int len) {
  if (offset < 0 || len < 0) return HTC_E_DATA_OFFSET;
  if (!(d->mode & (HTC_FD_UPDATE | HTC_FD_READ | HTC_FD_LOOKUP))) return HTC_E_WRITE_ONLY;
  if (variant && !d->vhdrp) return HTC_E_NOT_VARIANT;
  return readFirst(d, variant, buf, static_cast<uint32_t>(offset), static_cast<uint32_t>(len));
}

void writeHeaders(HTCFileDesc* d, bool variant, const char* buf, int len, int clFlag, int* error) {
  DescCall call(d, error);
  if (!call.alive()) return;
  if (variant && !d->vhdrp) {
    *error = HTC_E_NOT_VARIANT;
    return;
  }
  if (len < 0 || len > HTC_HEADER_AREA || (len > 0 && !buf)) {
    *error = HTC_E_BUFFER_LENGTH;
    return;
  }
  const char* name = variant ? d->varyString : d->uri;
  uint32_t nameLength = variant ? d->varyLen : d->uriLen;
  FileLocks locks(d->fsHandle, stripeOf(d));
  locks.extentRead();
  int e = writeFirst(d, variant, name, HTC_BLOCK_HEADER_SIZE, nameLength);
  if (e == HTC_OK && len > 0) {
    e = writeFirst(d, variant, buf, HTC_BLOCK_HEADER_SIZE + nameLength, static_cast<uint32_t>(len));
  }
  if (e == HTC_OK) {
    locks.mutex();
    uint8_t& flags = byteRef(variant ? d->vhdrp : d->hdrp, rec::Head::flags);
    flags = clFlag == 1 ? static_cast<uint8_t>(flags | HTC_F_CLFLAG) : static_cast<uint8_t>(flags & ~HTC_F_CLFLAG);
  }
  *error = e;
}

void readHeaders(HTCFileDesc* d, bool variant, char* buf, int len, int* bytesRead, int* clFlag, int* error) {
  if (bytesRead) *bytesRead = 0;
  DescCall call(d, error);
  if (!call.alive()) return;
  if (variant && !d->vhdrp) {
    *error = HTC_E_NOT_VARIANT;
    return;
  }
  if (len < 0 || !buf) {
    *error = HTC_E_BUFFER_LENGTH;
    return;
  }
  if (len > HTC_HEADER_AREA) len = HTC_HEADER_AREA;
  uint32_t nameLength = variant ? d->varyLen : d->uriLen;
  FileLocks locks(d->fsHandle, stripeOf(d));
  locks.extentRead();
  int e = checkedRead(d, variant, buf, static_cast<int>(HTC_BLOCK_HEADER_SIZE + nameLength), len);
  if (e == HTC_OK) {
    if (bytesRead) *bytesRead = len;
    if (!d->readClaim) locks.mutex();
    const unsigned char* record = variant ? objectRecordOf(d) : fileRecordOf(d);
    if (clFlag) *clFlag = (HTCRec_get(record, rec::Head::flags) & HTC_F_CLFLAG) ? 1 : 0;
  }
  *error = e;
}

// Releases the blocks a reader holds: loaded entries, or an unloaded
// (delayed) list.
void releaseReaderBlocks(HTCFileDesc* d) {
  if (d->blockCount && d->blockList[0]) {
    HTCBio_ReleaseList(d->fsHandle->bioHandle, d->blockList, d->blockCount, HTC_BIO_RELEASE_DATA);
  }
  memset(d->blockList, 0, sizeof d->blockList);
  d->blockCount = 0;
  d->curBlock = 0;
}

// Loads the blocks of the extent of prevHdrp into the block list.
int loadExtent(HTCFileDesc* d) {
  HTCHeaderBuffer* x = d->prevHdrp;
  int e = HTC_OK;
  HTCBio_ReadList(d->fsHandle->bioHandle, x->deviceId, x->container, get(x, rec::Extent::firstBlock), d->blockList,
                  d->blockCount, &e);
  if (e != HTC_OK) {
    memset(d->blockList, 0, sizeof d->blockList);
    return e;
  }
  for (uint32_t k = 0; k <= d->curBlock && k < d->blockCount; ++k) {
    if (!blockMatches(d, d->blockList[k])) return foreignBlock(d, d->vhdrp != nullptr);
  }
  return HTC_OK;
}

// Size of the open object: from the read claim's copy, else under the
// mutex stripe.
uint32_t objectSize(HTCFileDesc* d) {
  if (d->readClaim) return HTCRec_get(d->claimedObject, sizeField(d->claimedObject));
  FileLocks m(d->fsHandle, stripeOf(d));
  m.mutex();
  return get(objectOf(d), sizeField(objectOf(d)));
}

// Whether x is an extent record of the descriptor's object that a reader
// can hold.
bool isExtentOf(HTCFileDesc* d, HTCHeaderBuffer* x) {
  uint32_t count = get(x, rec::Extent::blockCount);
  return get(x, rec::Head::kind) == HTC_KIND_EXTENT &&
         memcmp(bytesOf(x, rec::Object::fileId), d->fileId, HTC_FILE_ID_SIZE) == 0 && count != 0 &&
         count <= d->fsHandle->extentSize && count <= 32;
}

// Takes n blocks of the instance's read-ahead allowance, half of its data
// block cache; false when they do not fit.
bool reserveAhead(HTCFsHandle* fs, uint32_t n) {
  const uint32_t most = fs->dataBlkCacheSize / 2;
  uint32_t held = fs->readAheadBlocks.load(std::memory_order_relaxed);
  do {
    if (held + n > most) return false;
  } while (!fs->readAheadBlocks.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void unreserveAhead(HTCFsHandle* fs, uint32_t n) { fs->readAheadBlocks.fetch_sub(n, std::memory_order_relaxed); }

// The extent record at `at`, referenced: 0, the read's error, or
// kNotExtent for a record that is not one of the object's extents.
constexpr int kNotExtent = -1;
int extentRecordAt(HTCFileDesc* d, HTCLocation at, HTCHeaderBuffer** out) {
  HTCFsHandle* fs = d->fsHandle;
  HTCHeaderBuffer* x = nullptr;
  int e = HTC_OK;
  HTCHio_Read(fs->hioHandle, at.device, at.container, at.slot, &x, &e);
  if (e != HTC_OK) return e;
  if (!isExtentOf(d, x)) {
    HTCHio_Release(fs->hioHandle, x, 0);
    return kNotExtent;
  }
  *out = x;
  return HTC_OK;
}

// The extent record linked after x, referenced, when the link is on a
// device and the record is one of the object's; else null (the walk
// reports a wrong record when it gets there).
HTCHeaderBuffer* linkedExtent(HTCFileDesc* d, HTCHeaderBuffer* x) {
  HTCFsHandle* fs = d->fsHandle;
  HTCLocation next;
  {
    FileLocks m(fs, stripeOf(d));
    m.mutex();
    if (d->hdrp->openFlags & HTC_HB_DOOMED) return nullptr;
    next = get(x, rec::Extent::next);
  }
  if (next.device >= HTC_DEVICE_TEMP) return nullptr;
  HTCHeaderBuffer* y = nullptr;
  return extentRecordAt(d, next, &y) == HTC_OK ? y : nullptr;
}

// Starts the block reads of the extents after the reader's current one
// and those already ahead, while they begin before the object's size, are
// linked on a device and fit HTC_READ_AHEAD_EXTENTS, HTC_READ_AHEAD_BLOCKS
// and the instance's allowance. Extents that follow each other in one
// container are read with one list read, so they merge into one transfer.
void readAhead(HTCFileDesc* d, uint32_t size) {
  HTCFsHandle* fs = d->fsHandle;
  HTCReadAhead& a = d->ahead;
  HTCHeaderBuffer* last = a.extents ? a.records[a.extents - 1] : d->prevHdrp;
  // The run of extents whose reads are not started yet.
  uint32_t runExtent = a.extents, runBlock = a.blocks, runCount = 0;
  uint64_t runOffset = a.endOffset;
  uint16_t runDevice = 0, runContainer = 0, runFirst = 0;
  auto startRun = [&]() {
    if (runCount == 0) return true;
    int e = HTC_OK;
    HTCBio_StartReadList(fs->bioHandle, runDevice, runContainer, runFirst, a.blockList + runBlock, runCount, &e);
    if (e != HTC_OK) {
      for (uint32_t k = runExtent; k < a.extents; ++k) HTCHio_Release(fs->hioHandle, a.records[k], 0);
      unreserveAhead(fs, runCount);
      a.extents = runExtent;
      a.blocks = runBlock;
      a.endOffset = runOffset;
    }
    runExtent = a.extents;
    runBlock = a.blocks;
    runOffset = a.endOffset;
    runCount = 0;
    return e == HTC_OK;
  };
  while (last && a.extents < HTC_READ_AHEAD_EXTENTS && a.blocks + fs->extentSize <= HTC_READ_AHEAD_BLOCKS &&
         a.endOffset < size) {
    HTCHeaderBuffer* x = linkedExtent(d, last);
    if (!x) break;
    uint32_t count = get(x, rec::Extent::blockCount);
    uint16_t first = get(x, rec::Extent::firstBlock);
    if (!reserveAhead(fs, count)) {
      HTCHio_Release(fs->hioHandle, x, 0);
      break;
    }
    bool continues = runCount > 0 && x->deviceId == runDevice && x->container == runContainer &&
                     static_cast<uint32_t>(first) == runFirst + runCount;
    if (!continues && !startRun()) {
      HTCHio_Release(fs->hioHandle, x, 0);
      unreserveAhead(fs, count);
      return;
    }
    if (runCount == 0) {
      runDevice = x->deviceId;
      runContainer = x->container;
      runFirst = first;
    }
    runCount += count;
    a.records[a.extents++] = x;
    a.blocks += count;
    a.endOffset += extentBytes(fs, count);
    last = x;
  }
  startRun();
}

// Makes the extent record x (referenced) of `count` blocks the reader's
// current extent, at its start; its blocks are not loaded yet.
void enterExtent(HTCFileDesc* d, HTCHeaderBuffer* x, uint32_t count) {
  HTCHio_Release(d->fsHandle->hioHandle, d->prevHdrp, 0);
  d->prevHdrp = x;
  ++d->extent;
  d->curBlock = 0;
  d->blockOffset = HTC_BLOCK_HEADER_SIZE;
  d->blockCount = count;
}

// Makes the first extent of the read-ahead the reader's current one and
// waits for its blocks.
int takeAhead(HTCFileDesc* d) {
  HTCFsHandle* fs = d->fsHandle;
  HTCReadAhead& a = d->ahead;
  HTCHeaderBuffer* x = a.records[0];
  uint32_t count = get(x, rec::Extent::blockCount);
  memcpy(d->blockList, a.blockList, sizeof(HTCDataBlock*) * count);
  memmove(a.blockList, a.blockList + count, sizeof(HTCDataBlock*) * (a.blocks - count));
  memmove(a.records, a.records + 1, sizeof(HTCHeaderBuffer*) * (a.extents - 1));
  --a.extents;
  a.blocks -= count;
  unreserveAhead(fs, count);
  enterExtent(d, x, count);
  int e = HTC_OK;
  HTCBio_WaitReadList(fs->bioHandle, d->blockList, count, &e);
  if (e != HTC_OK) {
    // Loaded again by the walk's next call, as after a failed list read.
    HTCBio_ReleaseList(fs->bioHandle, d->blockList, count, HTC_BIO_RELEASE_NONE);
    memset(d->blockList, 0, sizeof d->blockList);
    return e;
  }
  if (!blockMatches(d, d->blockList[0])) return foreignBlock(d, d->vhdrp != nullptr);
  return HTC_OK;
}

// Moves a reader to the next extent of its object: the first one read
// ahead, or else it waits for a followed writer, reads the next extent
// record and, with load set, its blocks. A loaded reader then reads ahead.
int nextExtent(HTCFileDesc* d, bool load, bool follow, uint32_t size) {
  HTCFsHandle* fs = d->fsHandle;
  releaseReaderBlocks(d);
  if (!d->prevHdrp) return HTC_E_IO;  // a single run ended before the size
  if (d->ahead.extents > 0) {
    if (follow) {
      FileLocks m(fs, stripeOf(d));
      m.mutex();
      if (d->hdrp->openFlags & HTC_HB_DOOMED) return HTC_E_IO;
    }
    int e = takeAhead(d);
    // Topped up once half of it has been served, so that the extents
    // read ahead go in long transfers.
    if (e == HTC_OK && load && d->ahead.blocks <= HTC_READ_AHEAD_BLOCKS / 2) readAhead(d, size);
    return e;
  }
  HTCLocation next;
  {
    FileLocks m(fs, stripeOf(d));
    m.mutex();
    next = get(d->prevHdrp, rec::Extent::next);
    if (follow) {
      for (uint32_t left = d->waitSeconds;
           left > 0 && (next.device == HTC_DEVICE_UNASSIGNED || next.device == HTC_DEVICE_TEMP) &&
           !(d->hdrp->openFlags & HTC_HB_DOOMED);
           --left) {
        d->readState |= HTC_FD_WAITED;
        m.wait(1);
        next = get(d->prevHdrp, rec::Extent::next);
      }
    }
    if (next.device >= HTC_DEVICE_TEMP || (follow && (d->hdrp->openFlags & HTC_HB_DOOMED))) return HTC_E_IO;
  }
  HTCHeaderBuffer* x = nullptr;
  int e = extentRecordAt(d, next, &x);
  if (e == kNotExtent) return foreignBlock(d, d->vhdrp != nullptr);
  if (e != HTC_OK) return e;
  uint32_t count = get(x, rec::Extent::blockCount);
  enterExtent(d, x, count);
  d->ahead.endOffset = d->offset + extentBytes(fs, count);
  if (!load) return HTC_OK;
  e = loadExtent(d);
  if (e == HTC_OK) readAhead(d, size);
  return e;
}

// The walk of ReadData (line false) and ReadLine (line true).
int walk(HTCFileDesc* d, char* buf, uint32_t len, bool line, uint32_t* done) {
  HTCFsHandle* fs = d->fsHandle;
  const uint32_t B = fs->blockSize;
  const bool follow = !line && (d->mode & HTC_FD_FOLLOW);
  *done = 0;
  uint32_t size = objectSize(d);
  if (follow && d->offset >= size) {
    FileLocks m(fs, stripeOf(d));
    m.mutex();
    uint16_t flags = d->hdrp->openFlags;
    if ((flags & HTC_HB_OPENLOCK) && !(flags & HTC_HB_DOOMED)) {
      d->readState |= HTC_FD_WAITED;
      for (uint32_t left = d->waitSeconds; left > 0; --left) {
        m.wait(1);
        flags = d->hdrp->openFlags;
        if (get(objectOf(d), sizeField(objectOf(d))) > d->offset || !(flags & HTC_HB_OPENLOCK) ||
            (flags & HTC_HB_DOOMED)) {
          break;
        }
      }
      if (d->hdrp->openFlags & HTC_HB_DOOMED) return HTC_E_IO;
      size = get(objectOf(d), sizeField(objectOf(d)));
    }
  }
  if (d->offset < size && !(d->readState & kFirstLoaded) && d->extent == 0) {
    int e = loadFirstRun(d);
    if (e != HTC_OK) return e;
  }
  if (buf && d->prevHdrp && d->blockList[0] && d->ahead.extents == 0) readAhead(d, size);
  uint32_t remaining = len;
  while (remaining > 0 && d->offset < size) {
    if (d->curBlock < d->blockCount && d->blockOffset < B) {
      uint32_t n = B - d->blockOffset;
      if (size - d->offset < n) n = size - d->offset;
      if (remaining < n) n = remaining;
      if (buf) {
        if (!d->blockList[0]) {
          int e = loadExtent(d);
          if (e != HTC_OK) return e;
        }
        const unsigned char* src = d->blockList[d->curBlock]->data + d->blockOffset;
        if (line) {
          const void* nl = memchr(src, '\n', n);
          if (nl) n = static_cast<uint32_t>(static_cast<const unsigned char*>(nl) - src) + 1;
          memcpy(buf + (len - remaining), src, n);
          if (nl) buf[len - remaining + n - 1] = '\0';
          d->blockOffset += n;
          d->offset += n;
          remaining -= n;
          if (nl) break;
          continue;
        }
        memcpy(buf + (len - remaining), src, n);
      }
      d->blockOffset += n;
      d->offset += n;
      remaining -= n;
    } else if (d->curBlock + 1 < d->blockCount) {
      ++d->curBlock;
      d->blockOffset = HTC_BLOCK_HEADER_SIZE;
      if (d->blockList[0] && !blockMatches(d, d->blockList[d->curBlock])) {
        return foreignBlock(d, d->vhdrp != nullptr);
      }
    } else {
      int e = nextExtent(d, buf != nullptr, follow, size);
      if (e != HTC_OK) return e;
      if (follow) size = objectSize(d);
    }
  }
  *done = len - remaining;
  return HTC_OK;
}

}  // namespace

namespace htcfs {

void fillNewBlock(HTCFileDesc* d, HTCDataBlock* b, bool first) {
  HTCDataBlockHeader h{};
  memcpy(h.fileId, d->fileId, HTC_FILE_ID_SIZE);
  if (d->vhdrp) memcpy(h.variantId, d->variantId, HTC_VARIANT_ID_SIZE);
  HTCDataBlockHeader_Encode(&h, b->data);
  if (first) {
    memcpy(b->data + HTC_BLOCK_HEADER_SIZE, nameOf(d), nameLengthOf(d));
    // An object whose headers are never written reads an empty area.
    memset(b->data + HTC_BLOCK_HEADER_SIZE + nameLengthOf(d), 0, HTC_HEADER_AREA);
  }
}

void releaseReadAhead(HTCFileDesc* d) {
  HTCFsHandle* fs = d->fsHandle;
  HTCReadAhead& a = d->ahead;
  if (a.blocks) {
    // The reads were started by this descriptor's thread and are collected
    // before the blocks go back.
    int ignored = HTC_OK;
    HTCBio_WaitReadList(fs->bioHandle, a.blockList, a.blocks, &ignored);
    HTCBio_ReleaseList(fs->bioHandle, a.blockList, a.blocks, HTC_BIO_RELEASE_DATA);
    unreserveAhead(fs, a.blocks);
  }
  for (uint32_t k = 0; k < a.extents; ++k) HTCHio_Release(fs->hioHandle, a.records[k], 0);
  memset(&a, 0, sizeof a);
}

int foreignBlock(HTCFileDesc* d, bool variant) {
  HTCFs_LogError(HTC_MSG_CORRUPT_FILE_DELETED);
  FileLocks m(d->fsHandle, stripeOf(d));
  m.mutex();
  HTCHeaderBuffer* obj = variant && d->vhdrp ? d->vhdrp : d->hdrp;
  obj->openFlags |= HTC_HB_DOOMED;
  return HTC_E_IO;
}

int readFirst(HTCFileDesc* d, bool variant, char* buf, uint32_t offset, uint32_t len) {
  HTCFsHandle* fs = d->fsHandle;
  if (static_cast<uint64_t>(offset) + len > fs->blockSize) return HTC_E_DATA_OFFSET;
  if (variant && !d->vhdrp) return HTC_E_NOT_VARIANT;
  if (variant == (d->vhdrp != nullptr) && (d->mode & HTC_FD_READ) && d->extent == 0) {
    if (!(d->readState & kFirstLoaded)) {
      int e = loadFirstRun(d);
      if (e != HTC_OK) return e;
    }
    if (d->blockCount > 0 && d->blockList[0]) {
      memcpy(buf, d->blockList[0]->data + offset, len);
      return HTC_OK;
    }
  }
  HTCDataBlock* b = nullptr;
  int e = storedFirstBlock(d, variant, &b);
  if (e != HTC_OK) return e;
  memcpy(buf, b->data + offset, len);
  HTCBio_Release(fs->bioHandle, b, HTC_BIO_RELEASE_DATA);
  return HTC_OK;
}

}  // namespace htcfs

namespace {

void writeFirstBlock(HTCFileDesc* d, bool variant, const char* buf, int offset, int len, int* error) {
  DescCall call(d, error);
  if (!call.alive()) return;
  if (offset < 0 || len < 0 || (len > 0 && !buf)) {
    *error = HTC_E_DATA_OFFSET;
    return;
  }
  FileLocks locks(d->fsHandle, stripeOf(d));
  locks.extentRead();
  *error = writeFirst(d, variant, buf, static_cast<uint32_t>(offset), static_cast<uint32_t>(len));
}

}  // namespace

void HTCFsOps_WriteFirstBlock(HTCFileDesc* d, const char* buf, int offset, int len, int* error) {
  writeFirstBlock(d, false, buf, offset, len, error);
}

void HTCFsOps_WriteFirstVariantBlock(HTCFileDesc* d, const char* buf, int offset, int len, int* error) {
  writeFirstBlock(d, true, buf, offset, len, error);
}

void HTCFsOps_ReadFirstBlock(HTCFileDesc* d, char* buf, int offset, int len, int* error) {
  DescCall call(d, error);
  if (!call.alive()) return;
  FileLocks locks(d->fsHandle, stripeOf(d));
  locks.extentRead();
  *error = buf ? checkedRead(d, false, buf, offset, len) : HTC_E_BUFFER_LENGTH;
}

void HTCFsOps_ReadFirstVariantBlock(HTCFileDesc* d, char* buf, int offset, int len, int* error) {
  DescCall call(d, error);
  if (!call.alive()) return;
  FileLocks locks(d->fsHandle, stripeOf(d));
  locks.extentRead();
  *error = buf ? checkedRead(d, true, buf, offset, len) : HTC_E_BUFFER_LENGTH;
}

void HTCFsOps_WriteHeaders(HTCFileDesc* d, const char* buf, int len, int clFlag, int* error) {
  HTC_TRACE(HTC_TRACE_FSOPS, "> HTCFsOps_WriteHeaders: fdp %p, len %d, clFlag %d\n", static_cast<void*>(d), len,
            clFlag);
  writeHeaders(d, false, buf, len, clFlag, error);
  HTC_TRACE(HTC_TRACE_FSOPS, "< HTCFsOps_WriteHeaders: error %d\n", *error);
}

void HTCFsOps_WriteVariantHeaders(HTCFileDesc* d, const char* buf, int len, int clFlag, int* error) {
  writeHeaders(d, true, buf, len, clFlag, error);
}

void HTCFsOps_ReadHeaders(HTCFileDesc* d, char* buf, int len, int* bytesRead, int* clFlag, int* error) {
  readHeaders(d, false, buf, len, bytesRead, clFlag, error);
  HTC_TRACE(HTC_TRACE_FSOPS, "< HTCFsOps_ReadHeaders: fdp %p, error %d\n", static_cast<void*>(d), *error);
}

void HTCFsOps_ReadVariantHeaders(HTCFileDesc* d, char* buf, int len, int* bytesRead, int* clFlag, int* error) {
  readHeaders(d, true, buf, len, bytesRead, clFlag, error);
}

void HTCFsOps_WriteData(HTCFileDesc* d, const char* buf, int len, int* error) {
  DescCall call(d, error);
  if (!call.alive()) return;
  HTCFsHandle* fs = d->fsHandle;
  if (!(d->mode & HTC_FD_WRITE) || !d->tmpCntr) {
    *error = HTC_E_READ_ONLY;
    return;
  }
  if (len < 0 || (len > 0 && !buf)) {
    *error = HTC_E_BUFFER_LENGTH;
    return;
  }
  HTCHeaderBuffer* obj = objectOf(d);
  {
    FileLocks m(fs, stripeOf(d));
    m.mutex();
    // Sizes are 32-bit on the devices: a larger object is not stored.
    if (static_cast<uint64_t>(get(obj, sizeField(obj))) + static_cast<uint32_t>(len) > 0xFFFFFFFFull) {
      *error = HTC_E_BUFFER_LENGTH;
      return;
    }
  }
  const uint32_t B = fs->blockSize;
  uint32_t remaining = static_cast<uint32_t>(len);
  const char* p = buf;
  while (remaining > 0) {
    if (d->curBlock < d->blockCount && d->blockOffset < B) {
      uint32_t n = B - d->blockOffset;
      if (remaining < n) n = remaining;
      memcpy(d->blockList[d->curBlock]->data + d->blockOffset, p, n);
      d->blockOffset += n;
      d->offset += n;
      p += n;
      remaining -= n;
    } else if (d->blockCount < fs->extentSize) {
      int e = newWriterBlock(d);
      if (e != HTC_OK) {
        *error = e;
        return;
      }
    } else {
      int e = HTC_OK;
      HTCWrtr_AddExtent(fs, stripeOf(d), d->tmpCntr, d->hdrp, d->vhdrp, d->prevHdrp, d->prevCntrp, d->blockList,
                        d->blockCount, d->extent, 0, d->waitFlag, &d->cntrp, &d->prevHdrp, &d->prevCntrp, &e);
      memset(d->blockList, 0, sizeof d->blockList);
      d->blockCount = d->curBlock = 0;
      FileLocks locks(fs, stripeOf(d));
      locks.extentRead();
      locks.mutex();
      if (e != HTC_OK) d->hdrp->openFlags |= HTC_HB_DOOMED;
      locks.broadcast();
      if (e != HTC_OK) {
        *error = e;
        return;
      }
      ++d->extent;
    }
  }
  FileLocks locks(fs, stripeOf(d));
  locks.extentRead();
  locks.mutex();
  put(obj, sizeField(obj), get(obj, sizeField(obj)) + static_cast<uint32_t>(len));
  *error = HTC_OK;
}

void HTCFsOps_ReadData(HTCFileDesc* d, char* buf, int len, int* bytesRead, int* error) {
  if (bytesRead) *bytesRead = 0;
  DescCall call(d, error);
  if (!call.alive()) return;
  if (len < 0) {
    *error = HTC_E_BUFFER_LENGTH;
    return;
  }
  FileLocks locks(d->fsHandle, stripeOf(d));
  locks.extentRead();
  uint32_t done = 0;
  *error = walk(d, buf, static_cast<uint32_t>(len), false, &done);
  if (bytesRead) *bytesRead = static_cast<int>(done);
}

void HTCFsOps_ReadLine(HTCFileDesc* d, char* buf, int len, int* bytesRead, int* error) {
  if (bytesRead) *bytesRead = 0;
  DescCall call(d, error);
  if (!call.alive()) return;
  if (len < 0 || (len > 0 && !buf)) {
    *error = HTC_E_BUFFER_LENGTH;
    return;
  }
  FileLocks locks(d->fsHandle, stripeOf(d));
  locks.extentRead();
  uint32_t done = 0;
  *error = walk(d, buf, static_cast<uint32_t>(len), true, &done);
  if (bytesRead) *bytesRead = static_cast<int>(done);
}
