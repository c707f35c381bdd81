// The memory-cache dump: the dump thread of an instance, the save of its
// cached files into a dump file and their load back through the ordinary
// write path.
//
// A dump file is an instance image of 688 bytes followed by one record per
// saved file: a 100-byte header record (the header's location and its
// 64-byte record), then its data blocks whole, or, for a file with
// extents, each extent's 100-byte record followed by the extent's blocks.
// Every field is written and read one by one, little-endian; the bytes no
// field uses are zero, except the format mark at the start of the image.
//
// The save writes to a temporary file beside the dump and renames it over
// the dump once it is complete, so that a failed save leaves the previous
// dump in place and a dump never ends in part of an object. The load
// checks every field before it uses it and re-creates only objects that
// are whole; a file whose id is not that of its stored name (an object
// kept under a translated name) is never saved, so that a load cannot give
// one client's variant to every client.
#include "server/cache/mem_dump.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "server/cache/block_cache.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_internal.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/device_format.h"
#include "server/cache/file_hash.h"
#include "server/cache/header_cache.h"
#include "server/cache/instance_wait.h"
#include "server/cache/record_layout.h"
#include "server/cache/store_assert.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/uri_ids.h"

using namespace htcfs;

struct HTCDumpControl {
  pthread_t thread;
  HTCFsHandle* fsHandle;
  std::string fileName;  // of the last action that named one
  uint32_t action;
  int busy;         // 1 while a load or a save runs
  int running;      // 1 until the thread has seen its quit
  uint64_t passes;  // passes ended; posters that wait count on it
  pthread_mutex_t mutex;
  pthread_cond_t work;  // on CLOCK_MONOTONIC
  pthread_cond_t done;
};

