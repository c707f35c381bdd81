// Worker pool: many producers, record copies, shedding and stopping through
// the discard hooks, the array-work class, queue age, configuration errors.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "corvlib/threadlib.h"
#include "corvlib/workpool.h"
#include "test_helpers.h"

namespace {

using namespace corvtest;

// Every test starts from an unconfigured pool and leaves none behind. The
// gates belong to the fixture, so they outlive the threads held at them.
class WorkPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HTWorkPool_stop(1, -1), 0);
    ASSERT_EQ(HTWorkPool_reset(), 0);
    for (int k = 0; k < HT_WORK_KINDS; ++k) HTWorkPool_setDiscard(k, nullptr);
  }
  void TearDown() override {
    gate.open();
    again.open();
    EXPECT_EQ(HTWorkPool_stop(1, -1), 0);
  }

  // Occupies a pool thread until the gate opens.
  static void hold(Gate* at, int kind = HT_WORK_CLIENT) {
    GateRecord r{at};
    ASSERT_EQ(HTWorkPool_queue(holdUntilOpen, &r, sizeof r, kind), 0);
  }

  Gate gate, again;
};

// --- many producers: every item runs once, with its own copy of the record --

constexpr int kProducers = 8;
constexpr int kPerProducer = 2500;
constexpr int kItems = kProducers * kPerProducer;
std::atomic<int> g_runs[kItems];
std::atomic<int> g_done{0};
std::atomic<int> g_badRecords{0};

struct SmallRecord {
  int index;
  int check;
};
struct LargeRecord {  // beyond what fits in an item block
  int index;
  unsigned char fill[200];
};

bool aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 16 == 0; }

int countSmall(void* record, LTHD*) {
  auto* r = static_cast<SmallRecord*>(record);
  if (!aligned(record) || r->check != r->index * 7 + 1) g_badRecords++;
  g_runs[r->index]++;
  g_done++;
  return 0;
}

int countLarge(void* record, LTHD*) {
  auto* r = static_cast<LargeRecord*>(record);
  for (unsigned char b : r->fill) {
    if (b != static_cast<unsigned char>(r->index)) {
      g_badRecords++;
      break;
    }
  }
  g_runs[r->index]++;
  g_done++;
  return 0;
}

