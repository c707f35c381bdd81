// The keyed list sort: a stable radix sort of elements that carry a user
// pointer and a fixed-length byte key, least significant (last) byte first.
// The result is ascending by the key read as an unsigned big-endian number.
//
// Calling order: HTCLsort_NewSort reserves the elements; the caller takes
// each one (HTCLsort_Take), sets its user pointer and key and pushes it
// (HTCLsort_Push, at the front of the list); HTCLsort_SortElements; the
// caller pops the elements in order (HTCLsort_Pop); HTCLsort_EndSort.
// Elements and instances are recycled through the handle's free lists and
// all freed with the handle. A handle may serve sorts of several threads.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include "corvlib/export.h"
#include "server/cache/chunk_heap.h"

struct HTCLsortElement {
  void* user;
  HTCLsortElement* next;
  // keySize key bytes follow, most significant first (HTCLsort_Key).
};

struct HTCLsortInstance;

struct HTCLsortHandle {
  uint32_t keySize;
  HTCLsortInstance* freeInstances;
  HTCLsortElement* freeElements;
  pthread_mutex_t mutex;  // guards the two free lists
  HTCHeap heap;           // instances and elements are carved from it
};

struct HTCLsortInstance {
  HTCLsortHandle* handle;
  uint32_t keySize;
  uint32_t count;         // elements reserved
  HTCLsortElement* list;  // the elements being sorted
  HTCLsortElement* free;  // the reserved elements not in the list
  HTCLsortElement* heads[256];
  HTCLsortElement* tails[256];
  HTCLsortInstance* next;  // in the handle's free list
};

CORV_BEGIN_DECLS

// Error 24 when memory runs out.
void HTCLsort_Create(uint32_t keySize, HTCLsortHandle** handle, int* error);
void HTCLsort_Destroy(HTCLsortHandle** handle);
void HTCLsort_NewSort(HTCLsortHandle* handle, uint32_t count, HTCLsortInstance** instance, int* error);
void HTCLsort_SortElements(HTCLsortInstance* instance);
void HTCLsort_EndSort(HTCLsortInstance** instance);

// The key bytes of an element.
unsigned char* HTCLsort_Key(HTCLsortElement* element);
// A reserved element not yet in the list, or NULL when all are.
HTCLsortElement* HTCLsort_Take(HTCLsortInstance* instance);
// Pushes an element at the front of the list.
void HTCLsort_Push(HTCLsortInstance* instance, HTCLsortElement* element);
// Takes the first element of the list and returns it to the reserved free
// elements; its user pointer and key stay readable until the next Take.
// NULL at the end.
HTCLsortElement* HTCLsort_Pop(HTCLsortInstance* instance);

CORV_END_DECLS
