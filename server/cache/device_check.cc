// The device check driver, the super-block writer through the block cache,
// the check threads, and the passes that add a device without checking it
// and that format it.
#include "server/cache/device_check.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>

#include "server/cache/block_cache.h"
#include "server/cache/cache_instance.h"
#include "server/cache/device_format.h"
#include "server/cache/device_io.h"
#include "server/cache/file_hash.h"
#include "server/cache/header_cache.h"
#include "server/cache/overlapped_io.h"
#include "server/cache/record_layout.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/super_block.h"

namespace {

bool inMiddle(const HTCDevice* d, uint32_t n) { return n >= d->lo && n <= d->hi; }

// Waits until everything written to the device through the block cache is
// on it. A memory device has nothing to flush.
void flushDevice(HTCBioCache* bio, uint16_t deviceId, int* error) {
  HTCBioDevice* d = HTCBio_LookupDevice(bio, deviceId);
  if (!d) {
    *error = HTC_E_DEVICE_ID;  // as the block cache gives for an unknown device
    return;
  }
  if (d->memory || !d->aio) return;
  HTCIO_Flush(d->aio->io, error);
}

// The working data of one check run.
struct Run {
  HTCFsHandle* fs;
  uint32_t n;
  std::unique_ptr<HTCFsckJob[]> jobs;
  std::unique_ptr<pthread_t[]> threads;
  std::unique_ptr<bool[]> needsId;
  std::unique_ptr<bool[]> needsCheck;
  std::unique_ptr<uint16_t[]> held;  // ids held, ascending
  uint32_t heldCount = 0;

  bool failed(uint32_t i) const { return fs->deviceIds[i] == HTC_DEVICE_FAILED; }
  bool holds(uint16_t id) const { return std::binary_search(held.get(), held.get() + heldCount, id); }
  void hold(uint16_t id) {
    uint16_t* end = held.get() + heldCount;
    uint16_t* at = std::lower_bound(held.get(), end, id);
    std::copy_backward(at, end, end + 1);
    *at = id;
    ++heldCount;
  }
  void fail(uint32_t i, int e) {
    fs->deviceIds[i] = HTC_DEVICE_FAILED;
    jobs[i].result = e;
    fs->stopError = e;
  }
  uint32_t usable() const {
    uint32_t u = 0;
    for (uint32_t i = 0; i < n; ++i) u += failed(i) ? 0 : 1;
    return u;
  }
};

// A new id for the device at configured position i: 0 when no device holds
// it; for the last device one above the highest; else one above the first
// held id whose successor is free.
int assignId(Run* r, uint32_t i, uint16_t* id) {
  uint32_t next;
  if (!r->holds(0)) {
    next = 0;
  } else if (i + 1 == r->n) {
    next = static_cast<uint32_t>(r->held[r->heldCount - 1]) + 1;
  } else {
    next = static_cast<uint32_t>(r->held[r->heldCount - 1]) + 1;
    for (uint32_t k = 0; k < r->heldCount; ++k) {
      if (!r->holds(static_cast<uint16_t>(r->held[k] + 1))) {
        next = static_cast<uint32_t>(r->held[k]) + 1;
        break;
      }
    }
  }
  // Ids from 0xFFFD up have meanings of their own.
  if (next >= HTC_DEVICE_TEMP) return HTC_E_DEVICE_ID;
  *id = static_cast<uint16_t>(next);
  r->hold(*id);
  return HTC_OK;
}

// Starts the threads of the jobs at `which` (ending at the first that
// cannot be started), waits until none runs and joins them. Mutex held.
void runJobs(Run* r, const uint32_t* which, uint32_t count) {
  HTCFsHandle* fs = r->fs;
  uint32_t started[64];
  uint32_t nStarted = 0;
  auto join = [&] {
    while (fs->checkThreadCount != 0) HTCFs_WaitInstance(fs);
    for (uint32_t k = 0; k < nStarted; ++k) pthread_join(r->threads[started[k]], nullptr);
    nStarted = 0;
  };
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t i = which[k];
    ++fs->checkThreadCount;
    int e = pthread_create(&r->threads[i], nullptr, HTCFsck_Thread, &r->jobs[i]);
    if (e != 0) {
      // The result of the thread library itself.
      --fs->checkThreadCount;
      r->fail(i, e);
      break;
    }
    started[nStarted++] = i;
    if (nStarted == 64) join();
  }
  join();
}

