// The header writer thread: changed records of containers already on a
// device are collected in an accumulating list and written in batches.
#include <errno.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>
#include <vector>

#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/header_cache.h"
#include "server/cache/header_writer.h"
#include "server/cache/lock_arrays.h"
#include "server/cache/record_layout.h"
#include "server/cache/store_assert.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

namespace {

// Collects changed header records and writes them in batches from one background thread. Callers
// append referenced buffers to the accumulating list; once it is full or the flush period runs out
// it becomes the batch, which the thread writes while callers fill the other array. The two arrays
// rotate through the roles accum, batch and spare under the writer's own mutex, and one condition
// wakes both the thread and blocked callers. The marks in openFlags, changed under the file's
// mutex stripe, decide at write time whether a listed record still needs writing.
std::atomic<int> g_flushSeconds{HTC_WHDR_FLUSH_SECONDS};

bool hasFileId(const HTCHeaderBuffer* b) {
  unsigned char k = HTCRec_get(b->header, htcrec::Head::kind);
  return k == HTC_KIND_FILE || k == HTC_KIND_VARIANT || k == HTC_KIND_EXTENT;
}

uint32_t stripeOf(const HTCHeaderBuffer* b) { return HTC_LockIndex(HTCRec_at(b->header, htcrec::Object::fileId)); }

int64_t monotonicSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec;
}

// Own mutex held: the accumulating list becomes the batch and the spare
// list the accumulating one.
void handOver(HTCHeaderWriter* hw) {
  // With arrays A and B, accum A and spare B become batch A and accum B. The spare then stays null
  // until the thread has written A, so a second hand-over before that would leave no list to
  // accumulate in.
  HTC_ASSERT(!hw->batch && hw->spare);
  hw->batch = hw->accum;
  hw->batchCount = hw->accumCount;
  hw->accum = hw->spare;
  hw->accumCount = 0;
  hw->spare = nullptr;
  hw->waiting = 0;
  pthread_cond_broadcast(&hw->cond);
}

void waitOwn(HTCHeaderWriter* hw, const struct timespec* deadline) {
  if (deadline) {
    pthread_cond_timedwait(&hw->cond, &hw->mutex, deadline);
  } else {
    pthread_cond_wait(&hw->cond, &hw->mutex);
  }
}

// Writes one batch (own mutex not held).
void writeBatch(HTCHeaderWriter* hw, HTCHeaderBuffer** batch, uint32_t count) {
  HTCFsHandle* fs = hw->fsHandle;
  std::vector<HTCHeaderBuffer*> list;
  uint32_t n = 0;
  for (uint32_t k = 0; k < count; ++k) {
    HTCHeaderBuffer* b = batch[k];
    bool keep = false;
    if (hasFileId(b)) {
      uint32_t i = stripeOf(b);
      HTC_Mutex_Lock(i, &fs->fileMutexes);
      b->openFlags &= static_cast<uint16_t>(~HTC_HB_QUEUED);
      // A record cancelled since it was queued has lost DIRTY and is only released. One listed
      // twice is written once, as its second entry finds DIRTY clear or WRITING set.
      if ((b->openFlags & HTC_HB_DIRTY) && !(b->openFlags & HTC_HB_WRITING)) {
        // Cleared before the write, not after it, so that a mark set while the I/O runs survives
        // it.
        b->openFlags &= static_cast<uint16_t>(~HTC_HB_DIRTY);
        if (HTCHio_IsOnDisk(fs->hioHandle, b)) {
          b->openFlags |= HTC_HB_WRITING;
          // n grows only together with list, so stripes[k] belongs to list[k]: if the 2nd and 4th
          // of 5 entries are dropped, the 5th gets index 2 in both.
          hw->stripes[n++] = i;
          keep = true;
        }
      }
      HTC_Mutex_Unlock(i, &fs->fileMutexes);
    }
    if (keep) {
      list.push_back(b);
    } else {
      HTCHio_Release(fs->hioHandle, b, 0);
    }
  }
  if (list.empty()) return;
  HTCFs_LogInfo(HTC_MSG_HEADERS_WRITING, static_cast<int>(list.size()));
  HTC_RWLock_ObtainWrite(0, &fs->hdrWriterLock);
  int e = HTC_OK;
  HTCHio_WriteRandomList(fs->hioHandle, list.data(), static_cast<uint32_t>(list.size()), &e);
  // The marks come off before the references go back, because the reference is what keeps a buffer
  // from being recycled.
  for (size_t k = 0; k < list.size(); ++k) {
    HTC_Mutex_Lock(hw->stripes[k], &fs->fileMutexes);
    list[k]->openFlags &= static_cast<uint16_t>(~HTC_HB_WRITING);
    HTC_Mutex_Unlock(hw->stripes[k], &fs->fileMutexes);
  }
  HTCHio_ReleaseList(fs->hioHandle, list.data(), static_cast<uint32_t>(list.size()), 0);
  if (e != HTC_OK) {
    char text[HTC_ERROR_TEXT];
    HTCFs_LogError(HTC_MSG_HEADERS_WRITE_FAILED, HTCNls_ErrorText(e, text));
    HTCFs_ScheduleRestart(fs);
  }
  HTC_RWLock_ReleaseWrite(0, &fs->hdrWriterLock);
  pthread_mutex_lock(&hw->mutex);
  int next = static_cast<int>(hw->accumCount);
  pthread_mutex_unlock(&hw->mutex);
  HTCFs_LogInfo(HTC_MSG_HEADERS_WRITTEN, next);
}

