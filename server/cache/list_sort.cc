// The keyed list sort.
#include "server/cache/list_sort.h"

#include <string.h>

#include <new>

#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

namespace {

// Sorts linked elements by fixed-length byte keys with a radix sort. A handle owns the heap and
// the free lists of instances and elements, guarded by its mutex. HTCLsort_NewSort reserves all
// elements of a sort up front; the caller then takes each one, fills its key, pushes it, sorts,
// pops in ascending order and ends the sort. The steps between HTCLsort_NewSort and
// HTCLsort_EndSort take no lock, so one instance belongs to one thread at a time.
size_t elementSize(uint32_t keySize) {
  size_t size = 0, count = 0;
  HTCHeap_Calculate(sizeof(HTCLsortElement) + keySize, HTC_HEAP_CHUNK, &size, &count);
  return size;
}

// An instance from the free list, or carved from a new chunk. Mutex held.
HTCLsortInstance* HTCLsort_AllocInstance(HTCLsortHandle* h) {
  if (!h->freeInstances) {
    size_t size = 0, count = 0;
    HTCHeap_Calculate(sizeof(HTCLsortInstance), HTC_HEAP_CHUNK, &size, &count);
    auto* chunk = static_cast<unsigned char*>(HTCHeap_Allocate(&h->heap, size, count));
    if (!chunk) return nullptr;
    for (size_t i = 0; i < count; ++i) {
      auto* in = new (chunk + i * size) HTCLsortInstance{};
      in->next = h->freeInstances;
      h->freeInstances = in;
    }
  }
  HTCLsortInstance* in = h->freeInstances;
  h->freeInstances = in->next;
  in->next = nullptr;
  return in;
}

// Moves n elements from the handle's free list to the instance, carving
// new ones as needed. Mutex held. False when memory runs out (the elements
// moved so far stay with the instance).
bool HTCLsort_AllocElements(HTCLsortHandle* h, HTCLsortInstance* in, uint32_t n) {
  const size_t size = elementSize(h->keySize);
  // An element larger than a chunk makes the quotient 0; it then gets a chunk of its own.
  const size_t perChunk = HTC_HEAP_CHUNK / size > 0 ? HTC_HEAP_CHUNK / size : 1;
  for (uint32_t i = 0; i < n; ++i) {
    if (!h->freeElements) {
      auto* chunk = static_cast<unsigned char*>(HTCHeap_Allocate(&h->heap, size, perChunk));
      if (!chunk) return false;
      for (size_t k = 0; k < perChunk; ++k) {
        auto* e = reinterpret_cast<HTCLsortElement*>(chunk + k * size);
        e->user = nullptr;
        e->next = h->freeElements;
        h->freeElements = e;
      }
    }
    HTCLsortElement* e = h->freeElements;
    h->freeElements = e->next;
    e->next = in->free;
    in->free = e;
  }
  return true;
}

// Gives a chain of elements back to the handle. Mutex held.
void HTCLsort_FreeElements(HTCLsortHandle* h, HTCLsortElement* chain) {
  while (chain) {
    HTCLsortElement* next = chain->next;
    chain->next = h->freeElements;
    h->freeElements = chain;
    chain = next;
  }
}

// Gives an instance and its elements back to the handle. Mutex held.
void HTCLsort_FreeInstance(HTCLsortHandle* h, HTCLsortInstance* in) {
  // An element that was taken but not pushed is on neither list, so push each one before ending
  // the sort if it is to be reused.
  HTCLsort_FreeElements(h, in->free);
  HTCLsort_FreeElements(h, in->list);
  in->free = nullptr;
  in->list = nullptr;
  in->next = h->freeInstances;
  h->freeInstances = in;
}

}  // namespace

void HTCLsort_Create(uint32_t keySize, HTCLsortHandle** handle, int* error) {
  HTC_TRACE(HTC_TRACE_LSORT, "> HTCLsort_Create: keySize %u\n", keySize);
  *handle = nullptr;
  auto* h = new (std::nothrow) HTCLsortHandle{};
  // A mutex that cannot be set up is reported as lack of memory too; deleting a null handle is
  // harmless.
  if (!h || pthread_mutex_init(&h->mutex, nullptr) != 0) {
    delete h;
    *error = HTC_E_NO_MEMORY;
  } else {
    h->keySize = keySize;
    HTCHeap_Init(&h->heap, 0);
    *handle = h;
    *error = HTC_OK;
  }
  HTC_TRACE(HTC_TRACE_LSORT, "< HTCLsort_Create: handle %p, error %d\n", static_cast<void*>(*handle), *error);
}

void HTCLsort_Destroy(HTCLsortHandle** handle) {
  HTCLsortHandle* h = handle ? *handle : nullptr;
  HTC_TRACE(HTC_TRACE_LSORT, "> HTCLsort_Destroy: handle %p\n", static_cast<void*>(h));
  if (h) {
    pthread_mutex_destroy(&h->mutex);
    // Instances and elements live in this heap, so end all sorts of the handle first.
    HTCHeap_Destroy(&h->heap);
    delete h;
    *handle = nullptr;
  }
  HTC_TRACE(HTC_TRACE_LSORT, "< HTCLsort_Destroy\n");
}

