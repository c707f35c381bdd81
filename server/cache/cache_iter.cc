// The iteration over every cached file and variant of an instance: a walk
// over the buckets of its file hash that holds a read descriptor, so that
// the instance is not taken down under it, and the reader lock of the
// bucket it stands in between calls.
#include <string.h>

#include "server/cache/cache_instance.h"
#include "server/cache/file_hash.h"
#include "server/cache/header_cache.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

namespace {

void logFailure(int e) {
  char text[HTC_ERROR_TEXT];
  HTCFs_LogError(HTC_MSG_ITERATE_FAILED, HTCNls_ErrorText(e, text));
}

}  // namespace

// The instance is entered just long enough to allocate the read descriptor, and later calls enter
// through that descriptor. On failure the iterator is left zeroed, so its marker does not match:
// HTCIter_Next then reports HTC_E_INVALID_STATE and HTCIter_Done returns at once.
void HTCIter_Begin(HTCFsHandle* fs, HTCIterator* iter, int* error) {
  HTC_TRACE(HTC_TRACE_ITER, "> HTCIter_Begin: fsHandle %p, iter %p\n", static_cast<void*>(fs),
            static_cast<void*>(iter));
  HTCFs_LogInfo(HTC_MSG_ITERATE_STARTING);
  HTCFileDesc* d = nullptr;
  if (HTCFs_EnterInstance(fs, error)) {
    d = HTCFs_AllocFileDesc(fs, HTC_FD_READ, error);
    HTCFs_LeaveCall(fs);
  }
  if (!d) {
    logFailure(*error);
    HTCFs_LogInfo(HTC_MSG_ITERATE_DONE);
    *iter = HTCIterator{};
    HTC_TRACE(HTC_TRACE_ITER, "< HTCIter_Begin: error %d\n", *error);
    return;
  }
  *iter = HTCIterator{HTC_ITER_MARKER, fs, d, 0, nullptr};
  *error = HTC_OK;
  HTC_TRACE(HTC_TRACE_ITER, "< HTCIter_Begin: error 0\n");
}

// Returns 1 with HTC_HEADER_SIZE bytes copied to header, or 0 at the end or on failure; *error
// tells the two apart, being HTC_OK at the end.
int HTCIter_Next(HTCIterator* iter, unsigned char* header, int* error) {
  if (!iter || iter->marker != HTC_ITER_MARKER) {
    *error = HTC_E_INVALID_STATE;
    return 0;
  }
  if (!HTCFs_EnterDesc(iter->fdp, error)) {
    // The instance was taken down: its hash and the lock held are gone.
    iter->entry = nullptr;
    HTC_TRACE(HTC_TRACE_ITER, "< HTCIter_Next: error %d\n", *error);
    return 0;
  }
  HTCFsHandle* fs = iter->fsHandle;
  HTCHashTable* t = fs->hashHandle;
  // A non-null entry means an earlier call still holds the read lock of bucket position, so the
  // search and its locking are skipped.
  if (!iter->entry) {
    while (iter->position < t->nBuckets) {
      HTC_RWLock_ObtainRead(iter->position, &t->stripes);
      if (t->buckets[iter->position]) {
        iter->entry = t->buckets[iter->position];
        break;
      }
      HTC_RWLock_ReleaseRead(iter->position, &t->stripes);
      ++iter->position;
    }
    if (!iter->entry) {
      // Another call after the end starts the walk over from bucket 0.
      iter->position = 0;
      *error = HTC_OK;
      HTCFs_LeaveCall(fs);
      return 0;
    }
  }
  HTCHashEntry* en = iter->entry;
  HTCHeaderBuffer* h = nullptr;
  int e = HTC_OK;
  HTCHio_Read(fs->hioHandle, en->device, en->container, en->index, &h, &e);
  if (e != HTC_OK) {
    HTC_RWLock_ReleaseRead(iter->position, &t->stripes);
    iter->entry = nullptr;
    // With position past the last bucket, the next call reports the end instead of retrying the
    // unreadable record.
    iter->position = t->nBuckets;
    logFailure(e);
    *error = e;
    HTCFs_LeaveCall(fs);
    return 0;
  }
  memcpy(header, h->header, HTC_HEADER_SIZE);
  HTCHio_Release(fs->hioHandle, h, 0);
  // The lock stays held while the chain goes on. With two entries in bucket 5, the first call
  // keeps its lock; the second releases it and moves to 6.
  iter->entry = en->next;
  if (!iter->entry) {
    HTC_RWLock_ReleaseRead(iter->position, &t->stripes);
    ++iter->position;
  }
  *error = HTC_OK;
  HTCFs_LeaveCall(fs);
  return 1;
}

// Ends a walk at any point. Clearing the marker makes a second call do nothing.
void HTCIter_Done(HTCIterator* iter) {
  if (!iter || iter->marker != HTC_ITER_MARKER) return;
  HTC_TRACE(HTC_TRACE_ITER, "> HTCIter_Done: iter %p\n", static_cast<void*>(iter));
  int e = HTC_OK;
  if (HTCFs_EnterDesc(iter->fdp, &e)) {
    HTCFsHandle* fs = iter->fsHandle;
    // A null entry means no bucket lock is held, so releasing one here would unbalance it.
    if (iter->entry) HTC_RWLock_ReleaseRead(iter->position, &fs->hashHandle->stripes);
    HTCFs_FreeFileDesc(fs, iter->fdp);
    HTCFs_LeaveCall(fs);
  } else {
    HTCFs_FreeDeadDesc(&iter->fdp);
  }
  *iter = HTCIterator{};
  HTCFs_LogInfo(HTC_MSG_ITERATE_DONE);
}
