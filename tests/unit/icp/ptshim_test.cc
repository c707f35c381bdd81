// The thread layer's results, on real threads: mutexes that are never
// recursive, condition waits with their deadlines and lost signals, joins,
// exits and cancels, and thread-specific data on threads the layer did and
// did not start.
#include "lib/icpwire/ptshim/ptshim.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Gives an absolute CLOCK_REALTIME time, the form the timed waits below take their deadline in. A
// negative ms gives a moment in the past: -1000 takes one whole second off and leaves the
// nanoseconds as they were.
struct timespec fromNow(int ms) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  // Division truncates toward zero, so a negative ms can leave negative nanoseconds. With ms =
  // -1500 and a clock at 200000000 ns, the sum is -300000000; borrowing a second makes it
  // 700000000.
  if (t.tv_nsec < 0) {
    t.tv_sec -= 1;
    t.tv_nsec += 1000000000L;
  }
  return t;
}

// Runs fn on a thread of its own (one the layer did not start) and returns
// its result.
int onOtherThread(const std::function<int()>& fn) {
  // The join finishes the write to r before it is read, so a plain int captured by reference is
  // enough.
  int r = -100;
  std::thread([&] { r = fn(); }).join();
  return r;
}

void* blockOn(void* arg) {
  auto* gate = static_cast<std::atomic<bool>*>(arg);
  while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return nullptr;
}

// There is no return statement, so this relies on ptshim_exit not coming back. The argument
// becomes the thread's result.
void* exitWith(void* arg) { ptshim_exit(arg); }

struct Waiting {
  ptshim_mutex_t m = PTSHIM_MUTEX_INITIALIZER;
  ptshim_cond_t c = PTSHIM_COND_INITIALIZER;
  // Raised with m held but polled by startWaiting without it, hence atomic.
  std::atomic<int> entered{0};
  std::vector<int> woken;  // under m
};

struct Waiter {
  Waiting* w;
  int id;
};

// Waits once (at most five seconds) and notes that it woke.
void* waitOnce(void* arg) {
  auto* me = static_cast<Waiter*>(arg);
  Waiting* w = me->w;
  ptshim_mutex_lock(&w->m);
  w->entered++;
  // The limit keeps a missed wakeup from hanging the test. A wait that expires adds no id to
  // woken, and the checks on woken then fail.
  struct timespec limit = fromNow(5000);
  if (ptshim_cond_timedwait(&w->c, &w->m, &limit) == 0) w->woken.push_back(me->id);
  ptshim_mutex_unlock(&w->m);
  return nullptr;
}

// The loop has no way out, so the thread ends only by a cancel.
void* waitForever(void* arg) {
  auto* w = static_cast<Waiting*>(arg);
  ptshim_mutex_lock(&w->m);
  w->entered++;
  for (;;) ptshim_cond_wait(&w->c, &w->m);
}