void HTCLsort_NewSort(HTCLsortHandle* h, uint32_t count, HTCLsortInstance** instance, int* error) {
  HTC_TRACE(HTC_TRACE_LSORT, "> HTCLsort_NewSort: handle %p, count %u\n", static_cast<void*>(h), count);
  *instance = nullptr;
  *error = HTC_OK;
  pthread_mutex_lock(&h->mutex);
  HTCLsortInstance* in = HTCLsort_AllocInstance(h);
  if (!in) {
    *error = HTC_E_NO_MEMORY;
  } else {
    in->handle = h;
    in->keySize = h->keySize;
    in->count = count;
    in->list = nullptr;
    in->free = nullptr;
    memset(in->heads, 0, sizeof in->heads);
    memset(in->tails, 0, sizeof in->tails);
    if (!HTCLsort_AllocElements(h, in, count)) {
      // Returns the elements moved before memory ran out along with the instance.
      HTCLsort_FreeInstance(h, in);
      *error = HTC_E_NO_MEMORY;
    } else {
      *instance = in;
    }
  }
  pthread_mutex_unlock(&h->mutex);
  HTC_TRACE(HTC_TRACE_LSORT, "< HTCLsort_NewSort: instance %p, error %d\n", static_cast<void*>(*instance), *error);
}

// Goes from the last key byte to the first and deals the list into 256 buckets each time. Each
// pass keeps the order of equal bytes, so earlier passes survive: 21, 12, 11 becomes 21, 11, 12 by
// the last digit, then 11, 12, 21 by the first. Bytes compare unsigned, so numbers in keys must be
// stored high byte first. Equal keys keep their list order, which means the last one pushed pops
// first.
void HTCLsort_SortElements(HTCLsortInstance* in) {
  HTC_TRACE(HTC_TRACE_LSORT, "> HTCLsort_SortElements: instance %p\n", static_cast<void*>(in));
  for (uint32_t pos = in->keySize; pos-- > 0;) {
    memset(in->heads, 0, sizeof in->heads);
    memset(in->tails, 0, sizeof in->tails);
    for (HTCLsortElement* e = in->list; e;) {
      HTCLsortElement* next = e->next;
      unsigned char b = HTCLsort_Key(e)[pos];
      // Cuts the old link, so each bucket, and with it the joined list, ends in null.
      e->next = nullptr;
      if (in->tails[b]) {
        in->tails[b]->next = e;
      } else {
        in->heads[b] = e;
      }
      in->tails[b] = e;
      e = next;
    }
    HTCLsortElement* head = nullptr;
    HTCLsortElement* tail = nullptr;
    for (int b = 0; b < 256; ++b) {
      if (!in->heads[b]) continue;
      if (tail) {
        tail->next = in->heads[b];
      } else {
        head = in->heads[b];
      }
      tail = in->tails[b];
    }
    in->list = head;
  }
  HTC_TRACE(HTC_TRACE_LSORT, "< HTCLsort_SortElements\n");
}

void HTCLsort_EndSort(HTCLsortInstance** instance) {
  HTCLsortInstance* in = instance ? *instance : nullptr;
  HTC_TRACE(HTC_TRACE_LSORT, "> HTCLsort_EndSort: instance %p\n", static_cast<void*>(in));
  if (in) {
    HTCLsortHandle* h = in->handle;
    pthread_mutex_lock(&h->mutex);
    HTCLsort_FreeInstance(h, in);
    pthread_mutex_unlock(&h->mutex);
    *instance = nullptr;
  }
  HTC_TRACE(HTC_TRACE_LSORT, "< HTCLsort_EndSort\n");
}

unsigned char* HTCLsort_Key(HTCLsortElement* element) {
  return reinterpret_cast<unsigned char*>(element) + sizeof(HTCLsortElement);
}

// Gives null once the reserved count is used up. A reused element still carries its old key and
// user value, so set both.
HTCLsortElement* HTCLsort_Take(HTCLsortInstance* in) {
  HTCLsortElement* e = in->free;
  if (e) {
    in->free = e->next;
    e->next = nullptr;
  }
  return e;
}

void HTCLsort_Push(HTCLsortInstance* in, HTCLsortElement* e) {
  e->next = in->list;
  in->list = e;
}

// The element goes straight back to the free list, at its head. Its contents stay readable until
// the next HTCLsort_Take or HTCLsort_EndSort, and null means the list is empty.
HTCLsortElement* HTCLsort_Pop(HTCLsortInstance* in) {
  HTCLsortElement* e = in->list;
  if (e) {
    in->list = e->next;
    e->next = in->free;
    in->free = e;
  }
  return e;
}
