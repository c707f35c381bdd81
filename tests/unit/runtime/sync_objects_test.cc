// Mutex, recursive mutex and event objects under real threads; the time and
// random wrappers.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corvlib/httime.h"
#include "server/runtime/mutex_objects.h"

namespace {

// Waits (bounded) until n threads wait on the event.
bool waitForWaiters(EventObject* e, int n) {
  for (int i = 0; i < 10000; ++i) {
    // The count is read under the event's own mutex, which is released before the sleep so that
    // waiters can enter and leave meanwhile.
    pthread_mutex_lock(&e->mutex);
    int waiting = e->waiting;
    pthread_mutex_unlock(&e->mutex);
    if (waiting == n) return true;
    sysSleep(1);
  }
  return false;
}

TEST(MutexObject, TimedLock) {
  MutexObject* m = mutexCreate();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(mutexLockTimed(m, 0), 1);  // no attempt at all, even when free
  EXPECT_EQ(mutexLockTimed(m, -5), 1);
  // This lock stays held while the other thread runs, so both of its attempts must fail.
  EXPECT_EQ(mutexLockTimed(m, 50), 0);
  std::thread other([m] {
    EXPECT_NE(mutexTryLock(m), 0);
    int64_t before = sysTickCount();
    EXPECT_EQ(mutexLockTimed(m, 80), 1);
    // One tick less than the limit is accepted, since the clock may round.
    EXPECT_GE(sysTickCount() - before, 79);
  });
  other.join();
  EXPECT_EQ(mutexUnlock(m), 0);
  EXPECT_EQ(mutexDestroy(m), 0);
  EXPECT_EQ(mutexDestroy(nullptr), 0);
}

TEST(RecursiveMutex, OwnerNestsOthersWaitForTheLastUnlock) {
  RecursiveMutex* r = recMutexCreate();
  ASSERT_EQ(recMutexLock(r), 0);
  ASSERT_EQ(recMutexLock(r), 0);
  std::atomic<int> acquired{0};
  std::thread other([&] {
    EXPECT_EQ(recMutexLockTimed(r, 0), 1);
    EXPECT_EQ(recMutexLockTimed(r, 30), 1);
    EXPECT_EQ(recMutexUnlock(r), EPERM);  // not the owner: only wakes waiters
    EXPECT_EQ(recMutexLock(r), 0);
    acquired = 1;
    EXPECT_EQ(recMutexUnlock(r), 0);
  });
  // Refusing to destroy a held mutex must leave it intact: the two unlocks below still find their
  // levels.
  EXPECT_EQ(recMutexDestroy(r), EBUSY);
  EXPECT_EQ(recMutexUnlock(r), 0);
  // Gives the other thread time to get past its timed attempts and into the blocking lock. Had the
  // first unlock freed the mutex, acquired would be 1 by now.
  sysSleep(50);
  EXPECT_EQ(acquired.load(), 0);  // one level still held
  EXPECT_EQ(recMutexUnlock(r), 0);
  other.join();
  EXPECT_EQ(acquired.load(), 1);
  EXPECT_EQ(recMutexUnlock(r), EPERM);  // free now
  EXPECT_EQ(recMutexDestroy(r), 0);
}

TEST(RecursiveMutex, ExcludesUnderContention) {
  RecursiveMutex* r = recMutexCreate();
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        recMutexLock(r);
        recMutexLock(r);
        // Read and write are separate steps on a plain long, so two threads inside at once would
        // lose an increment and the sum would fall short of 4 * 2000 = 8000.
        long seen = counter;
        counter = seen + 1;
        recMutexUnlock(r);
        recMutexUnlock(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_EQ(recMutexDestroy(r), 0);
}

TEST(EventObject, PostBeforeWaitIsKeptOnce) {
  EventObject* e = eventCreate();
  EXPECT_EQ(eventPost(e), 0);
  EXPECT_EQ(eventPost(e), 0);  // not counted
  EXPECT_EQ(eventWait(e), 0);  // returns at once
  EXPECT_EQ(eventTimedWait(e, 20), EVENT_TIMEDOUT);
  eventPost(e);
  // Reset discards the kept post, so the wait with limit 0 finds nothing.
  eventReset(e);
  EXPECT_EQ(eventTimedWait(e, 0), EVENT_TIMEDOUT);
  eventPostAll(e);  // with nobody waiting, also kept once
  EXPECT_EQ(eventTimedWait(e, 0), 0);
  EXPECT_EQ(eventTimedWait(e, 0), EVENT_TIMEDOUT);
  EXPECT_EQ(eventDestroy(e), 0);
}

TEST(EventObject, TimedWaitHasSubSecondLimit) {
  EventObject* e = eventCreate();
  int64_t before = sysTickCount();
  EXPECT_EQ(eventTimedWait(e, 120), EVENT_TIMEDOUT);
  EXPECT_GE(sysTickCount() - before, 119);
  timespec deadline;
  // Turns the relative limit into the absolute time that eventWaitUntil takes.
  eventDeadline(30, &deadline);
  EXPECT_EQ(eventWaitUntil(e, &deadline), EVENT_TIMEDOUT);
  std::thread poster([e] {
    // Posting only once the main thread is counted as waiting tests the wake-up itself, not a post
    // kept from earlier. The long limit below turns a lost wake-up into a failure instead of a
    // hang.
    EXPECT_TRUE(waitForWaiters(e, 1));
    eventPost(e);
  });
  EXPECT_EQ(eventTimedWait(e, 60000), 0);
  poster.join();
  eventDestroy(e);
}

TEST(EventObject, EachPostReleasesOneWaiterAndPostAllEvery) {
  constexpr int kWaiters = 5;
  EventObject* e = eventCreate();
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(eventTimedWait(e, 60000), 0);
      released++;
    });
  // All five must be waiting before the first post. With nobody waiting, two posts would be kept
  // as one and the count of two released threads would not hold.
  ASSERT_TRUE(waitForWaiters(e, kWaiters));
  eventPost(e);
  eventPost(e);  // back to back: both count, each releases one
  ASSERT_TRUE(waitForWaiters(e, kWaiters - 2));
  // A waiter raises released only after its wait has returned, so the count can lag behind the
  // event's. The pause also lets a thread released in excess show up.
  sysSleep(30);
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(eventTimedWait(e, 0), EVENT_TIMEDOUT);  // no post left over
  eventPostAll(e);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), kWaiters);
  EXPECT_EQ(eventTimedWait(e, 0), EVENT_TIMEDOUT);
  eventDestroy(e);
}

