// The header cache over device files and memory devices: headers written
// and read back where the format puts them, keep before plain eviction,
// replacing a header another thread holds, list writes that read only the
// blocks they do not fill, unordered writes, memory-only headers, and
// many threads on one small cache.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "server/cache/block_cache.h"
#include "server/cache/header_cache.h"
#include "server/cache/overlapped_io.h"
#include "server/cache/store_messages.h"
#include "store_test_util.h"

namespace {

using storetest::kB;
constexpr uint32_t kCntr = 256;
constexpr uint32_t kHpb = kB / 64;                      // 128 headers a block
constexpr uint32_t kDataBlocks = kCntr - kCntr / kHpb;  // 254
constexpr uint32_t kBlocks = 3 * kCntr + 1;

// The header the tests store in a slot: its identity repeated.
void pattern(uint16_t device, uint16_t container, uint16_t slot, unsigned char* out) {
  for (int i = 0; i < HTC_HEADER_SIZE; i += 8) {
    HTCLe_put16(out + i, device);
    HTCLe_put16(out + i + 2, container);
    HTCLe_put16(out + i + 4, slot);
    HTCLe_put16(out + i + 6, 0x5A5A);
  }
}

bool hasPattern(const HTCHeaderBuffer* b) {
  unsigned char want[HTC_HEADER_SIZE];
  pattern(b->deviceId, b->container, b->index, want);
  return memcmp(want, b->header, HTC_HEADER_SIZE) == 0;
}

off_t slotOffset(uint16_t container, uint16_t slot) {
  uint64_t block = 1 + static_cast<uint64_t>(container) * kCntr + kDataBlocks + slot / kHpb;
  return static_cast<off_t>(block * kB + (slot % kHpb) * 64);
}

class HeaderCache : public ::testing::Test {
 protected:
  HeaderCache() : dir_("hio") {}
  ~HeaderCache() override { destroy(); }
  void destroy() {
    if (hio_) HTCHio_Destroy(&hio_);
    if (bio_) HTCBio_Destroy(&bio_);
  }
  // Caches over `devices` device files with ids 1, 2, ...
  void make(uint32_t hdrCacheSize, int devices = 1, bool fresh = true) {
    int e = -1;
    HTCBio_Create(kB, kCntr, 4, 16, 1009, 1009, &bio_, &e);
    ASSERT_EQ(e, 0);
    for (int d = 0; d < devices; ++d) {
      std::string path = dir_.file("dev" + std::to_string(d));
      if (fresh) storetest::makeDeviceFile(path, kBlocks);
      HTCAioDevice* aio = nullptr;
      HTCAio_DeviceOpen(path.c_str(), kB, kBlocks, &aio, &e);
      ASSERT_EQ(e, 0);
      fds_[aio->fd] = static_cast<uint16_t>(d + 1);
      HTCBio_AddDevice(bio_, aio, static_cast<uint16_t>(d + 1), kB, kBlocks, &e);
      ASSERT_EQ(e, 0);
    }
    HTCHio_Create(bio_, kB, kCntr, hdrCacheSize, 1009, 0, &hio_, &e);
    ASSERT_EQ(e, 0);
  }
  // Fresh buffers for slots [first, first + n) of a container, each
  // holding its pattern; the caller writes and releases them.
  std::vector<HTCHeaderBuffer*> fresh(uint16_t device, uint16_t container, uint16_t first, uint32_t n) {
    std::vector<HTCHeaderBuffer*> list(n);
    int e = -1;
    HTCHio_AllocList(hio_, list.data(), n, &e);
    EXPECT_EQ(e, 0);
    HTCHio_InsertList(hio_, device, container, first, list.data(), n, &e);
    EXPECT_EQ(e, 0);
    for (HTCHeaderBuffer* b : list) pattern(device, container, b->index, b->header);
    return list;
  }
  std::vector<unsigned char> onDisk(int device, uint16_t container, uint16_t slot) {
    std::vector<unsigned char> b(HTC_HEADER_SIZE);
    int fd = open(dir_.file("dev" + std::to_string(device - 1)).c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), HTC_HEADER_SIZE, slotOffset(container, slot)), HTC_HEADER_SIZE);
    close(fd);
    return b;
  }
  bool patternOnDisk(int device, uint16_t container, uint16_t slot) {
    unsigned char want[HTC_HEADER_SIZE];
    pattern(static_cast<uint16_t>(device), container, slot, want);
    return memcmp(onDisk(device, container, slot).data(), want, HTC_HEADER_SIZE) == 0;
  }

  cachetest::ScratchDir dir_;
  HTCBioCache* bio_ = nullptr;
  HTCHioCache* hio_ = nullptr;
  std::map<int, uint16_t> fds_;
};

