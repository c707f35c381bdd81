// Thread contexts on pool threads and thread-library threads: the order of
// the component callbacks, late registration, destruction at thread end,
// the check of the eye-catcher, and the thread counts.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/threadlib.h"
#include "corvlib/workpool.h"
#include "test_helpers.h"

namespace {

using namespace corvtest;

// Callback log of the components the tests register. Components stay
// registered for the process, so logging is switched on only while a test
// watches one thread.
std::mutex g_lock;
std::vector<std::string> g_log;
std::atomic<int> g_watchNumber{-1};  // thread number logged; 0 = every thread, -1 = none

void note(int component, const char* what, LTHD* t, int type = 0) {
  int want = g_watchNumber.load();
  if (want < 0 || (want > 0 && HTThreadCtx_number(t) != want)) return;
  std::string entry = (component == HTThreadCtx_find("ctxtest.A") ? "A." : "B.") + std::string(what);
  if (type) entry += std::to_string(type);
  if (strcmp(what, "create") == 0) entry += ":k" + std::to_string(HTThreadCtx_kind(t));
  std::lock_guard<std::mutex> g(g_lock);
  g_log.push_back(entry);
}

void* onCreate(int c, int, LTHD* t) {
  note(c, "create", t);
  return reinterpret_cast<void*>(static_cast<intptr_t>(1000 + c));
}
void onDestroy(int c, int, LTHD* t) { note(c, "destroy", t); }
void onReset(int c, int, int type, LTHD* t) { note(c, "reset", t, type); }
int onUninit(int c, int, int type, LTHD* t) {
  note(c, "uninit", t, type);
  return 0;
}

int componentA() {
  static int a = HTThreadCtx_register("ctxtest.A", onCreate, onDestroy, onReset, onUninit);
  return a;
}

std::vector<std::string> takeLog() {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<std::string> out;
  out.swap(g_log);
  return out;
}

// One request on a pool thread, as the request driver runs it.
std::atomic<int> g_requests{0};
std::atomic<int> g_badContext{0};
int serveRequest(void*, LTHD* t) {
  if (t != HTThreadCtx_current() || HTThreadCtx_kind(t) != HT_KIND_REQUEST) g_badContext++;
  if (g_watchNumber.load() == 0) g_watchNumber = HTThreadCtx_number(t);
  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
  if (t->component[componentA()] != reinterpret_cast<void*>(static_cast<intptr_t>(1000 + componentA()))) g_badContext++;
  HTPool_alloc(100, t);
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
  if (HTPool_used(t) != 0) g_badContext++;  // released with the request
  g_requests++;
  return 0;
}

TEST(ThreadCtx, PoolThreadServesTwoRequestsThenEnds) {
  ASSERT_GE(componentA(), 0);
  ASSERT_EQ(HTWorkPool_stop(1, -1), 0);
  ASSERT_EQ(HTWorkPool_reset(), 0);
  takeLog();
  g_requests = 0;
  g_watchNumber = 0;
  ASSERT_EQ(HTWorkPool_create(1, 5), 0);
  ASSERT_EQ(HTWorkPool_queue(serveRequest, nullptr, 0, HT_WORK_CLIENT), 0);
  ASSERT_TRUE(waitFor([] { return g_requests.load() == 1; }));
  // A component that comes after the thread started is created at the
  // thread's next request, before its first reset.
  int b = HTThreadCtx_register("ctxtest.B", onCreate, onDestroy, onReset, onUninit);
  ASSERT_GT(b, componentA());
  ASSERT_EQ(HTWorkPool_queue(serveRequest, nullptr, 0, HT_WORK_CLIENT), 0);
  ASSERT_TRUE(waitFor([] { return g_requests.load() == 2; }));
  // The stop returns once the thread has ended and its context is gone.
  ASSERT_EQ(HTWorkPool_stop(1, -1), 0);
  g_watchNumber = -1;
  EXPECT_EQ(g_badContext.load(), 0);
  std::vector<std::string> want = {
      "A.create:k1",                                         // at thread start, already of kind 1
      "A.reset1",    "A.reset2",  "A.uninit2", "A.uninit1",  // first request
      "B.create:k1",                                         // second request
      "A.reset1",    "B.reset1",  "A.reset2",  "B.reset2",  "B.uninit2", "A.uninit2",
      "B.uninit1",   "A.uninit1", "B.uninit1", "A.uninit1", "B.destroy", "A.destroy",  // thread end
  };
  EXPECT_EQ(takeLog(), want);
}

// A thread-library thread that uses its context and is joined: the context
// is destroyed when the thread ends, without an explicit exit.
void workAndReturn(void*) {
  LTHD* t = HTThreadCtx_setKind(HT_KIND_CONTROL);
  HTThreadCtx_enterWork(HT_KIND_CONTROL, t);
  HTThreadCtx_leaveWork(HT_KIND_CONTROL, t);
}

TEST(ThreadCtx, ContextIsDestroyedAtThreadEnd) {
  ASSERT_GE(componentA(), 0);
  ASSERT_EQ(HTWorkPool_stop(1, -1), 0);  // no other thread uses a context now
  takeLog();
  g_watchNumber = 0;
  pthread_t h = HTThreadLib_start(workAndReturn, nullptr);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(pthread_join(h, nullptr), 0);
  g_watchNumber = -1;
  std::vector<std::string> a;  // component A only (B exists when other tests ran first)
  for (const std::string& e : takeLog()) {
    if (e.rfind("A.", 0) == 0) a.push_back(e);
  }
  EXPECT_EQ(a, (std::vector<std::string>{"A.create:k4", "A.reset1", "A.uninit1", "A.uninit1", "A.destroy"}));
}

// A thread handed another thread's context ends only its own.
std::atomic<LTHD*> g_ownSeen{nullptr};
void exitWithForeignContext(void* foreign) {
  g_ownSeen = HTThreadCtx_setKind(HT_KIND_ACCEPT);
  HTThreadCtx_exit(HT_KIND_ACCEPT, static_cast<LTHD*>(foreign));
}

TEST(ThreadCtx, ExitWithAnotherThreadsContextLeavesThatContextAlone) {
  LTHD* mine = HTThreadCtx_current();
  pthread_t h = HTThreadLib_start(exitWithForeignContext, mine);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(pthread_join(h, nullptr), 0);
  EXPECT_NE(g_ownSeen.load(), mine);
  EXPECT_EQ(HTThreadCtx_current(), mine);
  EXPECT_STREQ(mine->eye, "LTHD");  // still alive (ASan would report a freed one)
  HTPool_alloc(64, mine);
  HTPool_release(mine);
}

// A context whose eye-catcher is gone, or a pointer that is no context at
// all, ends the process where it is fetched or handed in.
TEST(ThreadCtx, ABadEyeCatcherEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LTHD* mine = HTThreadCtx_current();
  EXPECT_DEATH(
      {
        mine->eye[1] = 'X';
        HTThreadCtx_current();
      },
      "Fatal: bad mark of LTHD at 0x[0-9a-f]+: eye-catcher overwritten \\(in HTThreadCtx_current\\)");
  LTHD stray{};
  EXPECT_DEATH(HTThreadCtx_enterWork(HT_KIND_REQUEST, &stray),
               "LTHD .*: eye-catcher overwritten \\(in HTThreadCtx_enterWork\\)");
  EXPECT_DEATH(HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, &stray), "in HTThreadCtx_beginActivity");
  EXPECT_EQ(HTThreadCtx_current(), mine);
}

