// The block cache over device files in the build tree and memory devices:
// LRU order and the header cap, memory blocks, shared transfers and the
// pending-I/O time-out, addressing, holes, device removal with blocks
// still held, and many threads through a small cache.
#include <gtest/gtest.h>
#include <string.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "server/cache/block_cache.h"
#include "server/cache/lock_arrays.h"
#include "server/cache/overlapped_io.h"
#include "server/cache/store_messages.h"
#include "store_test_util.h"

namespace {

using storetest::kB;
constexpr uint32_t kCntr = 256;  // container size the cache is made with
constexpr uint16_t kDev = 7;

class BlockCache : public ::testing::Test {
 protected:
  BlockCache() : dir_("bio") {}
  ~BlockCache() override {
    if (bio_) HTCBio_Destroy(&bio_);
  }
  // A cache of `entries` entries (the first `header` of them the header
  // cap) over a device file of `blocks` blocks, block n filled with n.
  void make(uint32_t header, uint32_t data, uint32_t blocks = 2 * kCntr + 1) {
    int e = -1;
    HTCBio_Create(kB, kCntr, header, data, 1009, 1009, &bio_, &e);
    ASSERT_EQ(e, 0);
    path_ = dir_.file("dev");
    storetest::makeDeviceFile(path_, blocks);
    int fd = open(path_.c_str(), O_WRONLY);
    std::vector<unsigned char> b(kB);
    for (uint32_t n = 0; n < blocks; ++n) {
      memset(b.data(), static_cast<int>(n & 0xFF), kB);
      ASSERT_EQ(pwrite(fd, b.data(), kB, static_cast<off_t>(n) * kB), static_cast<ssize_t>(kB));
    }
    close(fd);
    HTCAioDevice* aio = nullptr;
    HTCAio_DeviceOpen(path_.c_str(), kB, blocks, &aio, &e);
    ASSERT_EQ(e, 0);
    HTCBio_AddDevice(bio_, aio, kDev, kB, blocks, &e);
    ASSERT_EQ(e, 0);
  }
  HTCDataBlock* read(uint16_t index, int* error = nullptr) {
    HTCDataBlock* b = nullptr;
    int e = -1;
    HTCBio_Read(bio_, kDev, 0, index, &b, &e);
    if (error) {
      *error = e;
    } else {
      EXPECT_EQ(e, 0) << index;
    }
    return e == 0 ? b : nullptr;
  }
  // The identities on an LRU list, head first.
  static std::vector<int> onList(const HTCBlockLru& l) {
    std::vector<int> v;
    for (HTCDataBlock* b = l.head; b; b = b->lruNext) v.push_back(b->index);
    return v;
  }

  cachetest::ScratchDir dir_;
  std::string path_;
  HTCBioCache* bio_ = nullptr;
};

TEST_F(BlockCache, ReadsAreTheDeviceBlocksAndContainerFfffIsBlockZero) {
  make(0, 4);
  HTCDataBlock* b = read(5);
  ASSERT_TRUE(b);
  // Index 5 of container 0 is device block 6.
  EXPECT_EQ(b->data[0], 6);
  EXPECT_EQ(b->data[kB - 1], 6);
  HTCBio_Release(bio_, b, 0);

  int e = -1;
  HTCBio_Read(bio_, kDev, HTC_CONTAINER_SUPER, 0, &b, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(b->data[100], 0);
  memset(b->data, 0xAB, kB);
  HTCBio_Write(bio_, b, &e);
  EXPECT_EQ(e, 0);
  HTCBio_Release(bio_, b, 0);
  unsigned char first = 0;
  int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, &first, 1, 0), 1);
  close(fd);
  EXPECT_EQ(first, 0xAB);

  // Names that do not address a block of the device.
  struct Row {
    uint16_t device, container, index;
    int error;
  } rows[] = {
      {kDev, 2, 0, HTC_E_IO},      // container 2 ends beyond the device
      {kDev, 0, kCntr, HTC_E_IO},  // an index beyond its container
      {kDev, HTC_CONTAINER_SUPER, 1, HTC_E_IO},
      {99, 0, 0, HTC_E_DEVICE_ID},
  };
  for (const Row& r : rows) {
    HTCBio_Read(bio_, r.device, r.container, r.index, &b, &e);
    EXPECT_EQ(e, r.error) << r.device << "/" << r.container << "/" << r.index;
  }
}

