// The worker pool: one FIFO queue per thread class, each with its own mutex.
// Items carry a copy of the caller's record; item blocks are recycled
// through a per-class free list, so a steady stream of work allocates
// nothing.
//
// An idle thread sleeps on a semaphore of its own, pushed on its class's
// stack of sleepers; whoever queues an item pops the sleeper that went idle
// last and posts its semaphore. So a wake-up touches only the woken thread
// (a shared condition's signal can wait for earlier waiters that are still
// to be scheduled, and with more threads than cores that held the queuing
// select thread for milliseconds), and the thread woken is the one whose
// caches are warmest.
#include "corvlib/workpool.h"

#include <errno.h>
#include <limits.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/threadlib.h"
#include "threadlib_private.h"

namespace {

constexpr int kOrdinary = 0;
constexpr int kArray = 1;
constexpr int kClasses = 2;
// Records up to this size live inside the item block (a session pointer and
// a few words is what the engine queues); larger ones get their own block.
constexpr size_t kInlineRecord = 64;
// Spare item blocks kept per class.
constexpr int kMaxSpare = 1024;

struct Item {
  Item* next;
  HTWorkFn fn;
  int64_t queuedMs;
  int workKind;
  void* record;  // inlineRecord, or a block of its own for large records
  alignas(16) unsigned char inlineRecord[kInlineRecord];
};

// The sleep of one idle pool thread. Records are kept for good (a thread
// that ends returns its record to g_spareSleepers), so a post that comes
// late always lands on a live semaphore.
struct Sleeper {
  sem_t sem;
  Sleeper* next = nullptr;
};

struct WorkClass {
  std::mutex lock;
  Sleeper* sleepers = nullptr;  // idle threads not yet woken, the newest first
  Item* head = nullptr;
  Item* tail = nullptr;
  int length = 0;
  Item* spare = nullptr;
  int spareCount = 0;
  bool open = false;     // taking work
  int idle = 0;          // threads waiting for work (woken ones until they run)
};

// The pool's locks and conditions are never destroyed: pool threads may
// still wait on them while the process exits, and destroying a condition
// that threads wait on hangs the exit.
WorkClass* const g_class = new WorkClass[kClasses];
std::atomic<int> g_arrayThreads{0};  // > 0: kind 3 goes to the array class
std::atomic<int> g_totalThreads{0};  // the running pool's thread total
std::atomic<int> g_busy{0};
std::atomic<HTWorkDiscardFn> g_discard[HT_WORK_KINDS];
std::atomic<int> g_maxPersist{0};

// Life of the pool: guarded by g_life.
std::mutex& g_life = *new std::mutex;
std::condition_variable& g_ended = *new std::condition_variable;
bool g_running = false;  // created and not stopped
int g_live = 0;          // pool threads that have not ended
int g_config[kClasses] = {0, 0};

thread_local bool t_poolThread = false;

// Sleeper records of ended threads, for the next threads (guarded by g_life).
Sleeper* g_spareSleepers = nullptr;

Sleeper* takeSleeper() {
  std::lock_guard<std::mutex> g(g_life);
  Sleeper* s = g_spareSleepers;
  if (s) {
    g_spareSleepers = s->next;
    while (sem_trywait(&s->sem) == 0) {
    }
  } else {
    s = new Sleeper;
    sem_init(&s->sem, 0, 0);
  }
  s->next = nullptr;
  return s;
}

// Wakes the sleeper that went idle last, if any (class locked); the post is
// made by the caller after unlocking, through the returned record.
Sleeper* popSleeper(WorkClass& c) {
  Sleeper* s = c.sleepers;
  if (s) c.sleepers = s->next;
  return s;
}

void post(Sleeper* s) {
  if (s) sem_post(&s->sem);
}

void freeItem(Item* it) {
  if (it->record != it->inlineRecord) free(it->record);
  free(it);
}

// Back to the class's spare list; called with the class locked.
void recycle(WorkClass& c, Item* it) {
  if (it->record != it->inlineRecord) {
    free(it->record);
    it->record = it->inlineRecord;
  }
  if (c.spareCount >= kMaxSpare) {
    free(it);
    return;
  }
  it->next = c.spare;
  c.spare = it;
  ++c.spareCount;
}

void discardAll(Item* list) {
  while (list) {
    Item* it = list;
    list = it->next;
    HTWorkDiscardFn hook = g_discard[it->workKind].load(std::memory_order_acquire);
    if (hook) hook(it->workKind, it->fn, it->record);
    freeItem(it);
  }
}

// Takes up to n waiting items, oldest first across the classes, as a list in
// that order; with close set the classes stop taking work in the same step.
// Lock order: g_life (when held) before the class locks, class 0 before 1.
Item* takeOldest(int n, bool close) {
  std::unique_lock<std::mutex> l0(g_class[0].lock);
  std::unique_lock<std::mutex> l1(g_class[1].lock);
  Item* first = nullptr;
  Item** last = &first;
  for (int taken = 0; taken < n; ++taken) {
    WorkClass* from = nullptr;
    for (WorkClass* cp = g_class; cp != g_class + kClasses; ++cp) {
      WorkClass& c = *cp;
      if (c.head && (!from || c.head->queuedMs < from->head->queuedMs)) from = &c;
    }
    if (!from) break;
    Item* it = from->head;
    from->head = it->next;
    if (!from->head) from->tail = nullptr;
    --from->length;
    it->next = nullptr;
    *last = it;
    last = &it->next;
  }
  if (close) {
    for (WorkClass* cp = g_class; cp != g_class + kClasses; ++cp) {
      WorkClass& c = *cp;
      c.open = false;
      while (Sleeper* s = popSleeper(c)) post(s);
    }
  }
  return first;
}

void poolThread(void* arg) {
  WorkClass& c = *static_cast<WorkClass*>(arg);
  t_poolThread = true;
  Sleeper* self = takeSleeper();
  HTThreadCtx_setKind(HT_KIND_REQUEST);
  std::unique_lock<std::mutex> lk(c.lock);
  for (;;) {
    while (!c.head && c.open) {
      ++c.idle;
      corv::threadLibPoolIdle(1);
      self->next = c.sleepers;
      c.sleepers = self;
      lk.unlock();
      while (sem_wait(&self->sem) != 0 && errno == EINTR) {
      }
      lk.lock();
      corv::threadLibPoolIdle(-1);
      --c.idle;
    }
    Item* it = c.head;
    if (!it) break;  // closed and nothing left
    c.head = it->next;
    if (!c.head) c.tail = nullptr;
    --c.length;
    g_busy.fetch_add(1, std::memory_order_relaxed);
    lk.unlock();
    // An item may have ended its context (HTThreadCtx_exit); the next one
    // gets a fresh request context.
    LTHD* t = HTThreadCtx_current();
    if (t->kind != HT_KIND_REQUEST) t = HTThreadCtx_setKind(HT_KIND_REQUEST);
    it->fn(it->record, t);
    lk.lock();
    g_busy.fetch_sub(1, std::memory_order_relaxed);
    recycle(c, it);
  }
  lk.unlock();
  // Destroyed here rather than by the key destructor, so that a stop that
  // waits for the threads also waits for their contexts to go.
  HTThreadCtx_exit(HT_KIND_REQUEST, nullptr);
  std::lock_guard<std::mutex> g(g_life);
  self->next = g_spareSleepers;
  g_spareSleepers = self;
  --g_live;
  g_ended.notify_all();
}

// Waits (g_life held) until at most `others` pool threads remain, for at
// most waitMs (negative: no limit).
void waitForThreads(std::unique_lock<std::mutex>& life, int others, int waitMs) {
  auto done = [others] { return g_live <= others; };
  if (waitMs < 0) {
    g_ended.wait(life, done);
  } else {
    g_ended.wait_for(life, std::chrono::milliseconds(waitMs), done);
  }
}

bool validPool(int pool) { return pool == 0; }

}  // namespace