namespace {

constexpr size_t kImageSize = 688;
constexpr size_t kRecordSize = 100;
// Fields of the image.
constexpr size_t kImageFiles = 44, kImageBlockSize = 72;
// Fields of a record: the header's location, then its 64-byte record.
constexpr size_t kRecDevice = 0, kRecContainer = 2, kRecIndex = 4, kRecHeader = 24;
// The format mark in the image's first bytes, which a loader otherwise
// ignores.
constexpr char kMark[] = "QEL MEMORY CACHE DUMP";
static_assert(sizeof kMark <= kImageFiles, "the mark stays clear of the image's fields");
static_assert(kRecHeader + HTC_HEADER_SIZE <= kRecordSize, "the record holds a header");
// Seconds between two looks at the action word when nobody posts.
constexpr int kPollSeconds = 10;

// How many one-second waits a load makes for room in a full cache before
// it gives up.
std::atomic<int> loadRetries{30};

// Most blocks of one run: those of an extent.
constexpr uint32_t kRunMax = 32;
static_assert(kRunMax == sizeof(HTCFileDesc::blockList) / sizeof(HTCDataBlock*), "an extent fits a block list");

// The body of an object not worth keeping: skipped, the load goes on.
constexpr int kSkipped = -1;

void trace(const char* format, const char* text) { HTC_TRACE(HTC_TRACE_FS, format, text); }

// ---------------------------------------------------------------- save --

struct SaveFile {
  FILE* f = nullptr;
  bool failed = false;  // a write to the dump failed: the save is lost
  bool put(const void* p, size_t n) {
    if (!failed && fwrite(p, 1, n, f) != n) failed = true;
    return !failed;
  }
};

void makeRecord(const HTCLocation& at, const unsigned char* header, unsigned char* out) {
  memset(out, 0, kRecordSize);
  HTCLe_put16(out + kRecDevice, at.device);
  HTCLe_put16(out + kRecContainer, at.container);
  HTCLe_put16(out + kRecIndex, at.slot);
  memcpy(out + kRecHeader, header, HTC_HEADER_SIZE);
}

// Writes a run of `count` blocks of an object: each must carry the
// object's id. *first is set when the run starts the object, and then the
// object's stored name is checked to be the one its id was made from.
int saveRun(HTCFsHandle* fs, SaveFile* out, const unsigned char* id, const HTCLocation& run, uint32_t count, bool first,
            uint32_t nameLength, bool* translated) {
  if (count == 0 || count > fs->extentSize || count > kRunMax) return HTC_E_IO;
  HTCDataBlock* list[kRunMax] = {};
  int e = HTC_OK;
  HTCBio_ReadList(fs->bioHandle, run.device, run.container, run.slot, list, count, &e);
  if (e != HTC_OK) return e;
  for (uint32_t k = 0; k < count && e == HTC_OK; ++k) {
    const unsigned char* data = list[k]->data;
    if (memcmp(data, id, HTC_FILE_ID_SIZE) != 0) {
      e = HTC_E_IO;
    } else if (first && k == 0) {
      unsigned char made[HTC_FILE_ID_SIZE];
      const char* name = reinterpret_cast<const char*>(data + HTC_BLOCK_HEADER_SIZE);
      HTCFsOps_HashUri(name, static_cast<int>(nameLength), made, nullptr);
      *translated = memcmp(made, id, HTC_FILE_ID_SIZE) != 0;
      if (*translated) break;
    }
    if (e == HTC_OK && !out->put(data, fs->blockSize)) e = HTC_E_IO;
  }
  HTCBio_ReleaseList(fs->bioHandle, list, count, HTC_BIO_RELEASE_DATA);
  return e;
}

// Saves one file whose locks the caller holds. HTC_OK and *saved true when
// written; *saved false when passed over. On an error the bytes of the
// object are taken back.
int saveObject(HTCFsHandle* fs, SaveFile* out, const HTCLocation& at, const unsigned char* h, bool* saved) {
  *saved = false;
  const off_t start = ftello(out->f);
  const unsigned char* id = HTCRec_at(h, rec::Object::fileId);
  const uint32_t L = HTCRec_get(h, rec::File::nameLength);
  const uint32_t N = HTCLayout_ObjectBlocks(L, HTCRec_get(h, rec::File::size), fs->blockSize);
  const uint16_t firstBlock = HTCRec_get(h, rec::File::firstBlock);
  unsigned char rec[kRecordSize];
  makeRecord(at, h, rec);
  bool translated = false;
  int e = out->put(rec, kRecordSize) ? HTC_OK : HTC_E_IO;
  if (e == HTC_OK && !(HTCRec_get(h, rec::Head::flags) & HTC_F_EXTENTS)) {
    e = saveRun(fs, out, id, {at.device, at.container, firstBlock}, N, true, L, &translated);
  } else if (e == HTC_OK) {
    HTCLocation x = {at.device, at.container, firstBlock};
    uint32_t total = 0;
    while (e == HTC_OK && !translated) {
      HTCHeaderBuffer* b = nullptr;
      HTCHio_Read(fs->hioHandle, x.device, x.container, x.slot, &b, &e);
      if (e != HTC_OK) break;
      unsigned char xh[HTC_HEADER_SIZE];
      copyRecord(fs, b, xh);
      const HTCLocation here = locationOf(b);
      HTCHio_Release(fs->hioHandle, b, 0);
      const uint32_t count = HTCRec_get(xh, rec::Extent::blockCount);
      if (HTCRec_get(xh, rec::Head::kind) != HTC_KIND_EXTENT ||
          memcmp(HTCRec_at(xh, rec::Object::fileId), id, HTC_FILE_ID_SIZE) != 0 || total + count > N) {
        e = HTC_E_IO;
        break;
      }
      makeRecord(here, xh, rec);
      if (!out->put(rec, kRecordSize)) {
        e = HTC_E_IO;
        break;
      }
      e = saveRun(fs, out, id, {here.device, here.container, HTCRec_get(xh, rec::Extent::firstBlock)}, count,
                  total == 0, L, &translated);
      total += count;
      x = HTCRec_get(xh, rec::Extent::next);
      if (HTCLocation_isNone(x)) break;
    }
    if (e == HTC_OK && !translated && total != N) e = HTC_E_IO;
  }
  if (e == HTC_OK && !translated) {
    *saved = true;
  } else if (!out->failed) {
    // Taken back: the next object is written over it, and the end of the
    // dump is cut where the last whole object ends.
    if (fseeko(out->f, start, SEEK_SET) != 0) out->failed = true;
  }
  HTC_TRACE(HTC_TRACE_FS, "< HTCDump_SaveCacheObject: error %d, bytes = %u.\n", e,
            *saved ? static_cast<unsigned>(ftello(out->f) - start) : 0u);
  return translated ? HTC_OK : e;
}

bool abortPosted(HTCDumpControl* c) {
  pthread_mutex_lock(&c->mutex);
  bool a = (c->action & HTC_DUMP_ABORT) != 0;
  pthread_mutex_unlock(&c->mutex);
  return a;
}

// Saves every file of the hash in bucket order. False when the dump file
// could not be written.
bool walkFiles(HTCDumpControl* c, SaveFile* out, uint32_t* saved) {
  HTCFsHandle* fs = c->fsHandle;
  HTCHashTable* t = fs->hashHandle;
  std::vector<HTCLocation> entries;
  bool stop = false;
  for (uint32_t i = 0; i < t->nBuckets && !stop && !out->failed; ++i) {
    // The bucket's entries are noted under its stripe; each file is then
    // saved under its own locks, which come before the hash's stripes.
    entries.clear();
    HTC_RWLock_ObtainRead(i, &t->stripes);
    for (HTCHashEntry* en = t->buckets[i]; en; en = en->next) entries.push_back({en->device, en->container, en->index});
    HTC_RWLock_ReleaseRead(i, &t->stripes);
    for (const HTCLocation& at : entries) {
      HTCHeaderBuffer* b = nullptr;
      int e = HTC_OK;
      HTCHio_Read(fs->hioHandle, at.device, at.container, at.slot, &b, &e);
      if (e != HTC_OK) continue;
      if (get(b, rec::Head::kind) != HTC_KIND_FILE) {
        HTCHio_Release(fs->hioHandle, b, 0);
        continue;
      }
      unsigned char id[HTC_FILE_ID_SIZE];
      memcpy(id, bytesOf(b, rec::Object::fileId), HTC_FILE_ID_SIZE);
      {
        // The access stripe keeps the compactor from moving the file, the
        // open stripe the collector from deleting it.
        FileLocks locks(fs, HTC_LockIndex(id));
        locks.extentRead();
        locks.fileRead();
        locks.mutex();
        unsigned char h[HTC_HEADER_SIZE];
        memcpy(h, b->header, HTC_HEADER_SIZE);
        const HTCLocation where = locationOf(b);
        // Only whole files: not one that a writer, revalidator or updater
        // holds (it may be cut short or half rewritten), nor one still in
        // a temporary container.
        const bool live = HTCRec_get(h, rec::Head::kind) == HTC_KIND_FILE &&
                          memcmp(HTCRec_at(h, rec::Object::fileId), id, HTC_FILE_ID_SIZE) == 0 &&
                          !(b->openFlags & (HTC_HB_DOOMED | HTC_HB_OPENLOCK)) && where.device < HTC_DEVICE_TEMP;
        locks.unlockMutex();
        bool written = false;
        if (live) {
          e = saveObject(fs, out, where, h, &written);
          if (e != HTC_OK) HTC_TRACE(HTC_TRACE_FS, "< HTCDump_SaveCacheObject: error %d\n", e);
        }
        if (written) ++*saved;
      }
      HTCHio_Release(fs->hioHandle, b, 0);
      if (out->failed || abortPosted(c)) {
        stop = true;
        break;
      }
    }
  }
  return !out->failed;
}

// Opens the temporary file of a save, private to the owner.
FILE* openTemp(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  if (!f) close(fd);
  return f;
}

int saveMemoryCache(HTCDumpControl* c, const std::string& path, uint32_t action) {
  HTCFsHandle* fs = c->fsHandle;
  const std::string temp = path + ".part";
  SaveFile out;
  out.f = fs && !path.empty() ? openTemp(temp) : nullptr;
  if (!fs) {
    HTC_TRACE(HTC_TRACE_FS, "< HTCDump_SaveMemoryCache: rc=%d, NULL fsHandle pointer.\n", HTC_E_IO);
    return HTC_E_IO;
  }
  if (!out.f) {
    HTC_TRACE(HTC_TRACE_FS, "< HTCDump_SaveMemoryCache: rc=%d, could not open the dump file.\n", HTC_E_IO);
    return HTC_E_IO;
  }
  unsigned char image[kImageSize] = {};
  memcpy(image, kMark, sizeof kMark);
  HTCFs_LockInstance(fs);
  fs->flags &= ~HTCFS_ONLINE;
  // No file can be opened from here on; those open are waited for, as
  // long as the instance is not finishing without them.
  while (fs->openCount != 0 && !HTCFs_Finishing(fs)) HTCFs_WaitInstance(fs);
  HTCLe_put32(image + kImageFiles, fs->numCacheFiles);
  HTCLe_put32(image + kImageBlockSize, fs->blockSize);
  HTCFs_UnlockInstance(fs);
  out.put(image, kImageSize);
  uint32_t saved = 0;
  bool ok = !out.failed && walkFiles(c, &out, &saved);
  // The end of the last whole object is the end of the dump.
  if (ok) {
    off_t end = ftello(out.f);
    ok = end >= 0 && fflush(out.f) == 0 && ftruncate(fileno(out.f), end) == 0 && fsync(fileno(out.f)) == 0;
  }
  if (fclose(out.f) != 0) ok = false;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) unlink(temp.c_str());
  HTCFs_LockInstance(fs);
  if (action & HTC_DUMP_SET_ONLINE) {
    fs->flags |= HTCFS_ONLINE;
  } else if (action & HTC_DUMP_SET_SHUTDOWN) {
    fs->flags |= HTCFS_SHUTDOWN;
  }
  pthread_cond_broadcast(&fs->instanceCond);
  HTCFs_UnlockInstance(fs);
  HTC_TRACE(HTC_TRACE_FS, "< HTCDump_SaveMemoryCache: rc=%d, %u objects.\n", ok ? 0 : HTC_E_IO, saved);
  return ok ? HTC_OK : HTC_E_IO;
}

