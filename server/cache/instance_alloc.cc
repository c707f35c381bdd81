// The allocators of a cache instance, the gate of its file operations and
// the container and device list helpers.
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "corvlib/marks.h"
#include "server/cache/cache_instance.h"
#include "server/cache/intrusive_list.h"
#include "server/cache/store_assert.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

namespace {

// Scratch buffers and header lists keep their free-list link in their
// first word.
struct FreeLink {
  // Overlays the element only while it is free. Freeing overwrites the first word, and a popped
  // element still holds the old link there, so users get uninitialized memory.
  FreeLink* next;
};

void* popLink(void** list) {
  auto* l = static_cast<FreeLink*>(*list);
  if (l) *list = l->next;
  return l;
}

void pushLink(void** list, void* p) {
  auto* l = static_cast<FreeLink*>(p);
  l->next = static_cast<FreeLink*>(*list);
  *list = l;
}

// Carves a chunk of `size`-byte elements from the instance heap onto a
// free list; false when memory runs out. allocMutex held.
bool carve(HTCFsHandle* fs, size_t size, void** list) {
  size_t rounded = 0, count = 0;
  HTCHeap_Calculate(size, HTC_HEAP_CHUNK, &rounded, &count);
  auto* chunk = static_cast<unsigned char*>(HTCHeap_Allocate(&fs->heap, rounded, count));
  if (!chunk) return false;
  for (size_t i = 0; i < count; ++i) pushLink(list, chunk + i * rounded);
  return true;
}

// The second pop happens under the same hold of allocMutex as the carving, so no other thread can
// empty the fresh chunk first. A list must be used with one size throughout, because a recycled
// element is not checked against it.
void* allocFrom(HTCFsHandle* fs, size_t size, void** list, int* error) {
  pthread_mutex_lock(&fs->allocMutex);
  void* p = popLink(list);
  if (!p && carve(fs, size, list)) p = popLink(list);
  pthread_mutex_unlock(&fs->allocMutex);
  *error = p ? HTC_OK : HTC_E_NO_MEMORY;
  return p;
}

void freeTo(HTCFsHandle* fs, void** list, void* p) {
  if (!p) return;
  pthread_mutex_lock(&fs->allocMutex);
  pushLink(list, p);
  pthread_mutex_unlock(&fs->allocMutex);
}

// Does no unlinking: the descriptor must already be off the open and free lists of its shard.
void deleteDesc(HTCFileDesc* fdp) {
  fdp->mark = 0;
  pthread_mutex_destroy(&fdp->gate);
  delete fdp;
}

using ContainerLinks = HTCLinks<HTCContainer, &HTCContainer::prev, &HTCContainer::next>;

void unlinkOpen(HTCCallShard& shard, HTCFileDesc* fdp) {
  if (fdp->prevDesc) {
    fdp->prevDesc->nextDesc = fdp->nextDesc;
  } else {
    shard.openDescs = fdp->nextDesc;
  }
  if (fdp->nextDesc) fdp->nextDesc->prevDesc = fdp->prevDesc;
  fdp->nextDesc = fdp->prevDesc = nullptr;
}

// The calling thread's shard: threads are numbered as they first come.
int myShard() {
  static std::atomic<unsigned> next{0};
  // The number stays with the thread for its life and is the same for all instances. With 8
  // shards, the tenth thread to come gets 9 mod 8 = 1.
  thread_local int shard = static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % HTC_CALL_SHARDS);
  return shard;
}

}  // namespace

// The gate takes no lock of the instance: a call counts itself in its
// shard and then reads the online state; the take-down clears that state
// and then waits for every shard's count to reach 0. Both are sequentially
// consistent, so a call that saw the instance online is always waited for.
int HTCFs_EnterInstance(HTCFsHandle* fs, int* error) {
  if (!fs) {
    *error = HTC_E_OFFLINE;
    return 0;
  }
  HTCCallShard& shard = fs->callShards[myShard()];
  // Counting comes before the test. In the other order the take-down could clear the gate and find
  // a count of 0 between the two steps, and then free the instance under this call.
  shard.calls.fetch_add(1);
  if (!fs->onlineGate.load()) {
    shard.calls.fetch_sub(1);
    *error = HTC_E_OFFLINE;
    return 0;
  }
  *error = HTC_OK;
  return 1;
}

void HTCFs_CheckDesc(const HTCFileDesc* fdp, const char* where) {
  HT_MARK_CHECK_AT(fdp->mark != HTC_FD_MARK_FREE, "HTCFileDesc", fdp, "used after it was closed", where);
  HT_MARK_CHECK_AT(fdp->mark == HTC_FD_MARK_OPEN, "HTCFileDesc", fdp, "not an open cache file", where);
}