TEST_F(BlockCache, EvictsNoLruThenDataThenHeaderBlocksWithTheHeaderCap) {
  make(1, 2);
  HTCDataBlock* a = read(1);
  HTCDataBlock* b = read(2);
  HTCDataBlock* c = read(3);
  HTCBio_Release(bio_, a, HTC_BIO_RELEASE_NONE);
  HTCBio_Release(bio_, b, HTC_BIO_RELEASE_DATA);
  HTCBio_Release(bio_, c, HTC_BIO_RELEASE_HEADER);
  EXPECT_EQ(onList(bio_->noLru), std::vector<int>{1});
  EXPECT_EQ(onList(bio_->dataLru), std::vector<int>{2});
  EXPECT_EQ(onList(bio_->headerLru), std::vector<int>{3});

  // The no-LRU block goes first. A second header block exceeds the cap of
  // one: the oldest header block becomes the newest data block.
  HTCDataBlock* d = read(4);
  EXPECT_EQ(onList(bio_->noLru), std::vector<int>{});
  HTCBio_Release(bio_, d, HTC_BIO_RELEASE_HEADER);
  EXPECT_EQ(onList(bio_->headerLru), std::vector<int>{4});
  EXPECT_EQ(onList(bio_->dataLru), (std::vector<int>{3, 2}));

  // Then the data blocks, oldest first, and the header block last.
  HTCDataBlock* x = read(10);
  EXPECT_EQ(onList(bio_->dataLru), std::vector<int>{3});
  HTCDataBlock* y = read(11);
  EXPECT_EQ(onList(bio_->dataLru), std::vector<int>{});
  EXPECT_EQ(onList(bio_->headerLru), std::vector<int>{4});
  HTCDataBlock* z = read(12);
  EXPECT_EQ(onList(bio_->headerLru), std::vector<int>{});
  EXPECT_EQ(z->data[0], 13);
  for (HTCDataBlock* blk : {x, y, z}) HTCBio_Release(bio_, blk, 0);
}