// ---------------------------------------------------------------- load --

// What the image of a dump says, checked.
struct Image {
  uint32_t files = 0;
  HTCGeometry g{};
};

// The object being loaded.
struct Loading {
  HTCFsHandle* fs;
  HTCDumpControl* control;
  const Image* image;
  unsigned char header[HTC_HEADER_SIZE];
  HTCFileDesc* d = nullptr;
  uint32_t remaining = 0;   // body bytes still to come
  int result = HTC_OK;      // HTC_E_EXISTS or kSkipped once the object is not kept
  int writeError = HTC_OK;  // of a write that abandoned the object
};

bool stopRequested(HTCFsHandle* fs, HTCDumpControl* c) { return abortPosted(c) || HTCFs_ShutdownRequested(fs); }

void abandon(Loading* o) {
  if (!o->d) return;
  int e = HTC_OK;
  HTCFsOps_AbortWrite(&o->d, &e);
  o->d = nullptr;
}

// A write into the loaded file failed: the file is abandoned, and the load
// goes on when the abandon succeeds.
void writeFailed(Loading* o, int e) {
  o->writeError = e;
  int r = HTC_OK;
  HTCFsOps_AbortWrite(&o->d, &r);
  o->d = nullptr;
  o->result = r == HTC_OK ? kSkipped : r;
}