int HTWorkPool_queue(HTWorkFn fn, const void* record, size_t size, int workKind) {
  if (!fn || (size && !record) || workKind < 0 || workKind >= HT_WORK_KINDS) return -1;
  WorkClass& c =
      g_class[workKind == HT_WORK_ARRAY && g_arrayThreads.load(std::memory_order_acquire) > 0 ? kArray : kOrdinary];
  void* big = nullptr;
  if (size > kInlineRecord) {
    big = HT_MALLOC(size);
    memcpy(big, record, size);
  }
  std::unique_lock<std::mutex> lk(c.lock);
  if (!c.open) {
    lk.unlock();
    free(big);
    return -1;
  }
  Item* it = c.spare;
  if (it) {
    c.spare = it->next;
    --c.spareCount;
  } else {
    it = static_cast<Item*>(HT_MALLOC(sizeof(Item)));
    it->record = it->inlineRecord;
  }
  if (big) {
    it->record = big;
  } else if (size) {
    memcpy(it->inlineRecord, record, size);
  }
  it->next = nullptr;
  it->fn = fn;
  it->workKind = workKind;
  it->queuedMs = HTTime_monotonicMs();
  if (c.tail) {
    c.tail->next = it;
  } else {
    c.head = it;
  }
  c.tail = it;
  ++c.length;
  // One wake-up per item, and none when every idle thread is already woken.
  Sleeper* wake = popSleeper(c);
  lk.unlock();
  post(wake);
  return 0;
}

