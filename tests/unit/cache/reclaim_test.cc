// Space reclamation on real device files: a small device written far past
// its size keeps storing while the garbage collector deletes by its policy
// and the compactor moves the live objects, under concurrent readers; the
// device then passes the consistency check with every object whole; and a
// process killed while it collects and compacts loses no live object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache_objects.h"
#include "cache_test_util.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/store_messages.h"
#include "server/cache/uri_ids.h"
#include "store_test_util.h"

namespace {

using storetest::blocksFor;
using storetest::bodyOf;
using storetest::fetch;
using storetest::Fetched;
using storetest::headersOf;

constexpr uint32_t kLifetime = 1000000000u;
constexpr uint32_t kContainers = 8;  // of the device
constexpr size_t kObjectSize = 150000;
constexpr int kHot = 16;    // objects the evaluation callout values highly
constexpr int kCold = 600;  // about 90 MB: far more than the device holds

// An object worth nothing, which a reader holds open.
const std::string kPinned = "http://pinned.example/held";

std::string hotUri(int i) { return "http://hot.example/" + std::to_string(i); }
std::string coldUri(int i) { return "http://cold.example/" + std::to_string(i); }

std::string idOf(const std::string& uri) {
  char normal[HTC_NAME_MAX];
  int n = HTCFsOps_UriCopy(normal, uri.c_str(), sizeof normal);
  unsigned char id[20];
  HTCFsOps_HashUri(normal, n, id, nullptr);
  return std::string(reinterpret_cast<char*>(id), 20);
}

// The callouts of the collector: the evaluation callout gives the hot
// objects the highest value and every other a low one, with a weight of 0
// so that its value alone counts.
struct Callouts {
  std::mutex mutex;
  std::set<std::string> hot, worthless;
  std::atomic<int> started{0}, ended{0}, valued{0};
  static Callouts& get() {
    static Callouts c;
    return c;
  }
  static void startup() { ++get().started; }
  static void shutdown() { ++get().ended; }
  static void eval(const char* fileId, int, double, double, double, double, double, double* value, double* weight) {
    Callouts& c = get();
    ++c.valued;
    std::lock_guard<std::mutex> g(c.mutex);
    const std::string id(fileId, 20);
    *value = c.hot.count(id) ? 1.0 : c.worthless.count(id) ? 0.0 : 0.1;
    *weight = 0.0;
  }
  void reset() {
    std::lock_guard<std::mutex> g(mutex);
    hot.clear();
    for (int i = 0; i < kHot; ++i) hot.insert(idOf(hotUri(i)));
    worthless = {idOf(kPinned)};
    started = ended = valued = 0;
  }
};

// A disk instance over the device at `path`, or with an empty path a
// memory instance of about the same size.
HTCFsHandle* reclaimingInstance(const std::string& path, uint32_t policy, bool callouts) {
  const char* p = path.c_str();
  HTCFsHandle* fs = nullptr;
  int e = -1;
  HTCGcStartupCallout startup = callouts ? Callouts::startup : nullptr;
  HTCGcEvalCallout eval = callouts ? Callouts::eval : nullptr;
  HTCGcShutdownCallout shutdown = callouts ? Callouts::shutdown : nullptr;
  if (path.empty()) {
    HTCFs_MemCreate(storetest::kB, (kContainers * storetest::kC + 1) * (storetest::kB / 1024), policy, 70, 90, startup,
                    eval, shutdown, 0, kLifetime, 0, 0, 0, 0, nullptr, nullptr, &fs, &e);
  } else {
    HTCFs_Create(storetest::kB, storetest::kMemKB, 1, &p, policy, 0, 70, 90, startup, eval, shutdown, 0, kLifetime, 0,
                 0, 0, 50, 0, nullptr, nullptr, &fs, &e);
  }
  EXPECT_EQ(e, 0);
  if (fs) HTCFs_WaitOnline(fs, &e);
  EXPECT_EQ(e, 0);
  // Without a collector a full device never gets a writer ready.
  if (policy != 0) storetest::waitForWriter(fs);
  return fs;
}

// What a fill saw.
struct FillCounts {
  int full = 0;      // "cache full" answers, retried
  int timedOut = 0;  // no container came within the writer's wait, retried
  int other = 0;     // any other failure
};

// Stores an object, retrying while the cache answers that it is full or
// that no container came within the writer's wait for one (on a loaded
// machine, a sanitizer build above all, the collector can take longer than
// that wait to free a container).
int storeRetrying(HTCFsHandle* fs, const std::string& uri, FillCounts* n) {
  for (int tries = 0; tries < 2000; ++tries) {
    int e = storetest::store(fs, uri, bodyOf(uri, kObjectSize));
    if (e == HTC_E_IO) {
      ++n->timedOut;
      continue;
    }
    if (e != HTC_E_FULL) {
      if (e != 0) ++n->other;
      return e;
    }
    ++n->full;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return HTC_E_FULL;
}

void storeHot(HTCFsHandle* fs, FillCounts* n) {
  for (int i = 0; i < kHot; ++i) EXPECT_EQ(storeRetrying(fs, hotUri(i), n), 0) << i;
}

// Writes the cold objects (after the hot ones unless told otherwise);
// calls `after` with the index of each cold object stored.
template <typename After>
FillCounts fill(HTCFsHandle* fs, After after, bool hot = true) {
  FillCounts n;
  if (hot) storeHot(fs, &n);
  for (int i = 0; i < kCold; ++i) {
    EXPECT_EQ(storeRetrying(fs, coldUri(i), &n), 0) << i;
    after(i);
  }
  return n;
}

// 0 when the object reads back whole, its error when it is not cached,
// and -1 when it reads back wrong.
int readBack(HTCFsHandle* fs, const std::string& uri) {
  Fetched f = fetch(fs, uri);
  if (f.error) return f.error;
  bool whole = f.headers == headersOf(uri, kObjectSize) && f.size == kObjectSize && f.body == bodyOf(uri, kObjectSize);
  return whole ? 0 : -1;
}

size_t countPrinted(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Marks the device as not shut down cleanly, so that the next start runs
// every pass of the consistency check over it.
void markUnclean(const std::string& path) {
  storetest::DeviceImage image(path);
  HTCSuperBlock sb = image.readSuper();
  image.writeSuper(sb.deviceId, sb.blockCount, sb.deviceCount, sb.lastMount, sb.extentSize, 1);
}

class Reclaim : public storetest::InstanceTest {
 protected:
  Reclaim() : dir_("reclaim") { Callouts::get().reset(); }
  std::string device(const std::string& name = "device") {
    std::string path = dir_.file(name);
    storetest::storeformat(path, blocksFor(kContainers));
    return path;
  }
  cachetest::ScratchDir dir_;
};

// Under a value policy the collector deletes the least valuable objects:
// the hot ones stay while several devices' worth of others pass through,
// readers of the hot ones never see a wrong byte while they are moved, and
// the device then passes the consistency check with every object whole.
TEST_F(Reclaim, AFullDeviceKeepsStoringAndDeletesTheLeastValuableFirst) {
  const std::string path = device();
  fs_ = reclaimingInstance(path, 1, true);
  ASSERT_TRUE(fs_);
  FillCounts hot;
  storeHot(fs_, &hot);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, wrong{0};
  std::mutex errorsMutex;
  std::set<int> errors;
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      for (int i = r; !done; i = (i + 1) % kHot) {
        int e = readBack(fs_, hotUri(i));
        if (e != 0) {
          ++wrong;
          std::lock_guard<std::mutex> g(errorsMutex);
          errors.insert(e);
        }
        ++reads;
      }
    });
  }
  FillCounts n = fill(
      fs_, [](int) {}, false);
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(n.other, 0);
  // Answers "cache full" while every writer was busy are retried; they
  // are counted, not refused.
  RecordProperty("cacheFullAnswers", n.full);
  EXPECT_LE(HTCFs_CacheInUse(fs_), HTCFs_CacheSize(fs_));
  EXPECT_EQ(wrong, 0) << "of " << reads << " reads";
  EXPECT_EQ(errors, std::set<int>{});
  std::vector<std::string> info = cachetest::CollectPrinters::info();
  EXPECT_GT(countPrinted(info, "Starting garbage collection on "), 0u);
  EXPECT_GT(countPrinted(info, "Finished compacting "), 0u);
  EXPECT_EQ(cachetest::CollectPrinters::error(), std::vector<std::string>{});
  EXPECT_GT(Callouts::get().started, 0);
  EXPECT_GT(Callouts::get().valued, 0);