// After the jobs of `pass`: a device whose job failed is formatted at once
// (its cached objects are lost) and is usable again when that works.
// False when no device is usable.
bool recover(Run* r, int pass) {
  HTCFsHandle* fs = r->fs;
  if (fs->stopError == 0) return true;
  for (uint32_t i = 0; i < r->n; ++i) {
    if (!r->failed(i)) continue;
    r->needsCheck[i] = false;
    if (r->jobs[i].pass != pass) continue;
    r->jobs[i].pass = HTC_FSCK_FORMAT;
    int e = HTC_OK;
    HTCFsck_FormatDevice(fs, fs->devicePaths[i], r->jobs[i].deviceId, fs->deviceBlocks[i], 1, &e);
    r->jobs[i].result = e;
    if (e == HTC_OK) fs->deviceIds[i] = r->jobs[i].deviceId;
  }
  if (r->usable() == 0) return false;
  fs->stopError = 0;
  return true;
}

// Runs `pass` for every device with its needs-check flag, all at once.
void runPass(Run* r, int pass) {
  std::unique_ptr<uint32_t[]> which(new (std::nothrow) uint32_t[r->n]);
  if (!which) {
    r->fs->stopError = HTC_E_NO_MEMORY;
    return;
  }
  uint32_t count = 0;
  for (uint32_t i = 0; i < r->n; ++i) {
    if (r->needsCheck[i] && !r->failed(i)) {
      r->jobs[i].pass = pass;
      which[count++] = i;
    }
  }
  runJobs(r, which.get(), count);
}

void finish(Run* r, int* error) {
  HTCFsHandle* fs = r->fs;
  for (uint32_t i = 0; i < r->n; ++i) {
    if (r->failed(i)) HTCFsck_LogPathError(HTC_MSG_CHECK_ABORTED, fs->devicePaths[i], r->jobs[i].result);
  }
  *error = fs->stopError;
  if (*error == HTC_OK) {
    HTCFs_LogInfo(HTC_MSG_CHECK_FINISHED);
  } else {
    char text[HTC_ERROR_TEXT];
    HTCFs_LogError(HTC_MSG_CHECK_FAILED, HTCNls_ErrorText(*error, text));
  }
}

}  // namespace

HTCGeometry HTCFsck_Geometry(const HTCFsHandle* fs) {
  HTCGeometry g;
  int ignored;
  HTCGeometry_Compute(fs->blockSize, &g, &ignored);
  return g;
}

void HTCFsck_LogPathError(HTCMsgNumber number, const char* path, int e) {
  char text[HTC_ERROR_TEXT];
  HTCFs_LogError(number, path, HTCNls_ErrorText(e, text));
}

int HTCFsck_PassFailed(HTCFsHandle* fs, const char* path, uint16_t deviceId, int e, HTCMsgNumber failMessage,
                       int* error) {
  if (e == HTC_OK) return 0;
  HTCFsck_LogPathError(failMessage, path, e);
  HTCFsck_CloseDevice(fs, deviceId);
  *error = e;
  return 1;
}