TEST_F(BlockCache, MemoryBlocksReadAsZerosAreNeverReusedAndMakeNoIo) {
  make(0, 1);
  int e = -1;
  HTCBio_AddMemoryDevice(bio_, HTC_DEVICE_MEMORY, kB, kCntr + 1, &e);
  ASSERT_EQ(e, 0);
  storetest::TransferHook hook;
  HTCDataBlock* m = nullptr;
  HTCBio_Read(bio_, HTC_DEVICE_MEMORY, 0, 3, &m, &e);
  ASSERT_EQ(e, 0);
  std::vector<unsigned char> zeros(kB, 0);
  EXPECT_EQ(memcmp(m->data, zeros.data(), kB), 0);
  memset(m->data, 0x5A, kB);
  HTCBio_Write(bio_, m, &e);
  EXPECT_EQ(e, 0);
  HTCBio_Release(bio_, m, HTC_BIO_RELEASE_DATA);
  // More memory blocks than the cache has entries: each gets a new one.
  for (uint16_t i = 10; i < 40; ++i) {
    HTCDataBlock* other = nullptr;
    HTCBio_Read(bio_, HTC_DEVICE_MEMORY, 0, i, &other, &e);
    ASSERT_EQ(e, 0);
    HTCBio_Release(bio_, other, HTC_BIO_RELEASE_DATA);
  }
  HTCBio_Read(bio_, HTC_DEVICE_MEMORY, 0, 3, &m, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(m->data[kB / 2], 0x5A);
  HTCBio_Release(bio_, m, 0);
  EXPECT_EQ(hook->calls.size(), 0u);
  EXPECT_GE(bio_->memoryLru.count, 31u);
}

TEST_F(BlockCache, InvalidatedBlocksAreWrittenWithoutIoAndHolesAreSkipped) {
  make(0, 4);
  storetest::TransferHook hook;
  HTCDataBlock* list[3] = {nullptr, HTC_BIO_HOLE, nullptr};
  int e = -1;
  HTCBio_FindOrAllocList(bio_, kDev, 0, 20, &list[0], 1, &e);
  ASSERT_EQ(e, 0);
  HTCBio_FindOrAllocList(bio_, kDev, 0, 21, &list[2], 1, &e);
  ASSERT_EQ(e, 0);
  HTCBio_Invalidate(bio_, list[0]);
  HTCBio_Invalidate(bio_, list[2]);
  HTCBio_WriteList(bio_, list, 3, &e);
  EXPECT_EQ(e, 0);
  HTCBio_ReleaseList(bio_, list, 3, 0);
  EXPECT_EQ(hook->count(1), 0u);
  // Released invalidated entries are available again.
  EXPECT_EQ(bio_->availCount, 4u);

  HTCDataBlock* holes[2] = {HTC_BIO_HOLE, HTC_BIO_HOLE};
  HTCBio_StartWriteList(bio_, holes, 2, &e);
  EXPECT_EQ(e, 0);
  HTCBio_WaitList(bio_, holes, 2, &e);
  EXPECT_EQ(e, 0);
  HTCBio_ReleaseList(bio_, holes, 2, 0);
  EXPECT_TRUE(hook->calls.empty());
}

TEST_F(BlockCache, TwoReadersOfOneBlockShareOneTransfer) {
  make(0, 4);
  storetest::TransferHook hook;
  const off_t at = 9 * static_cast<off_t>(kB);
  hook->hold = [at](const storetest::Transfers::Call& c) { return c.offset == at; };
  HTCDataBlock* got[2] = {nullptr, nullptr};
  int errors[2] = {-1, -1};
  std::thread t0([&] { HTCBio_Read(bio_, kDev, 0, 8, &got[0], &errors[0]); });
  std::thread t1([&] { HTCBio_Read(bio_, kDev, 0, 8, &got[1], &errors[1]); });
  while (hook->count(0, at) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  hook->release();
  t0.join();
  t1.join();
  EXPECT_EQ(errors[0], 0);
  EXPECT_EQ(errors[1], 0);
  ASSERT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0]->data[0], 9);
  EXPECT_EQ(got[0]->refCount.load(), 2u);
  EXPECT_EQ(hook->count(0, at), 1u);
  HTCBio_Release(bio_, got[0], 0);
  HTCBio_Release(bio_, got[1], 0);
}

TEST_F(BlockCache, AWaitForAnotherThreadsTransferEndsWithError28) {
  make(0, 4);
  int saved = HTC_Cond_PendingIoSeconds();
  HTC_Cond_SetPendingIoSeconds(1);
  storetest::TransferHook hook;
  const off_t at = 31 * static_cast<off_t>(kB);
  hook->hold = [at](const storetest::Transfers::Call& c) { return c.offset == at; };
  // This thread starts the read and does not collect it yet.
  HTCDataBlock* mine = nullptr;
  int e = -1;
  HTCBio_StartRead(bio_, kDev, 0, 30, &mine, &e);
  ASSERT_EQ(e, 0);
  int waited = -1;
  std::thread other([&] {
    HTCDataBlock* b = nullptr;
    HTCBio_Read(bio_, kDev, 0, 30, &b, &waited);
  });
  other.join();
  EXPECT_EQ(waited, HTC_E_IO);
  hook->release();
  HTCBio_WaitRead(bio_, mine, &e);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(mine->data[0], 31);
  HTCBio_Release(bio_, mine, 0);
  HTC_Cond_SetPendingIoSeconds(saved);
}