TEST_F(HeaderCache, HeadersAreWrittenWhereTheFormatPutsThemAndReadBack) {
  make(16);
  const uint16_t slots[] = {0, 1, 127, 128, 255};
  for (uint16_t s : slots) {
    std::vector<HTCHeaderBuffer*> one = fresh(1, 1, s, 1);
    int e = -1;
    EXPECT_FALSE(HTCHio_IsOnDisk(hio_, one[0]));
    HTCHio_Write(hio_, one[0], &e);
    EXPECT_EQ(e, 0);
    EXPECT_TRUE(HTCHio_IsOnDisk(hio_, one[0]));
    HTCHio_Release(hio_, one[0], 0);
  }
  destroy();
  for (uint16_t s : slots) EXPECT_TRUE(patternOnDisk(1, 1, s)) << s;
  make(16, 1, false);
  for (uint16_t s : slots) {
    HTCHeaderBuffer* b = nullptr;
    int e = -1;
    HTCHio_Read(hio_, 1, 1, s, &b, &e);
    ASSERT_EQ(e, 0);
    EXPECT_TRUE(hasPattern(b)) << s;
    HTCHio_Release(hio_, b, 0);
  }
}

TEST_F(HeaderCache, AKeptHeaderOutlivesTheEvictionOfEveryPlainOne) {
  make(1);
  HTCHeaderBuffer* kept = nullptr;
  int e = -1;
  HTCHio_Read(hio_, 1, 0, 7, &kept, &e);
  ASSERT_EQ(e, 0);
  HTCHio_Release(hio_, kept, 1);
  uint32_t total = hio_->total;
  for (uint32_t i = 0; i < 3 * total; ++i) {
    HTCHeaderBuffer* b = nullptr;
    HTCHio_Read(hio_, 1, static_cast<uint16_t>(1 + i / 200), static_cast<uint16_t>(i % 200), &b, &e);
    ASSERT_EQ(e, 0);
    HTCHio_Release(hio_, b, 0);
  }
  EXPECT_EQ(hio_->total, total);  // buffers were reused, none made
  EXPECT_EQ(kept->index, 7);
  EXPECT_TRUE(kept->state & HTC_HIO_KEEP);
  EXPECT_FALSE(kept->state & HTC_HIO_UNHASHED);
}

