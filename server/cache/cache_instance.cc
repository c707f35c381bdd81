// Creating a cache instance: parameters, the memory budget that sizes its
// caches and hash tables, its record, sub-caches, locks and temporary
// containers, and the start of its master thread.
#include "server/cache/cache_instance.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "server/cache/block_cache.h"
#include "server/cache/file_hash.h"
#include "server/cache/header_cache.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/store_params.h"
#include "server/cache/super_block.h"

namespace {

// Written with release order once build has finished the instance and read with acquire order, so
// a thread that gets the pointer from HTCFs_GetHandle also sees the filled record. A later
// creation simply replaces it.
std::atomic<HTCFsHandle*> g_current{nullptr};

// What the constructors were given.
struct Params {
  // Picks the kind of instance. When set, nDevices and devicePaths stay at their defaults and
  // build uses one memory device instead.
  bool memory = false;
  uint32_t blockSize = 0;
  uint32_t memKBytes = 0;
  uint32_t nDevices = 0;
  // Borrowed from the caller, like the dump file names below. The strings need to live only until
  // build returns, because the record gets its own copies.
  const char* const* devicePaths = nullptr;
  uint32_t gcPolicy = 0, gcAlways = 0;
  uint16_t gcLowWater = 0, gcHighWater = 0;
  HTCGcStartupCallout gcStartup = nullptr;
  HTCGcEvalCallout gcEval = nullptr;
  HTCGcShutdownCallout gcShutdown = nullptr;
  uint32_t gcRecentAccess = 0, gcMaxLifetime = 0, gcMinSize = 0, gcMaxSize = 0, gcLoadThreshold = 0;
  uint32_t hdrBlkCachePer = 0;
  uint32_t keepExpired = 0;
  const char* loadDumpFile = nullptr;
  const char* saveDumpFile = nullptr;
};

// What the sizing made of them.
struct Sizes {
  // Container and extent sizes are counted in blocks, not bytes. With 4096-byte blocks build sets
  // 2048 and 16.
  uint32_t cntrSize = 0, extentSize = 0, blksPerCntr = 0;
  int blkszLog2 = 0, cntrszLog2 = 0;
  uint64_t cacheBlocks = 0;
  uint32_t fileHashSize = 0, hdrHashSize = 0, blkHashSize = 0, devHashSize = 0;
  uint32_t hdrCacheSize = 0, hdrBlkCacheSize = 0, dataBlkCacheSize = 0, hdrWriteSize = 0;
  uint32_t nWriters = 0, nCompactors = 0, nGCThreads = 0;
  uint32_t cacheWriteSize = 0, compactSize = 0, nTempCntrs = HTC_TEMP_CONTAINERS;
};

// Bucket count for n entries. The budget works with signed numbers, so a negative count is taken
// as 0 before the conversion to unsigned.
uint32_t chs(int64_t n) { return HTCFs_CalculateHashSize(n < 0 ? 0 : static_cast<uint64_t>(n), 6); }

// Saturates instead of wrapping, so a huge cache gives the largest 32-bit count and not a small
// remainder.
uint32_t clampU32(int64_t n) {
  if (n < 0) return 0;
  return n > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// For values that are only logged, since the messages take an int: anything above 0x7FFFFFFF is
// shown as that maximum.
int asInt(uint64_t n) { return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(n); }

// The table is indexed by the policy number, so its order must match the policy values 0 to 4. Any
// larger number gets the text for an invalid policy.
const char* policyName(uint32_t policy) {
  static const HTCMsgNumber kNames[] = {HTC_MSG_POLICY_DISABLED, HTC_MSG_POLICY_LRU, HTC_MSG_POLICY_BANDWIDTH,
                                        HTC_MSG_POLICY_RESPONSE_TIME, HTC_MSG_POLICY_BLEND};
  return HTCNls_GetMessage(policy < 5 ? kNames[policy] : HTC_MSG_POLICY_INVALID);
}

// Runs before validation, so parameters that are then refused still reach the event log. For that
// reason it must cope with a null path array and with null entries, which are logged as empty
// text.
void logParameters(const Params& p) {
  HTCFs_LogInfo(p.memory ? HTC_MSG_INIT_MEMORY_CACHE : HTC_MSG_INIT_DISK_CACHE);
  HTCFs_LogInfo(HTC_MSG_CFG_BLOCK_SIZE, static_cast<int>(p.blockSize));
  HTCFs_LogInfo(HTC_MSG_CFG_CACHE_MEMORY, static_cast<int>(p.memKBytes));
  if (!p.memory) {
    HTCFs_LogInfo(HTC_MSG_CFG_DEVICE_COUNT, static_cast<int>(p.nDevices));
    for (uint32_t i = 0; i < p.nDevices && p.devicePaths; ++i) {
      HTCFs_LogInfo(HTC_MSG_CFG_DEVICE, p.devicePaths[i] ? p.devicePaths[i] : "");
    }
  }
  HTCFs_LogInfo(HTC_MSG_CFG_GC_POLICY, policyName(p.gcPolicy));
  HTCFs_LogInfo(HTC_MSG_CFG_GC_LOW_WATER, static_cast<int>(p.gcLowWater));
  HTCFs_LogInfo(HTC_MSG_CFG_GC_HIGH_WATER, static_cast<int>(p.gcHighWater));
  HTCFs_LogInfo(HTC_MSG_CFG_GC_STARTUP_CALLOUT, reinterpret_cast<void*>(p.gcStartup));
  HTCFs_LogInfo(HTC_MSG_CFG_GC_EVAL_CALLOUT, reinterpret_cast<void*>(p.gcEval));
  HTCFs_LogInfo(HTC_MSG_CFG_GC_SHUTDOWN_CALLOUT, reinterpret_cast<void*>(p.gcShutdown));
  HTCFs_LogInfo(HTC_MSG_CFG_GC_RECENT_ACCESS, static_cast<int>(p.gcRecentAccess));
  HTCFs_LogInfo(HTC_MSG_CFG_GC_MAX_LIFETIME, static_cast<int>(p.gcMaxLifetime));
  HTCFs_LogInfo(HTC_MSG_CFG_GC_MIN_SIZE, static_cast<int>(p.gcMinSize));
  HTCFs_LogInfo(HTC_MSG_CFG_GC_MAX_SIZE, static_cast<int>(p.gcMaxSize));
  HTCFs_LogInfo(HTC_MSG_CFG_GC_LOAD_THRESHOLD, static_cast<int>(p.gcLoadThreshold));
}

void logSizes(const Sizes& s) {
  HTCFs_LogInfo(HTC_MSG_CFG_CONTAINER_SIZE, static_cast<int>(s.cntrSize));
  HTCFs_LogInfo(HTC_MSG_CFG_EXTENT_SIZE, static_cast<int>(s.extentSize));
  HTCFs_LogInfo(HTC_MSG_CFG_HEADER_CACHE, static_cast<int>(s.hdrCacheSize));
  HTCFs_LogInfo(HTC_MSG_CFG_HEADER_BLOCK_CACHE, static_cast<int>(s.hdrBlkCacheSize));
  HTCFs_LogInfo(HTC_MSG_CFG_DATA_BLOCK_CACHE, static_cast<int>(s.dataBlkCacheSize));
  HTCFs_LogInfo(HTC_MSG_CFG_FILE_HASH, static_cast<int>(s.fileHashSize));
  HTCFs_LogInfo(HTC_MSG_CFG_HEADER_HASH, static_cast<int>(s.hdrHashSize));
  HTCFs_LogInfo(HTC_MSG_CFG_BLOCK_HASH, static_cast<int>(s.blkHashSize));
  HTCFs_LogInfo(HTC_MSG_CFG_DEVICE_HASH, static_cast<int>(s.devHashSize));
  HTCFs_LogInfo(HTC_MSG_CFG_TEMP_CONTAINERS, static_cast<int>(s.nTempCntrs));
  HTCFs_LogInfo(HTC_MSG_CFG_WRITER_THREADS, static_cast<int>(s.nWriters));
  HTCFs_LogInfo(HTC_MSG_CFG_COMPACTOR_THREADS, static_cast<int>(s.nCompactors));
  HTCFs_LogInfo(HTC_MSG_CFG_GC_THREADS, static_cast<int>(s.nGCThreads));
  HTCFs_LogInfo(HTC_MSG_CFG_WRITE_SIZE, static_cast<int>(s.cacheWriteSize));
  HTCFs_LogInfo(HTC_MSG_CFG_COMPACT_SIZE, static_cast<int>(s.compactSize));
  HTCFs_LogInfo(HTC_MSG_CFG_HEADER_WRITE_SIZE, static_cast<int>(s.hdrWriteSize));
}

// The memory budget of a disk instance. The budget counts 16 bytes per
// file entry, 100 per header buffer, 56 per block entry and 4 or 8 per
// bucket, and is worked out in signed 64-bit arithmetic: memory that does
// not even cover the file table, the header cache and one container of
// blocks per device leaves the header-block cache empty.
void sizeDisk(const Params& p, Sizes* s) {
  // The budget is kept in kilobytes from here on, while the table costs are summed in bytes and
  // then converted.
  const int64_t mem = p.memKBytes;
  const int64_t B = p.blockSize;
  // Whole kilobytes per cached block with its entry: 4152 / 1024 = 4 for 4096-byte blocks. It is a
  // divisor further down, so the block size must be at least 968 for it not to be zero.
  const int64_t perBlockKB = (B + 56) / 1024;
  // Blocks that 16384 bytes take, rounded up: 4 for 4096-byte blocks, 1 for 32768-byte ones. The
  // file table starts with one entry for each such group of cache blocks.
  const int64_t filesPer = (16384 + B - 1) / B;
  int64_t numFiles = static_cast<int64_t>(s->cacheBlocks) / filesPer;
  // How far the last try was over its limit. Zero marks the first pass, which uses the file count
  // unreduced.
  double factor = 0;
  int64_t kMem = 0;
  for (;;) {
    // The file table.
    int64_t before = numFiles;
    // Scales the count down by the overshoot. Leaving the buckets aside, 100000 files need 1563
    // KB; with 10240 KB of memory the limit is 1025 KB, the factor about 1.52 and the next try
    // about 65,580 files. The added 1.0 keeps the count from reaching zero.
    if (factor > 1.0) numFiles = static_cast<int64_t>(static_cast<double>(numFiles) / factor + 1.0);
    s->fileHashSize = chs(numFiles);
    kMem = (numFiles * 16 + static_cast<int64_t>(s->fileHashSize) * 4 + 1023) / 1024;
    // A smaller table is tried while it shrinks; a memory too small for
    // the smallest one stops the search there.
    bool shrinking = factor <= 1.0 || numFiles < before;
    // The file table may take a tenth of the memory. The extra kilobyte keeps the limit above
    // zero, so the division below works even for a memory size of 0.
    double fileLimit = static_cast<double>(mem) * 0.1 + 1.0;
    if (kMem > fileLimit && shrinking) {
      factor = static_cast<double>(kMem) / fileLimit;
      // An overshoot of up to one percent is accepted, which spares further passes for a
      // negligible gain.
      if (factor > 1.01) continue;
    }
    // The header cache.
    s->nCompactors = s->nGCThreads = p.nDevices > 3 ? 2 : 1;
    // Both header figures follow the file count: 1000 files give 200 header buffers and a header
    // write size of 120. That is why a header cache that is too large is cured by shrinking the
    // file count and starting the loop again.
    s->hdrWriteSize = clampU32(numFiles * 12 / 100);
    s->hdrCacheSize = clampU32(numFiles * 20 / 100);
    s->hdrHashSize = chs(s->hdrCacheSize);
    int64_t hdrKB =
        (static_cast<int64_t>(s->hdrCacheSize) * 100 + static_cast<int64_t>(s->hdrHashSize) * 8 + 1023) / 1024;
    // Adding here before a possible retry does no harm, because the next pass assigns kMem afresh
    // from the file table.
    kMem += hdrKB;
    double hdrLimit = static_cast<double>(mem) * 0.2 + 1.0;
    // The header cache may take a fifth of the memory. The test on numFiles ends the search at a
    // single file, where no smaller count is left to try.
    if (hdrKB > hdrLimit && numFiles > 1) {
      factor = static_cast<double>(hdrKB) / hdrLimit;
      if (factor > 1.01) continue;
    }
    break;
  }
  // One container of data blocks per device.
  s->devHashSize = chs(p.nDevices);
  // The minimum that is kept even when memory runs out. With 4096-byte blocks one device needs
  // 2048 blocks of 4152 bytes, which is 8304 KB before the device buckets.
  int64_t dataBlk = static_cast<int64_t>(s->cntrSize) * p.nDevices;
  int64_t blkKB = (dataBlk * (B + 56) + static_cast<int64_t>(s->devHashSize) * 8) / 1024;
  kMem += blkKB;
  int64_t avail = mem - kMem;
  // The header blocks get their share of what is left.
  int64_t hdrBlk = avail > 0 ? (avail * p.hdrBlkCachePer / 100) / perBlockKB : 0;
  // The block hash table serves header and data blocks together, so it can be sized only once both
  // counts are known.
  s->blkHashSize = chs(hdrBlk + dataBlk);
  // The cost of all blocks and both bucket tables, worked out anew. It includes the containers
  // already charged as blkKB, so only the difference is added to kMem and taken from avail.
  int64_t newKB =
      ((hdrBlk + dataBlk) * (B + 56) + (static_cast<int64_t>(s->devHashSize) + s->blkHashSize) * 8 + 1023) / 1024;
  kMem += newKB - blkKB;
  avail -= newKB - blkKB;
  // Over budget: the instance is still created, with a logged warning, no header-block cache and
  // just the one container of data blocks per device.
  if (kMem > mem) {
    HTCFs_LogInfo(HTC_MSG_MEMORY_WARNING, asInt(static_cast<uint64_t>(kMem)));
    hdrBlk = 0;
    s->blkHashSize = chs(dataBlk);
  } else {
    // All that is left goes to data blocks.
    avail += dataBlk * (B + 56) / 1024;
    // The containers' own cost was put back into avail first, so this count replaces the minimum
    // and does not add to it. With one device, 4096-byte blocks and 20000 KB left over, it is
    // (20000 + 8304) / 4 = 7076 blocks.
    dataBlk = avail / perBlockKB;
    s->blkHashSize = chs(hdrBlk + dataBlk);
  }
  s->hdrBlkCacheSize = clampU32(hdrBlk);
  s->dataBlkCacheSize = clampU32(dataBlk);
  s->cacheWriteSize = s->compactSize = s->extentSize;
  s->nTempCntrs = HTC_TEMP_CONTAINERS;
  // One writer per device, whereas compactors and collectors number one each for up to three
  // devices and two each from four on.
  s->nWriters = p.nDevices;
}

// Sizing for a memory instance, where the given memory is the cache itself and not a budget for
// tables in front of disks. The tables come on top of it.
void sizeMemory(const Params& p, Sizes* s) {
  // The block size must be at least 1024, or the inner division gives a zero divisor; build
  // validates the parameters before calling this. 65536 KB with 4096-byte blocks make 16384
  // blocks.
  uint64_t blocks = p.memKBytes / (p.blockSize / 1024);
  s->cacheBlocks = blocks;
  HTCFs_LogInfo(HTC_MSG_MEMORY_CACHE_USAGE, asInt(blocks));
  HTCFs_LogInfo(HTC_MSG_CFG_CACHE_SIZE, asInt(blocks));
  // The same 16384 bytes per file as on disk: 16384 blocks of 4096 bytes give 4096 files.
  uint64_t numFiles = blocks / ((16384 + p.blockSize - 1) / p.blockSize);
  s->fileHashSize = s->hdrHashSize = chs(static_cast<int64_t>(numFiles));
  s->blkHashSize = s->devHashSize = HTCFs_CalculateHashSize(0, 6);
  // Room for a header of each expected file, not the 20 percent of a disk instance.
  s->hdrCacheSize = clampU32(static_cast<int64_t>(numFiles));
  s->hdrBlkCacheSize = s->dataBlkCacheSize = 0;
  s->nWriters = s->nCompactors = s->nGCThreads = 1;
  s->hdrWriteSize = 0;
  s->cacheWriteSize = s->compactSize = s->extentSize;
  s->nTempCntrs = HTC_TEMP_CONTAINERS;
}

// A private copy of a dump file path; none for a null or empty one.
bool copyPath(const char* text, char** out) {
  *out = nullptr;
  // A missing path counts as success with a null copy, so false can only mean that memory ran out.
  if (!text || !*text) return true;
  *out = strdup(text);
  return *out != nullptr;
}

// Maps a non-zero thread result to an error number. Positive system codes are added to
// HTC_SYSTEM_ERROR; a negative one such as -3 becomes HTC_THREAD_ERROR + 3.
int threadError(int r) { return r > 0 ? HTC_SYSTEM_ERROR + r : HTC_THREAD_ERROR - r; }

// The record with its device arrays and path copies in one block.
HTCFsHandle* newRecord(const Params& p, uint32_t nDevices) {
  // The braces zero the record. Later cleanup depends on it, since pointers not yet set must be
  // null when freeRecord gets them.
  auto* fs = new (std::nothrow) HTCFsHandle{};
  if (!fs) return nullptr;
  size_t strings = 0;
  for (uint32_t i = 0; i < nDevices; ++i) {
    // This choice of text must match the one in the copying loop below, or the block would be too
    // small for the strings.
    const char* path = p.memory ? HTC_MEMORY_DEVICE_PATH : p.devicePaths[i] ? p.devicePaths[i] : "";
    strings += strlen(path) + 1;
  }
  // The arrays lie in order of falling alignment, so none needs padding. With two devices and
  // 8-byte pointers, the paths start at 0, the block counts at 16, the ids at 24 and the text at
  // 28.
  size_t size = nDevices * (sizeof(char*) + sizeof(uint32_t) + sizeof(uint16_t)) + strings;
  auto* block = static_cast<unsigned char*>(calloc(1, size));
  if (!block) {
    delete fs;
    return nullptr;
  }
  fs->nDevices = nDevices;
  fs->devicePaths = reinterpret_cast<char**>(block);
  fs->deviceBlocks = reinterpret_cast<uint32_t*>(block + nDevices * sizeof(char*));
  fs->deviceIds = reinterpret_cast<uint16_t*>(block + nDevices * (sizeof(char*) + sizeof(uint32_t)));
  char* text = reinterpret_cast<char*>(block + nDevices * (sizeof(char*) + sizeof(uint32_t) + sizeof(uint16_t)));
  for (uint32_t i = 0; i < nDevices; ++i) {
    const char* path = p.memory ? HTC_MEMORY_DEVICE_PATH : p.devicePaths[i] ? p.devicePaths[i] : "";
    size_t n = strlen(path) + 1;
    memcpy(text, path, n);
    fs->devicePaths[i] = text;
    text += n;
    // Ids are unknown at this point; build replaces the one of a memory device.
    fs->deviceIds[i] = HTC_DEVICE_UNASSIGNED;
    fs->deviceBlocks[i] = 0;
  }
  return fs;
}

void freeRecord(HTCFsHandle* fs) {
  // This releases the paths, block counts, ids and path texts at once, as they share the block
  // that starts here. The other two arrays must never be freed on their own.
  free(fs->devicePaths);
  free(fs->saveDumpFile);
  free(fs->loadDumpFile);
  delete fs;
}

// Common end of a failed creation: logs, frees the record if there is one and reports the error.
// It does not touch locks or sub-caches, so the caller must have undone those first, while the
// record still exists.
void fail(HTCFsHandle* fs, int e, int* error) {
  char text[HTC_ERROR_TEXT];
  HTCFs_LogError(HTC_MSG_INIT_FAILED, HTCNls_ErrorText(e, text));
  if (fs) freeRecord(fs);
  *error = e;
}

// Each step that fails undoes what the earlier ones made, in reverse order, and leaves the
// caller's handle unwritten. Success means that the master thread was started, not that the
// instance is online; HTCFs_WaitOnline waits for that.
void build(const Params& p, HTCFsHandle** out, int* error) {
  HTC_TRACE(HTC_TRACE_FS, "> HTCFs_Create: See event log for parameters\n");
  logParameters(p);
  Sizes s;
  // A zero block size would divide by zero below. Fixed values stand in, and
  // HTCFs_ValidateCacheParms receives the zero itself.
  if (p.blockSize == 0) {
    s.extentSize = 2;
    s.cntrSize = 256;
  } else {
    // Extents of 64 KB and containers of 8 MB, with floors of 2 and 256 blocks. Blocks of 65536
    // bytes would give 1 and 128, so both floors apply there.
    s.extentSize = 65536u / p.blockSize < 2 ? 2 : 65536u / p.blockSize;
    s.cntrSize = 8388608u / p.blockSize < 256 ? 256 : 8388608u / p.blockSize;
  }
  int e = HTC_OK;
  HTCFs_ValidateCacheParms(p.blockSize, s.cntrSize, s.extentSize, p.gcLowWater, p.gcHighWater, &s.blkszLog2,
                           &s.cntrszLog2, &s.blksPerCntr, &e);
  if (e == HTC_OK && !p.memory) {
    if (p.nDevices == 0) {
      e = HTC_E_NO_DEVICES;
    } else if (p.nDevices >= 65533u) {
      e = HTC_E_TOO_MANY_DEVICES;
    }
  }
  if (e != HTC_OK) {
    fail(nullptr, e, error);
    HTC_TRACE(HTC_TRACE_FS, "< HTCFs_Create: error %d\n", e);
    return;
  }
  if (p.memory) {
    sizeMemory(p, &s);
  } else {
    // Must come before sizeDisk, which derives its first file count from the number of blocks
    // found here.
    s.cacheBlocks = HTCFsck_GetCacheSize(p.devicePaths, static_cast<int>(p.nDevices), p.blockSize, &e);
    if (e != HTC_OK) {
      fail(nullptr, e, error);
      HTC_TRACE(HTC_TRACE_FS, "< HTCFs_Create: error %d\n", e);
      return;
    }
    HTCFs_LogInfo(HTC_MSG_DISK_CACHE_USAGE, asInt(s.cacheBlocks), static_cast<int>(p.nDevices));
    sizeDisk(p, &s);
  }
  logSizes(s);

  uint32_t nDevices = p.memory ? 1 : p.nDevices;
  HTCFsHandle* fs = newRecord(p, nDevices);
  if (!fs) {
    fail(nullptr, HTC_E_NO_MEMORY, error);
    return;
  }
  if (p.memory) {
    fs->deviceBlocks[0] = clampU32(static_cast<int64_t>(s.cacheBlocks));
    fs->deviceIds[0] = HTC_DEVICE_MEMORY;
  }
  fs->gcStartupCallout = p.gcStartup;
  fs->gcEvalCallout = p.gcEval;
  fs->gcShutdownCallout = p.gcShutdown;
  fs->blockSize = p.blockSize;
  fs->blkszLog2 = s.blkszLog2;
  fs->cntrSize = s.cntrSize;
  fs->cntrszLog2 = s.cntrszLog2;
  fs->extentSize = s.extentSize;
  fs->cacheWriteSize = s.cacheWriteSize;
  fs->fileHashSize = s.fileHashSize;
  fs->hdrHashSize = s.hdrHashSize;
  fs->blkHashSize = s.blkHashSize;
  fs->devHashSize = s.devHashSize;
  fs->hdrCacheSize = s.hdrCacheSize;
  fs->hdrBlkCacheSize = s.hdrBlkCacheSize;
  fs->dataBlkCacheSize = s.dataBlkCacheSize;
  fs->nTempCntrs = s.nTempCntrs;
  fs->compactSize = s.compactSize;
  fs->hdrWriteSize = s.hdrWriteSize;
  fs->blksPerCntr = s.blksPerCntr;
  fs->headerListSize = s.cntrSize;
  fs->gcPolicy = p.gcPolicy;
  // A memory instance has no such parameter and always gets 0.
  fs->gcAlways = p.memory ? 0 : p.gcAlways;
  fs->gcLowWater = p.gcLowWater;
  fs->gcHighWater = p.gcHighWater;
  fs->gcRecentAccess = p.gcRecentAccess;
  fs->gcMaxLifetime = p.gcMaxLifetime;
  fs->gcMinSize = p.gcMinSize;
  fs->gcMaxSize = p.gcMaxSize;
  fs->gcLoadThreshold = p.gcLoadThreshold;
  fs->nGCThreads = s.nGCThreads;
  fs->nCompactors = s.nCompactors;
  fs->nWriters = s.nWriters;
  fs->usableDevices = nDevices;
  fs->keepExpired = p.keepExpired;
  fs->flags = HTCFS_CLEAN_ON_STOP | (p.memory ? HTCFS_MEMORY : 0u);
  fs->memoryHeaders = p.memory ? 1 : 0;
  // If the second copy fails, fail frees the first one together with the record.
  if (!copyPath(p.loadDumpFile, &fs->loadDumpFile) || !copyPath(p.saveDumpFile, &fs->saveDumpFile)) {
    fail(fs, HTC_E_NO_MEMORY, error);
    return;
  }

  int r = pthread_mutex_init(&fs->instanceMutex, nullptr);
  if (r != 0) {
    fail(fs, threadError(r), error);
    return;
  }
  // Waits on the instance condition are timed by the monotonic clock, so a change of the wall
  // clock neither cuts them short nor stretches them. Deadlines for a timed wait on it must
  // therefore come from CLOCK_MONOTONIC.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  r = pthread_cond_init(&fs->instanceCond, &attr);
  pthread_condattr_destroy(&attr);
  if (r != 0) {
    pthread_mutex_destroy(&fs->instanceMutex);
    fail(fs, threadError(r), error);
    return;
  }
  // Both objects live inside the record, so this has to run before fail frees it.
  auto undoSync = [&] {
    pthread_cond_destroy(&fs->instanceCond);
    pthread_mutex_destroy(&fs->instanceMutex);
  };
  // On failure this call has already destroyed its own partial work, so no cleanup follows it
  // here. The same holds for the locks, where only the handles remain to be undone.
  HTCFs_CreateHandles(fs, p.blockSize, s.cntrSize, s.hdrCacheSize, s.hdrBlkCacheSize, s.dataBlkCacheSize,
                      s.fileHashSize, s.hdrHashSize, s.blkHashSize, s.devHashSize, fs->memoryHeaders, &e);
  if (e == HTC_OK) {
    HTCFs_CreateLocks(fs, &e);
    if (e != HTC_OK) HTCFs_DestroyHandles(fs);
  }
  if (e == HTC_OK) {
    HTCFs_MakeTempCntrs(fs, s.nTempCntrs, &e);
    if (e != HTC_OK) {
      HTCFs_DestroyLocks(fs);
      HTCFs_DestroyHandles(fs);
    }
  }
  if (e == HTC_OK) {
    // Last of the building steps, because the new thread may use the handles, locks and temporary
    // containers at once.
    HTCFs_StartRestartThread(fs, &e);
    if (e != HTC_OK) {
      // The device goes first, since removing it needs the block cache that HTCFs_DestroyHandles
      // takes away.
      HTCBio_RemoveDevice(fs->bioHandle, HTC_DEVICE_TEMP);
      HTCFs_DestroyLocks(fs);
      HTCFs_DestroyHandles(fs);
    }
  }
  if (e != HTC_OK) {
    undoSync();
    fail(fs, e, error);
    HTC_TRACE(HTC_TRACE_FS, "< HTCFs_Create: error %d\n", e);
    return;
  }
  // The master thread may already be running at this point, so it must use the handle it was given
  // and not count on HTCFs_GetHandle to find this instance.
  g_current.store(fs, std::memory_order_release);
  HTCFs_InitDeleteCallbacks();
  *out = fs;
  *error = HTC_OK;
  HTC_TRACE(HTC_TRACE_FS, "< HTCFs_Create: fsHandle %p, error 0\n", static_cast<void*>(fs));
}

}  // namespace

namespace {

// The settings both constructors take.
void setCommon(Params* p, uint32_t gcPolicy, uint16_t gcLowWater, uint16_t gcHighWater,
               HTCGcStartupCallout gcStartupCallout, HTCGcEvalCallout gcEvalCallout,
               HTCGcShutdownCallout gcShutdownCallout, uint32_t gcRecentAccess, uint32_t gcMaxLifetime,
               uint32_t gcMinSize, uint32_t gcMaxSize, uint32_t gcLoadThreshold, uint32_t keepExpired,
               const char* loadDumpFile, const char* saveDumpFile) {
  // Plain assignments: the dump file names are still the caller's strings here and are copied only
  // in build.
  p->gcPolicy = gcPolicy;
  p->gcLowWater = gcLowWater;
  p->gcHighWater = gcHighWater;
  p->gcStartup = gcStartupCallout;
  p->gcEval = gcEvalCallout;
  p->gcShutdown = gcShutdownCallout;
  p->gcRecentAccess = gcRecentAccess;
  p->gcMaxLifetime = gcMaxLifetime;
  p->gcMinSize = gcMinSize;
  p->gcMaxSize = gcMaxSize;
  p->gcLoadThreshold = gcLoadThreshold;
  p->keepExpired = keepExpired;
  p->loadDumpFile = loadDumpFile;
  p->saveDumpFile = saveDumpFile;
}

}  // namespace

void HTCFs_Create(uint32_t blockSize, uint32_t memKBytes, uint32_t nDevices, const char* const* devicePaths,
                  uint32_t gcPolicy, uint32_t gcAlways, uint16_t gcLowWater, uint16_t gcHighWater,
                  HTCGcStartupCallout gcStartupCallout, HTCGcEvalCallout gcEvalCallout,
                  HTCGcShutdownCallout gcShutdownCallout, uint32_t gcRecentAccess, uint32_t gcMaxLifetime,
                  uint32_t gcMinSize, uint32_t gcMaxSize, uint32_t gcLoadThreshold, uint32_t hdrBlkCachePer,
                  uint32_t keepExpired, const char* loadDumpFile, const char* saveDumpFile, HTCFsHandle** fsHandle,
                  int* error) {
  Params p;
  p.blockSize = blockSize;
  p.memKBytes = memKBytes;
  // A null path array counts as no devices, so build refuses it with HTC_E_NO_DEVICES before
  // anything reads a path.
  p.nDevices = devicePaths ? nDevices : 0;
  p.devicePaths = devicePaths;
  p.gcAlways = gcAlways;
  p.hdrBlkCachePer = hdrBlkCachePer;
  setCommon(&p, gcPolicy, gcLowWater, gcHighWater, gcStartupCallout, gcEvalCallout, gcShutdownCallout, gcRecentAccess,
            gcMaxLifetime, gcMinSize, gcMaxSize, gcLoadThreshold, keepExpired, loadDumpFile, saveDumpFile);
  build(p, fsHandle, error);
}

// Fills in only what applies to memory; the device list, gcAlways and the header-block percentage
// keep their zero defaults.
void HTCFs_MemCreate(uint32_t blockSize, uint32_t memKBytes, uint32_t gcPolicy, uint16_t gcLowWater,
                     uint16_t gcHighWater, HTCGcStartupCallout gcStartupCallout, HTCGcEvalCallout gcEvalCallout,
                     HTCGcShutdownCallout gcShutdownCallout, uint32_t gcRecentAccess, uint32_t gcMaxLifetime,
                     uint32_t gcMinSize, uint32_t gcMaxSize, uint32_t gcLoadThreshold, uint32_t keepExpired,
                     const char* loadDumpFile, const char* saveDumpFile, HTCFsHandle** fsHandle, int* error) {
  Params p;
  p.memory = true;
  p.blockSize = blockSize;
  p.memKBytes = memKBytes;
  setCommon(&p, gcPolicy, gcLowWater, gcHighWater, gcStartupCallout, gcEvalCallout, gcShutdownCallout, gcRecentAccess,
            gcMaxLifetime, gcMinSize, gcMaxSize, gcLoadThreshold, keepExpired, loadDumpFile, saveDumpFile);
  build(p, fsHandle, error);
}

// Gives null when no instance is current. It takes no reference, so the pointer does not keep the
// instance alive.
HTCFsHandle* HTCFs_GetHandle(HTCFsHandle** fsHandle) {
  HTCFsHandle* fs = g_current.load(std::memory_order_acquire);
  if (fsHandle) *fsHandle = fs;
  return fs;
}

// Called by HTCFs_Destroy: a destroyed instance is no longer the current one.
void HTCFs_ForgetCurrent(HTCFsHandle* fs) {
  // The exchange clears the pointer only if it still names this instance. If A is created, then B,
  // destroying A leaves B current; destroying B leaves none, even if A still exists. The local
  // copy is needed because a failed exchange overwrites it.
  HTCFsHandle* expected = fs;
  g_current.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

// Builds the layers from the bottom up, each on the handle of the one before: block cache, header
// cache, file hash. The first error skips the rest and tears down what was made.
void HTCFs_CreateHandles(HTCFsHandle* fs, uint32_t blockSize, uint32_t cntrSize, uint32_t hdrCacheSize,
                         uint32_t hdrBlkCacheSize, uint32_t dataBlkCacheSize, uint32_t fileHashSize,
                         uint32_t hdrHashSize, uint32_t blkHashSize, uint32_t devHashSize, int memoryHeaders,
                         int* error) {
  HTCHeap_Init(&fs->heap, 0);
  // Tells HTCFs_DestroyHandles that the heap exists, as the heap is embedded in the record and has
  // no pointer to test.
  fs->heapMade = 1;
  HTCBio_Create(blockSize, cntrSize, hdrBlkCacheSize, dataBlkCacheSize, blkHashSize, devHashSize, &fs->bioHandle,
                error);
  if (*error == HTC_OK) {
    HTCHio_Create(fs->bioHandle, blockSize, cntrSize, hdrCacheSize, hdrHashSize, memoryHeaders, &fs->hioHandle, error);
  }
  if (*error == HTC_OK) HTCHash_Create(fs->hioHandle, fileHashSize, &fs->hashHandle, error);
  if (*error != HTC_OK) HTCFs_DestroyHandles(fs);
}

// Works from the top layer down, so no layer loses the one it was built on. It also runs after a
// partial creation, when some of the handles were never made.
void HTCFs_DestroyHandles(HTCFsHandle* fs) {
  HTCHash_Destroy(&fs->hashHandle);
  HTCHio_Destroy(&fs->hioHandle);
  HTCBio_Destroy(&fs->bioHandle);
  if (fs->heapMade) {
    HTCHeap_Destroy(&fs->heap);
    fs->heapMade = 0;
  }
}

namespace {

// The locks in their order of creation; `made` counts those that exist.
void destroyLocks(HTCFsHandle* fs, int made) {
  if (made > 7) HTC_CondArray_Destroy(&fs->fileConds);
  if (made > 6) HTC_MutexArray_Destroy(&fs->fileMutexes);
  if (made > 5) HTC_RWLockArray_Destroy(&fs->spareLock);
  if (made > 4) HTC_RWLockArray_Destroy(&fs->hdrWriterLock);
  if (made > 3) HTC_RWLockArray_Destroy(&fs->extentLocks);
  if (made > 2) HTC_RWLockArray_Destroy(&fs->fileLocks);
  if (made > 1) pthread_cond_destroy(&fs->compactCond);
  if (made > 0) pthread_mutex_destroy(&fs->allocMutex);
}

}  // namespace

void HTCFs_CreateLocks(HTCFsHandle* fs, int* error) {
  int made = 0;
  int e = HTC_OK;
  int r = pthread_mutex_init(&fs->allocMutex, nullptr);
  if (r == 0) {
    ++made;
    // Default attributes, unlike the instance condition: a timed wait on this one takes its
    // deadline from the realtime clock.
    r = pthread_cond_init(&fs->compactCond, nullptr);
  }
  if (r == 0) {
    ++made;
    HTC_RWLockArray_Init(16384, 131072, &fs->fileLocks, &e);
    // `made` grows only after a success, so when a step fails it counts exactly the locks before
    // it.
    if (e == HTC_OK) {
      ++made;
      HTC_RWLockArray_Init(16384, 131072, &fs->extentLocks, &e);
    }
    if (e == HTC_OK) {
      ++made;
      HTC_RWLockArray_Init(1, 1, &fs->hdrWriterLock, &e);
    }
    if (e == HTC_OK) {
      ++made;
      HTC_RWLockArray_Init(1, 1, &fs->spareLock, &e);
    }
    if (e == HTC_OK) {
      ++made;
      HTC_MutexArray_Init(65536, &fs->fileMutexes, &e);
    }
    if (e == HTC_OK) {
      ++made;
      HTC_CondArray_Init(65536, &fs->fileConds, &e);
    }
    if (e == HTC_OK) ++made;
    // Out of memory keeps its own number; other codes from the lock arrays are treated as system
    // errors and shifted into that range.
    if (e != HTC_OK && e != HTC_E_NO_MEMORY) e = HTC_SYSTEM_ERROR + e;
  } else {
    e = threadError(r);
  }
  if (e != HTC_OK) {
    destroyLocks(fs, made);
    *error = e;
    return;
  }
  // Set only when all eight exist, which lets HTCFs_DestroyLocks pass the full count and ignore a
  // call for locks that are absent or already destroyed.
  fs->locksMade = 1;
  *error = HTC_OK;
}

void HTCFs_DestroyLocks(HTCFsHandle* fs) {
  if (!fs->locksMade) return;
  destroyLocks(fs, 8);
  fs->locksMade = 0;
}

void HTCFs_MakeTempCntrs(HTCFsHandle* fs, uint32_t nTempCntrs, int* error) {
  // Computed in 64 bits so that the product cannot wrap before it is capped below. Four containers
  // of 2048 blocks ask for 8193 blocks.
  uint64_t blocks = static_cast<uint64_t>(nTempCntrs) * fs->cntrSize + 1;
  HTCBio_AddMemoryDevice(fs->bioHandle, HTC_DEVICE_TEMP, fs->blockSize,
                         blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks), error);
  if (*error != HTC_OK) return;
  // Starts from an empty list whatever the record held before, which matters when a restart runs
  // this step again on the same record.
  fs->tempCntrs = HTCContainerList{};
  for (uint32_t i = 0; i < nTempCntrs; ++i) {
    HTCContainer* c = HTCFs_AllocContainer(fs, error);
    if (!c) {
      fs->tempCntrs = HTCContainerList{};
      HTCBio_RemoveDevice(fs->bioHandle, HTC_DEVICE_TEMP);
      return;
    }
    c->deviceId = HTC_DEVICE_TEMP;
    // Numbers run from 0 in list order and are stored in 16 bits, so they stay distinct only up to
    // 65536 containers.
    c->number = static_cast<uint16_t>(i);
    c->flags = HTC_CNTR_TEMP;
    // Temporary containers belong to no HTCDevice; code that handles them must go by deviceId and
    // the HTC_CNTR_TEMP flag, not through this pointer.
    c->device = nullptr;
    HTCFs_ListPushTail(&fs->tempCntrs, c);
  }
  *error = HTC_OK;
}
