// The allocators of a cache instance, the gate of its file operations and
// the container and device list helpers.
#include <stddef.h>
#include <string.h>

#include <new>

#include "server/cache/cache_instance.h"
#include "server/cache/intrusive_list.h"
#include "server/cache/store_assert.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

namespace {

// Scratch buffers and header lists keep their free-list link in their
// first word.
struct FreeLink {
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

void deleteDesc(HTCFileDesc* fdp) {
  pthread_mutex_destroy(&fdp->gate);
  delete fdp;
}

using ContainerLinks = HTCLinks<HTCContainer, &HTCContainer::prev, &HTCContainer::next>;

void unlinkOpen(HTCFsHandle* fs, HTCFileDesc* fdp) {
  if (fdp->prevDesc) {
    fdp->prevDesc->nextDesc = fdp->nextDesc;
  } else {
    fs->openDescs = fdp->nextDesc;
  }
  if (fdp->nextDesc) fdp->nextDesc->prevDesc = fdp->prevDesc;
  fdp->nextDesc = fdp->prevDesc = nullptr;
}

}  // namespace

int HTCFs_EnterInstance(HTCFsHandle* fs, int* error) {
  if (!fs) {
    *error = HTC_E_OFFLINE;
    return 0;
  }
  HTCFs_LockInstance(fs);
  int online = (fs->flags & HTCFS_ONLINE) != 0;
  if (online) fs->activeCalls.fetch_add(1, std::memory_order_relaxed);
  HTCFs_UnlockInstance(fs);
  *error = online ? HTC_OK : HTC_E_OFFLINE;
  return online;
}

int HTCFs_EnterDesc(HTCFileDesc* fdp, int* error) {
  if (!fdp) {
    *error = HTC_E_OFFLINE;
    return 0;
  }
  pthread_mutex_lock(&fdp->gate);
  int alive = !fdp->dead;
  if (alive) fdp->fsHandle->activeCalls.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&fdp->gate);
  *error = alive ? HTC_OK : HTC_E_OFFLINE;
  return alive;
}

void HTCFs_LeaveCall(HTCFsHandle* fs) {
  // Under the mutex, so that the take-down, which waits for the count to
  // reach 0 under it, cannot run ahead of this call's last use of fs.
  HTCFs_LockInstance(fs);
  if (fs->activeCalls.fetch_sub(1, std::memory_order_relaxed) == 1) pthread_cond_broadcast(&fs->instanceCond);
  HTCFs_UnlockInstance(fs);
}

void HTCFs_FreeDeadDesc(HTCFileDesc** fdp) {
  if (!fdp || !*fdp) return;
  deleteDesc(*fdp);
  *fdp = nullptr;
}

int HTCFs_RetireOpenDescs(HTCFsHandle* fs) {
  int n = 0;
  for (HTCFileDesc* d = fs->openDescs; d;) {
    HTCFileDesc* next = d->nextDesc;
    pthread_mutex_lock(&d->gate);
    d->dead = 1;
    pthread_mutex_unlock(&d->gate);
    d->nextDesc = d->prevDesc = nullptr;
    ++n;
    d = next;
  }
  fs->openDescs = nullptr;
  fs->openCount = 0;
  return n;
}

void HTCFs_DropFreeDescs(HTCFsHandle* fs) {
  while (HTCFileDesc* d = fs->freeDescs) {
    fs->freeDescs = d->nextDesc;
    deleteDesc(d);
  }
}

HTCFileDesc* HTCFs_AllocFileDesc(HTCFsHandle* fs, uint32_t mode, int* error) {
  HTCFs_LockInstance(fs);
  HTCFileDesc* d = nullptr;
  if (!(fs->flags & HTCFS_ONLINE)) {
    *error = HTC_E_OFFLINE;
  } else if ((mode & HTC_FD_WRITE) && fs->writersRunning != 0 && !fs->readyWriters) {
    *error = HTC_E_FULL;
  } else {
    d = fs->freeDescs;
    if (d) {
      fs->freeDescs = d->nextDesc;
    } else {
      d = new (std::nothrow) HTCFileDesc;
      if (d && pthread_mutex_init(&d->gate, nullptr) != 0) {
        delete d;
        d = nullptr;
      }
    }
    if (!d) {
      *error = HTC_E_NO_MEMORY;
    } else {
      // Everything before the gate starts at zero.
      memset(static_cast<void*>(d), 0, offsetof(HTCFileDesc, gate));
      d->dead = 0;
      d->fsHandle = fs;
      d->mode = mode | HTC_FD_USED;
      d->nextDesc = fs->openDescs;
      if (fs->openDescs) fs->openDescs->prevDesc = d;
      fs->openDescs = d;
      ++fs->openCount;
      *error = HTC_OK;
    }
  }
  HTCFs_UnlockInstance(fs);
  return d;
}

void HTCFs_FreeFileDesc(HTCFsHandle* fs, HTCFileDesc* fdp) {
  if (!fdp) return;
  HTCFs_LockInstance(fs);
  pthread_mutex_lock(&fdp->gate);
  int dead = fdp->dead;
  pthread_mutex_unlock(&fdp->gate);
  if (dead) {
    // The take-down has already taken it out of the instance.
    HTCFs_UnlockInstance(fs);
    deleteDesc(fdp);
    return;
  }
  HTC_ASSERT(fs->openCount > 0);
  --fs->openCount;
  unlinkOpen(fs, fdp);
  if (fs->openCount == 0 && (fs->flags & HTCFS_SHUTDOWN)) pthread_cond_broadcast(&fs->instanceCond);
  fdp->mode = HTC_FD_FREE;
  fdp->nextDesc = fs->freeDescs;
  fs->freeDescs = fdp;
  HTCFs_UnlockInstance(fs);
}

void* HTCFs_AllocHeaderBuffer(HTCFsHandle* fs, int* error) {
  return allocFrom(fs, HTC_NAME_MAX, &fs->freeScratch, error);
}

void HTCFs_FreeHeaderBuffer(HTCFsHandle* fs, void* headerp) { freeTo(fs, &fs->freeScratch, headerp); }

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
    fs->freeCntrs = c->next;
    *c = HTCContainer{};
  }
  pthread_mutex_unlock(&fs->allocMutex);
  *error = c ? HTC_OK : HTC_E_NO_MEMORY;
  return c;
}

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
  d->emptyCount = d->empty.count;
}

void HTCFs_DeviceAppend(HTCDeviceList* list, HTCDevice* d) {
  HTCLinks<HTCDevice, &HTCDevice::prev, &HTCDevice::next>::pushBack(&list->head, &list->tail, d);
}

void HTCFs_QueueAppend(HTCDeviceList* queue, HTCDevice* d) {
  HTCLinks<HTCDevice, &HTCDevice::queuePrev, &HTCDevice::queueNext>::pushBack(&queue->head, &queue->tail, d);
}

void HTCFs_QueueRemove(HTCDeviceList* queue, HTCDevice* d) {
  HTCLinks<HTCDevice, &HTCDevice::queuePrev, &HTCDevice::queueNext>::remove(&queue->head, &queue->tail, d);
}

void HTCFs_ListRemove(HTCContainerList* list, HTCContainer* c) {
  ContainerLinks::remove(&list->head, &list->tail, c);
  HTC_ASSERT(list->count > 0);
  --list->count;
}