TEST_F(HeaderCache, InsertReplacesAHeaderThatAnotherHolderKeeps) {
  make(16);
  HTCHeaderBuffer* old = nullptr;
  int e = -1;
  HTCHio_Read(hio_, 1, 2, 9, &old, &e);
  ASSERT_EQ(e, 0);
  std::vector<HTCHeaderBuffer*> replacement = fresh(1, 2, 9, 1);
  EXPECT_TRUE(old->state & HTC_HIO_UNHASHED);
  HTCHeaderBuffer* now = nullptr;
  HTCHio_Read(hio_, 1, 2, 9, &now, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(now, replacement[0]);
  EXPECT_TRUE(hasPattern(now));
  HTCHio_Release(hio_, old, 0);
  EXPECT_EQ(old->state.load(), HTC_HIO_FREE);
  HTCHio_Release(hio_, now, 0);
  HTCHio_Release(hio_, replacement[0], 0);
}

TEST_F(HeaderCache, AListWriteReadsOnlyTheBlocksItDoesNotFill) {
  make(16);
  struct Row {
    uint16_t container, first;
    uint32_t count;
    size_t reads;
  } rows[] = {
      {0, 0, kHpb, 0},         // one whole block
      {1, 1, kHpb - 1, 1},     // starts at slot 1
      {2, 0, 2 * kHpb, 0},     // two whole blocks
      {0, kHpb, kHpb - 5, 1},  // a block of container 0 not filled to its end
  };
  for (const Row& r : rows) {
    storetest::TransferHook hook;
    std::vector<HTCHeaderBuffer*> list = fresh(1, r.container, r.first, r.count);
    int e = -1;
    HTCHio_WriteList(hio_, list.data(), r.count, &e);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(hook->count(0), r.reads) << r.container << "/" << r.first;
    size_t blockWrites = 0;
    for (const storetest::Transfers::Call& c : hook->perBlock(kB)) blockWrites += c.write;
    EXPECT_EQ(blockWrites, (r.count + kHpb - 1) / kHpb) << r.container << "/" << r.first;
    HTCHio_ReleaseList(hio_, list.data(), r.count, 0);
    EXPECT_TRUE(patternOnDisk(1, r.container, static_cast<uint16_t>(r.first + r.count - 1)));
  }
}

TEST_F(HeaderCache, AHoleInAListWriteKeepsWhatItsSlotHoldsOnTheDevice) {
  make(16);
  // Slot 5 holds its header on the device; a list write of its whole block
  // with a hole there must not overwrite it.
  std::vector<HTCHeaderBuffer*> five = fresh(1, 1, 5, 1);
  int e = -1;
  HTCHio_Write(hio_, five[0], &e);
  ASSERT_EQ(e, 0);
  HTCHio_Release(hio_, five[0], 0);
  // Nothing of the block stays cached: its content is only on the device.
  HTCDataBlock* cached = nullptr;
  HTCBio_Read(bio_, 1, 1, kDataBlocks, &cached, &e);
  ASSERT_EQ(e, 0);
  HTCBio_Invalidate(bio_, cached);
  memset(cached->data, 0xEE, kB);
  HTCBio_Release(bio_, cached, 0);
  std::vector<HTCHeaderBuffer*> list = fresh(1, 1, 0, kHpb);
  HTCHio_Release(hio_, list[5], 0);
  list[5] = HTC_HIO_HOLE;
  HTCHio_WriteList(hio_, list.data(), kHpb, &e);
  EXPECT_EQ(e, 0);
  HTCHio_ReleaseList(hio_, list.data(), kHpb, 0);
  for (uint16_t s : {0, 5, 127}) EXPECT_TRUE(patternOnDisk(1, 1, s)) << s;

  // Lists of holes only do nothing.
  HTCHeaderBuffer* holes[3] = {HTC_HIO_HOLE, HTC_HIO_HOLE, HTC_HIO_HOLE};
  storetest::TransferHook hook;
  HTCHio_WriteList(hio_, holes, 3, &e);
  EXPECT_EQ(e, 0);
  HTCHio_ForgetList(hio_, holes, 3);
  HTCHio_ReleaseList(hio_, holes, 3, 1);
  EXPECT_TRUE(hook->calls.empty());
}

TEST_F(HeaderCache, AnUnorderedWriteWritesEachHeaderBlockOnce) {
  make(16, 2);
  std::vector<HTCHeaderBuffer*> all;
  for (uint16_t device : {2, 1}) {
    for (uint16_t container : {2, 0, 1}) {
      for (uint16_t slot : {3, 4, 130, 255, 129}) {
        std::vector<HTCHeaderBuffer*> one = fresh(device, container, slot, 1);
        all.push_back(one[0]);
      }
    }
  }
  // Headers that have been on a device before; a memorized one (its
  // container not yet written) is marked but never copied into its block.
  for (HTCHeaderBuffer* b : all) HTCHio_Forget(hio_, b);
  std::vector<HTCHeaderBuffer*> memorized = fresh(1, 0, 200, 1);
  all.push_back(memorized[0]);
  std::shuffle(all.begin(), all.end(), std::mt19937(7));
  storetest::TransferHook hook;
  int e = -1;
  HTCHio_WriteRandomList(hio_, all.data(), static_cast<uint32_t>(all.size()), &e);
  EXPECT_EQ(e, 0);
  std::map<std::pair<uint16_t, off_t>, int> writes;
  for (const storetest::Transfers::Call& c : hook->perBlock(kB)) {
    if (c.write) ++writes[{fds_[c.fd], c.offset}];
  }
  // Two devices, three containers, two header blocks each.
  EXPECT_EQ(writes.size(), 12u);
  for (const auto& [where, n] : writes) EXPECT_EQ(n, 1) << where.first << "@" << where.second;
  for (HTCHeaderBuffer* b : all) {
    if (b == memorized[0]) continue;
    EXPECT_TRUE(patternOnDisk(b->deviceId, b->container, b->index)) << b->deviceId << "/" << b->index;
  }
  EXPECT_FALSE(patternOnDisk(1, 0, 200));
  EXPECT_TRUE(HTCHio_IsOnDisk(hio_, all[0]));
  HTCHio_ReleaseList(hio_, all.data(), static_cast<uint32_t>(all.size()), 0);
}

TEST_F(HeaderCache, MemoryOnlyHeadersAreNeverReadNorEvicted) {
  int e = -1;
  HTCBio_Create(kB, kCntr, 0, 0, 1009, 1009, &bio_, &e);
  ASSERT_EQ(e, 0);
  HTCBio_AddMemoryDevice(bio_, HTC_DEVICE_MEMORY, kB, kBlocks, &e);
  ASSERT_EQ(e, 0);
  HTCHio_Create(bio_, kB, kCntr, 10, 1009, 1, &hio_, &e);
  ASSERT_EQ(e, 0);
  std::vector<HTCHeaderBuffer*> first = fresh(HTC_DEVICE_MEMORY, 0, 0, 1);
  HTCHio_Write(hio_, first[0], &e);
  ASSERT_EQ(e, 0);
  EXPECT_FALSE(HTCHio_IsOnDisk(hio_, first[0]));
  HTCHio_Release(hio_, first[0], 0);
  std::vector<HTCHeaderBuffer*> seen;
  for (uint16_t s = 1; s < kCntr; ++s) {
    for (uint16_t c = 0; c < 2; ++c) {
      HTCHeaderBuffer* b = nullptr;
      HTCHio_Read(hio_, HTC_DEVICE_MEMORY, c, s, &b, &e);
      ASSERT_EQ(e, 0);
      // A slot never written reads as a free record.
      EXPECT_EQ(b->header[0], HTC_KIND_FREE);
      seen.push_back(b);
      HTCHio_Release(hio_, b, 0);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  HTCHeaderBuffer* again = nullptr;
  HTCHio_Read(hio_, HTC_DEVICE_MEMORY, 0, 0, &again, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(again, first[0]);
  EXPECT_TRUE(hasPattern(again));
  HTCHio_Release(hio_, again, 0);
}

// Threads read single headers and one hot header, read and rewrite whole
// header blocks, and rewrite unordered sets, through a cache smaller than
// the headers they use. Every header keeps its content, nothing fails, and
// every buffer ends on a list.
TEST_F(HeaderCache, ManyThreadsOnOneSmallCache) {
  make(1);
  for (uint16_t c = 0; c < 2; ++c) {
    std::vector<HTCHeaderBuffer*> all = fresh(1, c, 0, kCntr);
    int e = -1;
    HTCHio_WriteList(hio_, all.data(), kCntr, &e);
    ASSERT_EQ(e, 0);
    HTCHio_ReleaseList(hio_, all.data(), kCntr, 0);
  }
  HTCHio_RemoveDevice(hio_, 1);
  constexpr int kThreads = 8;
  std::atomic<int> failed{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 11);
      for (int op = 0; op < 400; ++op) {
        uint16_t c = static_cast<uint16_t>(rng() % 2);
        int e = -1;
        switch (rng() % 4) {
          case 3: {
            // One hot header, held over one another by every thread and
            // copied with an extra reference now and then.
            HTCHeaderBuffer* b = nullptr;
            HTCHio_Read(hio_, 1, 0, 77, &b, &e);
            if (e) {
              ++failed;
              break;
            }
            if (op % 3 == 0) {
              HTCHio_Reference(hio_, b);
              HTCHio_Release(hio_, b, 1);
            }
            if (!hasPattern(b)) ++wrong;
            HTCHio_Release(hio_, b, 0);
            break;
          }
          case 0: {
            HTCHeaderBuffer* b = nullptr;
            HTCHio_Read(hio_, 1, c, static_cast<uint16_t>(rng() % kCntr), &b, &e);
            if (e) {
              ++failed;
              break;
            }
            if (!hasPattern(b)) ++wrong;
            HTCHio_Release(hio_, b, static_cast<int>(rng() % 2));
            break;
          }
          case 1: {
            std::vector<HTCHeaderBuffer*> run(kHpb);
            uint16_t first = static_cast<uint16_t>((rng() % 2) * kHpb);
            HTCHio_ReadList(hio_, 1, c, first, run.data(), kHpb, &e);
            if (e) {
              ++failed;
              break;
            }
            for (HTCHeaderBuffer* b : run) wrong += hasPattern(b) ? 0 : 1;
            HTCHio_WriteList(hio_, run.data(), kHpb, &e);
            if (e) ++failed;
            HTCHio_ReleaseList(hio_, run.data(), kHpb, 0);
            break;
          }
          default: {
            std::vector<HTCHeaderBuffer*> set;
            std::vector<uint16_t> slots;
            for (int i = 0; i < 12; ++i) slots.push_back(static_cast<uint16_t>(rng() % kCntr));
            std::sort(slots.begin(), slots.end());
            slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
            for (uint16_t s : slots) {
              HTCHeaderBuffer* b = nullptr;
              HTCHio_Read(hio_, 1, c, s, &b, &e);
              if (e) {
                ++failed;
                continue;
              }
              set.push_back(b);
            }
            HTCHio_WriteRandomList(hio_, set.data(), static_cast<uint32_t>(set.size()), &e);
            if (e) ++failed;
            HTCHio_ReleaseList(hio_, set.data(), static_cast<uint32_t>(set.size()), 0);
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  for (uint16_t s : {0, 77, 128, 255}) EXPECT_TRUE(patternOnDisk(1, 1, s)) << s;
  // Every buffer is back on a list once all have let go.
  EXPECT_EQ(hio_->keep.count + hio_->plain.count + hio_->freeCount, hio_->total);
}

}  // namespace