int HTCFs_EnterDesc(HTCFileDesc* fdp, int* error) {
  if (!fdp) {
    *error = HTC_E_OFFLINE;
    return 0;
  }
  HTCFs_CheckDesc(fdp, "HTCFs_EnterDesc");
  // The descriptor's own gate is used because fsHandle may point to a freed instance once the
  // descriptor is dead. Retirement sets dead under this gate, so while it is held and dead is 0
  // the instance still exists, and the call is counted before retirement can go on.
  pthread_mutex_lock(&fdp->gate);
  int alive = !fdp->dead;
  if (alive) fdp->fsHandle->callShards[myShard()].calls.fetch_add(1);
  pthread_mutex_unlock(&fdp->gate);
  *error = alive ? HTC_OK : HTC_E_OFFLINE;
  return alive;
}

// The last use of fs in a call: the take-down may free it right after.
void HTCFs_LeaveCall(HTCFsHandle* fs) { fs->callShards[myShard()].calls.fetch_sub(1); }

// The shards are read one after another, so the sum is no snapshot while calls still come in. Even
// a refused HTCFs_EnterInstance shows up here for a moment.
int HTCFs_CallsInProgress(HTCFsHandle* fs) {
  int n = 0;
  for (HTCCallShard& shard : fs->callShards) n += shard.calls.load();
  return n;
}

// Has to follow a change of HTCFS_ONLINE in flags, because the entry gate and HTCFs_AllocFileDesc
// look only at onlineGate.
void HTCFs_SyncOnline(HTCFsHandle* fs) { fs->onlineGate.store((fs->flags & HTCFS_ONLINE) ? 1 : 0); }

void HTCFs_FreeDeadDesc(HTCFileDesc** fdp) {
  if (!fdp || !*fdp) return;
  // Passes for a retired descriptor, since retirement sets dead but leaves the mark at open.
  HTCFs_CheckDesc(*fdp, "HTCFs_FreeDeadDesc");
  deleteDesc(*fdp);
  *fdp = nullptr;
}

// Takes the open descriptors away from the instance without deleting them, as their users still
// hold the pointers; each is deleted when its user closes it. The online gate must be closed
// first: HTCFs_AllocFileDesc tests it under the same shard mutex, so a shard already passed here
// gains no new open descriptor.
int HTCFs_RetireOpenDescs(HTCFsHandle* fs) {
  int n = 0;
  for (HTCCallShard& shard : fs->callShards) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    for (HTCFileDesc* d = shard.openDescs; d;) {
      HTCFileDesc* next = d->nextDesc;
      pthread_mutex_lock(&d->gate);
      d->dead = 1;
      pthread_mutex_unlock(&d->gate);
      d->nextDesc = d->prevDesc = nullptr;
      ++n;
      d = next;
    }
    shard.openDescs = nullptr;
  }
  fs->openCount = 0;
  return n;
}

void HTCFs_DropFreeDescs(HTCFsHandle* fs) {
  for (HTCCallShard& shard : fs->callShards) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    while (HTCFileDesc* d = shard.freeDescs) {
      HT_MARK_CHECK(d->mark == HTC_FD_MARK_FREE, "HTCFileDesc", d, "on the free list but not free");
      shard.freeDescs = d->nextDesc;
      deleteDesc(d);
    }
  }
}

// A read descriptor takes no lock of the instance: it comes from the
// thread's shard, and the online state is read under the shard's mutex,
// which the take-down's retirement of open descriptors also takes. A write
// descriptor also needs the state of the writers.
HTCFileDesc* HTCFs_AllocFileDesc(HTCFsHandle* fs, uint32_t mode, int* error) {
  if (mode & HTC_FD_WRITE) {
    HTCFs_LockInstance(fs);
    // Refuses only when writers are running and none is ready; with no writer running at all the
    // open goes ahead. The instance mutex is released again before the shard's mutex is taken.
    bool full = fs->writersRunning != 0 && !fs->readyWriters;
    HTCFs_UnlockInstance(fs);
    if (full) {
      *error = HTC_E_FULL;
      return nullptr;
    }
  }
  const int index = myShard();
  HTCCallShard& shard = fs->callShards[index];
  std::lock_guard<std::mutex> guard(shard.mutex);
  if (!fs->onlineGate.load()) {
    *error = HTC_E_OFFLINE;
    return nullptr;
  }
  HTCFileDesc* d = shard.freeDescs;
  if (d) {
    HT_MARK_CHECK(d->mark == HTC_FD_MARK_FREE, "HTCFileDesc", d, "on the free list but not free");
    shard.freeDescs = d->nextDesc;
  } else {
    // The gate mutex is initialized once and stays alive on the free list, which is why the
    // clearing below stops short of it. A failed initialization is reported as lack of memory.
    d = new (std::nothrow) HTCFileDesc;
    if (d && pthread_mutex_init(&d->gate, nullptr) != 0) {
      delete d;
      d = nullptr;
    }
  }
  if (!d) {
    *error = HTC_E_NO_MEMORY;
    return nullptr;
  }
  // Everything before the gate starts at zero.
  memset(static_cast<void*>(d), 0, offsetof(HTCFileDesc, gate));
  d->uri[0] = d->varyString[0] = '\0';
  d->mark = HTC_FD_MARK_OPEN;
  d->dead = 0;
  // The file may be closed by a thread of another shard, and the descriptor must go back to the
  // lists it came from.
  d->shard = index;
  d->fsHandle = fs;
  d->mode = mode | HTC_FD_USED;
  d->nextDesc = shard.openDescs;
  if (shard.openDescs) shard.openDescs->prevDesc = d;
  shard.openDescs = d;
  fs->openCount.fetch_add(1);
  *error = HTC_OK;
  return d;
}