// Waits up to a second for a change of the instance, such as room made
// by the collector.
void waitForRoom(HTCFsHandle* fs) {
  HTCFs_LockInstance(fs);
  struct timespec deadline = HTCFs_DeadlineIn(1);
  HTCFs_WaitCond(fs, &fs->instanceCond, &deadline);
  HTCFs_UnlockInstance(fs);
}

// Creates the file, waiting a bounded while for room in a full cache.
int create(Loading* o, const char* uri) {
  const unsigned char* h = o->header;
  int e = HTC_OK;
  for (int tries = 0;; ++tries) {
    HTCFsOps_CreateFile(o->fs, &o->d, uri, HTCRec_get(h, rec::File::lastModified), HTCRec_get(h, rec::File::maxUnused),
                        HTCRec_get(h, rec::File::expires), 0, &e);
    if (e != HTC_E_FULL || tries >= loadRetries.load() || stopRequested(o->fs, o->control)) break;
    waitForRoom(o->fs);
  }
  if (e != HTC_OK) o->d = nullptr;
  return e;
}

// The first block: the stored name, the header text and the first body
// bytes.
void firstBlock(Loading* o, const unsigned char* block) {
  const uint32_t B = o->image->g.blockSize;
  const uint32_t L = HTCRec_get(o->header, rec::File::nameLength);
  const char* name = reinterpret_cast<const char*>(block + HTC_BLOCK_HEADER_SIZE);
  if (name[L - 1] != '\0' || strlen(name) != L - 1) {
    o->result = kSkipped;
    return;
  }
  unsigned char made[HTC_FILE_ID_SIZE];
  HTCFsOps_HashUri(name, static_cast<int>(L), made, nullptr);
  if (memcmp(made, HTCRec_at(o->header, rec::Object::fileId), HTC_FILE_ID_SIZE) != 0) {
    o->result = kSkipped;  // not the id of its name: never re-created under it
    return;
  }
  int e = create(o, name);
  if (e != HTC_OK) {
    o->result = e;
    return;
  }
  const uint32_t area = std::min<uint32_t>(HTC_HEADER_AREA, B - HTC_BLOCK_HEADER_SIZE - L);
  const char* text = name + L;
  const int textLength = static_cast<int>(strnlen(text, area));
  HTCFsOps_WriteHeaders(o->d, text, textLength, (HTCRec_get(o->header, rec::Head::flags) & HTC_F_CLFLAG) ? 1 : 0, &e);
  const uint32_t bodyAt = HTC_BLOCK_HEADER_SIZE + L + HTC_HEADER_AREA;
  if (e == HTC_OK && bodyAt < B && o->remaining > 0) {
    uint32_t n = std::min(B - bodyAt, o->remaining);
    HTCFsOps_WriteData(o->d, reinterpret_cast<const char*>(block + bodyAt), static_cast<int>(n), &e);
    o->remaining -= n;
  }
  if (e != HTC_OK) writeFailed(o, e);
}