  for (int i = 0; i < kHot; ++i) EXPECT_EQ(readBack(fs_, hotUri(i)), 0) << hotUri(i);
  std::vector<std::string> kept;
  for (int i = 0; i < kCold; ++i) {
    int r = readBack(fs_, coldUri(i));
    EXPECT_TRUE(r == 0 || r == HTC_E_NOT_FOUND) << coldUri(i) << ": " << r;
    if (r == 0) kept.push_back(coldUri(i));
  }
  // The device holds about 7 containers of 54 objects; the rest went.
  EXPECT_LT(kept.size(), static_cast<size_t>(kCold) / 2);
  EXPECT_GT(kept.size(), 0u);
  const int files = HTCFs_CacheFiles(fs_);
  EXPECT_EQ(files, static_cast<int>(kept.size()) + kHot);

  const int started = Callouts::get().started;
  HTCFs_Destroy(&fs_);
  EXPECT_EQ(Callouts::get().ended, started);
  // A clean start takes the device as it is; one after a crash checks it
  // first. Both find every object whole.
  for (bool clean : {true, false}) {
    if (!clean) markUnclean(path);
    fs_ = reclaimingInstance(path, 0, false);
    ASSERT_TRUE(fs_);
    EXPECT_EQ(HTCFs_CacheFiles(fs_), files) << clean;
    for (int i = 0; i < kHot; ++i) EXPECT_EQ(readBack(fs_, hotUri(i)), 0) << hotUri(i) << " " << clean;
    for (const std::string& uri : kept) EXPECT_EQ(readBack(fs_, uri), 0) << uri << " " << clean;
    HTCFs_Destroy(&fs_);
  }
}