void HTCFs_FreeFileDesc(HTCFsHandle* fs, HTCFileDesc* fdp) {
  if (!fdp) return;
  HTCFs_CheckDesc(fdp, "HTCFs_FreeFileDesc");
  HTCCallShard& shard = fs->callShards[fdp->shard];
  bool dead = false, last = false;
  {
    std::lock_guard<std::mutex> guard(shard.mutex);
    pthread_mutex_lock(&fdp->gate);
    dead = fdp->dead != 0;
    pthread_mutex_unlock(&fdp->gate);
    if (!dead) {
      HTC_ASSERT(fs->openCount.load() > 0);
      unlinkOpen(shard, fdp);
      fdp->mark = HTC_FD_MARK_FREE;
      fdp->mode = HTC_FD_FREE;
      fdp->nextDesc = shard.freeDescs;
      shard.freeDescs = fdp;
      // fetch_sub returns the count before the step, so 1 means that no file is open now.
      last = fs->openCount.fetch_sub(1) == 1;
    }
  }
  if (dead) {
    // The take-down has already taken it out of the instance.
    deleteDesc(fdp);
    return;
  }
  if (!last) return;
  // The last open file of a shutting-down instance: its waiters look again.
  HTCFs_LockInstance(fs);
  // The count is read again because another file may have been opened since the shard mutex was
  // released. Broadcasting under the instance mutex keeps a waiter from missing the wake-up
  // between its own test and its sleep.
  if (fs->openCount.load() == 0 && (fs->flags & HTCFS_SHUTDOWN)) pthread_cond_broadcast(&fs->instanceCond);
  HTCFs_UnlockInstance(fs);
}

// Hands out HTC_NAME_MAX bytes of raw scratch memory, not an HTCHeaderBuffer.
void* HTCFs_AllocHeaderBuffer(HTCFsHandle* fs, int* error) {
  return allocFrom(fs, HTC_NAME_MAX, &fs->freeScratch, error);
}

void HTCFs_FreeHeaderBuffer(HTCFsHandle* fs, void* headerp) { freeTo(fs, &fs->freeScratch, headerp); }

// Room for headerListSize pointers; with 512 entries of 8 bytes that is 4096 bytes. The value must
// not grow once lists have been carved, or a recycled list would be too short.
HTCHeaderBuffer** HTCFs_AllocHeaderList(HTCFsHandle* fs, int* error) {
  return static_cast<HTCHeaderBuffer**>(
      allocFrom(fs, sizeof(HTCHeaderBuffer*) * fs->headerListSize, &fs->freeHeaderLists, error));
}

void HTCFs_FreeHeaderList(HTCFsHandle* fs, HTCHeaderBuffer** headerList) {
  freeTo(fs, &fs->freeHeaderLists, headerList);
}

HTCContainer* HTCFs_AllocContainer(HTCFsHandle* fs, int* error) {
  pthread_mutex_lock(&fs->allocMutex);
  HTCContainer* c = fs->freeCntrs;
  if (!c) {
    size_t size = 0, count = 0;
    HTCHeap_Calculate(sizeof(HTCContainer), HTC_HEAP_CHUNK, &size, &count);
    auto* chunk = static_cast<unsigned char*>(HTCHeap_Allocate(&fs->heap, size, count));
    if (chunk) {
      for (size_t i = 0; i < count; ++i) {
        auto* n = new (chunk + i * size) HTCContainer{};
        n->flags = HTC_CNTR_POOL_FREE;
        n->next = fs->freeCntrs;
        fs->freeCntrs = n;
      }
      c = fs->freeCntrs;
    }
  }
  if (c) {
    // The head moves on before the container is reset, since the reset wipes next along with the
    // pool-free flag.
    fs->freeCntrs = c->next;
    *c = HTCContainer{};
  }
  pthread_mutex_unlock(&fs->allocMutex);
  *error = c ? HTC_OK : HTC_E_NO_MEMORY;
  return c;
}