void* headerWriterThread(void* arg) {
  auto* hw = static_cast<HTCHeaderWriter*>(arg);
  HTCFsHandle* fs = hw->fsHandle;
  HTCFs_CallThreadStart();
  pthread_mutex_lock(&hw->mutex);
  for (;;) {
    HTCFs_LockInstance(fs);
    int64_t T = monotonicSeconds();
    while (!HTCFs_Finishing(fs) && !hw->batch) {
      hw->waiting = 1;
      const bool shuttingDown = (fs->flags & HTCFS_SHUTDOWN) != 0;
      HTCFs_UnlockInstance(fs);
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      int64_t due = T + HTCWhdr_FlushSeconds();
      // While a shutdown is pending the wait is short: its grace period
      // ends without a wake-up.
      if (shuttingDown) {
        deadline.tv_sec += 1;
      } else {
        deadline.tv_sec = due;
        // On the full second, so that a timed-out wait finds monotonicSeconds(), which drops the
        // fraction, already at due. With T = 100 and a period of 1800 that is 1900.
        deadline.tv_nsec = 0;
      }
      waitOwn(hw, &deadline);
      HTCFs_LockInstance(fs);
      // A caller may have handed over a full list during the wait, and handOver needs the batch
      // slot empty.
      if (!hw->batch && monotonicSeconds() >= due) {
        if (hw->accumCount) {
          handOver(hw);
        } else {
          T = monotonicSeconds();
        }
      }
    }
    bool finishing = HTCFs_Finishing(fs) != 0;
    HTCFs_UnlockInstance(fs);
    // A batch already handed over is written first and the accumulated rest on a later round. The
    // mutex stays held from the test for an empty list until STOPPED is set, so no record can slip
    // in between.
    if (finishing && !hw->batch) {
      if (hw->accumCount == 0) break;
      handOver(hw);
    }
    HTCHeaderBuffer** batch = hw->batch;
    uint32_t count = hw->batchCount;
    pthread_mutex_unlock(&hw->mutex);
    writeBatch(hw, batch, count);
    pthread_mutex_lock(&hw->mutex);
    hw->spare = hw->batch;
    hw->batch = nullptr;
    hw->batchCount = 0;
    // A list that filled up during the write could not be handed over by its caller, because batch
    // was taken. This has to follow the return of the spare, and it releases callers blocked on
    // the full list.
    if (hw->accumCount == hw->size) handOver(hw);
  }
  hw->state = HTC_WHDR_STOPPED;
  pthread_cond_broadcast(&hw->cond);
  pthread_mutex_unlock(&hw->mutex);
  return nullptr;
}

// Clears the dirty mark of a record that will not be written.
void dropDirty(HTCFsHandle* fs, HTCHeaderBuffer* b, uint16_t bits) {
  if (!hasFileId(b)) return;
  uint32_t i = stripeOf(b);
  HTC_Mutex_Lock(i, &fs->fileMutexes);
  // ScheduleWrite passes QUEUED as well because its record enters no list. CancelList leaves that
  // mark alone: the entry is still listed, and writeBatch clears it.
  b->openFlags &= static_cast<uint16_t>(~bits);
  HTC_Mutex_Unlock(i, &fs->fileMutexes);
}

void freeWriter(HTCHeaderWriter* hw) {
  delete[] hw->arrays[0];
  delete[] hw->arrays[1];
  delete[] hw->stripes;
  delete hw;
}

}  // namespace

int HTCWhdr_FlushSeconds(void) { return g_flushSeconds.load(std::memory_order_relaxed); }

void HTCWhdr_SetFlushSeconds(int seconds) {
  g_flushSeconds.store(seconds > 0 ? seconds : 1, std::memory_order_relaxed);
}