void HTCFsck_CheckDevices(HTCFsHandle* fs, int forceCheck, int* error) {
  HTC_TRACE(HTC_TRACE_FSCK, "> HTCFsck_CheckDevices: fsHandle %p, forceCheck %d\n", static_cast<void*>(fs), forceCheck);
  HTCFs_LockInstance(fs);
  char text[HTC_ERROR_TEXT];
  Run r;
  r.fs = fs;
  r.n = fs->nDevices;
  if (r.n == 0) {
    *error = HTC_E_NO_DEVICES;
    HTCFs_LogError(HTC_MSG_CHECK_FAILED, HTCNls_ErrorText(*error, text));
    HTCFs_UnlockInstance(fs);
    return;
  }
  HTCFs_LogInfo(HTC_MSG_CHECK_STARTING);
  fs->stopError = 0;
  r.jobs.reset(new (std::nothrow) HTCFsckJob[r.n]);
  r.threads.reset(new (std::nothrow) pthread_t[r.n]);
  r.needsId.reset(new (std::nothrow) bool[r.n]);
  r.needsCheck.reset(new (std::nothrow) bool[r.n]);
  r.held.reset(new (std::nothrow) uint16_t[r.n]);
  if (!r.jobs || !r.threads || !r.needsId || !r.needsCheck || !r.held) {
    *error = HTC_E_NO_MEMORY;
    HTCFs_LogError(HTC_MSG_CHECK_FAILED, HTCNls_ErrorText(*error, text));
    HTCFs_UnlockInstance(fs);
    return;
  }

  // Step 1: every super block.
  bool clean = true;
  uint32_t reference = 0;
  uint32_t readable = 0;
  for (uint32_t i = 0; i < r.n; ++i) {
    fs->deviceIds[i] = HTC_DEVICE_UNASSIGNED;
    r.jobs[i] = HTCFsckJob{fs, -1, static_cast<int>(i), HTC_DEVICE_UNASSIGNED, HTC_OK};
    r.needsId[i] = r.needsCheck[i] = false;
    uint16_t id = 0;
    uint32_t blocks = 0, count = 0, mount = 0, extent = 0, flags = 0;
    int e = HTC_OK;
    HTCFsck_ReadSuperBlock(fs->devicePaths[i], fs->blockSize, &id, &blocks, &count, &mount, &extent, &flags, &e);
    if (e != HTC_OK) {
      HTCFsck_LogPathError(HTC_MSG_SUPER_BLOCK_READ_FAILED, fs->devicePaths[i], e);
      r.fail(i, e);
      continue;
    }
    ++readable;
    fs->deviceBlocks[i] = blocks;
    if (id >= HTC_DEVICE_TEMP) {
      r.needsId[i] = true;
      clean = false;
      continue;
    }
    if (reference == 0 && mount != 0) reference = mount;
    if (r.holds(id) || flags == HTC_SB_FORMATTED || mount == 0 || extent != fs->extentSize) {
      r.needsId[i] = true;
      clean = false;
      continue;
    }
    fs->deviceIds[i] = id;
    r.jobs[i].deviceId = id;
    r.hold(id);
    if (flags != HTC_SB_CLEAN || mount != reference || count != r.n) clean = false;
  }
  if (readable == 0) {
    finish(&r, error);
    HTCFs_UnlockInstance(fs);
    HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_CheckDevices: error %d\n", *error);
    return;
  }
  fs->stopError = 0;

  // Step 2: the jobs; new devices get their ids.
  for (uint32_t i = 0; i < r.n; ++i) {
    if (r.failed(i)) continue;
    if (r.needsId[i]) {
      uint16_t id = 0;
      int e = assignId(&r, i, &id);
      if (e != HTC_OK) {
        r.fail(i, e);
        continue;
      }
      fs->deviceIds[i] = id;
      r.jobs[i].deviceId = id;
      r.jobs[i].pass = HTC_FSCK_FORMAT;
    } else if (!clean || forceCheck) {
      r.jobs[i].pass = HTC_FSCK_PASS1;
      r.needsCheck[i] = true;
    } else {
      r.jobs[i].pass = HTC_FSCK_ADD;
    }
  }
  if (r.usable() > 0) fs->stopError = 0;

  // Step 3: add, pass 1 and format, two devices at a time.
  for (uint32_t k = 0; k < r.n; k += HTC_FSCK_BATCH) {
    uint32_t which[HTC_FSCK_BATCH];
    uint32_t count = 0;
    for (uint32_t i = k; i < r.n && i < k + HTC_FSCK_BATCH; ++i) {
      if (!r.failed(i) && r.jobs[i].pass >= 0) which[count++] = i;
    }
    runJobs(&r, which, count);
  }
  // Steps 4 to 6: the recovery of pass 1, then passes 2 and 3 for every
  // checked device at once, each with its recovery.
  bool ok = recover(&r, HTC_FSCK_PASS1);
  if (ok) {
    runPass(&r, HTC_FSCK_PASS2);
    ok = recover(&r, HTC_FSCK_PASS2);
  }
  if (ok) {
    runPass(&r, HTC_FSCK_PASS3);
    ok = recover(&r, HTC_FSCK_PASS3);
  }

  // Step 7: a fresh super block on every usable device, one time for all.
  if (ok) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    for (uint32_t i = 0; i < r.n; ++i) {
      if (r.failed(i)) continue;
      int e = HTC_OK;
      HTCFsck_BioWriteSuperBlock(fs->bioHandle, fs->deviceIds[i], fs->deviceBlocks[i], r.n, now, fs->extentSize,
                                 HTC_SB_IN_USE, HTC_DEVICE_LABEL, &e);
      // The "in use" flag must be on the device before any header write
      // that follows goes online: a power loss must not leave "clean" on
      // disk over a changed store, or the next start would skip its check.
      if (e == HTC_OK) flushDevice(fs->bioHandle, fs->deviceIds[i], &e);
      if (e != HTC_OK) r.fail(i, e);
    }
    if (fs->stopError != 0 && r.usable() > 0) fs->stopError = 0;
  }
  // One writer for each device that takes part.
  fs->usableDevices = r.usable();
  finish(&r, error);
  HTCFs_UnlockInstance(fs);
  HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_CheckDevices: error %d\n", *error);
}

