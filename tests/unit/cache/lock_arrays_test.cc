// Striped mutex, condition and reader-writer lock arrays.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cache_test_util.h"
#include "server/cache/lock_arrays.h"
#include "server/cache/store_messages.h"

namespace {

class LockArrays : public ::testing::Test {
 protected:
  void SetUp() override {
    int e = -1;
    HTC_RWLockArray_Init(4, 16, &rw_, &e);
    ASSERT_EQ(e, 0);
  }
  void TearDown() override { HTC_RWLockArray_Destroy(&rw_); }

  // Waits until `n` threads are inside an obtain call of index i.
  void waitForWaiters(uint32_t i, uint32_t n) {
    for (;;) {
      HTC_Mutex_Lock(i, &rw_.mutexes);
      uint32_t waiting = rw_.table[i % rw_.states].waiting;
      HTC_Mutex_Unlock(i, &rw_.mutexes);
      if (waiting >= n) return;
      usleep(1000);
    }
  }

  HTCRWLockArray rw_;
};

TEST_F(LockArrays, IndexesShareStripesButNotStates) {
  // 3 and 3 + 4 share mutex stripe 3 but have lock states of their own.
  HTC_RWLock_ObtainWrite(3, &rw_);
  EXPECT_EQ(HTC_RWLock_Owner(3, &rw_), pthread_self());
  std::thread reader([&] {
    HTC_RWLock_ObtainRead(7, &rw_);
    HTC_RWLock_ReleaseRead(7, &rw_);
  });
  reader.join();  // would hang if the writer on 3 blocked it
  // 3 + 16 is the same state as 3: a reader of it waits for the writer.
  std::atomic<bool> got{false};
  std::thread blocked([&] {
    HTC_RWLock_ObtainRead(19, &rw_);
    got = true;
    HTC_RWLock_ReleaseRead(19, &rw_);
  });
  waitForWaiters(3, 1);
  EXPECT_FALSE(got);
  HTC_RWLock_ReleaseWrite(3, &rw_);
  blocked.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(HTC_RWLock_Owner(3, &rw_), pthread_t{});
}

TEST_F(LockArrays, AWriterWaitsForEveryReader) {
  HTC_RWLock_ObtainRead(5, &rw_);
  std::thread second([&] { HTC_RWLock_ObtainRead(5, &rw_); });  // not kept out by the first
  second.join();
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    HTC_RWLock_ObtainWrite(5, &rw_);
    writing = true;
    HTC_RWLock_ReleaseWrite(5, &rw_);
  });
  waitForWaiters(5, 1);
  HTC_RWLock_ReleaseRead(5, &rw_);
  EXPECT_FALSE(writing);
  EXPECT_EQ(HTC_RWLock_Owner(5, &rw_), pthread_t{});
  HTC_RWLock_ReleaseRead(5, &rw_);
  writer.join();
  EXPECT_TRUE(writing);
}

TEST_F(LockArrays, ReadersRunBeforeWaitingWritersAfterAWrite) {
  HTC_RWLock_ObtainWrite(2, &rw_);
  std::atomic<int> order{0};
  std::atomic<int> readerAt{0}, writerAt{0};
  std::thread writer([&] {
    HTC_RWLock_ObtainWrite(2, &rw_);
    writerAt = ++order;
    HTC_RWLock_ReleaseWrite(2, &rw_);
  });
  waitForWaiters(2, 1);
  std::thread reader([&] {
    HTC_RWLock_ObtainRead(2, &rw_);
    readerAt = ++order;
    HTC_RWLock_ReleaseRead(2, &rw_);
  });
  waitForWaiters(2, 2);
  HTC_RWLock_ReleaseWrite(2, &rw_);
  reader.join();
  writer.join();
  EXPECT_EQ(readerAt, 1);
  EXPECT_EQ(writerAt, 2);
}