// A transfer that has ended is collected by the next thread that needs
// the block when its starter has not come back for it (a reader holding
// blocks it read ahead); the starter's own wait then just reports it.
TEST_F(BlockCache, AnEndedTransferIsCollectedByTheNextThreadThatNeedsIt) {
  make(0, 4);
  int saved = HTC_Cond_PendingIoSeconds();
  HTC_Cond_SetPendingIoSeconds(1);
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed read" : "read");
    const uint16_t index = fails ? 60 : 50;
    storetest::TransferHook hook;
    hook->fail = [fails](const storetest::Transfers::Call&) { return fails; };
    HTCDataBlock* mine = nullptr;
    int e = -1;
    HTCBio_StartRead(bio_, kDev, 0, index, &mine, &e);
    ASSERT_EQ(e, 0);
    while (hook->count(0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the transfer ends
    HTCDataBlock* theirs = nullptr;
    int got = -1;
    std::thread other([&] { HTCBio_Read(bio_, kDev, 0, index, &theirs, &got); });
    other.join();
    HTCBio_WaitRead(bio_, mine, &e);
    if (fails) {
      EXPECT_EQ(got, HTC_SYSTEM_ERROR + EIO);
      EXPECT_EQ(e, HTC_SYSTEM_ERROR + EIO);
    } else {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(e, 0);
      ASSERT_EQ(theirs, mine);
      EXPECT_EQ(mine->data[0], 51);
      HTCBio_Release(bio_, theirs, 0);
    }
    HTCBio_Release(bio_, mine, 0);
  }
  HTC_Cond_SetPendingIoSeconds(saved);
}

TEST_F(BlockCache, AFailedReadIsReadAgainByTheNextReader) {
  make(0, 4);
  storetest::TransferHook hook;
  std::atomic<int> failures{1};
  hook->fail = [&](const storetest::Transfers::Call& c) { return c.write == 0 && failures-- > 0; };
  int e = -1;
  EXPECT_EQ(read(40, &e), nullptr);
  EXPECT_EQ(e, HTC_SYSTEM_ERROR + EIO);
  HTCDataBlock* b = read(40);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data[0], 41);
  HTCBio_Release(bio_, b, 0);
}

TEST_F(BlockCache, RemovingADeviceKeepsTheBlocksStillHeld) {
  make(0, 2);
  HTCDataBlock* held = read(3);
  ASSERT_TRUE(held);
  HTCDataBlock* loose = read(4);
  HTCBio_Release(bio_, loose, HTC_BIO_RELEASE_DATA);
  HTCBio_RemoveDevice(bio_, kDev);
  EXPECT_EQ(HTCBio_LookupDevice(bio_, kDev), nullptr);
  // The held entry keeps its data while memory blocks take every entry
  // the cache can give.
  int e = -1;
  HTCBio_AddMemoryDevice(bio_, 50, kB, kCntr + 1, &e);
  ASSERT_EQ(e, 0);
  std::vector<HTCDataBlock*> taken;
  for (uint16_t i = 0; i < 8; ++i) {
    HTCDataBlock* m = nullptr;
    HTCBio_Read(bio_, 50, 0, i, &m, &e);
    ASSERT_EQ(e, 0);
    EXPECT_NE(m, held);
    taken.push_back(m);
  }
  EXPECT_EQ(held->data[0], 4);
  EXPECT_EQ(held->data[kB - 1], 4);
  // Its last release makes it available.
  HTCBio_Release(bio_, held, 0);
  EXPECT_TRUE(held->state & HTC_BIO_AVAIL);
  for (HTCDataBlock* m : taken) HTCBio_Release(bio_, m, 0);
}

