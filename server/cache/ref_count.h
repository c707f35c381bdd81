// The reference counts of the block and header caches. An entry's first
// reference takes it off its LRU list and its last puts it back on one:
// those two steps are taken under the cache's list mutex (and the entry's
// stripe), as before. Every other step moves the count with one atomic
// operation: a look-up under the stripe adds a reference to an entry that
// already has one, and a release that is not the last drops one without
// any lock. The readers of a hot object, whose blocks and headers are held
// by one another, then take neither the list mutex nor, to let go, the
// stripe.
#pragma once
#include <atomic>

// Adds a reference when the entry has more than one already; false
// otherwise (the caller then moves the count under the list mutex, as for
// the first reference).
template <typename T>
inline bool HTCRef_addToHeld(std::atomic<T>* count) {
  T n = count->load(std::memory_order_relaxed);
  while (n > 1) {
    if (count->compare_exchange_weak(n, static_cast<T>(n + 1), std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// Drops a reference that is not the last; false when it would be (the
// caller then takes the locks the last one needs).
template <typename T>
inline bool HTCRef_dropNotLast(std::atomic<T>* count) {
  T n = count->load(std::memory_order_relaxed);
  while (n > 1) {
    if (count->compare_exchange_weak(n, static_cast<T>(n - 1), std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}