void laterBlock(Loading* o, const unsigned char* block) {
  if (!o->d || o->remaining == 0) return;
  const uint32_t n = std::min(o->image->g.blockSize - HTC_BLOCK_HEADER_SIZE, o->remaining);
  int e = HTC_OK;
  HTCFsOps_WriteData(o->d, reinterpret_cast<const char*>(block + HTC_BLOCK_HEADER_SIZE), static_cast<int>(n), &e);
  o->remaining -= n;
  if (e != HTC_OK) writeFailed(o, e);
}

// Reads a run of blocks of the object; false on a short read.
bool readRun(Loading* o, FILE* in, std::vector<unsigned char>* block, uint32_t count, uint32_t* done) {
  for (uint32_t k = 0; k < count; ++k, ++*done) {
    if (fread(block->data(), 1, block->size(), in) != block->size()) return false;
    if (o->result != HTC_OK) continue;  // not kept: its blocks are passed over
    if (memcmp(block->data(), HTCRec_at(o->header, rec::Object::fileId), HTC_FILE_ID_SIZE) != 0) {
      abandon(o);
      o->result = kSkipped;
    } else if (*done == 0) {
      firstBlock(o, block->data());
    } else {
      laterBlock(o, block->data());
    }
  }
  return true;
}

bool validExtent(const unsigned char* rec, const unsigned char* id, uint32_t E) {
  const unsigned char* x = rec + kRecHeader;
  uint32_t count = HTCRec_get(x, rec::Extent::blockCount);
  return HTCRec_get(x, rec::Head::kind) == HTC_KIND_EXTENT &&
         memcmp(HTCRec_at(x, rec::Object::fileId), id, HTC_FILE_ID_SIZE) == 0 && count >= 1 && count <= E;
}