// Starts a thread and returns once it waits on the condition (it has
// entered and given the mutex up).
ptshim_t startWaiting(Waiting& w, void* (*fn)(void*), void* arg) {
  // Read before the thread exists. Read after the create, it could already include the new thread,
  // and the loop below would never end.
  int before = w.entered;
  ptshim_t t = nullptr;
  EXPECT_EQ(ptshim_create(&t, nullptr, fn, arg), 0);
  while (w.entered == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The thread raises the count while it holds m and gives m up only inside its wait. Getting m
  // after seeing the new count therefore proves that the thread has reached the wait, so a signal
  // sent from here on cannot come too early.
  ptshim_mutex_lock(&w.m);
  ptshim_mutex_unlock(&w.m);
  return t;
}

std::atomic<int> g_destroyed{0};
void countDestroyed(void*) { g_destroyed++; }

// Counts runs of onceRoutine. The key cases also use its address as a non-null value to store.
std::atomic<int> g_onceRuns{0};
void onceRoutine() {
  // Keeps the routine running while the other callers arrive. A caller let through early would
  // still read 0 in g_onceRuns.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  g_onceRuns++;
}

// Each case folds what it checks into one int. Where a side condition fails it returns -1, which
// equals none of the expected values.
TEST(ThreadLayer, ResultsOfTheOperations) {
  struct Case {
    const char* what;
    std::function<int()> run;
    int expected;
  };
  const Case cases[] = {
      {"relock by the holder",
       [] {
         ptshim_mutex_t m;
         ptshim_mutex_init(&m, nullptr);
         ptshim_mutex_lock(&m);
         // The second lock fails instead of nesting, so the single unlock below is enough.
         int r = ptshim_mutex_lock(&m);
         ptshim_mutex_unlock(&m);
         return r;
       },
       EDEADLK},
      {"try-lock of a mutex the caller holds",
       [] {
         ptshim_mutex_t m = PTSHIM_MUTEX_INITIALIZER;
         ptshim_mutex_lock(&m);
         int r = ptshim_mutex_trylock(&m);
         ptshim_mutex_unlock(&m);
         return r;
       },
       EBUSY},
      {"try-lock of a mutex another thread holds",
       [] {
         ptshim_mutex_t m = PTSHIM_MUTEX_INITIALIZER;
         ptshim_mutex_lock(&m);
         int r = onOtherThread([&] { return ptshim_mutex_trylock(&m); });
         ptshim_mutex_unlock(&m);
         return r;
       },
       EBUSY},
      {"an unlock by another thread returns 0 and the mutex stays held",
       [] {
         ptshim_mutex_t m = PTSHIM_MUTEX_INITIALIZER;
         ptshim_mutex_lock(&m);
         int unlock = onOtherThread([&] { return ptshim_mutex_unlock(&m); });
         int still = onOtherThread([&] { return ptshim_mutex_trylock(&m); });
         ptshim_mutex_unlock(&m);
         return unlock == 0 && still == EBUSY ? 0 : -1;
       },
       0},
      {"mutex attributes are refused",
       [] {
         ptshim_mutex_t m = PTSHIM_MUTEX_INITIALIZER;
         static char attributes;
         return ptshim_mutex_init(&m, reinterpret_cast<const ptshim_mutexattr_t*>(&attributes));
       },
       EINVAL},
      {"a deadline that has passed: at once, the mutex still held",
       [] {
         Waiting w;
         ptshim_mutex_lock(&w.m);
         struct timespec past = fromNow(-1000);
         auto start = std::chrono::steady_clock::now();
         int r = ptshim_cond_timedwait(&w.c, &w.m, &past);
         auto waited = std::chrono::steady_clock::now() - start;
         // Locking again is the probe for ownership: only a mutex the caller already holds gives
         // EDEADLK. Had the wait returned without it, this lock would succeed and the case would
         // return -1.
         bool held = ptshim_mutex_lock(&w.m) == EDEADLK;
         ptshim_mutex_unlock(&w.m);
         return held && waited < std::chrono::milliseconds(500) ? r : -1;
       },
       EAGAIN},
      {"a timed wait that expires holds the mutex again",
       [] {
         Waiting w;
         ptshim_mutex_lock(&w.m);
         struct timespec soon = fromNow(50);
         auto start = std::chrono::steady_clock::now();
         int r = ptshim_cond_timedwait(&w.c, &w.m, &soon);
         auto waited = std::chrono::steady_clock::now() - start;
         bool held = ptshim_mutex_lock(&w.m) == EDEADLK;
         ptshim_mutex_unlock(&w.m);
         // The deadline was computed before start was taken, and on another clock, so the measured
         // time may fall slightly short of 50 ms. The bound of 40 allows for that.
         return held && waited >= std::chrono::milliseconds(40) ? r : -1;
       },
       EAGAIN},
      {"nanoseconds of 10^9",
       [] {
         Waiting w;
         ptshim_mutex_lock(&w.m);
         struct timespec bad = fromNow(1000);
         // One above the largest valid value, 999999999. The seconds still lie in the future, so
         // only the nanoseconds can be the cause of the refusal.
         bad.tv_nsec = 1000000000L;
         int r = ptshim_cond_timedwait(&w.c, &w.m, &bad);
         ptshim_mutex_unlock(&w.m);
         return r;
       },
       EINVAL},
      {"a signal without a waiter is lost",
       [] {
         Waiting w;
         ptshim_cond_signal(&w.c);
         ptshim_mutex_lock(&w.m);
         struct timespec soon = fromNow(100);
         int r = ptshim_cond_timedwait(&w.c, &w.m, &soon);
         ptshim_mutex_unlock(&w.m);
         return r;
       },
       EAGAIN},
      {"setspecific before any slot of the layer exists (a thread it did not start)",
       [] {
         return onOtherThread([] {
           ptshim_key_t key;
           if (ptshim_key_create(&key, nullptr) != 0) return -1;
           int r = ptshim_setspecific(key, &g_onceRuns);
           bool same = ptshim_getspecific(key) == &g_onceRuns;
           // Frees the entry again; the last test counts on finding the whole table free.
           ptshim_key_delete(key);
           return same ? r : -1;
         });
       },
       0},
      {"setspecific of a key not in use", [] { return ptshim_setspecific(PTSHIM_KEYS_MAX - 1, &g_onceRuns); }, EINVAL},
      {"a key outside the table", [] { return ptshim_key_delete(PTSHIM_KEYS_MAX); }, EINVAL},
      {"join of a detached thread",
       [] {
         std::atomic<bool> gate{false};
         ptshim_attr_t attr;
         ptshim_attr_init(&attr);
         ptshim_attr_setdetachstate(&attr, PTSHIM_CREATE_DETACHED);
         ptshim_t t;
         if (ptshim_create(&t, &attr, blockOn, &gate) != 0) return -1;
         // The closed gate keeps the thread running here, so ESRCH comes from its being detached
         // and not from its having ended.
         int r = ptshim_join(t, nullptr);
         gate = true;
         return r;
       },
       ESRCH},
      {"join of the calling thread", [] { return ptshim_join(ptshim_self(), nullptr); }, EDEADLK},
      {"a detach state other than 0 and 1",
       [] {
         ptshim_attr_t attr;
         ptshim_attr_init(&attr);
         return ptshim_attr_setdetachstate(&attr, 2);
       },
       EINVAL},
      {"create without a start routine",
       [] {
         ptshim_t t;
         return ptshim_create(&t, nullptr, nullptr, nullptr);
       },
       EINVAL},
      {"operations given no object",
       [] {
         // Each comparison adds 1 when the call is refused with EINVAL, so 4 means that all four
         // were.
         int bad = 0;
         bad += ptshim_mutex_lock(nullptr) == EINVAL;
         bad += ptshim_cond_signal(nullptr) == EINVAL;
         bad += ptshim_once(nullptr, onceRoutine) == EINVAL;
         bad += ptshim_attr_init(nullptr) == EINVAL;
         return bad;
       },
       4},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

TEST(ThreadLayer, JoinTakesTheResultOnceAndExitEndsTheThread) {
  ptshim_t t;
  int value = 7;
  ASSERT_EQ(ptshim_create(&t, nullptr, exitWith, &value), 0);
  void* result = nullptr;
  EXPECT_EQ(ptshim_join(t, &result), 0);
  EXPECT_EQ(result, &value);
  // The record is gone with the join.
  EXPECT_EQ(ptshim_join(t, &result), ESRCH);
}

TEST(ThreadLayer, ASignalWakesTheLongestWaiterAndABroadcastEveryWaiter) {
  Waiting w;
  Waiter a{&w, 1}, b{&w, 2}, c{&w, 3};
  ptshim_t ta = startWaiting(w, waitOnce, &a);
  // Started only after the first thread is known to be waiting, which makes a the longest waiter.
  ptshim_t tb = startWaiting(w, waitOnce, &b);
  EXPECT_EQ(ptshim_cond_signal(&w.c), 0);
  EXPECT_EQ(ptshim_join(ta, nullptr), 0);
  ptshim_mutex_lock(&w.m);
  EXPECT_EQ(w.woken, std::vector<int>{1});
  ptshim_mutex_unlock(&w.m);
  ptshim_t tc = startWaiting(w, waitOnce, &c);
  EXPECT_EQ(ptshim_cond_broadcast(&w.c), 0);
  EXPECT_EQ(ptshim_join(tb, nullptr), 0);
  EXPECT_EQ(ptshim_join(tc, nullptr), 0);
  ptshim_mutex_lock(&w.m);
  ASSERT_EQ(w.woken.size(), 3u);
  // The broadcast leaves the order of b and c open, so only the size and the first entry are
  // checked.
  EXPECT_EQ(w.woken[0], 1);
  ptshim_mutex_unlock(&w.m);
}

TEST(ThreadLayer, ACancelEndsAThreadInItsWaitWithResult0) {
  Waiting w;
  ptshim_t t = startWaiting(w, waitForever, &w);
  EXPECT_EQ(ptshim_cancel(t), 0);
  int marker = 0;
  // Starts non-null, so the null seen below must have been written by the join.
  void* result = &marker;
  EXPECT_EQ(ptshim_join(t, &result), 0);
  EXPECT_EQ(result, nullptr);
}

TEST(ThreadLayer, OnceRunsTheRoutineOnceForConcurrentCallers) {
  static ptshim_once_t once = PTSHIM_ONCE_INIT;
  std::vector<std::thread> threads;
  std::atomic<int> afterRun{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(ptshim_once(&once, onceRoutine), 0);
      // Checked right after ptshim_once returns in each thread, so a caller that did not wait for
      // the routine leaves afterRun below 4.
      if (g_onceRuns == 1) afterRun++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_onceRuns, 1);
  EXPECT_EQ(afterRun, 4);  // nobody returned before the routine had run
}

TEST(ThreadLayer, KeyDestructorsRunAtTheEndOfEveryThread) {
  ptshim_key_t key;
  ASSERT_EQ(ptshim_key_create(&key, countDestroyed), 0);
  g_destroyed = 0;
  std::thread([&] { ptshim_setspecific(key, &key); }).join();
  EXPECT_EQ(g_destroyed, 1);
  ptshim_t t;
  ASSERT_EQ(ptshim_create(
                &t, nullptr,
                [](void* k) -> void* {
                  // The lambda captures nothing, as it must convert to a plain function pointer.
                  // The key arrives through the argument, whose address also serves as the
                  // non-null value.
                  ptshim_setspecific(*static_cast<ptshim_key_t*>(k), k);
                  return nullptr;
                },
                &key),
            0);
  EXPECT_EQ(ptshim_join(t, nullptr), 0);
  EXPECT_EQ(g_destroyed, 2);
  // A thread without a value of the key runs no destructor.
  std::thread([] {}).join();
  EXPECT_EQ(g_destroyed, 2);
  // Without this delete the key would still take up an entry, and the loop below would create one
  // key fewer than PTSHIM_KEYS_MAX.
  ptshim_key_delete(key);

  // 32 keys per process.
  std::vector<ptshim_key_t> keys;
  ptshim_key_t k;
  while (ptshim_key_create(&k, nullptr) == 0) keys.push_back(k);
  EXPECT_EQ(keys.size(), static_cast<size_t>(PTSHIM_KEYS_MAX));
  EXPECT_EQ(ptshim_key_create(&k, nullptr), EAGAIN);
  for (ptshim_key_t each : keys) ptshim_key_delete(each);
}

}  // namespace
