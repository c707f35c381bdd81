// Cache instances: parameter checks and hash sizes, creation errors, the
// memory budget, memory instances coming online, restarting and stopping,
// the allocators, iteration, and shutdown with files still open.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache_test_util.h"
#include "server/cache/cache_instance.h"
#include "server/cache/file_hash.h"
#include "server/cache/header_cache.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/store_params.h"
#include "store_test_util.h"

namespace {

using cachetest::CollectPrinters;
using storetest::countLines;
using storetest::kB;
using storetest::kC;

// One block on top of seven whole containers. The start test below shows that a single block less,
// 7 * kC, is no longer enough to come online.
const uint32_t kSeven = 7 * kC + 1;  // the smallest memory instance

using storetest::Gate;

// Tests work on the inherited handle fs_: online() fills it, addFile() puts records into its
// header cache and hash, and iterate() reads them back through the iterator.
class Instance : public storetest::InstanceTest {
 protected:
  // A failed ASSERT in here leaves only this helper, not the test that called it, so the lines
  // after the call would still run on an instance that is not online.
  void online(uint32_t blocks = kSeven) {
    int e = -1;
    fs_ = storetest::memoryInstance(blocks, &e);
    ASSERT_EQ(e, 0);
    HTCFs_WaitOnline(fs_, &e);
    ASSERT_EQ(e, 0);
  }
  // A cached file whose header lives in the memory device, entered into
  // the hash as the check would enter it.
  void addFile(uint16_t container, uint16_t slot, unsigned char firstByte, char kind = HTC_KIND_FILE) {
    // The buffer is first entered under its device, container and slot and then filled in. It
    // stays held until the hash entry exists and is released last.
    HTCHeaderBuffer* b = nullptr;
    int e = -1;
    HTCHio_Alloc(fs_->hioHandle, &b, &e);
    ASSERT_EQ(e, 0);
    HTCHio_Insert(fs_->hioHandle, HTC_DEVICE_MEMORY, container, slot, b, &e);
    ASSERT_EQ(e, 0);
    memset(b->header, 0, sizeof b->header);
    // The layout iterate() relies on: the kind is byte 0 and the 20-byte id starts at byte 4. The
    // id is the low byte of the slot repeated, with its first byte replaced, so slot 3 with first
    // byte 39 gives 39, 3, 3 and so on. Files in different slots below 256 therefore differ even
    // if their first bytes are equal.
    b->header[0] = static_cast<unsigned char>(kind);
    unsigned char* id = b->header + 4;
    memset(id, slot & 0xFF, 20);
    id[0] = firstByte;
    if (kind == HTC_KIND_VARIANT) {
      // A variant also carries the first six id bytes at offset 50, and one id serves for both id
      // arguments of the insertion.
      memcpy(b->header + 50, id, 6);
      HTCHash_InsertVariant(fs_->hashHandle, id, id, HTC_DEVICE_MEMORY, container, slot, &e);
    } else {
      HTCHash_Insert(fs_->hashHandle, id, HTC_DEVICE_MEMORY, container, slot, &e);
    }
    ASSERT_EQ(e, 0);
    HTCHio_Release(fs_->hioHandle, b, 0);
  }
  // Every record the iteration yields: kind and first id byte.
  std::vector<std::pair<char, int>> iterate(int* error) {
    std::vector<std::pair<char, int>> seen;
    HTCIterator it;
    HTCIter_Begin(fs_, &it, error);
    // HTCIter_Done is called only for an iteration that began. The caller gets the error and an
    // empty list.
    if (*error) return seen;
    unsigned char h[HTC_HEADER_SIZE];
    while (HTCIter_Next(&it, h, error)) seen.emplace_back(static_cast<char>(h[0]), h[4]);
    HTCIter_Done(&it);
    return seen;
  }
};

TEST(InstanceParameters, ChecksOfTheGeometryAndTheWaterMarks) {
  // The geometry rows accept equal water marks, 90/90 as well as 0/0, and refuse a low mark above
  // the high one or a high mark above 100. Being a power of two is not enough for a size: blocks
  // of 1024 and 32768 bytes and containers of 4 and 65536 blocks are refused too.
  struct Row {
    uint32_t block, cntr, extent, low, high;
    int error;
  } rows[] = {
      {8192, 1024, 8, 70, 90, 0},  {2048, 4096, 32, 0, 0, 0},    {16384, 512, 4, 90, 90, 0},
      {1024, 1024, 8, 70, 90, 11}, {3000, 1024, 8, 70, 90, 11},  {32768, 256, 2, 70, 90, 11},
      {8192, 0, 8, 70, 90, 15},    {8192, 1000, 8, 70, 90, 15},  {8192, 65536, 8, 70, 90, 15},
      {8192, 4, 8, 70, 90, 15},    {8192, 1024, 8, 70, 101, 13}, {8192, 1024, 8, 80, 70, 12},
  };
  for (const Row& r : rows) {
    int bl = -1, cl = -1, e = -1;
    uint32_t perCntr = 0;
    EXPECT_EQ(HTCFs_ValidateCacheParms(r.block, r.cntr, r.extent, r.low, r.high, &bl, &cl, &perCntr, &e), r.error)
        << r.block << "/" << r.cntr << "/" << r.low << "/" << r.high;
    EXPECT_EQ(e, r.error);
    if (r.error == 0) {
      // The two outputs are base-two logarithms: a block of 8192 bytes gives 13 and a container of
      // 1024 blocks gives 10.
      EXPECT_EQ(1u << bl, r.block);
      EXPECT_EQ(1u << cl, r.cntr);
      // One block is taken off for every block/64 blocks of the container. With 8192-byte blocks
      // that is one in 128, so a container of 1024 blocks leaves 1024 - 8 = 1016.
      EXPECT_EQ(perCntr, r.cntr - r.cntr / (r.block / 64));
    }
  }
}

TEST(InstanceParameters, HashSizesAreThePrimesOfTheTable) {
  // The entries are divided by the 6 passed below and the bucket count is a table prime that is
  // not smaller. 6054 / 6 is exactly 1009 and keeps that prime, while 6060 / 6 = 1010 moves on to
  // 2003. Small tables stay at 1009, and 6000000000, which needs more than 32 bits, stops at
  // 10000019.
  struct Row {
    uint64_t entries;
    uint32_t buckets;
  } rows[] = {
      {0, 1009},      {6000, 1009},       {6054, 1009},         {6060, 2003},
      {60000, 10007}, {6000000, 1000003}, {60000114, 10000019}, {6000000000ull, 10000019},
  };
  for (const Row& r : rows) EXPECT_EQ(HTCFs_CalculateHashSize(r.entries, 6), r.buckets) << r.entries;
}

TEST_F(Instance, CreationRefusesBadParameters) {
  std::string path = "/nonexistent/device";
  // As many names as the largest device count in the rows, all of them the same missing path. Rows
  // that expect another error than ENOENT thus also show that the parameter is refused before a
  // failed open is reported; only the last row, with valid parameters, gets as far as the path.
  std::vector<const char*> many(65533, path.c_str());
  struct Row {
    uint32_t block, devices;
    uint16_t low, high;
    int error;
  } rows[] = {
      {1024, 1, 70, 90, 11}, {8192, 0, 70, 90, 8},   {8192, 65533, 70, 90, 9},
      {8192, 1, 80, 70, 12}, {8192, 1, 70, 101, 13}, {8192, 1, 70, 90, HTC_SYSTEM_ERROR + ENOENT},
  };
  for (const Row& r : rows) {
    CollectPrinters::clear();
    // A non-null marker that is only compared, never followed. It tells an output left alone apart
    // from one set to null.
    HTCFsHandle* fs = reinterpret_cast<HTCFsHandle*>(&path);
    int e = -1;
    HTCFs_Create(r.block, 1024, r.devices, many.data(), 1, 0, r.low, r.high, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0,
                 50, 0, nullptr, nullptr, &fs, &e);
    EXPECT_EQ(e, r.error) << r.block << "/" << r.devices;
    EXPECT_EQ(fs, reinterpret_cast<HTCFsHandle*>(&path));  // untouched
    char text[HTC_ERROR_TEXT];
    std::string line = std::string("Failed to initialize the proxy cache: ") + HTCNls_ErrorText(r.error, text) + "\n";
    EXPECT_EQ(countLines(CollectPrinters::error(), line), 1u) << line;
  }
  int e = -1;
  HTCFs_MemCreate(3000, 65536, 1, 70, 90, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr, &fs_, &e);
  EXPECT_EQ(e, HTC_E_BLOCK_SIZE);
  EXPECT_EQ(fs_, nullptr);
}

TEST_F(Instance, AMemoryInstanceOfSevenContainersComesOnline) {
  online();
  int e = -1;
  EXPECT_EQ(HTCFs_IsOnline(fs_, &e), 1);
  EXPECT_EQ(e, 0);
  // The size is in units of 1024 bytes and counts the seven containers only, not the extra block
  // of kSeven.
  EXPECT_EQ(HTCFs_CacheSize(fs_), static_cast<int>(7 * kC * kB / 1024));
  EXPECT_EQ(HTCFs_CacheInUse(fs_), 0);
  EXPECT_EQ(HTCFs_CacheFiles(fs_), 0);
  EXPECT_GT(HTCFs_CacheCheckTime(fs_), 0);
  EXPECT_EQ(HTCFs_GetHandle(nullptr), fs_);
  ASSERT_TRUE(fs_->devices.head);
  EXPECT_STREQ(fs_->devices.head->name, "memory cache");
  // The container writer may already hold the first empty container.
  HTCFs_LockInstance(fs_);
  HTCDevice* d = fs_->devices.head;
  EXPECT_TRUE(d->state == HTC_DEV_EMPTY || d->state == HTC_DEV_WRITE) << d->state;
  // Both counts are read under one lock because the writer can take a container from the empty
  // ones at any moment. The sum is the same before and after, 6 + 0 or 5 + 1, and one of the seven
  // containers is in neither count.
  EXPECT_EQ(fs_->emptyCntrs + d->writing.count, 6u);
  HTCFs_UnlockInstance(fs_);
  // Its containers are written as empty container records.
  HTCHeaderBuffer* h = nullptr;
  // Containers are numbered from 0, so 6 is the last one; its own record is in slot 0.
  HTCHio_Read(fs_->hioHandle, HTC_DEVICE_MEMORY, 6, 0, &h, &e);
  ASSERT_EQ(e, 0);
  HTCDiskHeader c;
  HTCDiskHeader_Decode(h->header, &c);
  EXPECT_EQ(c.kind, HTC_KIND_CONTAINER);
  EXPECT_EQ(c.u.container.container, 6);
  EXPECT_EQ(c.u.container.extentSize, storetest::kE);
  HTCHio_Release(fs_->hioHandle, h, 0);
  HTCFs_Destroy(&fs_);
  EXPECT_EQ(HTCFs_GetHandle(nullptr), nullptr);
}

TEST_F(Instance, OneBlockFewerNeverComesOnlineAndAStoppedInstanceIsNotOnline) {
  int e = -1;
  fs_ = storetest::memoryInstance(kSeven - 1, &e);
  // Creation still succeeds. The size is found too small only during the start, so the failure
  // shows in the wait and in the log.
  ASSERT_EQ(e, 0);
  // The failure was not one of the device check: waiters learn only that
  // the instance stopped.
  HTCFs_WaitOnline(fs_, &e);
  EXPECT_EQ(e, HTC_E_INVALID_STATE);
  EXPECT_EQ(HTCFs_IsOnline(fs_, &e), 0);
  EXPECT_EQ(e, HTC_E_INVALID_STATE);
  EXPECT_EQ(
      countLines(CollectPrinters::error(), "Failed to start the proxy cache: Device has less than 2 containers\n"), 1u);
  HTCFs_Destroy(&fs_);

  // Stopped without a device error.
  online();
  // The handle can still be queried after a shutdown, until it is destroyed. A stopped instance
  // answers with HTC_E_INVALID_STATE, a null handle with HTC_E_OFFLINE.
  HTCFs_Shutdown(fs_);
  EXPECT_EQ(HTCFs_IsOnline(fs_, &e), 0);
  EXPECT_EQ(e, HTC_E_INVALID_STATE);
  HTCFs_WaitOnline(fs_, &e);
  EXPECT_EQ(e, HTC_E_INVALID_STATE);
  EXPECT_EQ(HTCFs_CacheSize(fs_), 0);
  EXPECT_EQ(HTCFs_IsOnline(nullptr, &e), 0);
  EXPECT_EQ(e, HTC_E_OFFLINE);
  HTCFs_WaitOnline(nullptr, &e);
  EXPECT_EQ(e, HTC_E_OFFLINE);
}

std::atomic<bool> g_holdMaster{false};
std::mutex g_holdMutex;
std::condition_variable g_holdCond;

// Blocks a starting thread until g_holdMaster is cleared. After that it returns at once, so
// threads started later pass straight through.
void holdingThreadStart(int) {
  std::unique_lock<std::mutex> lock(g_holdMutex);
  g_holdCond.wait(lock, [] { return !g_holdMaster.load(); });
}

TEST_F(Instance, AShutdownBeforeTheInstanceIsOnlineTakesItDown) {
  // Set before the callback is installed and the instance created, so that the master thread
  // cannot slip past the hold.
  g_holdMaster = true;
  HTCFs_SetThreadStartCallback(holdingThreadStart);
  int e = -1;
  fs_ = storetest::memoryInstance(kSeven, &e);
  ASSERT_EQ(e, 0);
  // Starting: not online, no error, no size yet.
  EXPECT_EQ(HTCFs_IsOnline(fs_, &e), 0);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(HTCFs_CacheSize(fs_), 0);
  // The shutdown runs on a thread of its own, since it may have to wait for the master thread,
  // which this thread has yet to let go.
  std::thread stopper([this] { HTCFs_Shutdown(fs_); });
  // Once the shutdown is asked for, the master thread may go on.
  for (bool asked = false; !asked; std::this_thread::yield()) {
    // Letting the master thread go before the flag is set could bring the instance online first,
    // and the test would then cover an ordinary shutdown.
    HTCFs_LockInstance(fs_);
    asked = (fs_->flags & HTCFS_SHUTDOWN) != 0;
    HTCFs_UnlockInstance(fs_);
  }
  {
    // The flag changes under the mutex the waiter checks it with; otherwise the notification could
    // fall between its check and its sleep and be lost.
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holdMaster = false;
    g_holdCond.notify_all();
  }
  stopper.join();
  HTCFs_WaitOnline(fs_, &e);
  EXPECT_EQ(e, HTC_E_INVALID_STATE);
  EXPECT_EQ(countLines(CollectPrinters::info(), "The proxy cache has shut down\n"), 1u);
}

TEST_F(Instance, TwoRestartsAskedForTogetherGiveOne) {
  online();
  // Armed before the first request, the gate holds that restart at its shutting-down message, so
  // the second request arrives while the first is still under way.
  Gate::get().arm("The proxy cache is shutting down.\n");
  HTCFs_ScheduleRestart(fs_);
  Gate::get().awaitReached();
  HTCFs_ScheduleRestart(fs_);
  int e = -1;
  // A restart in progress reads as not online without an error, unlike an instance that was
  // stopped for good.
  EXPECT_EQ(HTCFs_IsOnline(fs_, &e), 0);
  EXPECT_EQ(e, 0);
  Gate::get().release();
  HTCFs_WaitOnline(fs_, &e);
  EXPECT_EQ(e, 0);
  std::vector<std::string> info = CollectPrinters::info();
  // Both requests are logged, but they are served by a single restart.
  EXPECT_EQ(countLines(info, "Sheduling cache restart\n"), 2u);
  EXPECT_EQ(countLines(info, "The proxy cache is restarting.\n"), 1u);
  EXPECT_EQ(countLines(info, "The proxy cache is back up\n"), 1u);
  // The rebuilt instance has its memory device again.
  EXPECT_EQ(HTCFs_CacheSize(fs_), static_cast<int>(7 * kC * kB / 1024));
  EXPECT_FALSE(fs_->flags & HTCFS_CLEAN_ON_STOP);
}

TEST_F(Instance, TemporaryContainersAreUsedInTurn) {
  online();
  std::vector<HTCContainer*> all;
  int e = -1;
  for (uint32_t i = 0; i < HTC_TEMP_CONTAINERS; ++i) {
    HTCContainer* c = HTCFs_AllocTempCntr(fs_, &e);
    ASSERT_EQ(e, 0);
    EXPECT_EQ(c->number, i);
    EXPECT_EQ(c->deviceId, HTC_DEVICE_TEMP);
    all.push_back(c);
  }
  // With every temporary container handed out, the next request fails instead of waiting.
  EXPECT_EQ(HTCFs_AllocTempCntr(fs_, &e), nullptr);
  EXPECT_EQ(e, HTC_E_NO_TEMP_CONTAINER);
  HTCFs_FreeTempCntr(fs_, all[5]);
  // Container 5 is the only free one, so it must come back. It is then in use again, and the loop
  // below frees each container exactly once.
  EXPECT_EQ(HTCFs_AllocTempCntr(fs_, &e), all[5]);
  for (HTCContainer* c : all) HTCFs_FreeTempCntr(fs_, c);
}

TEST_F(Instance, TheLastOpenFileClosedLetsTheShutdownFinish) {
  online();
  int e = -1;
  HTCFileDesc* d = HTCFs_AllocFileDesc(fs_, HTC_FD_READ, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(fs_->openCount.load(), 1u);
  std::atomic<bool> done{false};
  // HTCFs_Shutdown blocks while the descriptor is open, so it needs a second thread; this one has
  // to free the descriptor.
  std::thread stopper([&] {
    HTCFs_Shutdown(fs_);
    done = true;
  });
  for (bool asked = false; !asked; std::this_thread::yield()) {
    HTCFs_LockInstance(fs_);
    asked = (fs_->flags & HTCFS_SHUTDOWN) != 0;
    HTCFs_UnlockInstance(fs_);
  }
  // No new file opens; the shutdown waits for the open one.
  EXPECT_EQ(HTCFs_AllocFileDesc(fs_, HTC_FD_READ, &e), nullptr);
  EXPECT_EQ(e, HTC_E_OFFLINE);
  // Gives a shutdown that does not wait the time to return and be noticed. The pause must stay
  // shorter than the grace period, after which a shutdown closes open files itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  HTCFs_FreeFileDesc(fs_, d);
  stopper.join();
  EXPECT_TRUE(done.load());
  // No warning means that the descriptor was given back in time and not closed by force.
  EXPECT_EQ(
      countLines(CollectPrinters::info(), "WARNING: 1 proxy cache files were still open at shutdown and are closed\n"),
      0u);
}

TEST_F(Instance, IterationWalksEveryFileAndVariantAndStartsAgainAtTheEnd) {
  online();
  int e = -1;
  EXPECT_TRUE(iterate(&e).empty());
  EXPECT_EQ(e, 0);
  // The first id bytes are 13, 26 and so on up to 247; the last, 260, wraps to 4. None of them is
  // 200, the byte that marks the variant.
  for (uint16_t s = 1; s <= 20; ++s) addFile(1, s, static_cast<unsigned char>(s * 13));
  addFile(2, 1, 200, HTC_KIND_VARIANT);
  std::vector<std::pair<char, int>> seen = iterate(&e);
  EXPECT_EQ(e, 0);
  ASSERT_EQ(seen.size(), 21u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::make_pair('v', 200)), 1);
  std::vector<std::string> info = CollectPrinters::info();
  // Two, because the walk over the still empty instance logs its start and end as well.
  EXPECT_EQ(countLines(info, "Starting to iterate proxy cache entries\n"), 2u);
  EXPECT_EQ(countLines(info, "Done iterating proxy cache entries\n"), 2u);

  HTCIterator it;
  HTCIter_Begin(fs_, &it, &e);
  ASSERT_EQ(e, 0);
  unsigned char h[HTC_HEADER_SIZE];
  int n = 0;
  while (HTCIter_Next(&it, h, &e)) ++n;
  EXPECT_EQ(n, 21);
  EXPECT_EQ(HTCIter_Next(&it, h, &e), 1);  // from the first bucket again
  // Gives the iterator's descriptor back before the shutdown, which would otherwise wait for it
  // until the grace period ends.
  HTCIter_Done(&it);

  HTCFs_Shutdown(fs_);
  CollectPrinters::clear();
  EXPECT_TRUE(iterate(&e).empty());
  EXPECT_EQ(e, HTC_E_OFFLINE);
  EXPECT_EQ(countLines(CollectPrinters::error(), "Failed to iterate proxy cache entries: File system is offline\n"),
            1u);
  // When HTCIter_Begin fails, iterate() returns without calling HTCIter_Done, so the closing line
  // then has to come from the failed begin itself.
  EXPECT_EQ(countLines(CollectPrinters::info(), "Done iterating proxy cache entries\n"), 1u);
}

// An iterator keeps its descriptor between calls. A shutdown or a restart
// that finds it still open closes it once the grace period has run out;
// the iterator's later calls fail with 5 and touch nothing of the instance.
TEST_F(Instance, AnIteratorLeftOpenIsClosedAfterTheGracePeriod) {
  HTCFs_SetShutdownGraceSeconds(1);
  for (bool restart : {false, true}) {
    online();
    for (uint16_t s = 1; s <= 3; ++s) addFile(1, s, static_cast<unsigned char>(s));
    HTCIterator it;
    int e = -1;
    HTCIter_Begin(fs_, &it, &e);
    ASSERT_EQ(e, 0);
    unsigned char h[HTC_HEADER_SIZE];
    // One of three records is read, which leaves the iterator open in the middle of its walk.
    ASSERT_EQ(HTCIter_Next(&it, h, &e), 1);
    CollectPrinters::clear();
    if (restart) {
      // This only asks for the restart; the wait below is what lets it finish before the log is
      // checked.
      HTCFs_ScheduleRestart(fs_);
      HTCFs_WaitOnline(fs_, &e);
      ASSERT_EQ(e, 0);
    } else {
      HTCFs_Shutdown(fs_);
    }
    EXPECT_EQ(countLines(CollectPrinters::info(),
                         "WARNING: 1 proxy cache files were still open at shutdown and are closed\n"),
              1u);
    // This holds after a restart too: fs_ is online again, but the iterator's descriptor was
    // closed with the earlier run and does not come back to life.
    EXPECT_EQ(HTCIter_Next(&it, h, &e), 0);
    EXPECT_EQ(e, HTC_E_OFFLINE);
    HTCIter_Done(&it);
    if (restart) {
      // The rebuilt instance is empty and iterates.
      EXPECT_TRUE(iterate(&e).empty());
      EXPECT_EQ(e, 0);
    }
    // Each round ends with its instance destroyed, since online() overwrites fs_ in the next one.
    HTCFs_Destroy(&fs_);
  }
}

TEST_F(Instance, EveryPolicyIsReportedByName) {
  const char* names[] = {"disabled", "least recently used", "bandwidth", "response time", "blend", "invalid",
                         "invalid"};
  // Policies 5 and 6 have no name of their own. They are reported as invalid, yet creation still
  // succeeds.
  for (uint32_t policy = 0; policy < 7; ++policy) {
    CollectPrinters::clear();
    HTCFsHandle* fs = nullptr;
    int e = -1;
    HTCFs_MemCreate(kB, 2048, policy, 70, 90, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr, &fs, &e);
    ASSERT_EQ(e, 0) << policy;
    HTCFs_Destroy(&fs);
    std::string line = std::string("  garbage collection policy is ") + names[policy] + "\n";
    EXPECT_EQ(countLines(CollectPrinters::info(), line), 1u) << line;
  }
}

}  // namespace
