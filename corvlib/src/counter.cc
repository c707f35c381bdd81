// Atomic counters and mutex-guarded running averages.
#include "corvlib/counter.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <new>

#include "corvlib/memory.h"

// Keeps two statistics for concurrent callers: a counter in one atomic, and a mean over a ring of
// the latest samples, guarded by a mutex. Counter updates are relaxed, so each is exact but orders
// no other memory. Adding a sample and reading the mean both take the lock, because sum, count and
// ring must change together. Functions that take an object accept null, and freeing must wait
// until no thread still uses it.
struct HTCounter {
  std::atomic<long> value{0};
  int kind = 0;
};

struct HTAverage {
  std::mutex lock;
  int kind = 0;
  int samples = 0;  // window size
  int count = 0;    // samples in the window (up to `samples`)
  int next = 0;     // ring slot the next sample goes to
  long init = 0;
  long sum = 0;
  long* ring = nullptr;
};

HTCounter* HTCounter_create(int kind) {
  auto* c = new (std::nothrow) HTCounter;
  if (!c) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTCounter));
  c->kind = kind;
  return c;
}

int HTCounter_kind(const HTCounter* counter) { return counter ? counter->kind : -1; }

// fetch_add gives the old value, so delta is added again to return the new one: 5 plus 3 returns
// 8.
long HTCounter_add(HTCounter* counter, long delta) {
  if (!counter) return 0;
  return counter->value.fetch_add(delta, std::memory_order_relaxed) + delta;
}

long HTCounter_inc(HTCounter* counter) { return HTCounter_add(counter, 1); }
long HTCounter_dec(HTCounter* counter) { return HTCounter_add(counter, -1); }

// Returns the value that was replaced, not the new one.
long HTCounter_set(HTCounter* counter, long value) {
  return counter ? counter->value.exchange(value, std::memory_order_relaxed) : 0;
}

long HTCounter_get(const HTCounter* counter) { return counter ? counter->value.load(std::memory_order_relaxed) : 0; }

void HTCounter_free(HTCounter* counter) { delete counter; }

HTAverage* HTAverage_create(int kind, int samples, long init) {
  // A window of zero would make the modulo in HTAverage_add divide by zero.
  if (samples < 1) return nullptr;
  auto* a = new (std::nothrow) HTAverage;
  if (!a) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTAverage));
  a->kind = kind;
  a->samples = samples;
  a->init = init;
  a->ring = static_cast<long*>(HT_CALLOC(static_cast<size_t>(samples), sizeof(long)));
  return a;
}

namespace {
// The caller holds the lock. Integer division drops the fraction: a sum of 7 over 2 samples gives
// 3.
long meanLocked(const HTAverage* a) { return a->count ? a->sum / a->count : a->init; }
}  // namespace

long HTAverage_add(HTAverage* average, long sample) {
  if (!average) return 0;
  std::lock_guard<std::mutex> g(average->lock);
  // In a full window the next slot holds the oldest sample. With 3 slots holding 10, 20, 30,
  // adding 40 takes 10 off, so the sum is 90 and the mean 30.
  if (average->count == average->samples) {
    average->sum -= average->ring[average->next];
  } else {
    ++average->count;
  }
  average->ring[average->next] = sample;
  average->sum += sample;
  average->next = (average->next + 1) % average->samples;
  return meanLocked(average);
}

long HTAverage_get(HTAverage* average) {
  if (!average) return 0;
  std::lock_guard<std::mutex> g(average->lock);
  return meanLocked(average);
}

void HTAverage_free(HTAverage* average) {
  if (!average) return;
  free(average->ring);
  delete average;
}