// Loads the object whose header record has been read. Returns its result
// and sets *stop when the dump cannot be read further: a short read (28),
// or records that do not describe the object they frame (28).
int loadObject(Loading* o, FILE* in, const unsigned char* rec, std::vector<unsigned char>* block, bool* stop) {
  const Image& img = *o->image;
  const uint32_t B = img.g.blockSize, E = img.g.extentSize;
  memcpy(o->header, rec + kRecHeader, HTC_HEADER_SIZE);
  const unsigned char* h = o->header;
  const uint32_t L = HTCRec_get(h, rec::File::nameLength);
  const uint32_t size = HTCRec_get(h, rec::File::size);
  *stop = true;
  if (HTCRec_get(h, rec::Head::kind) != HTC_KIND_FILE || L < 1 || L > HTC_NAME_MAX || !HTCLayout_NameFits(L, B)) {
    return HTC_E_IO;
  }
  const uint32_t N = HTCLayout_ObjectBlocks(L, size, B);
  const bool extents = (HTCRec_get(h, rec::Head::flags) & HTC_F_EXTENTS) != 0;
  if (!extents && N > E) return HTC_E_IO;
  o->remaining = size;
  o->result = HTC_OK;
  o->writeError = HTC_OK;
  o->d = nullptr;
  uint32_t done = 0;
  bool whole = true;
  if (!extents) {
    whole = readRun(o, in, block, N, &done);
  } else {
    unsigned char x[kRecordSize];
    for (;;) {
      if (fread(x, 1, kRecordSize, in) != kRecordSize) {
        whole = false;
        break;
      }
      if (!validExtent(x, HTCRec_at(h, rec::Object::fileId), E)) break;
      const uint32_t count = HTCRec_get(x + kRecHeader, rec::Extent::blockCount);
      if (done + count > N) break;
      if (!readRun(o, in, block, count, &done)) {
        whole = false;
        break;
      }
      const bool last = HTCLocation_isNone(HTCRec_get(x + kRecHeader, rec::Extent::next));
      if (last || done == N) break;
    }
  }
  if (!whole || done != N) {
    abandon(o);
    HTC_TRACE(HTC_TRACE_FS, "< HTCDump_LoadCacheObject: rc = %d.\n", HTC_E_IO);
    return HTC_E_IO;
  }
  *stop = false;
  if (o->d && o->result == HTC_OK && o->remaining != 0) {
    abandon(o);  // a body shorter than its size is not an object
    o->result = kSkipped;
  }
  if (o->d) {
    HTCAttr a{};
    a.expires = HTCRec_get(h, rec::File::expires);
    a.last_modified = HTCRec_get(h, rec::File::lastModified);
    a.last_access = HTCRec_get(h, rec::File::lastAccess);
    a.max_unused = HTCRec_get(h, rec::File::maxUnused);
    a.sent_time = HTCRec_get(h, rec::File::sentTime);
    a.load_delay = HTCRec_get(h, rec::File::loadDelay);
    a.usage_count = HTCRec_get(h, rec::File::usageCount);
    a.state = HTCRec_get(h, rec::File::state);
    HTCFsOps_SetAttr(o->d, 0xff, &a);
    int e = HTC_OK;
    HTCFsOps_Close(&o->d, &e);
    o->d = nullptr;
    o->result = e;
  }
  HTC_TRACE(HTC_TRACE_FS, "< HTCDump_LoadCacheObject: rc = %d.\n", o->result);
  return o->result;
}