void HTCFsck_BioWriteSuperBlock(HTCBioCache* bio, uint16_t deviceId, uint32_t blockCount, uint32_t deviceCount,
                                uint32_t lastMount, uint32_t extentSize, uint32_t flags, const char* label,
                                int* error) {
  HTC_TRACE(HTC_TRACE_FSCK, "> HTCFsck_BioWriteSuperBlock: deviceId %u, blocks %u, flags %u\n", deviceId, blockCount,
            flags);
  if (!label || strnlen(label, HTC_LABEL_SIZE) >= HTC_LABEL_SIZE) {
    *error = HTC_E_LABEL;
    return;
  }
  HTCDataBlock* b = nullptr;
  HTCBio_FindOrAllocList(bio, deviceId, HTC_CONTAINER_SUPER, 0, &b, 1, error);
  if (*error != HTC_OK) return;
  HTCFsck_EncodeSuperBlock(b->data, bio->blockSize, deviceId, blockCount, deviceCount, lastMount, extentSize, flags,
                           label);
  HTCBio_Write(bio, b, error);
  HTCBio_Release(bio, b, HTC_BIO_RELEASE_NONE);
  HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_BioWriteSuperBlock: error %d\n", *error);
}

void* HTCFsck_Thread(void* arg) {
  auto* job = static_cast<HTCFsckJob*>(arg);
  HTCFs_CallThreadStart();
  HTCFsHandle* fs = job->fsHandle;
  const char* path = fs->devicePaths[job->deviceIndex];
  uint32_t blocks = fs->deviceBlocks[job->deviceIndex];
  HTC_TRACE(HTC_TRACE_FSCK, "> HTCFsck_Thread: %s, pass %d\n", path, job->pass);
  int e = HTC_OK;
  switch (job->pass) {
    case HTC_FSCK_ADD: HTCFsck_AddDeviceNoCheck(fs, path, job->deviceId, blocks, &e); break;
    case HTC_FSCK_PASS1: HTCFsck_AddDevicePass1(fs, path, job->deviceId, blocks, &e); break;
    case HTC_FSCK_PASS2: HTCFsck_AddDevicePass2(fs, path, job->deviceId, blocks, &e); break;
    case HTC_FSCK_PASS3: HTCFsck_AddDevicePass3(fs, path, job->deviceId, blocks, &e); break;
    case HTC_FSCK_FORMAT: HTCFsck_FormatDevice(fs, path, job->deviceId, blocks, 0, &e); break;
    default: e = HTC_E_INVALID_STATE;
  }
  HTCFs_LockInstance(fs);
  if (e != HTC_OK) {
    fs->stopError = e;
    fs->deviceIds[job->deviceIndex] = HTC_DEVICE_FAILED;
  }
  job->result = e;
  if (--fs->checkThreadCount == 0) pthread_cond_broadcast(&fs->instanceCond);
  HTCFs_UnlockInstance(fs);
  HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_Thread: %s, error %d\n", path, e);
  return nullptr;
}

void HTCFsck_OpenDevice(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, uint32_t* containers,
                        int* error) {
  if (deviceId == HTC_DEVICE_UNASSIGNED) {
    *error = HTC_E_DEVICE_ID;
    return;
  }
  HTCGeometry g = HTCFsck_Geometry(fs);
  if (HTCGeometry_Containers(&g, blockCount, containers, error) != HTC_OK) return;
  HTCAioDevice* aio = nullptr;
  HTCAio_DeviceOpen(path, fs->blockSize, blockCount, &aio, error);
  if (*error != HTC_OK) return;
  // The block count comes from the super block; a device smaller than it
  // says cannot hold its containers.
  uint32_t actual = 0;
  HTCIO_GetSize(aio->io, fs->blkszLog2, &actual, error);
  if (*error == HTC_OK && actual < blockCount) *error = HTC_E_FORMAT;
  if (*error == HTC_OK) HTCBio_AddDevice(fs->bioHandle, aio, deviceId, fs->blockSize, blockCount, error);
  if (*error != HTC_OK) {
    int ignored;
    HTCAio_DeviceClose(&aio, &ignored);
  }
}

