// The thread layer over POSIX threads. Every thread the layer knows has a
// record: threads it starts get theirs at creation, any other thread on its
// first call that needs one. A condition keeps its waiters in a list and
// wakes each through the waiter's own event, so that a signal wakes exactly
// the longest waiter and a cancel can wake the one wait its thread is in.
#include "lib/icpwire/ptshim/ptshim.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_set>

// One waiting thread of a condition. It lives in the thread's record: a
// thread waits on one condition at a time.
struct ptshim_waiter {
  ptshim_waiter* next = nullptr;  // towards the tail (older waiters)
  ptshim_waiter* prev = nullptr;  // towards the head
  bool linked = false;            // in a condition's list; changed under its lock
  pthread_mutex_t lock;
  pthread_cond_t wake;  // on the monotonic clock
  bool set = false;     // the event: set by a signal or a cancel
};

struct ptshim_thread {
  void* result = nullptr;
  bool running = true;  // the start routine has not ended yet
  bool joinable = false;
  bool joined = false;
  bool adopted = false;  // a thread the layer did not start
  int joiners = 0;
  std::condition_variable ended;  // joiners wait here, under the live-list lock
  std::atomic<bool> cancel{false};
  std::mutex waitLock;                 // guards waitEvent against a canceller
  ptshim_waiter* waitEvent = nullptr;  // the wait in progress, for a cancel
  ptshim_waiter waiter;
  void* values[PTSHIM_KEYS_MAX] = {};
};

namespace {

// Process-wide state, made on first use and never freed: threads the layer
// does not know may still be running when the process ends.
struct KeyEntry {
  bool inUse = false;
  void (*destructor)(void*) = nullptr;
};

struct State {
  std::mutex liveLock;  // the live records
  std::unordered_set<ptshim_thread*> live;
  std::mutex keyLock;
  KeyEntry keys[PTSHIM_KEYS_MAX];
  pthread_key_t self;  // the calling thread's record
  struct timespec started;
};

void adoptedThreadEnd(void* record);

State& state() {
  static State* s = [] {
    auto* st = new State;
    pthread_key_create(&st->self, adoptedThreadEnd);
    clock_gettime(CLOCK_MONOTONIC, &st->started);
    return st;
  }();
  return *s;
}

ptshim_thread* current() { return static_cast<ptshim_thread*>(pthread_getspecific(state().self)); }

void initWaiter(ptshim_waiter* w) {
  pthread_mutex_init(&w->lock, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&w->wake, &attr);
  pthread_condattr_destroy(&attr);
}

ptshim_thread* newRecord() {
  auto* r = new (std::nothrow) ptshim_thread;
  if (r) initWaiter(&r->waiter);
  return r;
}

void freeRecord(ptshim_thread* r) {
  pthread_cond_destroy(&r->waiter.wake);
  pthread_mutex_destroy(&r->waiter.lock);
  delete r;
}

// Destructors run in passes until a pass calls none; like POSIX threads,
// the passes stop after PTHREAD_DESTRUCTOR_ITERATIONS so that a destructor
// that sets its value again cannot keep the thread from ending.
void runDestructors(ptshim_thread* r) {
  State& s = state();
  for (int pass = 0; pass < PTHREAD_DESTRUCTOR_ITERATIONS; ++pass) {
    bool ran = false;
    for (int k = 0; k < PTSHIM_KEYS_MAX; ++k) {
      void* v = r->values[k];
      if (!v) continue;
      r->values[k] = nullptr;
      void (*destructor)(void*) = nullptr;
      {
        std::lock_guard<std::mutex> g(s.keyLock);
        if (s.keys[k].inUse) destructor = s.keys[k].destructor;
      }
      if (destructor) {
        destructor(v);
        ran = true;
      }
    }
    if (!ran) break;
  }
}

// The end of a thread the layer did not start (its self key's destructor).
void adoptedThreadEnd(void* record) {
  auto* r = static_cast<ptshim_thread*>(record);
  State& s = state();
  // The destructors still see the thread's own record.
  pthread_setspecific(s.self, r);
  runDestructors(r);
  pthread_setspecific(s.self, nullptr);
  {
    std::lock_guard<std::mutex> g(s.liveLock);
    s.live.erase(r);
  }
  freeRecord(r);
}

ptshim_thread* adopt() {
  ptshim_thread* r = current();
  if (r) return r;
  r = newRecord();
  if (!r) return nullptr;
  r->adopted = true;
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.liveLock);
    s.live.insert(r);
  }
  if (pthread_setspecific(s.self, r) != 0) {
    std::lock_guard<std::mutex> g(s.liveLock);
    s.live.erase(r);
    freeRecord(r);
    return nullptr;
  }
  return r;
}