// Readers take a state without its stripe while no writer holds it; under
// a mix of readers and writers on one state (and on a neighbour sharing its
// stripe) a writer is always alone, readers never meet a writer, and
// nobody is left waiting.
TEST_F(LockArrays, ManyReadersAndWritersOfOneStateStayExclusive) {
  std::atomic<int> readersIn{0}, writersIn{0}, faults{0};
  std::atomic<long> reads{0}, writes{0};
  auto reader = [&](uint32_t index) {
    for (int i = 0; i < 20000; ++i) {
      HTC_RWLock_ObtainRead(index, &rw_);
      if (index == 1) {
        readersIn.fetch_add(1);
        if (writersIn.load() != 0) faults.fetch_add(1);
        readersIn.fetch_sub(1);
      }
      HTC_RWLock_ReleaseRead(index, &rw_);
      reads.fetch_add(1);
    }
  };
  auto writer = [&] {
    for (int i = 0; i < 2000; ++i) {
      HTC_RWLock_ObtainWrite(1, &rw_);
      if (writersIn.fetch_add(1) != 0 || readersIn.load() != 0) faults.fetch_add(1);
      EXPECT_EQ(HTC_RWLock_Owner(1, &rw_), pthread_self());
      writersIn.fetch_sub(1);
      HTC_RWLock_ReleaseWrite(1, &rw_);
      writes.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back(reader, 1u);
  threads.emplace_back(reader, 5u);  // same stripe, a state of its own
  for (int i = 0; i < 3; ++i) threads.emplace_back(writer);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(reads.load(), 7 * 20000);
  EXPECT_EQ(writes.load(), 3 * 2000);
  // Free again: a writer gets it at once, then a reader.
  HTC_RWLock_ObtainWrite(1, &rw_);
  HTC_RWLock_ReleaseWrite(1, &rw_);
  HTC_RWLock_ObtainRead(1, &rw_);
  HTC_RWLock_ReleaseRead(1, &rw_);
  EXPECT_EQ(rw_.table[1].waiting, 0u);
}

TEST_F(LockArrays, MutexStripesRecordTheirOwner) {
  HTCMutexArray m;
  int e = -1;
  HTC_MutexArray_Init(8, &m, &e);
  ASSERT_EQ(e, 0);
  HTC_Mutex_Lock(0x12345679, &m);  // stripe 1
  EXPECT_EQ(HTC_Mutex_Owner(1, &m), pthread_self());
  EXPECT_EQ(HTC_Mutex_Owner(2, &m), pthread_t{});
  HTC_Mutex_Unlock(9, &m);
  EXPECT_EQ(HTC_Mutex_Owner(1, &m), pthread_t{});
  HTC_MutexArray_Destroy(&m);

  HTC_MutexArray_Init(0, &m, &e);
  EXPECT_EQ(e, EINVAL);
  HTCRWLockArray rw;
  HTC_RWLockArray_Init(16, 24, &rw, &e);  // states not a multiple of the stripes
  EXPECT_EQ(e, EINVAL);
}

TEST(LockArrayWaits, TimedWaitsEndWithError28) {
  cachetest::CollectPrinters printers(HTC_TRACE_LOCKS);
  HTCMutexArray m;
  HTCCondArray c;
  int e = -1;
  HTC_MutexArray_Init(4, &m, &e);
  HTC_CondArray_Init(4, &c, &e);

  HTC_Mutex_Lock(6, &m);
  HTC_Cond_ArrayTimedWait(6, &c, &m, 0, &e);
  EXPECT_EQ(e, HTC_E_IO);
  EXPECT_EQ(HTC_Mutex_Owner(6, &m), pthread_self());  // held again
  HTC_Cond_ArrayTimedWaitEx(6, &c, &m, 1, &e);        // 1/1024 s
  EXPECT_EQ(e, HTC_E_IO);
  HTC_Cond_ArrayTimedWait(6, &c, nullptr, 0, &e);
  EXPECT_EQ(e, HTC_E_IO);

  // The pending-I/O wait gives up after its (shortened) limit.
  HTC_Cond_SetPendingIoSeconds(1);
  HTC_Cond_ArrayWait(6, &c, &m, 1, &e);
  HTC_Cond_SetPendingIoSeconds(HTC_PENDING_IO_SECONDS);
  EXPECT_EQ(e, HTC_E_IO);
  EXPECT_TRUE(cachetest::CollectPrinters::traced("E timeout waiting for pending IO on index 6\n"));

  // A broadcast ends a long wait: the broadcaster can take the stripe only
  // once the waiter waits.
  std::thread waker([&] {
    HTC_Mutex_Lock(6, &m);
    HTC_Cond_Broadcast(6, &c);
    HTC_Mutex_Unlock(6, &m);
  });
  HTC_Cond_ArrayTimedWait(6, &c, &m, 600, &e);
  EXPECT_EQ(e, 0);
  HTC_Mutex_Unlock(6, &m);
  waker.join();

  EXPECT_TRUE(cachetest::CollectPrinters::traced("> HTC_Mutex_Lock: index 6, array "));
  EXPECT_TRUE(cachetest::CollectPrinters::traced("E index % size = 2\n"));
  HTC_CondArray_Destroy(&c);
  HTC_MutexArray_Destroy(&m);
}

TEST(LockArrayWaits, StripeIndexIsTheIdsFirstWordBigEndian) {
  const unsigned char id[20] = {0x12, 0x34, 0x56, 0x78, 0xFF};
  EXPECT_EQ(HTC_LockIndex(id), 0x12345678u);
}

}  // namespace