int loadMemoryCache(HTCDumpControl* c, const std::string& path) {
  HTCFsHandle* fs = c->fsHandle;
  FILE* in = fs && !path.empty() ? fopen(path.c_str(), "rbe") : nullptr;
  if (!in) return HTC_E_IO;
  unsigned char raw[kImageSize];
  Image img;
  int e = HTC_OK;
  if (fread(raw, 1, kImageSize, in) != kImageSize) {
    e = HTC_E_IO;
  } else if (HTCGeometry_Compute(HTCLe_get32(raw + kImageBlockSize), &img.g, &e) != 0 || e != HTC_OK) {
    e = HTC_E_BLOCK_SIZE;
  }
  if (e != HTC_OK) {
    fclose(in);
    HTC_TRACE(HTC_TRACE_FS, "< HTCDump_LoadMemoryCache: load %d dumped cache object, last error = %d\n", 0, e);
    return e;
  }
  img.files = HTCLe_get32(raw + kImageFiles);
  HTC_TRACE(HTC_TRACE_FS, "  Dumped cache: numCacheFiles=%u.\n", img.files);
  std::vector<unsigned char> block(img.g.blockSize);
  Loading o{fs, c, &img, {}};
  uint32_t loaded = 0;
  int last = HTC_OK;
  int fullWaits = 0;
  for (;;) {
    if (stopRequested(fs, c)) break;
    const off_t at = ftello(in);
    unsigned char rec[kRecordSize];
    if (fread(rec, 1, kRecordSize, in) != kRecordSize) break;
    bool stop = false;
    int r = loadObject(&o, in, rec, &block, &stop);
    if (!stop && o.writeError == HTC_E_FULL) {
      // No room for the object's data: it is loaded again once room may
      // have been made, a bounded number of times; then the load ends.
      if (fullWaits < loadRetries.load() && !stopRequested(fs, c) && fseeko(in, at, SEEK_SET) == 0) {
        ++fullWaits;
        waitForRoom(fs);
        continue;
      }
      last = HTC_E_FULL;
      break;
    }
    fullWaits = 0;
    last = r == kSkipped ? HTC_OK : r;
    if (stop || (r != HTC_OK && r != HTC_E_EXISTS && r != kSkipped)) break;
    if (r == HTC_OK) ++loaded;
    // The image's count bounds the load; the first object counts even
    // when it says 0.
    if (loaded >= img.files && loaded > 0) break;
  }
  fclose(in);
  HTC_TRACE(HTC_TRACE_FS, "< HTCDump_LoadMemoryCache: load %d dumped cache object, last error = %d\n",
            static_cast<int>(loaded), last);
  return last;
}

// -------------------------------------------------------------- thread --