void HTCFsck_CloseDevice(HTCFsHandle* fs, uint16_t deviceId) {
  HTCHio_RemoveDevice(fs->hioHandle, deviceId);
  HTCBio_RemoveDevice(fs->bioHandle, deviceId);
}

HTCDevice* HTCFsck_NewDevice(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t containers, int* error) {
  HTCDevice* d = HTCFs_AllocDevice(fs, error);
  if (!d) return nullptr;
  d->name = path;
  d->deviceId = deviceId;
  d->maxContainer = containers - 1;
  d->lo = containers / 4;
  d->hi = d->lo + containers / 2;
  return d;
}

void HTCFsck_InstallDevice(HTCFsHandle* fs, HTCDevice* d, uint32_t files, uint32_t variants, int lock) {
  if (lock) HTCFs_LockInstance(fs);
  d->emptyCount = d->empty.count;
  d->fullCount = d->full.count;
  fs->numCntrs += d->maxContainer + 1;
  fs->emptyCntrs += d->emptyCount;
  fs->fullCntrs += d->fullCount;
  fs->compactCntrs += d->toCompact.count;
  fs->numCacheFiles += files;
  fs->numCacheVariants += variants;
  HTCFs_DeviceAppend(&fs->devices, d);
  d->reopenFull = d->reopenFull && !d->toCompact.count && !d->emptyCount && d->fullCount;
  if (d->toCompact.count) {
    d->state = HTC_DEV_GCDONE;
    HTCFs_QueueAppend(&fs->compactQueue, d);
  } else if (d->emptyCount || d->reopenFull) {
    d->state = HTC_DEV_EMPTY;
    HTCFs_QueueAppend(&fs->writerQueue, d);
  } else {
    d->state = HTC_DEV_FULL;
    HTCFs_QueueAppend(&fs->gcQueue, d);
  }
  if (lock) HTCFs_UnlockInstance(fs);
}

void HTCFsck_AddDeviceNoCheck(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, int* error) {
  HTCFs_LogInfo(HTC_MSG_CHECK_SKIPPED, path);
  uint32_t containers = 0;
  HTCFsck_OpenDevice(fs, path, deviceId, blockCount, &containers, error);
  if (*error != HTC_OK) {
    HTCFsck_LogPathError(HTC_MSG_DEVICE_INIT_FAILED, path, *error);
    return;
  }
  int e = HTC_OK;
  HTCDevice* d = HTCFsck_NewDevice(fs, path, deviceId, containers, &e);
  HTCHeaderBuffer** list = d ? HTCFs_AllocHeaderList(fs, &e) : nullptr;
  uint32_t files = 0, variants = 0;
  for (uint32_t k = 0; list && e == HTC_OK && k < containers; ++k) {
    HTCContainer* c = HTCFs_AllocContainer(fs, &e);
    if (!c) break;
    c->deviceId = deviceId;
    c->number = static_cast<uint16_t>(k);
    c->device = d;
    HTCHio_ReadList(fs->hioHandle, deviceId, static_cast<uint16_t>(k), 0, list, fs->cntrSize, &e);
    if (e != HTC_OK) break;
    const unsigned char* rec = list[0]->header;
    const uint16_t generation = HTCRec_get(rec, htcrec::Head::generation);
    const uint8_t state = HTCRec_get(rec, htcrec::Head::flags);
    if (state & HTC_CNTR_EMPTY) {
      c->generation = 0;
      HTCFs_PlaceEmptyContainer(d, c);
    } else {
      c->generation = generation;
      HTCFs_ListPushTail((state & HTC_CNTR_FULL) ? &d->full : &d->toCompact, c);
      // The devices were shut down cleanly: what the records say is taken
      // as it is.
      for (uint32_t s = 1; s < fs->cntrSize && e == HTC_OK; ++s) {
        const unsigned char* h = list[s]->header;
        if (HTCRec_get(h, htcrec::Head::generation) != generation) continue;
        const unsigned char kind = HTCRec_get(h, htcrec::Head::kind);
        const unsigned char* fileId = HTCRec_at(h, htcrec::Object::fileId);
        if (kind == HTC_KIND_FILE) {
          HTCHash_Insert(fs->hashHandle, fileId, deviceId, static_cast<uint16_t>(k), static_cast<uint16_t>(s), &e);
          ++files;
        } else if (kind == HTC_KIND_VARIANT) {
          HTCHash_InsertVariant(fs->hashHandle, fileId, HTCRec_at(h, htcrec::Variant::variantId), deviceId,
                                static_cast<uint16_t>(k), static_cast<uint16_t>(s), &e);
          ++variants;
        }
      }
    }
    HTCHio_ReleaseList(fs->hioHandle, list, fs->cntrSize, 0);
  }
  if (list) HTCFs_FreeHeaderList(fs, list);
  if (HTCFsck_PassFailed(fs, path, deviceId, e, HTC_MSG_DEVICE_INIT_FAILED, error)) return;
  // After a clean stop the only room left may be in the containers that
  // the stop ended part-filled: the writer goes on filling the one with
  // the most room before the device counts as full, so that a start never
  // reclaims what the stop kept.
  d->reopenFull = true;
  HTCFsck_InstallDevice(fs, d, files, variants, 1);
  HTCFs_LogInfo(HTC_MSG_DEVICE_INIT_FINISHED, path);
  *error = HTC_OK;
}