void HTCWhdr_StartThread(HTCFsHandle* fs, int* error) {
  auto* hw = new (std::nothrow) HTCHeaderWriter{};
  if (!hw) {
    *error = HTC_E_NO_MEMORY;
    return;
  }
  hw->fsHandle = fs;
  // With 0 an empty list would already count as full, and callers would block with nothing to
  // write.
  hw->size = fs->hdrWriteSize ? fs->hdrWriteSize : 1;
  hw->arrays[0] = new (std::nothrow) HTCHeaderBuffer*[hw->size];
  hw->arrays[1] = new (std::nothrow) HTCHeaderBuffer*[hw->size];
  hw->stripes = new (std::nothrow) uint32_t[hw->size];
  if (!hw->arrays[0] || !hw->arrays[1] || !hw->stripes) {
    freeWriter(hw);
    *error = HTC_E_NO_MEMORY;
    return;
  }
  hw->accum = hw->arrays[0];
  hw->spare = hw->arrays[1];
  int r = pthread_mutex_init(&hw->mutex, nullptr);
  if (r != 0) {
    freeWriter(hw);
    *error = r;
    return;
  }
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The deadlines are read from CLOCK_MONOTONIC. Against the default realtime clock they would
  // normally lie far in the past and the waits would return at once.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  r = pthread_cond_init(&hw->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (r != 0) {
    pthread_mutex_destroy(&hw->mutex);
    freeWriter(hw);
    *error = r;
    return;
  }
  // Held across the creation, this keeps the new thread at its first HTCFs_LockInstance until
  // headerWriter is set.
  HTCFs_LockInstance(fs);
  hw->state = HTC_WHDR_RUNNING;
  r = pthread_create(&hw->thread, nullptr, headerWriterThread, hw);
  if (r == 0) fs->headerWriter = hw;
  HTCFs_UnlockInstance(fs);
  if (r != 0) {
    pthread_cond_destroy(&hw->cond);
    pthread_mutex_destroy(&hw->mutex);
    freeWriter(hw);
    *error = r;
    return;
  }
  *error = HTC_OK;
}

void HTCWhdr_StopThread(HTCFsHandle* fs) {
  HTCFs_LockInstance(fs);
  HTCHeaderWriter* hw = fs->headerWriter;
  HTCFs_UnlockInstance(fs);
  if (!hw) return;
  // The instance mutex is released before this one is taken, since the thread locks the two in the
  // opposite order.
  pthread_mutex_lock(&hw->mutex);
  while (hw->state != HTC_WHDR_STOPPED) {
    pthread_cond_broadcast(&hw->cond);
    struct timespec d;
    clock_gettime(CLOCK_MONOTONIC, &d);
    d.tv_sec += 1;
    waitOwn(hw, &d);
  }
  pthread_mutex_unlock(&hw->mutex);
  // The thread still holds the mutex when it sets STOPPED, so it must be joined before the mutex
  // is destroyed.
  pthread_join(hw->thread, nullptr);
  HTCFs_LockInstance(fs);
  fs->headerWriter = nullptr;
  HTCFs_UnlockInstance(fs);
  pthread_cond_destroy(&hw->cond);
  pthread_mutex_destroy(&hw->mutex);
  freeWriter(hw);
}

void HTCWhdr_ScheduleWrite(HTCFsHandle* fs, HTCHeaderBuffer* hdrp) {
  HTCFs_LockInstance(fs);
  HTCHeaderWriter* hw = fs->headerWriter;
  HTCFs_UnlockInstance(fs);
  if (!hw) {
    dropDirty(fs, hdrp, HTC_HB_DIRTY | HTC_HB_QUEUED);
    return;
  }
  pthread_mutex_lock(&hw->mutex);
  while (hw->state != HTC_WHDR_STOPPED && hw->accumCount == hw->size) {
    hw->waiting = 1;
    waitOwn(hw, nullptr);
  }
  if (hw->state == HTC_WHDR_STOPPED) {
    pthread_mutex_unlock(&hw->mutex);
    dropDirty(fs, hdrp, HTC_HB_DIRTY | HTC_HB_QUEUED);
    return;
  }
  // Keeps the buffer alive while it is listed; writeBatch gives the reference back whether or not
  // it writes the record.
  HTCHio_Reference(fs->hioHandle, hdrp);
  hw->accum[hw->accumCount++] = hdrp;
  if (hw->accumCount == hw->size && !hw->batch) handOver(hw);
  pthread_mutex_unlock(&hw->mutex);
}

void HTCWhdr_CancelList(HTCFsHandle* fs, HTCHeaderBuffer** headerList, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) dropDirty(fs, headerList[k], HTC_HB_DIRTY);
}
