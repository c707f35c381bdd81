// Heap helpers for the C++ insides of the runtime's containers.
//
// Everything is allocated through the HTMemory wrappers, which end the
// process on exhaustion, so no std::bad_alloc can reach a C caller through an
// extern "C" function.
#pragma once
#include <stdint.h>
#include <stdlib.h>

#include <new>
#include <utility>

#include "corvlib/memory.h"

namespace corv {

// Standard allocator over HTMemory_malloc/free.
template <class T>
struct HTAllocator {
  using value_type = T;
  HTAllocator() noexcept = default;
  template <class U>
  HTAllocator(const HTAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, SIZE_MAX);
    return static_cast<T*>(HT_MALLOC(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept { free(p); }
  template <class U>
  bool operator==(const HTAllocator<U>&) const noexcept {
    return true;
  }
};

// new/delete for the records behind the C handles.
template <class T, class... Args>
T* htNew(Args&&... args) {
  return new (HT_MALLOC(sizeof(T))) T(std::forward<Args>(args)...);
}

template <class T>
void htDelete(T* object) {
  if (!object) return;
  object->~T();
  free(object);
}

}  // namespace corv