void HTCFsck_FormatDevice(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, int mutexHeld,
                          int* error) {
  HTCFs_LogInfo(HTC_MSG_DEVICE_FORMATTING, path);
  uint32_t containers = 0;
  HTCFsck_OpenDevice(fs, path, deviceId, blockCount, &containers, error);
  if (*error != HTC_OK) {
    HTCFsck_LogPathError(HTC_MSG_DEVICE_FORMAT_FAILED, path, *error);
    return;
  }
  HTCGeometry g = HTCFsck_Geometry(fs);
  int e = HTC_OK;
  HTCDevice* d = HTCFsck_NewDevice(fs, path, deviceId, containers, &e);
  HTCHeaderBuffer** list = d ? HTCFs_AllocHeaderList(fs, &e) : nullptr;
  for (uint32_t i = 0; list && e == HTC_OK && i < containers; ++i) {
    HTCContainer* c = HTCFs_AllocContainer(fs, &e);
    if (!c) break;
    c->deviceId = deviceId;
    c->number = static_cast<uint16_t>(i);
    c->device = d;
    HTCHio_AllocList(fs->hioHandle, list, fs->cntrSize, &e);
    if (e != HTC_OK) break;
    HTCHio_InsertList(fs->hioHandle, deviceId, static_cast<uint16_t>(i), 0, list, fs->cntrSize, &e);
    if (e == HTC_OK) {
      HTCDiskHeader h;
      HTCDiskHeader_MakeContainer(&h, 0, deviceId, static_cast<uint16_t>(i), &g);
      HTCDiskHeader_Encode(&h, list[0]->header);
      HTCDiskHeader_MakeFree(&h, 0);
      for (uint32_t s = 1; s < fs->cntrSize; ++s) HTCDiskHeader_Encode(&h, list[s]->header);
      // Container lo is the current empty container; the middle range
      // is filled last.
      if (i == d->lo) {
        d->current = c;
      } else if (inMiddle(d, i)) {
        HTCFs_ListPushTail(&d->empty, c);
      } else {
        HTCFs_ListPushHead(&d->empty, c);
      }
      HTCHio_WriteList(fs->hioHandle, list, fs->cntrSize, &e);
    }
    HTCHio_ReleaseList(fs->hioHandle, list, fs->cntrSize, 0);
  }
  if (list) HTCFs_FreeHeaderList(fs, list);
  if (HTCFsck_PassFailed(fs, path, deviceId, e, HTC_MSG_DEVICE_FORMAT_FAILED, error)) return;
  HTCFsck_InstallDevice(fs, d, 0, 0, !mutexHeld);
  HTCFs_LogInfo(HTC_MSG_DEVICE_FORMAT_FINISHED, path);
  *error = HTC_OK;
}