TEST(EventObject, SpuriousWakeUpDoesNotReturn) {
  EventObject* e = eventCreate();
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    // The only post comes after the broadcast and the checks, so returned may become true only
    // then.
    eventWait(e);
    returned = true;
  });
  ASSERT_TRUE(waitForWaiters(e, 1));
  pthread_mutex_lock(&e->mutex);
  pthread_cond_broadcast(&e->cond);  // a wake-up without a post
  pthread_mutex_unlock(&e->mutex);
  sysSleep(30);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(eventDestroy(e), EBUSY);  // a thread waits
  eventPost(e);
  // The waiter must have left the event before it is destroyed; until then destroy gives EBUSY.
  waiter.join();
  EXPECT_TRUE(returned.load());
  eventDestroy(e);
}

// Counts the waiters that no post has released yet. A released thread remains in waiting until it
// wakes, so both fields are read under one lock: three waiting with one release pending gives 2.
int unreleasedWaiters(EventObject* e) {
  pthread_mutex_lock(&e->mutex);
  int n = e->waiting - e->releases;
  pthread_mutex_unlock(&e->mutex);
  return n;
}

// Every post made while a thread waits must release one: the posts and the
// waits balance and nobody is left behind. Then two threads hand a token
// back and forth, where a post often comes before the wait.
TEST(EventObject, NoLostWakeUpUnderStress) {
  constexpr int kThreads = 4, kRounds = 3000;
  EventObject* e = eventCreate();
  std::atomic<int> taken{0}, timeouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (eventTimedWait(e, 20000) != 0) timeouts++;
        taken++;
      }
    });
  }
  for (int posted = 0; posted < kThreads * kRounds;) {
    // Only this thread posts, and only when a waiter is still unreleased, so no post is spent on
    // an event that already holds one. The 12000 posts then match the 4 * 3000 waits exactly.
    if (unreleasedWaiters(e) > 0) {
      eventPost(e);
      ++posted;
    } else {
      // Lets the workers run and enter their next wait; posted does not advance here.
      sched_yield();
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(taken.load(), kThreads * kRounds);
  eventDestroy(e);

  EventObject* ping = eventCreate();
  EventObject* pong = eventCreate();
  std::atomic<int> lost{0};
  std::thread partner([&] {
    for (int i = 0; i < 10000; ++i) {
      // Each side posts only after its wait has ended, so unless a wait times out at most one post
      // is pending per event, which is all an event keeps.
      if (eventTimedWait(ping, 20000) != 0) lost++;
      eventPost(pong);
    }
  });
  for (int i = 0; i < 10000; ++i) {
    eventPost(ping);
    if (eventTimedWait(pong, 20000) != 0) lost++;
  }
  partner.join();
  EXPECT_EQ(lost.load(), 0);
  eventDestroy(ping);
  eventDestroy(pong);
}

TEST(SysWrappers, ClockAndRandom) {
  // Starting at -1 shows whether the microseconds were written at all.
  int s = 0, us = -1;
  sysTimeOfDay(&s, &us);
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 1000000);
  // The two clock reads may fall on either side of a full second.
  EXPECT_NEAR(s, sysTime(), 1);
  HTTime_setOffset(3600);  // the runtime's clock seam moves both
  EXPECT_NEAR(sysTime(), s + 3600, 2);
  sysTimeOfDay(&s, nullptr);
  EXPECT_NEAR(s, sysTime(), 1);
  // The offset outlasts this test, so it is put back to 0 for those that follow.
  HTTime_setOffset(0);

  auto sequence = [] {
    sysSeedRandom(42);
    std::vector<int> v;
    for (int i = 0; i < 8; ++i) v.push_back(sysRandom());
    return v;
  };
  std::vector<int> mine = sequence(), theirs;
  // The new thread seeds its own generator. Joining it at once makes theirs complete before the
  // comparison.
  std::thread([&] { theirs = sequence(); }).join();
  EXPECT_EQ(mine, theirs);  // per-thread generators, same seed, same sequence
  for (int x : mine) EXPECT_GE(x, 0);
  // A generator that returned one constant would pass the comparison of the two sequences; this
  // check rules that out.
  EXPECT_NE(mine[0], mine[1]);
}

}  // namespace