[[noreturn]] void endThread(ptshim_thread* r, void* result) {
  if (r) r->result = result;
  pthread_exit(nullptr);
}

void cancelPoint(ptshim_thread* r) {
  if (r && r->cancel.load()) endThread(r, nullptr);
}

struct StartBlock {
  void* (*start)(void*);
  void* argument;
  ptshim_thread* record;
};

// Finishes a started thread however it ends: by returning, or by
// pthread_exit (ptshim_exit, a cancel), whose unwinding runs this too.
struct Finisher {
  ptshim_thread* r;
  ~Finisher() {
    runDestructors(r);
    State& s = state();
    pthread_setspecific(s.self, nullptr);
    std::lock_guard<std::mutex> g(s.liveLock);
    if (r->joinable) {
      r->running = false;
      if (r->joiners > 0) r->ended.notify_all();
    } else {
      s.live.erase(r);
      freeRecord(r);
    }
  }
};

void* trampoline(void* p) {
  StartBlock block = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  ptshim_thread* r = block.record;
  pthread_setspecific(state().self, r);
  Finisher finish{r};
  r->result = block.start(block.argument);
  return nullptr;
}

int64_t toMs(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// Unlinks a waiter from its condition's list (under the condition's lock).
void unlink(ptshim_cond_t* c, ptshim_waiter* w) {
  if (w->prev) {
    w->prev->next = w->next;
  } else {
    c->head = w->next;
  }
  if (w->next) {
    w->next->prev = w->prev;
  } else {
    c->tail = w->prev;
  }
  w->next = w->prev = nullptr;
  w->linked = false;
}

void setEvent(ptshim_waiter* w) {
  pthread_mutex_lock(&w->lock);
  w->set = true;
  pthread_cond_signal(&w->wake);
  pthread_mutex_unlock(&w->lock);
}

// Wakes the longest waiter, or every waiter; the caller holds c->lock.
void wakeTail(ptshim_cond_t* c) {
  ptshim_waiter* w = c->tail;
  unlink(c, w);
  setEvent(w);
}

int condWait(ptshim_cond_t* c, ptshim_mutex_t* m, const struct timespec* deadline) {
  if (!c || !m) return EINVAL;
  struct timespec until {};
  if (deadline) {
    if (deadline->tv_nsec < 0 || deadline->tv_nsec >= 1000000000L) return EINVAL;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t waitMs = toMs(*deadline) - toMs(now);
    if (waitMs <= 0) return EAGAIN;
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The longest wait the layer takes: the seconds still to wait plus the
    // seconds since the process started stay within 50,000,000.
    if (waitMs / 1000 + (mono.tv_sec - state().started.tv_sec) > 50000000) return EINVAL;
    until.tv_sec = mono.tv_sec + waitMs / 1000;
    until.tv_nsec = mono.tv_nsec + (waitMs % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
  }
  ptshim_thread* r = adopt();
  if (!r) return EINVAL;
  cancelPoint(r);
  ptshim_waiter* w = &r->waiter;
  pthread_mutex_lock(&w->lock);
  w->set = false;
  pthread_mutex_unlock(&w->lock);
  {
    std::lock_guard<std::mutex> g(r->waitLock);
    r->waitEvent = w;
  }
  // A cancel that came before the wait event was recorded found none to set.
  if (r->cancel.load()) {
    std::lock_guard<std::mutex> g(r->waitLock);
    r->waitEvent = nullptr;
    endThread(r, nullptr);
  }
  pthread_mutex_lock(&c->lock);
  w->prev = nullptr;
  w->next = c->head;
  if (c->head) {
    c->head->prev = w;
  } else {
    c->tail = w;
  }
  c->head = w;
  w->linked = true;
  pthread_mutex_unlock(&c->lock);

  pthread_mutex_unlock(&m->m);
  bool timedOut = false;
  int waitError = 0;
  pthread_mutex_lock(&w->lock);
  while (!w->set && waitError == 0) {
    int e = deadline ? pthread_cond_timedwait(&w->wake, &w->lock, &until) : pthread_cond_wait(&w->wake, &w->lock);
    if (e == ETIMEDOUT) {
      timedOut = true;
      break;
    }
    if (e != 0) waitError = e;
  }
  pthread_mutex_unlock(&w->lock);

  int result = 0;
  // Still in the list: the wait ended by time-out, a cancel or a failure,
  // not by a signal. A signal that unlinked it first won the race.
  pthread_mutex_lock(&c->lock);
  const bool stillLinked = w->linked;
  if (stillLinked) unlink(c, w);
  pthread_mutex_unlock(&c->lock);
  if (stillLinked && timedOut) {
    result = EAGAIN;
  } else if (stillLinked && waitError != 0) {
    result = PTSHIM_WAIT_FAILED;
  }

  int relock = pthread_mutex_lock(&m->m);
  if (relock != 0 && relock != EDEADLK) result = timedOut ? PTSHIM_WAIT_RACE_RELOCK_FAILED : PTSHIM_WAIT_RELOCK_FAILED;
  {
    std::lock_guard<std::mutex> g(r->waitLock);
    r->waitEvent = nullptr;
  }
  cancelPoint(r);
  return result;
}

}  // namespace

extern "C" {

int ptshim_once(ptshim_once_t* control, void (*routine)(void)) {
  if (!control || !routine) return EINVAL;
  if (__atomic_exchange_n(&control->started, 1, __ATOMIC_ACQ_REL) == 0) {
    routine();
    __atomic_store_n(&control->busy, 0, __ATOMIC_RELEASE);
    return 0;
  }
  while (__atomic_load_n(&control->busy, __ATOMIC_ACQUIRE)) {
    struct timespec step = {0, 20 * 1000000L};
    nanosleep(&step, nullptr);
  }
  return 0;
}

int ptshim_mutex_init(ptshim_mutex_t* mutex, const ptshim_mutexattr_t* attributes) {
  if (!mutex || attributes) return EINVAL;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  int e = pthread_mutex_init(&mutex->m, &attr);
  pthread_mutexattr_destroy(&attr);
  return e == 0 ? 0 : ENOMEM;
}

int ptshim_mutex_lock(ptshim_mutex_t* mutex) {
  if (!mutex) return EINVAL;
  int e = pthread_mutex_lock(&mutex->m);
  return e == EDEADLK ? EDEADLK : (e == 0 ? 0 : EINVAL);
}

int ptshim_mutex_trylock(ptshim_mutex_t* mutex) {
  if (!mutex) return EINVAL;
  int e = pthread_mutex_trylock(&mutex->m);
  return e == 0 ? 0 : EBUSY;
}

int ptshim_mutex_unlock(ptshim_mutex_t* mutex) {
  if (!mutex) return EINVAL;
  // A mutex the caller does not hold stays as it is (the library says EPERM).
  pthread_mutex_unlock(&mutex->m);
  return 0;
}

int ptshim_mutex_destroy(ptshim_mutex_t* mutex) {
  if (!mutex) return EINVAL;
  pthread_mutex_destroy(&mutex->m);
  return 0;
}

int ptshim_create(ptshim_t* thread, const ptshim_attr_t* attributes, void* (*start)(void*), void* argument) {
  if (!thread || !start) return EINVAL;
  ptshim_thread* r = newRecord();
  auto* block = new (std::nothrow) StartBlock{start, argument, r};
  if (!r || !block) {
    if (r) freeRecord(r);
    delete block;
    return ENOMEM;
  }
  r->joinable = attributes ? attributes->detachstate == PTSHIM_CREATE_JOINABLE : true;
  // The POSIX thread is always detached: joins wait on the record.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  State& s = state();
  std::lock_guard<std::mutex> g(s.liveLock);
  s.live.insert(r);
  *thread = r;
  pthread_t id;
  int e = pthread_create(&id, &attr, trampoline, block);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    s.live.erase(r);
    freeRecord(r);
    delete block;
    *thread = nullptr;
    return EAGAIN;
  }
  return 0;
}

int ptshim_join(ptshim_t thread, void** result) {
  if (thread && thread == current()) return EDEADLK;
  State& s = state();
  std::unique_lock<std::mutex> g(s.liveLock);
  if (!thread || !s.live.count(thread) || !thread->joinable || thread->joined) return ESRCH;
  ++thread->joiners;
  thread->ended.wait(g, [thread] { return !thread->running; });
  int rc = ESRCH;
  if (!thread->joined) {
    thread->joined = true;
    if (result) *result = thread->result;
    rc = 0;
  }
  if (--thread->joiners == 0) {
    s.live.erase(thread);
    freeRecord(thread);
  }
  return rc;
}

ptshim_t ptshim_self(void) { return adopt(); }

int ptshim_equal(ptshim_t a, ptshim_t b) { return a == b ? 1 : 0; }

void ptshim_exit(void* result) { endThread(adopt(), result); }

int ptshim_cancel(ptshim_t thread) {
  if (thread && thread == current()) endThread(thread, nullptr);
  State& s = state();
  std::lock_guard<std::mutex> g(s.liveLock);
  if (!thread || !s.live.count(thread) || !thread->running) return 0;
  thread->cancel.store(true);
  std::lock_guard<std::mutex> w(thread->waitLock);
  if (thread->waitEvent) setEvent(thread->waitEvent);
  return 0;
}

void ptshim_testcancel(void) { cancelPoint(current()); }

int ptshim_attr_init(ptshim_attr_t* attr) {
  if (!attr) return EINVAL;
  attr->detachstate = PTSHIM_CREATE_JOINABLE;
  return 0;
}

int ptshim_attr_getdetachstate(const ptshim_attr_t* attr, int* state) {
  if (!attr || !state) return EINVAL;
  *state = attr->detachstate;
  return 0;
}

int ptshim_attr_setdetachstate(ptshim_attr_t* attr, int state) {
  if (!attr || (state != PTSHIM_CREATE_DETACHED && state != PTSHIM_CREATE_JOINABLE)) return EINVAL;
  attr->detachstate = state;
  return 0;
}

int ptshim_cond_init(ptshim_cond_t* cond, const ptshim_condattr_t* attributes) {
  if (!cond || attributes) return EINVAL;
  pthread_mutex_init(&cond->lock, nullptr);
  cond->head = cond->tail = nullptr;
  return 0;
}

int ptshim_cond_wait(ptshim_cond_t* cond, ptshim_mutex_t* mutex) { return condWait(cond, mutex, nullptr); }

int ptshim_cond_timedwait(ptshim_cond_t* cond, ptshim_mutex_t* mutex, const struct timespec* deadline) {
  if (!deadline) return EINVAL;
  return condWait(cond, mutex, deadline);
}

int ptshim_cond_signal(ptshim_cond_t* cond) {
  if (!cond) return EINVAL;
  pthread_mutex_lock(&cond->lock);
  if (cond->tail) wakeTail(cond);
  pthread_mutex_unlock(&cond->lock);
  return 0;
}

int ptshim_cond_broadcast(ptshim_cond_t* cond) {
  if (!cond) return EINVAL;
  pthread_mutex_lock(&cond->lock);
  while (cond->tail) wakeTail(cond);
  pthread_mutex_unlock(&cond->lock);
  return 0;
}

int ptshim_cond_destroy(ptshim_cond_t* cond) {
  if (!cond) return EINVAL;
  pthread_mutex_destroy(&cond->lock);
  return 0;
}

int ptshim_key_create(ptshim_key_t* key, void (*destructor)(void*)) {
  if (!key) return EINVAL;
  State& s = state();
  std::lock_guard<std::mutex> g(s.keyLock);
  for (int k = 0; k < PTSHIM_KEYS_MAX; ++k) {
    if (s.keys[k].inUse) continue;
    s.keys[k].inUse = true;
    s.keys[k].destructor = destructor;
    *key = k;
    return 0;
  }
  return EAGAIN;
}

int ptshim_key_delete(ptshim_key_t key) {
  if (key < 0 || key >= PTSHIM_KEYS_MAX) return EINVAL;
  State& s = state();
  std::lock_guard<std::mutex> g(s.keyLock);
  s.keys[key] = KeyEntry{};
  return 0;
}

void* ptshim_getspecific(ptshim_key_t key) {
  if (key < 0 || key >= PTSHIM_KEYS_MAX) return nullptr;
  ptshim_thread* r = adopt();
  return r ? r->values[key] : nullptr;
}

int ptshim_setspecific(ptshim_key_t key, const void* value) {
  if (key < 0 || key >= PTSHIM_KEYS_MAX) return EINVAL;
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.keyLock);
    if (!s.keys[key].inUse) return EINVAL;
  }
  ptshim_thread* r = adopt();
  if (!r) return PTSHIM_KEY_SETUP_FAILED;
  r->values[key] = const_cast<void*>(value);
  return 0;
}

}  // extern "C"
