// The life of a cache instance: its master thread, the online state,
// restart after device errors, shutdown with the clean mark, the memory
// device and the size queries.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "server/cache/block_cache.h"
#include "server/cache/cache_instance.h"
#include "server/cache/compactor.h"
#include "server/cache/container_writer.h"
#include "server/cache/device_check.h"
#include "server/cache/garbage_collector.h"
#include "server/cache/header_cache.h"
#include "server/cache/header_writer.h"
#include "server/cache/mem_dump.h"
#include "server/cache/store_assert.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/super_block.h"

namespace {

// Runs a cache instance from its first device check to its release. HTCFs_RestartThread is the
// master thread: it checks the devices, starts the store threads, goes online, sleeps until a stop
// or restart is due, takes everything down, then rebuilds or ends. Other threads steer it through
// bits in fs->flags, changed under the instance mutex and announced on one condition:
// HTCFs_Shutdown and HTCFs_ScheduleRestart set them, HTCFs_WaitOnline watches them. Nothing here
// clears HTCFS_STOPPED once it is set. The size queries read counters under the same mutex.
std::atomic<int> g_graceSeconds{HTC_SHUTDOWN_GRACE_SECONDS};

struct timespec monotonicNow() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// The deadline itself counts as reached: against 5 s 200 ns, a clock at 5 s 200 ns gives true and
// one at 5 s 199 ns gives false.
bool reached(const struct timespec& deadline) {
  struct timespec now = monotonicNow();
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Worked out afresh on each call, so a changed grace also moves the end of a shutdown already
// under way. With shutdownSince at 100 s and a grace of 10, the deadline is 110 s.
struct timespec graceDeadline(const HTCFsHandle* fs) {
  struct timespec d = fs->shutdownSince;
  d.tv_sec += HTCFs_ShutdownGraceSeconds();
  return d;
}

// Mutex held: sets HTCFS_SHUTDOWN and notes when, for the grace period.
void setShutdownNoLock(HTCFsHandle* fs) {
  // A repeated request while the flag is up, such as the one HTCFs_StopThreads makes, must not
  // start the grace period again.
  if (!(fs->flags & HTCFS_SHUTDOWN)) fs->shutdownSince = monotonicNow();
  fs->flags |= HTCFS_SHUTDOWN;
}

// Wakes all waiters, not one: the master thread and the callers of HTCFs_WaitOnline and
// HTCFs_Shutdown share this condition but wait for different flags, so a single signal could reach
// a thread that just sleeps again.
void broadcast(HTCFsHandle* fs) { pthread_cond_broadcast(&fs->instanceCond); }

// Wakes the threads that look for work once the instance is online.
void kickWorkers(HTCFsHandle* fs) {
  HTCGc_Kick(fs);
  HTCWrtr_Kick(fs);
  HTCCompact_Kick(fs);
}

void logError(HTCMsgNumber number, int e) {
  char text[HTC_ERROR_TEXT];
  HTCFs_LogError(number, HTCNls_ErrorText(e, text));
}

// Takes the devices out of the header and block caches: the temporary
// device and every device of the device list; with resetIds also every
// other device a check added, and their id slots are cleared.
void removeDevices(HTCFsHandle* fs, bool resetIds) {
  if (!fs->bioHandle) return;
  auto remove = [fs](uint16_t id) {
    HTCHio_RemoveDevice(fs->hioHandle, id);
    HTCBio_RemoveDevice(fs->bioHandle, id);
  };
  remove(HTC_DEVICE_TEMP);
  for (HTCDevice* d = fs->devices.head; d; d = d->next) {
    remove(d->deviceId);
    if (resetIds) {
      // Clearing the slots of listed devices here keeps the second loop from removing the same
      // device again.
      for (uint32_t i = 0; i < fs->nDevices; ++i) {
        if (fs->deviceIds[i] == d->deviceId) fs->deviceIds[i] = HTC_DEVICE_UNASSIGNED;
      }
    }
  }
  if (resetIds) {
    for (uint32_t i = 0; i < fs->nDevices; ++i) {
      uint16_t id = fs->deviceIds[i];
      if (id == HTC_DEVICE_UNASSIGNED || id == HTC_DEVICE_FAILED) continue;
      remove(id);
      fs->deviceIds[i] = HTC_DEVICE_UNASSIGNED;
    }
  }
}

// Forgets every list whose records lived in the instance heap.
void resetLists(HTCFsHandle* fs) {
  // Only pointers and counts are dropped; no record is freed one by one. Both callers run this
  // after HTCFs_DestroyHandles.
  fs->freeCntrs = nullptr;
  fs->freeDevices = nullptr;
  fs->freeScratch = nullptr;
  fs->freeHeaderLists = nullptr;
  fs->tempCntrs = HTCContainerList{};
  fs->devices = HTCDeviceList{};
  fs->writerQueue = HTCDeviceList{};
  fs->gcQueue = HTCDeviceList{};
  fs->gcProgress = HTCDeviceList{};
  fs->compactQueue = HTCDeviceList{};
  fs->readyWriters = fs->idleWriters = fs->busyWriters = nullptr;
  fs->writersRunning = 0;
  fs->gcRunning = 0;
  fs->gcCntrs = 0;
  fs->devicesCompacting = 0;
  fs->compactorsRunning = 0;
}

// Devices have to leave the caches first, since removeDevices works through the handles destroyed
// here. rebuild skips that step when the temporary containers fail, as no device has been checked
// yet.
void destroyAll(HTCFsHandle* fs) {
  HTCFs_DestroyLocks(fs);
  HTCFs_DestroyHandles(fs);
  resetLists(fs);
}

// The message first: whoever sees the instance stopped can find why.
void stopWith(HTCFsHandle* fs, HTCMsgNumber number, int e) {
  logError(number, e);
  HTCFs_LockInstance(fs);
  // The master thread returns after this without running finalStop, so the super blocks get no
  // clean mark on this path.
  fs->flags |= HTCFS_STOPPED;
  fs->flags &= ~HTCFS_ONLINE;
  HTCFs_SyncOnline(fs);
  broadcast(fs);
  HTCFs_UnlockInstance(fs);
  HTC_TRACE(HTC_TRACE_FS, "< HTCFs_RestartThread: stopped, error %d\n", e);
}

// The first half of the take-down: descriptors still open are closed for
// their holders, calls in progress are waited for, the dump is saved, the
// store threads stop and the caches go.
void takeDown(HTCFsHandle* fs) {
  HTCFs_LockInstance(fs);
  int retired = HTCFs_RetireOpenDescs(fs);
  HTCFs_UnlockInstance(fs);
  // Calls in progress end within the store's own bounded waits.
  while (HTCFs_CallsInProgress(fs) > 0) {
    // Polls about once a millisecond with the mutex free, so that calls under way can take it and
    // finish.
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  if (retired > 0) HTCFs_LogInfo(HTC_MSG_FILES_OPEN_AT_SHUTDOWN, retired);
  // Comes before HTCFs_StopThreads, whose first step is to end the dump thread. The result is
  // dropped, so a failed save does not stop the take-down.
  if (fs->saveDumpFile) {
    int ignored;
    HTCDump_PostAction(fs, fs->saveDumpFile, HTC_DUMP_SAVE | HTC_DUMP_NOTIFY, &ignored);
  }
  HTCFs_StopThreads(fs);
  HTCFs_DestroyLocks(fs);
  removeDevices(fs, false);
  HTCFs_DestroyHandles(fs);
  resetLists(fs);
  HTCFs_DropFreeDescs(fs);
  HTCFs_LogInfo(HTC_MSG_SHUT_DOWN);
}

// restart is 0 for the first start and 1 from rebuild; only the check of disk devices is told.
void checkDevices(HTCFsHandle* fs, int restart, int* error) {
  // memoryHeaders is set once at creation, the flags change under the mutex.
  if (fs->memoryHeaders) {
    HTCFs_InitMemoryDevice(fs, error);
  } else {
    HTCFsck_CheckDevices(fs, restart, error);
  }
}

// Builds the instance again after a take-down for a restart.
int rebuild(HTCFsHandle* fs) {
  // HTCFs_InitMemoryDevice adds to these counters and does not set them. Without the reset, a
  // memory device of 99 containers would count 198 after one restart.
  fs->numCacheFiles = fs->numCacheVariants = 0;
  fs->numCntrs = fs->emptyCntrs = fs->fullCntrs = fs->partialCntrs = fs->compactCntrs = 0;
  fs->usableDevices = fs->nDevices;
  int e = HTC_OK;
  HTCFs_CreateHandles(fs, fs->blockSize, fs->cntrSize, fs->hdrCacheSize, fs->hdrBlkCacheSize, fs->dataBlkCacheSize,
                      fs->fileHashSize, fs->hdrHashSize, fs->blkHashSize, fs->devHashSize, fs->memoryHeaders, &e);
  if (e != HTC_OK) return e;
  HTCFs_CreateLocks(fs, &e);
  // Each failure from here on undoes what the earlier steps built, because the caller then stops
  // the instance for good and does no clean-up of its own.
  if (e != HTC_OK) {
    HTCFs_DestroyHandles(fs);
    return e;
  }
  HTCFs_MakeTempCntrs(fs, fs->nTempCntrs, &e);
  if (e != HTC_OK) {
    destroyAll(fs);
    return e;
  }
  HTCFs_LockInstance(fs);
  fs->checkTime = time(nullptr);
  HTCFs_UnlockInstance(fs);
  checkDevices(fs, 1, &e);
  if (e != HTC_OK) {
    // A failed check also gives up the ids in the slots; a failure to start threads further down
    // leaves them.
    removeDevices(fs, true);
    destroyAll(fs);
    return e;
  }
  HTCFs_StartThreads(fs, fs->nWriters, fs->nCompactors, fs->nGCThreads, &e);
  if (e != HTC_OK) {
    removeDevices(fs, false);
    destroyAll(fs);
  }
  return e;
}

// Mutex held: the final stop. The super blocks of a disk instance are
// marked clean, with one time for all, unless a restart or a device error
// made the state of the devices doubtful.
void finalStop(HTCFsHandle* fs) {
  // The mutex stays held across the device writes, so a waiter that sees HTCFS_STOPPED knows they
  // are over.
  if (!(fs->flags & HTCFS_MEMORY) && (fs->flags & HTCFS_CLEAN_ON_STOP)) {
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    for (uint32_t i = 0; i < fs->nDevices && fs->stopError == 0; ++i) {
      // A device that failed or never got an id was not used: it keeps
      // what it says.
      if (fs->deviceIds[i] >= HTC_DEVICE_TEMP) continue;
      // The result is dropped: a failed write on one device does not keep the next one from being
      // marked.
      int ignored = 0;
      HTCFsck_WriteSuperBlock(fs->devicePaths[i], fs->deviceIds[i], fs->blockSize, fs->deviceBlocks[i], fs->nDevices,
                              now, fs->extentSize, HTC_SB_CLEAN, HTC_DEVICE_LABEL, &ignored);
    }
  }
  fs->flags |= HTCFS_STOPPED;
  broadcast(fs);
}

}  // namespace

int HTCFs_ShutdownGraceSeconds(void) { return g_graceSeconds.load(std::memory_order_relaxed); }

// A thread already asleep keeps the deadline it computed earlier and picks up the new grace when
// it next wakes.
void HTCFs_SetShutdownGraceSeconds(int seconds) { g_graceSeconds.store(seconds, std::memory_order_relaxed); }

// Notes the owner after locking, for HTCFs_HoldsInstance. Relaxed order is enough, since a thread
// compares the word only with its own id, which no other thread stores.
void HTCFs_LockInstance(HTCFsHandle* fs) {
  // A plain mutex: a second lock by its holder would deadlock.
  HTC_ASSERT(!pthread_equal(fs->instanceOwner.load(std::memory_order_relaxed), pthread_self()));
  pthread_mutex_lock(&fs->instanceMutex);
  fs->instanceOwner.store(pthread_self(), std::memory_order_relaxed);
}

void HTCFs_UnlockInstance(HTCFsHandle* fs) {
  // Cleared before the unlock; a store after it could wipe out the id of the next holder.
  fs->instanceOwner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&fs->instanceMutex);
}

int HTCFs_HoldsInstance(HTCFsHandle* fs) {
  return pthread_equal(fs->instanceOwner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

namespace {

void waitUntil(HTCFsHandle* fs, const struct timespec* deadline) {
  HTC_ASSERT(HTCFs_HoldsInstance(fs));
  // The wait releases the mutex while it sleeps, so the owner word must be empty for that time and
  // set again once the mutex is back. Timeouts and spurious wake-ups are not reported, so callers
  // test their condition in a loop.
  fs->instanceOwner.store(0, std::memory_order_relaxed);
  if (deadline) {
    pthread_cond_timedwait(&fs->instanceCond, &fs->instanceMutex, deadline);
  } else {
    pthread_cond_wait(&fs->instanceCond, &fs->instanceMutex);
  }
  fs->instanceOwner.store(pthread_self(), std::memory_order_relaxed);
}

// The end of the grace period while it is still ahead, else null.
bool pendingGrace(const HTCFsHandle* fs, struct timespec* deadline) {
  // With descriptors open, the sleep must end when the grace runs out, as no broadcast marks that
  // moment. In the other cases the wait is untimed and relies on a broadcast.
  if (!(fs->flags & HTCFS_SHUTDOWN) || fs->openCount == 0) return false;
  *deadline = graceDeadline(fs);
  return !reached(*deadline);
}

}  // namespace

void HTCFs_WaitInstance(HTCFsHandle* fs) {
  struct timespec deadline;
  waitUntil(fs, pendingGrace(fs, &deadline) ? &deadline : nullptr);
}

// With no open descriptors a requested shutdown goes ahead at once, else at the deadline.
// Requested at 100 s with a grace of 10 and two descriptors open, it gives 0 at 105 s and 1 at 110
// s.
int HTCFs_Finishing(HTCFsHandle* fs) {
  if (!(fs->flags & HTCFS_SHUTDOWN)) return 0;
  return fs->openCount == 0 || reached(graceDeadline(fs));
}

void HTCFs_StartRestartThread(HTCFsHandle* fs, int* error) {
  // Joinable: HTCFs_Destroy joins it once it has stopped the instance.
  int r = pthread_create(&fs->masterThread, nullptr, HTCFs_RestartThread, fs);
  if (r != 0) {
    *error = HTC_SYSTEM_ERROR + r;
    return;
  }
  // Set only once the thread exists, because HTCFs_Destroy joins on this mark and joining a thread
  // that was not created is undefined.
  fs->masterStarted = 1;
  *error = HTC_OK;
}

void HTCFs_StartThreads(HTCFsHandle* fs, uint32_t nWriters, uint32_t nCompactors, uint32_t nGCThreads, int* error) {
  HTC_TRACE(HTC_TRACE_FS, "> HTCFs_StartThreads: writers %u, compactors %u, collectors %u\n", nWriters, nCompactors,
            nGCThreads);
  // In this order: the header writer, the dump thread, the container
  // writers (one per usable device), the compactors and the collectors.
  *error = HTC_OK;
  HTCWhdr_StartThread(fs, error);
  if (*error == HTC_OK) HTCDump_StartThread(fs, error);
  uint32_t devices = 0;
  HTCFs_LockInstance(fs);
  for (HTCDevice* d = fs->devices.head; d; d = d->next) ++devices;
  HTCFs_UnlockInstance(fs);
  // Asking for 4 writers with 2 devices in the list starts 2.
  uint32_t writers = nWriters < devices ? nWriters : devices;
  for (uint32_t i = 0; i < writers && *error == HTC_OK; ++i) HTCWrtr_StartThread(fs, error);
  for (uint32_t i = 0; i < nCompactors && *error == HTC_OK; ++i) HTCCompact_StartThread(fs, error);
  for (uint32_t i = 0; i < nGCThreads && *error == HTC_OK; ++i) HTCGc_StartThread(fs, error);
  // The loops end at the first error. Threads already running are stopped here, and HTCFS_SHUTDOWN
  // is left set.
  if (*error != HTC_OK) HTCFs_StopThreads(fs);
  HTC_TRACE(HTC_TRACE_FS, "< HTCFs_StartThreads: error %d\n", *error);
}

void HTCFs_StopThreads(HTCFsHandle* fs) {
  HTCFs_LockInstance(fs);
  setShutdownNoLock(fs);
  // The mutex is free again before the stop calls, since a thread that needs it to notice the flag
  // could not end while it was held.
  HTCFs_UnlockInstance(fs);
  // In this order: the dump thread, the writers, the compactors, the
  // collectors and the header writer.
  HTCDump_StopThread(fs);
  HTCWrtr_StopThreads(fs);
  HTCCompact_StopThreads(fs);
  HTCGc_StopThreads(fs);
  HTCWhdr_StopThread(fs);
}

void* HTCFs_RestartThread(void* arg) {
  auto* fs = static_cast<HTCFsHandle*>(arg);
  HTCFs_CallThreadStart();
  HTC_TRACE(HTC_TRACE_FS, "> HTCFs_RestartThread: fsHandle %p\n", static_cast<void*>(fs));
  HTCFs_LockInstance(fs);
  fs->checkTime = time(nullptr);
  HTCFs_UnlockInstance(fs);
  int e = HTC_OK;
  checkDevices(fs, 0, &e);
  if (e != HTC_OK) {
    removeDevices(fs, true);
    destroyAll(fs);
    stopWith(fs, HTC_MSG_START_FAILED, e);
    return nullptr;
  }
  HTCFs_StartThreads(fs, fs->nWriters, fs->nCompactors, fs->nGCThreads, &e);
  if (e != HTC_OK) {
    removeDevices(fs, false);
    destroyAll(fs);
    stopWith(fs, HTC_MSG_START_FAILED, e);
    return nullptr;
  }
  HTCFs_LockInstance(fs);
  // A shutdown or restart may have been asked for during the device check. The instance then stays
  // offline and the loop below goes on to the take-down.
  if (!(fs->flags & HTCFS_SHUTDOWN)) {
    fs->flags |= HTCFS_ONLINE;
    HTCFs_SyncOnline(fs);
    broadcast(fs);
    kickWorkers(fs);
  }
  HTCFs_UnlockInstance(fs);
  // Said once the cache takes requests: whoever reads it in the event log
  // finds the cache online.
  HTCFs_LogInfo(HTC_MSG_READY);
  HTCFs_LockInstance(fs);
  if ((fs->flags & HTCFS_ONLINE) && fs->loadDumpFile) {
    // The flags may change while the mutex is given up for the load; the loop below tests them
    // afresh.
    HTCFs_UnlockInstance(fs);
    int ignored;
    HTCDump_PostAction(fs, fs->loadDumpFile, HTC_DUMP_LOAD | HTC_DUMP_NOTIFY, &ignored);
    HTCFs_LockInstance(fs);
  }
  // One pass covers one life: wait, take down, then leave or rebuild. The mutex is held at the top
  // of each pass and at the break, as finalStop requires.
  for (;;) {
    while (!HTCFs_Finishing(fs) || fs->checkThreadCount != 0) HTCFs_WaitInstance(fs);
    fs->flags &= ~HTCFS_ONLINE;
    HTCFs_SyncOnline(fs);
    // takeDown locks the mutex itself, and this mutex does not nest.
    HTCFs_UnlockInstance(fs);
    HTCFs_LogInfo(HTC_MSG_SHUTTING_DOWN);
    takeDown(fs);
    HTCFs_LockInstance(fs);
    // HTCFs_Shutdown clears HTCFS_RESTART, so a shutdown that arrives during the take-down turns
    // the restart into a final stop.
    if (!(fs->flags & HTCFS_RESTART)) break;
    // HTCFS_SHUTDOWN has to go, or the new threads would find a shutdown requested.
    // HTCFS_RESTARTING stays up through the rebuild, and HTCFs_Shutdown clears it, which is how
    // the test after the rebuild learns of a shutdown.
    fs->flags &= ~(HTCFS_RESTART | HTCFS_SHUTDOWN);
    fs->flags |= HTCFS_RESTARTING;
    HTCFs_UnlockInstance(fs);
    HTCFs_LogInfo(HTC_MSG_RESTARTING);
    e = rebuild(fs);
    if (e != HTC_OK) {
      stopWith(fs, HTC_MSG_RESTART_FAILED, e);
      return nullptr;
    }
    HTCFs_LogInfo(HTC_MSG_BACK_UP);
    HTCFs_LockInstance(fs);
    if (!(fs->flags & HTCFS_RESTARTING)) {
      // A shutdown came during the restart.
      fs->flags &= ~HTCFS_RESTART;
      // The rebuilt instance does not go online; the next pass takes it down again.
      setShutdownNoLock(fs);
    } else if (fs->flags & HTCFS_RESTART) {
      // Another restart was asked for.
      setShutdownNoLock(fs);
    } else {
      fs->flags &= ~HTCFS_RESTARTING;
      fs->flags |= HTCFS_ONLINE;
      HTCFs_SyncOnline(fs);
      broadcast(fs);
      kickWorkers(fs);
    }
  }
  finalStop(fs);
  HTCFs_UnlockInstance(fs);
  HTC_TRACE(HTC_TRACE_FS, "< HTCFs_RestartThread: stopped\n");
  return nullptr;
}

void HTCFs_InitMemoryDevice(HTCFsHandle* fs, int* error) {
  HTC_TRACE(HTC_TRACE_FS, "> HTCFs_InitMemoryDevice: fsHandle %p\n", static_cast<void*>(fs));
  // Marks the slot as failed, which also makes removeDevices pass it over and keep the mark.
  auto failed = [fs, error](int e) {
    for (uint32_t i = 0; i < fs->nDevices; ++i) {
      if (fs->deviceIds[i] == HTC_DEVICE_MEMORY) fs->deviceIds[i] = HTC_DEVICE_FAILED;
    }
    *error = e;
    HTC_TRACE(HTC_TRACE_FS, "< HTCFs_InitMemoryDevice: error %d\n", e);
  };
  uint32_t blocks = fs->deviceBlocks[0];
  // One block is kept out of the division: 1000 blocks at 10 per container give 999 / 10 = 99.
  // Zero is handled apart, as 0 - 1 would wrap to 4294967295.
  uint32_t containers = blocks == 0 ? 0 : (blocks - 1) / fs->cntrSize;
  if (containers < 7) return failed(HTC_E_FEW_CONTAINERS);
  // At most 65534 containers pass, so the container numbers fit the uint16_t casts below.
  if (containers >= 65535) return failed(HTC_E_MANY_CONTAINERS);
  HTCGeometry g;
  int e = HTC_OK;
  HTCGeometry_Compute(fs->blockSize, &g, &e);
  if (e == HTC_OK) HTCBio_AddMemoryDevice(fs->bioHandle, HTC_DEVICE_MEMORY, fs->blockSize, blocks, &e);
  if (e != HTC_OK) return failed(e);
  HTCDevice* d = HTCFs_AllocDevice(fs, &e);
  if (d) {
    d->name = HTCNls_GetMessage(HTC_MSG_MEMORY_CACHE_NAME);
    d->deviceId = HTC_DEVICE_MEMORY;
    d->maxContainer = containers - 1;
    // For 99 containers, lo is 24 and hi is 24 + 49 = 73.
    d->lo = containers / 4;
    d->hi = d->lo + containers / 2;
  }
  for (uint32_t c = 0; d && e == HTC_OK && c < containers; ++c) {
    HTCContainer* cr = HTCFs_AllocContainer(fs, &e);
    if (!cr) break;
    cr->deviceId = HTC_DEVICE_MEMORY;
    cr->number = static_cast<uint16_t>(c);
    cr->flags = HTC_CNTR_TEMP;
    cr->device = d;
    HTCHeaderBuffer* h = nullptr;
    HTCHio_Alloc(fs->hioHandle, &h, &e);
    if (e != HTC_OK) break;
    HTCHio_Insert(fs->hioHandle, HTC_DEVICE_MEMORY, static_cast<uint16_t>(c), 0, h, &e);
    if (e == HTC_OK) {
      HTCDiskHeader rec;
      HTCDiskHeader_MakeContainer(&rec, 0, HTC_DEVICE_MEMORY, static_cast<uint16_t>(c), &g);
      HTCDiskHeader_Encode(&rec, h->header);
      HTCHio_Write(fs->hioHandle, h, &e);
    }
    HTCHio_Release(fs->hioHandle, h, 0);
    HTCFs_PlaceEmptyContainer(d, cr);
  }
  if (e != HTC_OK) {
    // The device is on none of the instance's lists yet, so the two caches are what has to be
    // undone.
    HTCHio_RemoveDevice(fs->hioHandle, HTC_DEVICE_MEMORY);
    HTCBio_RemoveDevice(fs->bioHandle, HTC_DEVICE_MEMORY);
    return failed(e);
  }
  // The device joins the lists only when complete, so a thread that walks them under the mutex
  // cannot meet it half built.
  HTCFs_LockInstance(fs);
  fs->numCntrs += containers;
  fs->emptyCntrs += containers - 1;
  d->state = HTC_DEV_EMPTY;
  HTCFs_DeviceAppend(&fs->devices, d);
  HTCFs_QueueAppend(&fs->writerQueue, d);
  HTCFs_UnlockInstance(fs);
  *error = HTC_OK;
  HTC_TRACE(HTC_TRACE_FS, "< HTCFs_InitMemoryDevice: containers %u, error 0\n", containers);
}

void HTCFs_ScheduleRestart(HTCFsHandle* fs) {
  if (!fs) return;
  HTCFs_LogInfo(HTC_MSG_RESTART_SCHEDULED);
  HTCFs_LockInstance(fs);
  // Done even when a stop is already under way, so that the final stop writes no clean mark.
  fs->flags &= ~HTCFS_CLEAN_ON_STOP;
  // Several calls in a row schedule one restart, and a shutdown in progress is not turned into a
  // restart.
  if (!(fs->flags & (HTCFS_SHUTDOWN | HTCFS_RESTART))) {
    fs->flags &= ~HTCFS_ONLINE;
    HTCFs_SyncOnline(fs);
    fs->flags |= HTCFS_RESTART;
    setShutdownNoLock(fs);
    broadcast(fs);
  }
  HTCFs_UnlockInstance(fs);
}

// Callers wait through a restart, as neither flag is up during it; a final stop ends the wait with
// an error. Call it without the mutex and not from the master thread, which raises those flags.
void HTCFs_WaitOnline(HTCFsHandle* fs, int* error) {
  if (!fs) {
    *error = HTC_E_OFFLINE;
    return;
  }
  HTCFs_LockInstance(fs);
  while (!(fs->flags & (HTCFS_ONLINE | HTCFS_STOPPED))) HTCFs_WaitInstance(fs);
  if (fs->flags & HTCFS_STOPPED) {
    *error = fs->stopError ? fs->stopError : HTC_E_INVALID_STATE;
  } else {
    *error = HTC_OK;
  }
  HTCFs_UnlockInstance(fs);
}

// Does not wait for a change of state. A result of 0 with HTC_OK means starting, restarting or
// shutting down, while a stopped instance sets an error, so callers need both values.
int HTCFs_IsOnline(HTCFsHandle* fs, int* error) {
  if (!fs) {
    *error = HTC_E_OFFLINE;
    return 0;
  }
  HTCFs_LockInstance(fs);
  int online = 0;
  if (fs->flags & HTCFS_STOPPED) {
    *error = fs->stopError ? fs->stopError : HTC_E_INVALID_STATE;
  } else {
    *error = HTC_OK;
    online = (fs->flags & HTCFS_ONLINE) ? 1 : 0;
  }
  HTCFs_UnlockInstance(fs);
  return online;
}

// Blocks until HTCFS_STOPPED is set, which can take the whole grace period plus the take-down. The
// master thread must not call it, as it would wait for itself. On a stopped instance it returns
// without waiting.
void HTCFs_Shutdown(HTCFsHandle* fs) {
  if (!fs) return;
  HTC_TRACE(HTC_TRACE_FS, "> HTCFs_Shutdown: fsHandle %p\n", static_cast<void*>(fs));
  HTCFs_LockInstance(fs);
  fs->flags &= ~(HTCFS_ONLINE | HTCFS_RESTART | HTCFS_RESTARTING);
  HTCFs_SyncOnline(fs);
  setShutdownNoLock(fs);
  broadcast(fs);
  while (!(fs->flags & HTCFS_STOPPED)) HTCFs_WaitInstance(fs);
  HTCFs_UnlockInstance(fs);
  HTC_TRACE(HTC_TRACE_FS, "< HTCFs_Shutdown\n");
}

void HTCFs_Destroy(HTCFsHandle** fsHandle) {
  HTCFsHandle* fs = fsHandle ? *fsHandle : nullptr;
  if (!fs) return;
  *fsHandle = nullptr;
  HTCFs_ForgetCurrent(fs);
  HTCFs_Shutdown(fs);
  // HTCFS_STOPPED is raised while the master thread still has to unlock the mutex, so the mutex
  // and the handle may go only after the join.
  if (fs->masterStarted) pthread_join(fs->masterThread, nullptr);
  pthread_cond_destroy(&fs->instanceCond);
  pthread_mutex_destroy(&fs->instanceMutex);
  free(fs->devicePaths);
  free(fs->saveDumpFile);
  free(fs->loadDumpFile);
  delete fs;
}

namespace {

// A null instance answers 0. Values are computed in 64 bits and capped at 2147483647, so a huge
// cache does not come out negative.
template <typename Fn>
int query(HTCFsHandle* fs, Fn fn) {
  if (!fs) return 0;
  HTCFs_LockInstance(fs);
  uint64_t v = fn(fs);
  HTCFs_UnlockInstance(fs);
  return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(v);
}

// Widened before the product, which could wrap in 32 bits: 128 blocks of 4096 bytes give 512 KB.
uint64_t containerKB(const HTCFsHandle* fs) { return static_cast<uint64_t>(fs->cntrSize) * fs->blockSize / 1024; }

}  // namespace

int HTCFs_CacheSize(HTCFsHandle* fs) {
  return query(fs,
               [](HTCFsHandle* f) -> uint64_t { return (f->flags & HTCFS_ONLINE) ? f->numCntrs * containerKB(f) : 0; });
}

int HTCFs_CacheInUse(HTCFsHandle* fs) {
  return query(fs, [](HTCFsHandle* f) -> uint64_t {
    if (!(f->flags & HTCFS_ONLINE)) return 0;
    // Partly full containers count at gcLowWater percent, rounded down to whole containers: at 60,
    // 5 partial and 10 full ones count as 3 + 10 = 13, or 6656 KB at 512 KB each.
    return (static_cast<uint64_t>(f->gcLowWater) * f->partialCntrs / 100 + f->fullCntrs) * containerKB(f);
  });
}

int HTCFs_CacheFiles(HTCFsHandle* fs) {
  return query(fs, [](HTCFsHandle* f) -> uint64_t {
    return (f->flags & HTCFS_ONLINE) ? static_cast<uint64_t>(f->numCacheFiles) + f->numCacheVariants : 0;
  });
}

int HTCFs_CacheCheckTime(HTCFsHandle* fs) {
  // Answered while offline too; the time is taken just before each device check.
  return query(fs, [](HTCFsHandle* f) -> uint64_t { return static_cast<uint64_t>(f->checkTime); });
}