// --- thread counts -----------------------------------------------------------

void waitOnGate(void* gate) { static_cast<Gate*>(gate)->wait(); }

TEST(ThreadLib, CountsTellIdlePoolThreadsFromWorkingOnes) {
  static Gate gate;  // outlives the threads held at it
  ASSERT_EQ(HTWorkPool_stop(1, -1), 0);
  ASSERT_EQ(HTWorkPool_reset(), 0);
  ASSERT_TRUE(waitFor([] { return HTThreadLib_countRunning() == 0; }));
  EXPECT_EQ(HTThreadLib_start(nullptr, nullptr), 0u);
  EXPECT_EQ(HTThreadLib_countRunning(), 0);

  pthread_t h = HTThreadLib_start(waitOnGate, &gate);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(pthread_detach(h), 0);
  EXPECT_EQ(HTThreadLib_countRunning(), 1);
  EXPECT_EQ(HTThreadLib_countAlive(), 1);

  ASSERT_EQ(HTWorkPool_create(3, 5), 0);
  ASSERT_TRUE(waitFor([] { return HTThreadLib_countRunning() == 4 && HTThreadLib_countAlive() == 1; }));
  GateRecord r{&gate};
  ASSERT_EQ(HTWorkPool_queue(holdUntilOpen, &r, sizeof r, HT_WORK_CLIENT), 0);
  ASSERT_TRUE(waitFor([] { return HTThreadLib_countAlive() == 2; }));
  EXPECT_EQ(HTThreadLib_countRunning(), 4);

  gate.open();
  ASSERT_EQ(HTWorkPool_stop(1, -1), 0);
  ASSERT_TRUE(waitFor([] { return HTThreadLib_countRunning() == 0; }));
  EXPECT_EQ(HTThreadLib_countAlive(), 0);
}

TEST(ThreadLib, SleepWaitsAtLeastTheTimeGiven) {
  for (int ms : {0, -5, 30}) {
    auto start = std::chrono::steady_clock::now();
    HTThreadLib_sleep(ms);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), ms > 0 ? ms : 0);
  }
  EXPECT_EQ(HTThreadLib_setPriority(1, 7), 0);
}

}  // namespace