// The container must already be off its other lists, because prev and next are overwritten here
// without unlinking it.
void HTCFs_FreeContainer(HTCFsHandle* fs, HTCContainer* cntrp) {
  if (!cntrp) return;
  pthread_mutex_lock(&fs->allocMutex);
  cntrp->flags = HTC_CNTR_POOL_FREE;
  cntrp->prev = nullptr;
  cntrp->next = fs->freeCntrs;
  fs->freeCntrs = cntrp;
  pthread_mutex_unlock(&fs->allocMutex);
}

HTCDevice* HTCFs_AllocDevice(HTCFsHandle* fs, int* error) {
  pthread_mutex_lock(&fs->allocMutex);
  HTCDevice* d = fs->freeDevices;
  if (d) {
    fs->freeDevices = d->next;
  } else {
    d = static_cast<HTCDevice*>(HTCHeap_Allocate(&fs->heap, sizeof(HTCDevice), 1));
  }
  if (d) *d = HTCDevice{};
  pthread_mutex_unlock(&fs->allocMutex);
  *error = d ? HTC_OK : HTC_E_NO_MEMORY;
  return d;
}

// The pool does not grow: when it is empty the call fails at once. The container keeps the
// contents it was returned with, unlike one from HTCFs_AllocContainer, and as returns go to the
// tail, the pool is used in turn.
HTCContainer* HTCFs_AllocTempCntr(HTCFsHandle* fs, int* error) {
  pthread_mutex_lock(&fs->allocMutex);
  HTCContainer* c = fs->tempCntrs.head;
  if (c) {
    ContainerLinks::remove(&fs->tempCntrs.head, &fs->tempCntrs.tail, c);
    --fs->tempCntrs.count;
  }
  pthread_mutex_unlock(&fs->allocMutex);
  *error = c ? HTC_OK : HTC_E_NO_TEMP_CONTAINER;
  return c;
}

void HTCFs_FreeTempCntr(HTCFsHandle* fs, HTCContainer* cntrp) {
  if (!cntrp) return;
  pthread_mutex_lock(&fs->allocMutex);
  HTCFs_ListPushTail(&fs->tempCntrs, cntrp);
  pthread_mutex_unlock(&fs->allocMutex);
}

void HTCFs_ListPushHead(HTCContainerList* list, HTCContainer* c) {
  ContainerLinks::pushFront(&list->head, &list->tail, c);
  ++list->count;
}

void HTCFs_ListPushTail(HTCContainerList* list, HTCContainer* c) {
  ContainerLinks::pushBack(&list->head, &list->tail, c);
  ++list->count;
}

// Prefers a container numbered lo to hi as the current one and sorts the rest, outside ones to the
// head and middle ones to the tail. With lo 40, hi 60 and current 10, placing 50 makes 50 current
// and puts 10 at the head. Placing 45 next sends it to the tail, and placing 70 puts that at the
// head.
void HTCFs_PlaceEmptyContainer(HTCDevice* d, HTCContainer* c) {
  auto inMiddle = [d](const HTCContainer* x) { return x->number >= d->lo && x->number <= d->hi; };
  if (!d->current) {
    d->current = c;
  } else if (!inMiddle(c)) {
    HTCFs_ListPushHead(&d->empty, c);
  } else if (inMiddle(d->current)) {
    HTCFs_ListPushTail(&d->empty, c);
  } else {
    HTCFs_ListPushHead(&d->empty, d->current);
    d->current = c;
  }
  // The current container is not part of this count.
  d->emptyCount = d->empty.count;
}

void HTCFs_DeviceAppend(HTCDeviceList* list, HTCDevice* d) {
  HTCLinks<HTCDevice, &HTCDevice::prev, &HTCDevice::next>::pushBack(&list->head, &list->tail, d);
}

// Uses queuePrev and queueNext, apart from the links of HTCFs_DeviceAppend, so a device can be on
// a device list and on one queue at the same time, but not on two queues.
void HTCFs_QueueAppend(HTCDeviceList* queue, HTCDevice* d) {
  HTCLinks<HTCDevice, &HTCDevice::queuePrev, &HTCDevice::queueNext>::pushBack(&queue->head, &queue->tail, d);
}

void HTCFs_QueueRemove(HTCDeviceList* queue, HTCDevice* d) {
  HTCLinks<HTCDevice, &HTCDevice::queuePrev, &HTCDevice::queueNext>::remove(&queue->head, &queue->tail, d);
}

// The container must be on this very list; the assertion only notices a count that is already 0.
void HTCFs_ListRemove(HTCContainerList* list, HTCContainer* c) {
  ContainerLinks::remove(&list->head, &list->tail, c);
  HTC_ASSERT(list->count > 0);
  --list->count;
}
