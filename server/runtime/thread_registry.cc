// Thread registry: slots of the threads started here and their exit
// handlers, both arrays grown in steps of 32 slots under one lock.
#include "server/runtime/thread_registry.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "corvlib/memory.h"

namespace {

struct ThreadSlot {
  int inUse;
  pthread_t thread;
  ThreadFn fn;
  void* arg;
};

struct ExitHandlerSlot {
  int inUse;
  pthread_t thread;
  ThreadExitFn fn;
  void* arg;
  int priority;
};

constexpr int kSlotStep = 32;

// Grows an array of slots to hold at least `needed`, to the next multiple of
// the step, zero-filling the new slots. Running out of memory is fatal.
template <typename Slot>
void arrayReserve(Slot** array, int* count, int needed) {
  if (*count >= needed) return;
  int grown = (needed + kSlotStep - 1) / kSlotStep * kSlotStep;
  auto* fresh = static_cast<Slot*>(HT_CALLOC(static_cast<size_t>(grown), sizeof(Slot)));
  if (*array) {
    memcpy(fresh, *array, sizeof(Slot) * static_cast<size_t>(*count));
    free(*array);
  }
  *array = fresh;
  *count = grown;
}

struct Registry {
  // Recursive, so that an exit handler running under the lock may register
  // or remove handlers (a list destructor deleting another list does).
  pthread_mutex_t lock;
  ThreadSlot* threads = nullptr;
  int threadCount = 0;
  int hint = 0;                         // lowest slot that may be free
  ExitHandlerSlot* handlers = nullptr;  // used slots first, ascending priority
  int handlerCount = 0;
  int handlersUsed = 0;

  Registry() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(&lock, &attr) != 0)
      HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(pthread_mutex_t));
    pthread_mutexattr_destroy(&attr);
  }
};

// Created on first use and kept until the process ends (threads may still
// run their handlers while static destructors run).
Registry& threadRegistryInit() {
  static Registry* registry = new Registry();
  return *registry;
}

class RegistryLock {
 public:
  explicit RegistryLock(Registry& r) : r_(r) { pthread_mutex_lock(&r_.lock); }
  ~RegistryLock() { pthread_mutex_unlock(&r_.lock); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  Registry& r_;
};

bool isRunningThread(const Registry& r, pthread_t thread) {
  for (int i = 0; i < r.threadCount; ++i)
    if (r.threads[i].inUse && pthread_equal(r.threads[i].thread, thread)) return true;
  return false;
}

void removeHandler(Registry& r, int i) {
  memmove(&r.handlers[i], &r.handlers[i + 1], sizeof(ExitHandlerSlot) * static_cast<size_t>(r.handlersUsed - i - 1));
  r.handlersUsed -= 1;
  r.handlers[r.handlersUsed] = ExitHandlerSlot{};
}

// Runs the thread's handlers in priority order. Each handler is taken out of
// the array before it runs and the search starts again after it, so a
// handler may add or remove handlers.
void runExitHandlers(Registry& r, pthread_t self) {
  for (;;) {
    int found = -1;
    for (int i = 0; i < r.handlersUsed; ++i) {
      if (pthread_equal(r.handlers[i].thread, self)) {
        found = i;
        break;
      }
    }
    if (found < 0) return;
    ExitHandlerSlot h = r.handlers[found];
    removeHandler(r, found);
    h.fn(h.arg);
  }
}

void* threadTrampoline(void* indexWord) {
  int index = static_cast<int>(reinterpret_cast<intptr_t>(indexWord));
  Registry& r = threadRegistryInit();
  ThreadFn fn;
  void* arg;
  {
    RegistryLock held(r);
    fn = r.threads[index].fn;
    arg = r.threads[index].arg;
  }
  fn(arg);
  RegistryLock held(r);
  runExitHandlers(r, pthread_self());
  r.threads[index] = ThreadSlot{};
  if (index < r.hint) r.hint = index;
  return nullptr;
}

}  // namespace

pthread_t threadStart(const pthread_attr_t* attr, ThreadFn fn, void* arg) {
  if (!fn) return THREAD_START_FAILED;
  Registry& r = threadRegistryInit();
  RegistryLock held(r);
  int index = r.hint;
  while (index < r.threadCount && r.threads[index].inUse) ++index;
  arrayReserve(&r.threads, &r.threadCount, index + 1);
  ThreadSlot& slot = r.threads[index];
  slot.inUse = 1;
  slot.fn = fn;
  slot.arg = arg;
  if (pthread_create(&slot.thread, attr, threadTrampoline, reinterpret_cast<void*>(static_cast<intptr_t>(index))) !=
      0) {
    r.threads[index] = ThreadSlot{};
    r.hint = index;
    return THREAD_START_FAILED;
  }
  r.hint = index + 1;
  return slot.thread;
}

pthread_t threadStartDefault(ThreadFn fn, void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t = threadStart(&attr, fn, arg);
  pthread_attr_destroy(&attr);
  return t;
}

int threadAtExit(pthread_t thread, ThreadExitFn fn, void* arg, int priority) {
  if (!fn) return -1;
  Registry& r = threadRegistryInit();
  RegistryLock held(r);
  if (!isRunningThread(r, thread)) return -1;
  arrayReserve(&r.handlers, &r.handlerCount, r.handlersUsed + 1);
  int at = 0;
  while (at < r.handlersUsed && r.handlers[at].priority <= priority) ++at;
  memmove(&r.handlers[at + 1], &r.handlers[at], sizeof(ExitHandlerSlot) * static_cast<size_t>(r.handlersUsed - at));
  r.handlers[at] = ExitHandlerSlot{1, thread, fn, arg, priority};
  r.handlersUsed += 1;
  return 0;
}

int threadAtExitRemove(ThreadExitFn fn, void* arg) {
  Registry& r = threadRegistryInit();
  RegistryLock held(r);
  int removed = 0;
  for (int i = 0; i < r.handlersUsed;) {
    if (r.handlers[i].fn == fn && r.handlers[i].arg == arg) {
      removeHandler(r, i);
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}
