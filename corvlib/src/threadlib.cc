// Thread start, sleep and the thread counts.
#include "corvlib/threadlib.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "corvlib/memory.h"
#include "threadlib_private.h"

namespace {

std::atomic<int> g_running{0};
std::atomic<int> g_poolIdle{0};

struct StartRecord {
  HTThreadFn fn;
  void* arg;
};

void* threadMain(void* p) {
  StartRecord start = *static_cast<StartRecord*>(p);
  free(p);
  start.fn(start.arg);
  g_running.fetch_sub(1, std::memory_order_relaxed);
  // The thread's context (if it made one) is destroyed by the context
  // manager's key destructor when the thread ends.
  return nullptr;
}

}  // namespace

namespace corv {
void threadLibPoolIdle(int delta) { g_poolIdle.fetch_add(delta, std::memory_order_relaxed); }
}  // namespace corv

pthread_t HTThreadLib_start(HTThreadFn fn, void* arg) {
  if (!fn) return 0;
  auto* start = static_cast<StartRecord*>(HT_MALLOC(sizeof(StartRecord)));
  start->fn = fn;
  start->arg = arg;
  // Counted before the thread exists, so a caller sees its thread at once.
  g_running.fetch_add(1, std::memory_order_relaxed);
  pthread_t handle;
  if (pthread_create(&handle, nullptr, threadMain, start) != 0) {
    g_running.fetch_sub(1, std::memory_order_relaxed);
    free(start);
    return 0;
  }
  return handle;
}

void HTThreadLib_sleep(int ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int HTThreadLib_setPriority(int, int) { return 0; }

int HTThreadLib_countRunning(void) { return g_running.load(std::memory_order_relaxed); }

int HTThreadLib_countAlive(void) {
  int n = g_running.load(std::memory_order_relaxed) - g_poolIdle.load(std::memory_order_relaxed);
  return n > 0 ? n : 0;
}