// The blocks of a list that lie next to each other and need a transfer go
// to the device as one, at most HTC_IO_MAX_VECTOR blocks long; a block
// already valid or a hole ends a run. Each block still gets its own data.
TEST_F(BlockCache, ContiguousBlocksOfAListMoveInOneTransfer) {
  make(0, 300);
  using Span = std::pair<off_t, size_t>;
  auto spans = [](storetest::Transfers& t, int write) {
    std::vector<Span> out;
    std::lock_guard<std::mutex> g(t.mutex);
    for (const storetest::Transfers::Call& c : t.calls) {
      if (c.write == write) out.emplace_back(c.offset / kB, c.bytes / kB);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  HTCDataBlock* cached = read(5);  // device block 6
  {
    storetest::TransferHook hook;
    HTCDataBlock* list[10] = {};
    int e = -1;
    HTCBio_ReadList(bio_, kDev, 0, 0, list, 10, &e);
    ASSERT_EQ(e, 0);
    EXPECT_EQ(spans(*hook, 0), (std::vector<Span>{{1, 5}, {7, 4}}));
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(list[i]->data[0], i + 1) << i;
      EXPECT_EQ(list[i]->data[kB - 1], i + 1) << i;
    }
    HTCBio_ReleaseList(bio_, list, 10, 0);
  }
  HTCBio_Release(bio_, cached, 0);

  std::vector<HTCDataBlock*> list(200);
  int e = -1;
  HTCBio_FindOrAllocList(bio_, kDev, 1, 0, list.data(), 200, &e);
  ASSERT_EQ(e, 0);
  for (int i = 0; i < 200; ++i) memset(list[i]->data, 0xA0 ^ i, kB);
  HTCDataBlock* skipped = list[50];
  list[50] = HTC_BIO_HOLE;
  {
    storetest::TransferHook hook;
    HTCBio_WriteList(bio_, list.data(), 200, &e);
    ASSERT_EQ(e, 0);
    // Container 1 starts at device block kCntr + 1.
    const off_t base = kCntr + 1;
    EXPECT_EQ(spans(*hook, 1), (std::vector<Span>{{base, 50}, {base + 51, 128}, {base + 179, 21}}));
  }
  list[50] = skipped;
  HTCBio_Invalidate(bio_, skipped);
  HTCBio_ReleaseList(bio_, list.data(), 200, 0);
  int fd = open(path_.c_str(), O_RDONLY);
  std::vector<unsigned char> b(kB);
  for (int i : {0, 49, 51, 178, 179, 199}) {
    ASSERT_EQ(pread(fd, b.data(), kB, static_cast<off_t>(kCntr + 1 + i) * kB), static_cast<ssize_t>(kB));
    EXPECT_EQ(b[0], static_cast<unsigned char>(0xA0 ^ i)) << i;
    EXPECT_EQ(b[kB - 1], static_cast<unsigned char>(0xA0 ^ i)) << i;
  }
  close(fd);
}

// A merged transfer that fails or moves fewer bytes than asked fails every
// block it carries, each collected on its own; the blocks read again
// afterwards hold their data.
TEST_F(BlockCache, AMergedTransferThatFailsOrComesUpShortFailsEachOfItsBlocks) {
  make(0, 64);
  struct Row {
    int write;
    bool cut;
    int error;
  };
  const Row rows[] = {
      {0, false, HTC_SYSTEM_ERROR + EIO}, {0, true, HTC_E_IO}, {1, false, HTC_SYSTEM_ERROR + EIO}, {1, true, HTC_E_IO}};
  constexpr uint32_t kRun = 8;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "write " << r.write << " cut " << r.cut);
    storetest::TransferHook hook;
    std::atomic<int> left{1};
    auto once = [&](const storetest::Transfers::Call& c) { return c.write == r.write && left-- > 0; };
    if (r.cut) {
      hook->cut = once;
    } else {
      hook->fail = once;
    }
    HTCDataBlock* list[kRun] = {};
    int e = -1;
    const uint16_t first = static_cast<uint16_t>(20 + (r.write ? 40 : 0) + (r.cut ? 10 : 0));
    if (r.write) {
      HTCBio_FindOrAllocList(bio_, kDev, 0, first, list, kRun, &e);
      ASSERT_EQ(e, 0);
      for (HTCDataBlock* b : list) memset(b->data, 0x5A, kB);
      HTCBio_StartWriteList(bio_, list, kRun, &e);
    } else {
      HTCBio_StartReadList(bio_, kDev, 0, first, list, kRun, &e);
    }
    ASSERT_EQ(e, 0);
    for (HTCDataBlock* b : list) {
      if (r.write) {
        HTCBio_Wait(bio_, b, &e);
      } else {
        HTCBio_WaitRead(bio_, b, &e);
      }
      EXPECT_EQ(e, r.error) << b->index;
      EXPECT_EQ(b->ioError, r.error) << b->index;
      EXPECT_FALSE(b->state.load() & (HTC_BIO_VALID | HTC_BIO_READING | HTC_BIO_WRITING)) << b->index;
    }
    EXPECT_EQ(hook->calls.size(), 1u);
    HTCBio_ReleaseList(bio_, list, kRun, 0);
    // Read again, in one transfer, from what the device holds: a short
    // write has put its first block there.
    HTCBio_ReadList(bio_, kDev, 0, first, list, kRun, &e);
    ASSERT_EQ(e, 0);
    EXPECT_EQ(hook->calls.size(), 2u);
    for (uint32_t i = 0; i < kRun; ++i) {
      unsigned char want = r.write && r.cut && i == 0 ? 0x5A : static_cast<unsigned char>(first + i + 1);
      EXPECT_EQ(list[i]->data[0], want) << i;
    }
    HTCBio_ReleaseList(bio_, list, kRun, 0);
  }
}