// An object selected while a reader holds it open stays readable to that
// reader, wherever the compactor moves it, and goes at its last close.
TEST_F(Reclaim, AnObjectInUseWhenSelectedGoesAtItsLastClose) {
  const std::string path = device();
  fs_ = reclaimingInstance(path, 1, true);
  ASSERT_TRUE(fs_);
  FillCounts n;
  ASSERT_EQ(storeRetrying(fs_, kPinned, &n), 0);
  HTCFileDesc* d = nullptr;
  int vary = 0, valid = 0, e = -1;
  HTCFsOps_OpenRead(fs_, &d, kPinned.c_str(), 0, 3600, 0, 0, HTC_EXP_IGNORE, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  char h[HTC_HEADER_AREA];
  int got = 0, cl = 0;
  HTCFsOps_ReadHeaders(d, h, sizeof h, &got, &cl, &e);
  ASSERT_EQ(e, 0);
  std::string body(1000, '\0');
  HTCFsOps_ReadData(d, body.data(), 1000, &got, &e);
  ASSERT_EQ(got, 1000);
  n = fill(fs_, [](int) {});
  EXPECT_EQ(n.other, 0);
  // Gone from look-ups, still whole for its reader.
  EXPECT_EQ(readBack(fs_, kPinned), HTC_E_NOT_FOUND);
  Fetched rest;
  storetest::readAll(d, &rest, 7000);
  EXPECT_EQ(rest.error, 0);
  EXPECT_TRUE(body + rest.body == bodyOf(kPinned, kObjectSize));
  // It counts until it goes.
  const int files = HTCFs_CacheFiles(fs_) - 1;
  HTCFsOps_Close(&d, &e);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(HTCFs_CacheFiles(fs_), files);
  EXPECT_EQ(cachetest::CollectPrinters::error(), std::vector<std::string>{});
  HTCFs_Destroy(&fs_);
  markUnclean(path);
  fs_ = reclaimingInstance(path, 0, false);
  ASSERT_TRUE(fs_);
  EXPECT_EQ(HTCFs_CacheFiles(fs_), files);
  EXPECT_EQ(readBack(fs_, kPinned), HTC_E_NOT_FOUND);
}

// Several writers at once over two devices, with readers: every store
// ends stored (after retried "cache full" answers at most), every object
// read is whole, and the devices pass the check with every object whole.
TEST_F(Reclaim, ConcurrentWritersOverTwoDevicesKeepStoring) {
  const std::vector<std::string> paths = {device("one"), device("two")};
  std::vector<const char*> p = {paths[0].c_str(), paths[1].c_str()};
  int e = -1;
  HTCFs_Create(storetest::kB, storetest::kMemKB, 2, p.data(), 1, 0, 70, 90, Callouts::startup, Callouts::eval,
               Callouts::shutdown, 0, kLifetime, 0, 0, 0, 50, 0, nullptr, nullptr, &fs_, &e);
  ASSERT_EQ(e, 0);
  HTCFs_WaitOnline(fs_, &e);
  ASSERT_EQ(e, 0);
  storetest::waitForWriter(fs_);
  FillCounts hot;
  storeHot(fs_, &hot);
  constexpr int kWriters = 4, kEach = 250;
  std::atomic<bool> done{false};
  std::atomic<int> full{0}, failed{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      FillCounts n;
      for (int i = 0; i < kEach; ++i) {
        std::string uri = coldUri(w * kEach + i);
        if (storeRetrying(fs_, uri, &n) != 0) ++failed;
        // Read back an earlier one of this writer: whole, or gone.
        int r = readBack(fs_, coldUri(w * kEach + i / 2));
        if (r != 0 && r != HTC_E_NOT_FOUND) ++wrong;
      }
      full += n.full;
    });
  }
  std::thread reader([&] {
    for (int i = 0; !done; i = (i + 1) % kHot) {
      if (readBack(fs_, hotUri(i)) != 0) ++wrong;
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  reader.join();
  RecordProperty("cacheFullAnswers", full.load());
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cachetest::CollectPrinters::error(), std::vector<std::string>{});
  std::vector<std::string> kept;
  for (int i = 0; i < kWriters * kEach; ++i) {
    int r = readBack(fs_, coldUri(i));
    EXPECT_TRUE(r == 0 || r == HTC_E_NOT_FOUND) << coldUri(i) << ": " << r;
    if (r == 0) kept.push_back(coldUri(i));
  }
  for (int i = 0; i < kHot; ++i) EXPECT_EQ(readBack(fs_, hotUri(i)), 0) << hotUri(i);
  const int files = HTCFs_CacheFiles(fs_);
  EXPECT_EQ(files, static_cast<int>(kept.size()) + kHot);
  HTCFs_Destroy(&fs_);
  for (const std::string& path : paths) markUnclean(path);
  HTCFs_Create(storetest::kB, storetest::kMemKB, 2, p.data(), 0, 0, 70, 90, nullptr, nullptr, nullptr, 0, kLifetime, 0,
               0, 0, 50, 0, nullptr, nullptr, &fs_, &e);
  ASSERT_EQ(e, 0);
  HTCFs_WaitOnline(fs_, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(HTCFs_CacheFiles(fs_), files);
  for (const std::string& uri : kept) EXPECT_EQ(readBack(fs_, uri), 0) << uri;
}

// A memory cache reclaims its space the same way.
TEST_F(Reclaim, AFullMemoryCacheKeepsStoringAndKeepsTheMostValuable) {
  fs_ = reclaimingInstance("", 1, true);
  ASSERT_TRUE(fs_);
  FillCounts n = fill(fs_, [](int) {});
  EXPECT_EQ(n.other, 0);
  EXPECT_GT(countPrinted(cachetest::CollectPrinters::info(), "Finished compacting "), 0u);
  EXPECT_EQ(cachetest::CollectPrinters::error(), std::vector<std::string>{});
  for (int i = 0; i < kHot; ++i) EXPECT_EQ(readBack(fs_, hotUri(i)), 0) << hotUri(i);
  int kept = 0;
  for (int i = 0; i < kCold; ++i) {
    int r = readBack(fs_, coldUri(i));
    EXPECT_TRUE(r == 0 || r == HTC_E_NOT_FOUND) << coldUri(i) << ": " << r;
    kept += r == 0;
  }
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kCold / 2);
}

// Container order empties the oldest containers whole: what survives is
// the newest part of what was written.
TEST_F(Reclaim, ContainerOrderDeletesTheOldestFirst) {
  const std::string path = device();
  fs_ = reclaimingInstance(path, 5, false);
  ASSERT_TRUE(fs_);
  FillCounts n = fill(fs_, [](int) {});
  EXPECT_EQ(n.other, 0);
  for (int i = 0; i < kHot; ++i) EXPECT_EQ(readBack(fs_, hotUri(i)), HTC_E_NOT_FOUND) << hotUri(i);
  int newest = -1, oldest = -1, kept = 0;
  for (int i = 0; i < kCold; ++i) {
    int r = readBack(fs_, coldUri(i));
    ASSERT_TRUE(r == 0 || r == HTC_E_NOT_FOUND) << coldUri(i) << ": " << r;
    if (r != 0) continue;
    if (oldest < 0) oldest = i;
    newest = i;
    ++kept;
  }
  // One run of the newest objects, without holes.
  EXPECT_EQ(newest, kCold - 1);
  EXPECT_EQ(kept, newest - oldest + 1);
  EXPECT_GT(kept, 54);
}

// The writer of the kill test, in a fresh process of this program: it
// fills the device as the first test does and reports on the descriptor
// in QEL_RECLAIM_READY once a compaction has started.
TEST(ReclaimChild, DISABLED_FillsUntilKilled) {
  const char* path = getenv("QEL_RECLAIM_DEVICE");
  const char* ready = getenv("QEL_RECLAIM_READY");
  ASSERT_TRUE(path && ready);
  Callouts::get().reset();
  cachetest::CollectPrinters printers;
  HTCFsHandle* fs = reclaimingInstance(path, 1, true);
  ASSERT_TRUE(fs);
  bool told = false;
  for (;;) {
    fill(fs, [&](int) {
      if (!told && countPrinted(cachetest::CollectPrinters::info(), "Starting to compact ") > 0) {
        told = true;
        (void)!write(atoi(ready), "r", 1);
      }
    });
  }
}

// A process killed while it collects and compacts loses no live object:
// after the consistency check every hot object is there and whole, and
// every other object it serves is whole.
TEST_F(Reclaim, AKillDuringCollectionAndCompactionLosesNoLiveObject) {
  for (int delay : {0, 300, 900}) {
    const std::string path = device("device-" + std::to_string(delay));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid =
        storetest::startChildTest("ReclaimChild.DISABLED_FillsUntilKilled",
                                  {{"QEL_RECLAIM_DEVICE", path}, {"QEL_RECLAIM_READY", std::to_string(ready[1])}});
    ASSERT_GE(pid, 0);
    close(ready[1]);
    bool killed = storetest::killWhenReady(pid, ready[0], delay);
    close(ready[0]);
    ASSERT_TRUE(killed);
    fs_ = reclaimingInstance(path, 0, false);
    ASSERT_TRUE(fs_);
    for (int i = 0; i < kHot; ++i) EXPECT_EQ(readBack(fs_, hotUri(i)), 0) << hotUri(i) << " after " << delay;
    for (int i = 0; i < kCold; ++i) {
      int r = readBack(fs_, coldUri(i));
      EXPECT_TRUE(r == 0 || r == HTC_E_NOT_FOUND) << coldUri(i) << ": " << r << " after " << delay;
    }
    HTCFs_Destroy(&fs_);
  }
}

}  // namespace
