// Per-thread context manager: one LTHD per thread, registered components
// with their callbacks, busy marks and activity pairs.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "corvlib/lthd.h"
#include "corvlib/marks.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"

namespace {

// Gives a thread its own LTHD, kept under one pthread key and made on first request, and runs the
// callbacks of registered components as the thread takes up work, begins and ends activities, and
// exits. Registration fills a slot in a fixed table and then publishes the new count, so the
// callback loops read the table without the lock. A component's index is also its bit in
// t->created and its place in t->component. Create and reset run in rising index order, uninit and
// destroy in falling order, so a component can rely on those registered before it.
struct Component {
  char name[32];
  HTThreadCtxCreateFn create;
  HTThreadCtxDestroyFn destroy;
  HTThreadCtxResetFn reset;
  HTThreadCtxUninitFn uninit;
};

std::mutex g_registerLock;
Component g_components[HT_THREADCTX_MAX_COMPONENTS];
// Slots below this count are complete and are not changed again; it only grows.
std::atomic<int> g_componentCount{0};
std::atomic<int> g_threadNumbers{0};
std::atomic<int> g_busy[HT_THREAD_KINDS];

pthread_key_t g_key;
pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;

void destroyContext(LTHD* t);

// A context handed in by a caller, or the calling thread's own: either
// must carry its eye-catcher.
template <class T>
T* checked(T* t, const char* where) {
  HT_MARK_CHECK_AT(HTThreadCtx_eyeOk(t), "LTHD", t, "eye-catcher overwritten", where);
  return t;
}
LTHD* givenOrCurrent(LTHD* lthd, const char* where) { return lthd ? checked(lthd, where) : HTThreadCtx_current(); }

void keyDestructor(void* p) {
  auto* t = static_cast<LTHD*>(p);
  if (!t) return;
  checked(t, __func__);
  // Keep the key set while callbacks run: they may ask for the context.
  pthread_setspecific(g_key, t);
  destroyContext(t);
  // Without this the key would still hold the freed pointer, and pthreads would run the destructor
  // on it again.
  pthread_setspecific(g_key, nullptr);
}

void makeKey() {
  if (pthread_key_create(&g_key, keyDestructor) != 0) {
    HTMemory_outOfMemory("corvlib/threadctx", "makeKey", __LINE__, sizeof(pthread_key_t));
  }
}

void createMissing(LTHD* t) {
  int n = g_componentCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    // One bit per component, so the table may not outgrow the bits of an unsigned.
    unsigned bit = 1u << i;
    if (t->created & bit) continue;
    // Marked before the callback runs, so a create that comes back here through the context does
    // not start itself again. The bit is set even without a create callback, because uninit and
    // destroy depend on it.
    t->created |= bit;
    if (g_components[i].create) t->component[i] = g_components[i].create(i, t->kind, t);
  }
}

void resetAll(LTHD* t, int type) {
  // Picks up components that were registered after this context was made.
  createMissing(t);
  int n = g_componentCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (g_components[i].reset) g_components[i].reset(i, t->kind, type, t);
  }
}

void uninitAll(LTHD* t, int type) {
  int n = g_componentCount.load(std::memory_order_acquire);
  for (int i = n - 1; i >= 0; --i) {
    if ((t->created & (1u << i)) && g_components[i].uninit) g_components[i].uninit(i, t->kind, type, t);
  }
}

void destroyContext(LTHD* t) {
  // A thread that ends in the middle of work still holds its busy mark. It is given back under
  // t->kind, while enterWork counts under its own argument, so the two kinds have to agree.
  if (t->working) {
    t->working = 0;
    if (t->kind >= 0 && t->kind < HT_THREAD_KINDS) g_busy[t->kind].fetch_sub(1);
  }
  uninitAll(t, HT_CTX_THREAD);
  int n = g_componentCount.load(std::memory_order_acquire);
  for (int i = n - 1; i >= 0; --i) {
    if ((t->created & (1u << i)) && g_components[i].destroy) g_components[i].destroy(i, t->kind, t);
    t->component[i] = nullptr;
  }
  t->created = 0;
  // The pool goes after the callbacks, which are handed t and may still use memory from it.
  HTPool_destroy(t);
  delete t;
}

}  // namespace

int HTThreadCtx_register(const char* name, HTThreadCtxCreateFn create, HTThreadCtxDestroyFn destroy,
                         HTThreadCtxResetFn reset, HTThreadCtxUninitFn uninit) {
  if (!name) return -1;
  std::lock_guard<std::mutex> g(g_registerLock);
  // Relaxed is enough here: the count is only stored under the lock held now.
  int n = g_componentCount.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    if (strcmp(g_components[i].name, name) == 0) return -1;
  }
  if (n >= HT_THREADCTX_MAX_COMPONENTS) return -1;
  Component& c = g_components[n];
  snprintf(c.name, sizeof c.name, "%s", name);
  c.create = create;
  c.destroy = destroy;
  c.reset = reset;
  c.uninit = uninit;
  // Pairs with the acquire loads: a reader that sees n + 1 also sees the filled slot n.
  g_componentCount.store(n + 1, std::memory_order_release);
  return n;
}