// Threads read and rewrite blocks of a device through a cache much
// smaller than the blocks they use: every read sees the block's own
// contents, and nothing fails.
TEST_F(BlockCache, ManyThreadsThroughASmallCache) {
  make(2, 6);
  constexpr int kThreads = 8;
  constexpr int kOps = 1500;
  constexpr uint16_t kBlocks = 48;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int op = 0; op < kOps; ++op) {
        uint16_t index = static_cast<uint16_t>(rng() % kBlocks);
        unsigned char want = static_cast<unsigned char>(index + 1);
        int e = -1;
        switch (rng() % 4) {
          case 0: {
            // A block readers share is rewritten from its read copy (a block
            // found or made without reading belongs to its maker until it
            // is written).
            HTCDataBlock* b = nullptr;
            HTCBio_Read(bio_, kDev, 0, index, &b, &e);
            if (e) {
              ++failed;
              break;
            }
            memset(b->data, want, kB);
            HTCBio_Write(bio_, b, &e);
            if (e) ++failed;
            HTCBio_Release(bio_, b, HTC_BIO_RELEASE_DATA);
            break;
          }
          case 1: {
            HTCDataBlock* b = nullptr;
            HTCBio_Read(bio_, kDev, 0, index, &b, &e);
            if (e) {
              ++failed;
              break;
            }
            HTCBio_Invalidate(bio_, b);
            HTCBio_Release(bio_, b, 0);
            break;
          }
          default: {
            HTCDataBlock* list[2] = {};
            uint16_t first = index < kBlocks - 1 ? index : kBlocks - 2;
            HTCBio_ReadList(bio_, kDev, 0, first, list, 2, &e);
            if (e) {
              ++failed;
              break;
            }
            for (int i = 0; i < 2; ++i) {
              unsigned char expect = static_cast<unsigned char>(first + i + 1);
              if (list[i]->data[0] != expect || list[i]->data[kB - 1] != expect) ++wrong;
            }
            HTCBio_ReleaseList(bio_, list, 2, static_cast<int>(rng() % 3));
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Every entry is back on a list.
  EXPECT_EQ(bio_->noLru.count + bio_->dataLru.count + bio_->headerLru.count + bio_->availCount, bio_->entryCount);
}

}  // namespace

namespace {

// The readers of a hot block hold it over one another, so its count moves
// through 0, 1 and more while other threads push the rest of a small cache
// through its LRU lists: the hot block is never taken from a holder, and
// once all have let go every entry is back on a list, the hot one too.
TEST_F(BlockCache, AHotBlockHeldAndLetGoByManyThreadsWhileOthersEvict) {
  make(1, 4);
  constexpr uint16_t kHot = 5;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 3);
      for (int op = 0; op < 3000; ++op) {
        int e = -1;
        HTCDataBlock* b = nullptr;
        const bool hot = t < 6;
        const uint16_t index = hot ? kHot : static_cast<uint16_t>(10 + rng() % 40);
        if (hot && rng() % 2) {
          HTCDataBlock* list[1] = {};
          HTCBio_ReadList(bio_, kDev, 0, index, list, 1, &e);
          b = list[0];
        } else {
          HTCBio_Read(bio_, kDev, 0, index, &b, &e);
        }
        if (e) {
          ++failed;
          continue;
        }
        const unsigned char want = static_cast<unsigned char>(index + 1);
        if (rng() % 4 == 0) {
          HTCBio_Reference(bio_, b);
          HTCBio_Release(bio_, b, HTC_BIO_RELEASE_HEADER);
        }
        if (b->data[0] != want || b->data[kB - 1] != want) ++wrong;
        HTCBio_Release(bio_, b, static_cast<int>(rng() % 3));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(bio_->noLru.count + bio_->dataLru.count + bio_->headerLru.count + bio_->availCount, bio_->entryCount);
  HTCDataBlock* hot = nullptr;
  int e = -1;
  HTCBio_Read(bio_, kDev, 0, kHot, &hot, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(hot->refCount.load(), 1u);
  HTCBio_Release(bio_, hot, HTC_BIO_RELEASE_DATA);
}

}  // namespace