TEST_F(WorkPool, ManyProducersRunEveryItemExactlyOnce) {
  ASSERT_EQ(HTWorkPool_create(4, 5), 0);
  EXPECT_EQ(HTWorkPool_maxPersist(), 5);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      // One record variable per producer, rewritten for every item: the pool
      // must have copied it at queue time.
      SmallRecord small;
      LargeRecord large;
      for (int i = 0; i < kPerProducer; ++i) {
        int index = p * kPerProducer + i;
        int kind = i % 2 ? HT_WORK_CLIENT : HT_WORK_LABEL;
        int rc;
        if (i % 7 == 0) {
          large.index = index;
          memset(large.fill, static_cast<unsigned char>(index), sizeof large.fill);
          rc = HTWorkPool_queue(countLarge, &large, sizeof large, kind);
          memset(large.fill, 0xEE, sizeof large.fill);
        } else {
          small = {index, index * 7 + 1};
          rc = HTWorkPool_queue(countSmall, &small, sizeof small, kind);
          small = {-1, -1};
        }
        if (rc != 0) g_badRecords++;
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(waitFor([] { return g_done.load() >= kItems; }));
  ASSERT_TRUE(waitFor([] { return HTWorkPool_busyThreads() == 0; }));
  EXPECT_EQ(g_done.load(), kItems);
  EXPECT_EQ(g_badRecords.load(), 0);
  int wrong = 0;
  for (auto& r : g_runs) wrong += r.load() != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(HTWorkPool_queueLength(0), 0);
  EXPECT_EQ(HTWorkPool_oldestAge(0), 0);
}

// --- shed and stop: dropped items reach the hook, never run, leak nothing ----

struct Session {
  int id;
};
struct SessionRecord {
  Session* session;
};

std::mutex g_logLock;
std::vector<int> g_ran, g_dropped;

int serveSession(void* record, LTHD*) {
  Session* s = static_cast<SessionRecord*>(record)->session;
  {
    std::lock_guard<std::mutex> g(g_logLock);
    g_ran.push_back(s->id);
  }
  delete s;
  return 0;
}

// The engine's side: close the connection and give the session back.
void dropSession(int kind, HTWorkFn fn, void* record) {
  EXPECT_EQ(kind, HT_WORK_CLIENT);
  EXPECT_EQ(fn, &serveSession);
  Session* s = static_cast<SessionRecord*>(record)->session;
  {
    std::lock_guard<std::mutex> g(g_logLock);
    g_dropped.push_back(s->id);
  }
  delete s;
}

void queueSessions(int from, int to) {
  for (int id = from; id < to; ++id) {
    SessionRecord r{new Session{id}};
    ASSERT_EQ(HTWorkPool_queue(serveSession, &r, sizeof r, HT_WORK_CLIENT), 0);
  }
}

size_t ranCount() {
  std::lock_guard<std::mutex> g(g_logLock);
  return g_ran.size();
}

TEST_F(WorkPool, ShedDropsTheOldestThroughTheHook) {
  g_ran.clear();
  g_dropped.clear();
  ASSERT_EQ(HTWorkPool_setDiscard(HT_WORK_CLIENT, dropSession), 0);
  ASSERT_EQ(HTWorkPool_create(1, 5), 0);
  hold(&gate);
  ASSERT_TRUE(waitEntered(gate, 1));
  EXPECT_EQ(HTWorkPool_busyThreads(), 1);
  queueSessions(0, 10);
  EXPECT_EQ(HTWorkPool_queueLength(0), 10);

  EXPECT_EQ(HTWorkPool_shed(0, 3), 3);
  EXPECT_EQ(g_dropped, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(HTWorkPool_queueLength(0), 7);
  EXPECT_EQ(HTWorkPool_shed(0, 0), 0);
  EXPECT_EQ(HTWorkPool_shed(0, -4), 0);
  // Only pool 0 exists.
  EXPECT_EQ(HTWorkPool_shed(1, 1), -1);
  EXPECT_EQ(HTWorkPool_queueLength(1), -1);
  EXPECT_EQ(HTWorkPool_oldestAge(-1), -1);
  EXPECT_EQ(HTWorkPool_queueLength(0), 7);

  gate.open();
  ASSERT_TRUE(waitFor([] { return ranCount() == 7; }));
  EXPECT_EQ(g_ran, (std::vector<int>{3, 4, 5, 6, 7, 8, 9}));  // in queue order
  // Asking for more than is queued drops what there is.
  hold(&again);
  ASSERT_TRUE(waitEntered(again, 1));
  EXPECT_EQ(HTWorkPool_busyThreads(), 1);
  queueSessions(10, 12);
  EXPECT_EQ(HTWorkPool_shed(0, 5), 2);
  EXPECT_EQ(g_dropped, (std::vector<int>{0, 1, 2, 10, 11}));
  again.open();
}

std::atomic<int> g_holderDone{0};
int holdThenMark(void* record, LTHD* lthd) {
  holdUntilOpen(record, lthd);
  g_holderDone++;
  return 0;
}

TEST_F(WorkPool, StopDiscardsQueuedItemsAndLetsRunningOnesFinish) {
  g_ran.clear();
  g_dropped.clear();
  g_holderDone = 0;
  ASSERT_EQ(HTWorkPool_setDiscard(HT_WORK_CLIENT, dropSession), 0);
  ASSERT_EQ(HTWorkPool_create(1, 5), 0);
  GateRecord gr{&gate};
  ASSERT_EQ(HTWorkPool_queue(holdThenMark, &gr, sizeof gr, HT_WORK_CLIENT), 0);
  ASSERT_TRUE(waitEntered(gate, 1));
  EXPECT_EQ(HTWorkPool_busyThreads(), 1);
  queueSessions(0, 5);

  EXPECT_EQ(HTWorkPool_stop(0, 0), 1);  // the held thread is still there
  EXPECT_EQ(g_dropped, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(HTWorkPool_queueLength(0), 0);
  // A stopped pool refuses work; the caller keeps what it queued.
  SessionRecord late{new Session{99}};
  EXPECT_NE(HTWorkPool_queue(serveSession, &late, sizeof late, HT_WORK_CLIENT), 0);
  delete late.session;
  // Its old thread has not ended: no new pool and no new configuration yet.
  EXPECT_NE(HTWorkPool_create(1, 5), 0);
  EXPECT_EQ(HTWorkPool_reset(), -1);

  gate.open();
  EXPECT_EQ(HTWorkPool_stop(1, -1), 0);
  EXPECT_EQ(g_holderDone.load(), 1);
  EXPECT_TRUE(g_ran.empty());
  EXPECT_EQ(HTWorkPool_busyThreads(), 0);
}

std::atomic<int> g_stopResult{-2};
int stopFromInside(void*, LTHD*) {
  g_stopResult = HTWorkPool_stop(1, -1);
  return 0;
}

TEST_F(WorkPool, StopCalledByAnItemDoesNotWaitForItsOwnThread) {
  g_stopResult = -2;
  ASSERT_EQ(HTWorkPool_create(3, 5), 0);
  ASSERT_EQ(HTWorkPool_queue(stopFromInside, nullptr, 0, HT_WORK_CLIENT), 0);
  ASSERT_TRUE(waitFor([] { return g_stopResult.load() != -2; }));
  EXPECT_EQ(g_stopResult.load(), 1);  // only the caller's own thread is left
}

// --- thread classes -------------------------------------------------------

std::mutex g_threadsLock;
std::set<pthread_t> g_arrayThreadsSeen;
std::atomic<int> g_arrayDone{0};

int noteThread(void*, LTHD*) {
  {
    std::lock_guard<std::mutex> g(g_threadsLock);
    g_arrayThreadsSeen.insert(pthread_self());
  }
  g_arrayDone++;
  return 0;
}

TEST_F(WorkPool, ArrayWorkHasItsOwnThreadsWhenConfigured) {
  g_arrayThreadsSeen.clear();
  g_arrayDone = 0;
  ASSERT_EQ(HTWorkPool_setClassThreads(HT_WORK_CLIENT, 2), 0);
  ASSERT_EQ(HTWorkPool_setClassThreads(HT_WORK_ARRAY, 1), 0);
  ASSERT_EQ(HTWorkPool_create(3, 5), 0);
  hold(&gate);
  hold(&gate);
  ASSERT_TRUE(waitEntered(gate, 2));
  EXPECT_EQ(HTWorkPool_busyThreads(), 2);
  // Both ordinary threads are held; array work still runs, on its one thread.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(HTWorkPool_queue(noteThread, nullptr, 0, HT_WORK_ARRAY), 0);
  ASSERT_TRUE(waitFor([] { return g_arrayDone.load() == 3; }));
  EXPECT_EQ(g_arrayThreadsSeen.size(), 1u);
  // Client work does not go to the array thread.
  hold(&gate);
  EXPECT_EQ(HTWorkPool_queueLength(0), 1);
  gate.open();
}

TEST_F(WorkPool, ArrayWorkSharesTheOrdinaryThreadsWithoutItsClass) {
  g_arrayDone = 0;
  ASSERT_EQ(HTWorkPool_create(2, 5), 0);
  hold(&gate);
  hold(&gate);
  ASSERT_TRUE(waitEntered(gate, 2));
  EXPECT_EQ(HTWorkPool_busyThreads(), 2);
  ASSERT_EQ(HTWorkPool_queue(noteThread, nullptr, 0, HT_WORK_ARRAY), 0);
  EXPECT_EQ(HTWorkPool_queueLength(0), 1);  // waits for an ordinary thread
  gate.open();
  ASSERT_TRUE(waitFor([] { return g_arrayDone.load() == 1; }));
}

TEST_F(WorkPool, ConfigurationErrors) {
  EXPECT_EQ(HTWorkPool_setClassThreads(-1, 1), -1);
  EXPECT_EQ(HTWorkPool_setClassThreads(HT_WORK_KINDS, 1), -1);
  EXPECT_EQ(HTWorkPool_setClassThreads(HT_WORK_CLIENT, -1), -1);
  EXPECT_NE(HTWorkPool_create(0, 5), 0);
  // The array class would leave no ordinary thread.
  ASSERT_EQ(HTWorkPool_setClassThreads(HT_WORK_ARRAY, 2), 0);
  EXPECT_NE(HTWorkPool_create(2, 5), 0);
  // The total is below the ordinary class's configured count.
  ASSERT_EQ(HTWorkPool_setClassThreads(HT_WORK_CLIENT, 4), 0);
  EXPECT_NE(HTWorkPool_create(5, 5), 0);
  // Not created: nothing is taken.
  EXPECT_NE(HTWorkPool_queue(noteThread, nullptr, 0, HT_WORK_CLIENT), 0);
  ASSERT_EQ(HTWorkPool_create(6, 5), 0);
  // Bad items, and no reconfiguring a running pool.
  EXPECT_NE(HTWorkPool_queue(nullptr, nullptr, 0, HT_WORK_CLIENT), 0);
  EXPECT_NE(HTWorkPool_queue(noteThread, nullptr, 8, HT_WORK_CLIENT), 0);
  EXPECT_NE(HTWorkPool_queue(noteThread, nullptr, 0, HT_WORK_KINDS), 0);
  EXPECT_NE(HTWorkPool_create(6, 5), 0);
  EXPECT_EQ(HTWorkPool_reset(), -1);
  EXPECT_EQ(HTWorkPool_setClassThreads(HT_WORK_ARRAY, 1), -1);
  EXPECT_EQ(HTWorkPool_setDiscard(HT_WORK_KINDS, dropSession), -1);
}

// --- queue age ------------------------------------------------------------

TEST_F(WorkPool, OldestAgeIsTheWaitOfTheOldestQueuedItemInMs) {
  ASSERT_EQ(HTWorkPool_create(1, 5), 0);
  hold(&gate);
  ASSERT_TRUE(waitEntered(gate, 1));
  EXPECT_EQ(HTWorkPool_busyThreads(), 1);
  EXPECT_EQ(HTWorkPool_oldestAge(0), 0);  // nothing waits
  GateRecord r{&gate};
  ASSERT_EQ(HTWorkPool_queue(holdUntilOpen, &r, sizeof r, HT_WORK_CLIENT), 0);
  HTThreadLib_sleep(150);
  ASSERT_EQ(HTWorkPool_queue(holdUntilOpen, &r, sizeof r, HT_WORK_CLIENT), 0);
  int age = HTWorkPool_oldestAge(0);
  EXPECT_GE(age, 150);
  EXPECT_LT(age, 150000);  // milliseconds, not micro- or nanoseconds
  gate.open();
  ASSERT_TRUE(waitFor([] { return HTWorkPool_queueLength(0) == 0; }));
  EXPECT_EQ(HTWorkPool_oldestAge(0), 0);
}

}  // namespace