int HTThreadCtx_find(const char* name) {
  if (!name) return -1;
  int n = g_componentCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (strcmp(g_components[i].name, name) == 0) return i;
  }
  return -1;
}

pthread_key_t HTThreadCtx_key(void) {
  pthread_once(&g_keyOnce, makeKey);
  return g_key;
}

LTHD* HTThreadCtx_current(void) {
  pthread_key_t key = HTThreadCtx_key();
  auto* t = static_cast<LTHD*>(pthread_getspecific(key));
  if (t) return checked(t, __func__);
  t = new LTHD{};  // value-initialised: request fields at their defaults
  memcpy(t->eye, kHTThreadCtxEye, sizeof t->eye);
  // No kind yet, and no components either: those are created by setKind or by the first reset.
  t->kind = -1;
  // Numbers start at 1, which leaves 0 for HTThreadCtx_number to return for a null context.
  t->number = g_threadNumbers.fetch_add(1) + 1;
  t->created = 0;
  pthread_setspecific(key, t);
  return t;
}

LTHD* HTThreadCtx_setKind(int kind) {
  LTHD* t = HTThreadCtx_current();
  t->kind = kind;
  createMissing(t);
  return t;
}

int HTThreadCtx_kind(const LTHD* lthd) { return lthd ? checked(lthd, __func__)->kind : -1; }
int HTThreadCtx_number(const LTHD* lthd) { return lthd ? checked(lthd, __func__)->number : 0; }

void HTThreadCtx_enterWork(int kind, LTHD* lthd) {
  LTHD* t = givenOrCurrent(lthd, __func__);
  // Counts a thread once however often it enters: two enters and one leave take the busy count
  // from 0 to 1 and back to 0.
  if (!t->working && kind >= 0 && kind < HT_THREAD_KINDS) g_busy[kind].fetch_add(1);
  t->working = 1;
  resetAll(t, HT_CTX_THREAD);
}

void HTThreadCtx_leaveWork(int kind, LTHD* lthd) {
  LTHD* t = givenOrCurrent(lthd, __func__);
  // Cleanup runs before the busy mark is dropped, so busyCount still includes a thread that is
  // cleaning up.
  uninitAll(t, HT_CTX_THREAD);
  if (t->working && kind >= 0 && kind < HT_THREAD_KINDS) g_busy[kind].fetch_sub(1);
  t->working = 0;
}

void HTThreadCtx_beginActivity(int, int type, LTHD* lthd) {
  LTHD* t = givenOrCurrent(lthd, __func__);
  if (type == HT_CTX_THREAD) ++t->activity;
  resetAll(t, HT_CTX_THREAD);
  if (type == HT_CTX_REQUEST) {
    // Cleared before the request resets, so that values set by those callbacks survive.
    HTThreadCtx_resetRequestFields(t);
    resetAll(t, HT_CTX_REQUEST);
  }
}

int HTThreadCtx_endActivity(int, int type, LTHD* lthd) {
  LTHD* t = givenOrCurrent(lthd, __func__);
  if (type == HT_CTX_REQUEST) {
    uninitAll(t, HT_CTX_REQUEST);
    // Nothing may point into the request pool once it is released.
    HTThreadCtx_resetRequestFields(t);
    HTPool_release(t);
    // A request inside a thread activity leaves thread cleanup to the end of that activity; a
    // request on its own, with the count at 0, does it here.
    if (t->activity == 0) uninitAll(t, HT_CTX_THREAD);
  } else {
    // An end without a begin leaves the count at 0 instead of taking it negative.
    if (t->activity > 0) --t->activity;
    if (t->activity == 0) uninitAll(t, HT_CTX_THREAD);
  }
  return 0;
}

void HTThreadCtx_exit(int, LTHD*) {
  // Only the calling thread's own context goes, whatever the argument: a
  // thread that was handed another thread's LTHD (the administration
  // listener gets the main thread's) must not free a context that its owner
  // still uses and would free again at its own end.
  pthread_key_t key = HTThreadCtx_key();
  auto* t = static_cast<LTHD*>(pthread_getspecific(key));
  if (!t) return;
  checked(t, __func__);
  destroyContext(t);
  // Keeps keyDestructor from running on the freed context when the thread ends.
  pthread_setspecific(key, nullptr);
}

int HTThreadCtx_busyCount(int kind) { return kind >= 0 && kind < HT_THREAD_KINDS ? g_busy[kind].load() : 0; }

void HTThreadCtx_resetRequestFields(LTHD* lthd) {
  if (lthd) static_cast<HTRequestFields&>(*checked(lthd, __func__)) = HTRequestFields{};
}