void* dumpThread(void* arg) {
  auto* c = static_cast<HTCDumpControl*>(arg);
  HTCFs_CallThreadStart();
  pthread_mutex_lock(&c->mutex);
  for (;;) {
    const uint32_t a = c->action;
    if (a & HTC_DUMP_LOAD) {
      trace("%s", "  Action == LOAD.\n");
      c->busy = 1;
      std::string name = c->fileName;
      pthread_mutex_unlock(&c->mutex);
      loadMemoryCache(c, name);
      pthread_mutex_lock(&c->mutex);
      c->busy = 0;
    } else if (a & HTC_DUMP_SAVE) {
      trace("%s", "  Action == SAVE.\n");
      c->busy = 1;
      std::string name = c->fileName;
      pthread_mutex_unlock(&c->mutex);
      saveMemoryCache(c, name, a);
      pthread_mutex_lock(&c->mutex);
      c->busy = 0;
    } else if (a & HTC_DUMP_QUIT) {
      break;
    } else {
      trace("%s", "  Action == NONE.\n");
    }
    ++c->passes;
    pthread_cond_broadcast(&c->done);
    if (c->action & HTC_DUMP_QUIT) {
      c->action = HTC_DUMP_QUIT;
      continue;
    }
    c->action = 0;
    struct timespec deadline = HTCFs_DeadlineIn(kPollSeconds);
    pthread_cond_timedwait(&c->work, &c->mutex, &deadline);
  }
  trace("%s", "  Action == QUIT.\n");
  c->running = 0;
  ++c->passes;
  pthread_cond_broadcast(&c->done);
  pthread_mutex_unlock(&c->mutex);
  trace("%s", "> HTCDump_Thread: quit.\n");
  return nullptr;
}

void destroyControl(HTCDumpControl* c) {
  pthread_cond_destroy(&c->work);
  pthread_cond_destroy(&c->done);
  pthread_mutex_destroy(&c->mutex);
  delete c;
}

}  // namespace

void HTCDump_StartThread(HTCFsHandle* fs, int* error) {
  *error = HTC_OK;
  if (!fs || fs->dumpControl) return;
  auto* c = new (std::nothrow) HTCDumpControl{};
  if (!c) {
    *error = HTC_E_NO_MEMORY;
    return;
  }
  c->fsHandle = fs;
  int r = pthread_mutex_init(&c->mutex, nullptr);
  if (r == 0) r = HTCFs_InitCond(&c->work);
  if (r == 0) r = pthread_cond_init(&c->done, nullptr);
  if (r == 0) {
    c->running = 1;
    r = pthread_create(&c->thread, nullptr, dumpThread, c);
  }
  if (r != 0) {
    // A dump thread that cannot start is a failed start: a later post
    // would otherwise wait for it for ever.
    destroyControl(c);
    *error = HTCFs_ThreadError(r);
    return;
  }
  fs->dumpControl = c;
}

void HTCDump_StopThread(HTCFsHandle* fs) {
  HTCDumpControl* c = fs ? fs->dumpControl : nullptr;
  if (!c) return;
  pthread_mutex_lock(&c->mutex);
  while (c->busy) pthread_cond_wait(&c->done, &c->mutex);
  c->action = HTC_DUMP_QUIT;
  pthread_cond_broadcast(&c->work);
  pthread_mutex_unlock(&c->mutex);
  pthread_join(c->thread, nullptr);
  fs->dumpControl = nullptr;
  destroyControl(c);
}

void HTCDump_PostAction(HTCFsHandle* fs, const char* path, uint32_t action, int* error) {
  *error = HTC_OK;
  HTCDumpControl* c = fs ? fs->dumpControl : nullptr;
  if (!c) {
    HTC_TRACE(HTC_TRACE_FS, "  HTCDump_PostAction: action %x: no dump thread\n", action);
    return;
  }
  pthread_mutex_lock(&c->mutex);
  if (!(action & (HTC_DUMP_QUIT | HTC_DUMP_ABORT))) {
    while (c->busy) pthread_cond_wait(&c->done, &c->mutex);
  }
  c->action |= action;
  if (path) c->fileName = path;
  pthread_cond_broadcast(&c->work);
  if (action & HTC_DUMP_NOTIFY) {
    // The next pass ends with this action taken: it starts after the post.
    const uint64_t posted = c->passes;
    while (c->running && c->passes == posted) pthread_cond_wait(&c->done, &c->mutex);
  }
  pthread_mutex_unlock(&c->mutex);
}

void HTCDump_SetLoadRetries(int retries) { loadRetries.store(retries < 0 ? 0 : retries); }
