// The memory-cache dump: a memory instance saves its files into its dump
// file when it stops and the next instance over the same file loads them
// back, also with another block size; truncated and corrupted dumps load
// the whole objects they hold and nothing else; files kept under a
// translated name never reach the dump.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cache_objects.h"
#include "cache_test_util.h"
#include "corvlib/lthd.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/mem_dump.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/uri_ids.h"
#include "store_test_util.h"

namespace {

using storetest::bodyOf;
using storetest::fetch;
using storetest::Fetched;
using storetest::headersOf;

constexpr uint32_t kLifetime = 1000000000u;
constexpr size_t kImage = 688;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void put32(std::string* s, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) (*s)[at + k] = static_cast<char>(v >> (8 * k));
}

class MemDump : public storetest::InstanceTest {
 protected:
  MemDump() : dir_("memdump"), dump_(dir_.file("cache.dump")) {}

  // A memory instance of eight containers (unless told otherwise), without
  // a collector, whose load and save dump file is
  // dump_; waits until a load of an existing dump has ended and returns
  // the number of objects it loaded.
  int start(uint32_t blockSize = storetest::kB, uint32_t containers = 8) {
    const bool load = exists(dump_);
    cachetest::CollectPrinters::clear();
    HTCFs_SetTraceCallback(cachetest::tracePrinter);
    HTCFs_SetTraceMask(HTC_TRACE_FS);
    const uint32_t C = (8u << 20) / blockSize;
    int e = -1;
    HTCFs_MemCreate(blockSize, (containers * C + 1) * (blockSize / 1024), 0, 70, 90, nullptr, nullptr, nullptr, 0,
                    kLifetime, 0, 0, 0, 0, dump_.c_str(), dump_.c_str(), &fs_, &e);
    EXPECT_EQ(e, 0);
    if (fs_) HTCFs_WaitOnline(fs_, &e);
    EXPECT_EQ(e, 0);
    storetest::waitForWriter(fs_);
    int loaded = -1;
    for (int i = 0; load && i < 2000 && loaded < 0; ++i) {
      for (const std::string& l : cachetest::CollectPrinters::trace()) {
        int n = 0, last = 0;
        if (sscanf(l.c_str(), "< HTCDump_LoadMemoryCache: load %d dumped cache object, last error = %d", &n, &last) ==
            2) {
          loaded = n;
          lastError_ = last;
        }
      }
      if (loaded < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (load) {
      EXPECT_GE(loaded, 0) << "the load did not end";
    }
    return loaded;
  }
  void stop() {
    HTCFs_Destroy(&fs_);
    HTCFs_SetTraceMask(0);
    HTCFs_SetTraceCallback(nullptr);
  }
  void storeAll(const std::vector<std::pair<std::string, size_t>>& objects) {
    for (auto& [uri, size] : objects) ASSERT_EQ(storetest::store(fs_, uri, bodyOf(uri, size)), 0) << uri;
  }
  // 0 when whole, else the fetch's error or -1 for wrong bytes.
  int readBack(const std::string& uri, size_t size) {
    Fetched f = fetch(fs_, uri);
    if (f.error) return f.error;
    return f.headers == headersOf(uri, size) && f.size == size && f.body == bodyOf(uri, size) ? 0 : -1;
  }

  cachetest::ScratchDir dir_;
  std::string dump_;
  int lastError_ = -1;
};

// Objects on both sides of the layout's edges: empty, in the first block,
// one block more, several extents.
const std::vector<std::pair<std::string, size_t>> kObjects = {{"http://dump.example/empty", 0},
                                                              {"http://dump.example/small", 1},
                                                              {"http://dump.example/page", 7000},
                                                              {"http://dump.example/extents", 100000},
                                                              {"http://dump.example/large", 600000}};

TEST_F(MemDump, AMemoryCacheSurvivesRestartsThroughItsDump) {
  start();
  storeAll(kObjects);
  // A variant of one file: variants are not dumped.
  HTCFileDesc* v = nullptr;
  int e = -1;
  HTCFsOps_CreateVariant(fs_, &v, "http://dump.example/page", "Accept-Encoding", "gzip", 0, &e);
  ASSERT_EQ(e, 0);
  HTCFsOps_WriteVariantHeaders(v, "HTTP/1.1 200 OK\r\n\r\n", 19, 1, &e);
  HTCFsOps_WriteData(v, "zipped", 6, &e);
  HTCFsOps_Close(&v, &e);
  ASSERT_EQ(e, 0);
  HTCFsOps_LookupVariant(fs_, "http://dump.example/page", "Accept-Encoding", "gzip", &e);
  ASSERT_EQ(e, 0);
  stop();
  const std::string dumped = readFile(dump_);
  ASSERT_GT(dumped.size(), kImage);
  EXPECT_EQ(dumped.substr(0, 22), std::string("QEL MEMORY CACHE DUMP\0", 22));
  EXPECT_FALSE(exists(dump_ + ".part"));

  // Loaded by an instance of the same block size, and again by one of
  // another block size from the dump the first wrote at its stop.
  for (uint32_t blockSize : {storetest::kB, 4096u}) {
    EXPECT_EQ(start(blockSize), static_cast<int>(kObjects.size())) << blockSize;
    EXPECT_EQ(lastError_, 0);
    for (auto& [uri, size] : kObjects) EXPECT_EQ(readBack(uri, size), 0) << uri << " at " << blockSize;
    HTCFsOps_LookupVariant(fs_, "http://dump.example/page", "Accept-Encoding", "gzip", &e);
    EXPECT_EQ(e, HTC_E_NOT_FOUND);
    HTCFileDesc* d = nullptr;
    int vary = 0, valid = 0;
    HTCFsOps_OpenRead(fs_, &d, "http://dump.example/page", 0, 3600, 0, 0, HTC_EXP_IGNORE, 0, nullptr, nullptr, &vary,
                      &valid, &e);
    ASSERT_EQ(e, 0);
    HTCAttr a{};
    HTCFsOps_GetAttr(d, &a);
    HTCFsOps_Close(&d, &e);
    EXPECT_EQ(a.max_unused, 3600u);
    EXPECT_GT(a.expires, a.sent_time);
    stop();
  }
}

TEST_F(MemDump, AnEmptyInstanceDumpsItsImageAlone) {
  start();
  stop();
  EXPECT_EQ(readFile(dump_).size(), kImage);
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(lastError_, 0);
  EXPECT_EQ(HTCFs_CacheFiles(fs_), 0);
}

// A dump cut or changed anywhere loads the objects that are whole before
// the damage and nothing of the damaged one.
TEST_F(MemDump, TruncatedOrCorruptDumpsLoadOnlyWholeObjects) {
  const std::vector<std::pair<std::string, size_t>> three = {
      {"http://cut.example/a", 100000}, {"http://cut.example/b", 100000}, {"http://cut.example/c", 100000}};
  start();
  storeAll(three);
  stop();
  const std::string good = readFile(dump_);
  // 100000 body bytes take 13 blocks, in two extents: each object is its
  // record, two extent records and its blocks.
  const size_t object = 3 * 100 + 13 * storetest::kB;
  ASSERT_EQ(good.size(), kImage + 3 * object);
  struct Row {
    const char* what;
    std::string bytes;
    int loaded;
  };
  std::vector<Row> rows;
  rows.push_back({"the last byte cut", good.substr(0, good.size() - 1), 2});
  rows.push_back({"cut inside the first record", good.substr(0, kImage + 50), 0});
  rows.push_back({"cut inside the image", good.substr(0, 100), 0});
  rows.push_back({"cut after one object", good.substr(0, kImage + object), 1});
  for (uint32_t blockSize : {0u, 32u, 3000u, 1u << 30}) {
    std::string b = good;
    put32(&b, 72, blockSize);
    rows.push_back({"a block size that is none", b, 0});
  }
  std::string name = good;
  name[kImage + 24 + 50] = '\xff';
  name[kImage + 24 + 51] = '\xff';
  rows.push_back({"a name length beyond any block", name, 0});
  std::string block = good;
  block[kImage + object + 2 * 100 + 5] ^= 0x55;  // the id in the second object's first block
  rows.push_back({"a block of another object", block, 2});
  std::string extent = good;
  put32(&extent, kImage + 100 + 24 + 40, 0xFFFF);  // the first extent's block count
  rows.push_back({"an extent longer than any", extent, 0});
  for (const Row& r : rows) {
    writeFile(dump_, r.bytes);
    int loaded = start();
    EXPECT_EQ(loaded, r.loaded) << r.what;
    int whole = 0;
    for (auto& [uri, size] : three) {
      int rb = readBack(uri, size);
      EXPECT_TRUE(rb == 0 || rb == HTC_E_NOT_FOUND) << r.what << ": " << uri << " " << rb;
      whole += rb == 0;
    }
    EXPECT_EQ(whole, r.loaded) << r.what;
    // The stop saves what was loaded, whole.
    stop();
  }
}

// A file still being written when the instance stops is not dumped: the
// next instance never serves part of an object as the whole.
TEST_F(MemDump, AFileBeingWrittenAtTheStopIsLeftOut) {
  start();
  storeAll({{"http://stop.example/whole", 20000}});
  HTCFileDesc* d = nullptr;
  int e = -1;
  HTCFsOps_CreateFile(fs_, &d, "http://stop.example/half", 0, 3600, 0, 0, &e);
  ASSERT_EQ(e, 0);
  const std::string h = headersOf("http://stop.example/half", 20000);
  HTCFsOps_WriteHeaders(d, h.data(), static_cast<int>(h.size()), 1, &e);
  const std::string body = bodyOf("http://stop.example/half", 20000);
  HTCFsOps_WriteData(d, body.data(), 9000, &e);
  ASSERT_EQ(e, 0);
  HTCFs_SetShutdownGraceSeconds(1);
  stop();
  HTCFsOps_Close(&d, &e);  // its instance is gone: the descriptor is let go
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(readBack("http://stop.example/whole", 20000), 0);
  EXPECT_EQ(readBack("http://stop.example/half", 20000), HTC_E_NOT_FOUND);
  stop();
}

// A dump larger than the cache that loads it: the load stops after a
// bounded wait for room instead of waiting for ever.
TEST_F(MemDump, ALoadIntoACacheThatIsFullEnds) {
  start(storetest::kB, 16);
  std::vector<std::pair<std::string, size_t>> many;
  for (int i = 0; i < 90; ++i) many.push_back({"http://many.example/" + std::to_string(i), 1000000});
  storeAll(many);
  stop();
  HTCDump_SetLoadRetries(2);
  int loaded = start(storetest::kB, 8);
  HTCDump_SetLoadRetries(30);
  EXPECT_GT(loaded, 0);
  EXPECT_LT(loaded, 90);
  EXPECT_EQ(lastError_, HTC_E_FULL);
  int whole = 0;
  for (auto& [uri, size] : many) {
    int rb = readBack(uri, size);
    EXPECT_TRUE(rb == 0 || rb == HTC_E_NOT_FOUND) << uri << " " << rb;
    whole += rb == 0;
  }
  EXPECT_EQ(whole, loaded);
  stop();
}

// The translator of the test: a request for a "/personal" URI is kept
// under a name of its own.
const char* personal(const char* uri, LTHD*) {
  static thread_local std::string out;
  if (!strstr(uri, "/PERSONAL") && !strstr(uri, "/personal")) return uri;
  out = std::string(uri) + "@COOKIE=alice";
  return out.c_str();
}
const char* untranslated(const char* uri, LTHD*) { return uri; }

TEST_F(MemDump, FilesKeptUnderATranslatedNameAreNotDumped) {
  HTCFsOps_SetUriTranslator("test", personal, untranslated);
  HTThreadCtx_current();  // this thread serves a request
  start();
  storeAll({{"http://cookie.example/personal", 5000}, {"http://cookie.example/public", 5000}});
  EXPECT_EQ(readBack("http://cookie.example/personal", 5000), 0);
  stop();
  EXPECT_EQ(start(), 1);
  // A thread without a request would find a loaded copy under the plain
  // name: there is none.
  int rb = -2;
  std::thread other([&] { rb = readBack("http://cookie.example/personal", 5000); });
  other.join();
  EXPECT_EQ(rb, HTC_E_NOT_FOUND);
  EXPECT_EQ(readBack("http://cookie.example/public", 5000), 0);
  stop();
}

}  // namespace