int HTWorkPool_queueLength(int pool) {
  if (!validPool(pool)) return -1;
  int n = 0;
  for (WorkClass* cp = g_class; cp != g_class + kClasses; ++cp) {
    WorkClass& c = *cp;
    std::lock_guard<std::mutex> g(c.lock);
    n += c.length;
  }
  return n;
}

int HTWorkPool_oldestAge(int pool) {
  if (!validPool(pool)) return -1;
  int64_t oldest = -1;
  for (WorkClass* cp = g_class; cp != g_class + kClasses; ++cp) {
    WorkClass& c = *cp;
    std::lock_guard<std::mutex> g(c.lock);
    if (c.head && (oldest < 0 || c.head->queuedMs < oldest)) oldest = c.head->queuedMs;
  }
  if (oldest < 0) return 0;
  int64_t age = HTTime_monotonicMs() - oldest;
  return age < 0 ? 0 : age > INT_MAX ? INT_MAX : static_cast<int>(age);
}

int HTWorkPool_shed(int pool, int n) {
  if (!validPool(pool)) return -1;
  if (n <= 0) return 0;
  Item* list = takeOldest(n, false);
  int dropped = 0;
  for (Item* it = list; it; it = it->next) ++dropped;
  discardAll(list);
  return dropped;
}

int HTWorkPool_busyThreads(void) { return g_busy.load(std::memory_order_relaxed); }

int HTWorkPool_setDiscard(int workKind, HTWorkDiscardFn fn) {
  if (workKind < 0 || workKind >= HT_WORK_KINDS) return -1;
  g_discard[workKind].store(fn, std::memory_order_release);
  return 0;
}

int HTWorkPool_stop(int mode, int waitMs) {
  Item* dropped;
  {
    std::lock_guard<std::mutex> g(g_life);
    g_running = false;
    dropped = takeOldest(INT_MAX, true);
  }
  discardAll(dropped);
  std::unique_lock<std::mutex> life(g_life);
  if (mode == 1 && waitMs != 0) waitForThreads(life, t_poolThread ? 1 : 0, waitMs);
  return g_live;
}

int HTWorkPool_reset(void) {
  std::lock_guard<std::mutex> g(g_life);
  if (g_running || g_live > 0) return -1;
  g_config[kOrdinary] = g_config[kArray] = 0;
  return 0;
}

int HTWorkPool_setClassThreads(int workKind, int n) {
  if (workKind < 0 || workKind >= HT_WORK_KINDS || n < 0) return -1;
  std::lock_guard<std::mutex> g(g_life);
  if (g_running || g_live > 0) return -1;
  g_config[workKind == HT_WORK_ARRAY ? kArray : kOrdinary] = n;
  return 0;
}

int HTWorkPool_create(int totalThreads, int maxPersist) {
  std::unique_lock<std::mutex> life(g_life);
  if (g_running || g_live > 0) return -1;
  int array = g_config[kArray];
  int ordinary = totalThreads - array;
  if (totalThreads <= 0 || ordinary < 1 || ordinary < g_config[kOrdinary]) return -1;
  g_maxPersist.store(maxPersist, std::memory_order_relaxed);
  g_arrayThreads.store(array, std::memory_order_release);
  g_totalThreads.store(totalThreads, std::memory_order_relaxed);
  for (WorkClass* cp = g_class; cp != g_class + kClasses; ++cp) {
    WorkClass& c = *cp;
    std::lock_guard<std::mutex> g(c.lock);
    c.open = true;
    c.idle = 0;  // no thread of an earlier pool is left
    c.sleepers = nullptr;
  }
  g_running = true;
  const int counts[kClasses] = {ordinary, array};
  bool failed = false;
  for (int k = 0; k < kClasses && !failed; ++k) {
    for (int i = 0; i < counts[k]; ++i) {
      pthread_t h = HTThreadLib_start(poolThread, &g_class[k]);
      if (!h) {
        failed = true;
        break;
      }
      pthread_detach(h);
      ++g_live;
    }
  }
  if (!failed) return 0;
  g_running = false;
  Item* dropped = takeOldest(INT_MAX, true);
  life.unlock();
  discardAll(dropped);
  life.lock();
  waitForThreads(life, 0, -1);
  return -1;
}

int HTWorkPool_maxPersist(void) { return g_maxPersist.load(std::memory_order_relaxed); }
int HTWorkPool_totalThreads(void) { return g_totalThreads.load(std::memory_order_relaxed); }
