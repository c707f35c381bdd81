// Cached files through the file operations: objects of many sizes stored
// and read back byte for byte on memory and disk instances (and after a
// clean restart), the errors of the interface, variants side by side,
// deletion while a reader holds the file, revalidation and replacement,
// readers following a writer, concurrent readers and writers, a full
// device, and a writer killed mid-write whose device is checked at the
// next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache_objects.h"
#include "cache_test_util.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/container_writer.h"
#include "server/cache/header_cache.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/uri_ids.h"
#include "store_test_util.h"

namespace {

using storetest::blocksFor;
using storetest::bodyOf;
using storetest::expectStored;
using storetest::fetch;
using storetest::Fetched;
using storetest::headersOf;
using storetest::kB;
using storetest::kE;
using storetest::store;
using storetest::waitForWriter;

constexpr uint32_t kLifetime = 1000000000u;  // no object outlives it in a test
constexpr uint32_t kPayload = kB - 32;       // body bytes of a block after the first

HTCFsHandle* memoryInstance(uint32_t containers, uint32_t keepExpired = 0) {
  HTCFsHandle* fs = nullptr;
  int e = -1;
  HTCFs_MemCreate(kB, (containers * storetest::kC + 1) * (kB / 1024), 1, 70, 90, nullptr, nullptr, nullptr, 0,
                  kLifetime, 0, 0, 0, keepExpired, nullptr, nullptr, &fs, &e);
  EXPECT_EQ(e, 0);
  if (fs) HTCFs_WaitOnline(fs, &e);
  EXPECT_EQ(e, 0);
  waitForWriter(fs);
  return fs;
}

// Policy 0 keeps the garbage collector out.
HTCFsHandle* diskInstance(const std::vector<std::string>& paths, uint32_t keepExpired = 0, uint32_t policy = 1) {
  std::vector<const char*> p;
  for (const std::string& s : paths) p.push_back(s.c_str());
  HTCFsHandle* fs = nullptr;
  int e = -1;
  HTCFs_Create(kB, storetest::kMemKB, static_cast<uint32_t>(p.size()), p.data(), policy, 0, 70, 90, nullptr, nullptr,
               nullptr, 0, kLifetime, 0, 0, 0, 50, keepExpired, nullptr, nullptr, &fs, &e);
  EXPECT_EQ(e, 0);
  if (fs) HTCFs_WaitOnline(fs, &e);
  EXPECT_EQ(e, 0);
  waitForWriter(fs);
  return fs;
}

// Sizes that land on the edges of the layout: empty, the end of the first
// block, one block more, an extent exactly, one byte into the next extent,
// and an object over several containers.
std::vector<size_t> layoutSizes(size_t uriLen) {
  size_t firstBlockBody = kB - 1056 - uriLen;
  return {0,
          1,
          firstBlockBody,
          firstBlockBody + 1,
          firstBlockBody + (kE - 1) * kPayload,
          firstBlockBody + (kE - 1) * kPayload + 1,
          300000,
          12u << 20};
}

class FileOps : public storetest::InstanceTest {
 protected:
  FileOps() : dir_("fileops") {}
  std::string device(uint32_t containers) {
    std::string path = dir_.file("dev" + std::to_string(next_++));
    storetest::storeformat(path, blocksFor(containers));
    return path;
  }
  void restart(const std::vector<std::string>& paths, uint32_t policy = 1) {
    HTCFs_Destroy(&fs_);
    fs_ = diskInstance(paths, 0, policy);
    ASSERT_TRUE(fs_);
  }
  cachetest::ScratchDir dir_;
  int next_ = 0;
};

TEST_F(FileOps, ObjectsOfEverySizeReadBackExactlyAndSurviveACleanRestart) {
  std::vector<std::string> paths = {device(8)};
  for (bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    fs_ = disk ? diskInstance(paths) : memoryInstance(7);
    ASSERT_TRUE(fs_);
    std::vector<std::pair<std::string, size_t>> stored;
    int k = 0;
    for (size_t size : layoutSizes(strlen("http://host/object-0") + 1)) {
      std::string uri = "http://host/object-" + std::to_string(k++);
      ASSERT_EQ(store(fs_, uri, bodyOf(uri, size)), 0) << size;
      stored.emplace_back(uri, size);
    }
    for (auto& [uri, size] : stored) expectStored(fs_, uri, size);
    // Skipping (no buffer) over whole extents, then reading the rest.
    {
      const auto& [uri, size] = stored.back();
      HTCFileDesc* d = nullptr;
      int e = -1, vary = 0, valid = 0, n = 0;
      HTCFsOps_OpenRead(fs_, &d, uri.c_str(), 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
      ASSERT_EQ(e, 0);
      size_t skip = 5 * kE * kPayload + 123;
      HTCFsOps_ReadData(d, nullptr, static_cast<int>(skip), &n, &e);
      ASSERT_EQ(e, 0);
      EXPECT_EQ(static_cast<size_t>(n), skip);
      Fetched rest;
      readAll(d, &rest, 65536);
      EXPECT_TRUE(rest.body == bodyOf(uri, size).substr(skip));
      HTCFsOps_Close(&d, &e);
    }
    if (disk) {
      restart(paths);
      for (auto& [uri, size] : stored) expectStored(fs_, uri, size);
    }
    HTCFs_Destroy(&fs_);
  }
}

// Every object keeps a data block, so that objects without a body cannot
// use up a container's header slots before its data blocks.
TEST_F(FileOps, ManyObjectsWithoutDataFillContainersWithinTheirSlots) {
  fs_ = memoryInstance(7);
  ASSERT_TRUE(fs_);
  const int n = 2500;  // more than two containers' header slots
  for (int i = 0; i < n; ++i) {
    HTCFileDesc* d = nullptr;
    int e = -1;
    std::string uri = "http://empty/" + std::to_string(i);
    for (int tries = 0; tries < 500; ++tries) {
      HTCFsOps_CreateFile(fs_, &d, uri.c_str(), 0, 0, 0, 0, &e);
      if (e != HTC_E_FULL) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(e, 0) << i;
    HTCFsOps_Close(&d, &e);
    ASSERT_EQ(e, 0) << i;
  }
  for (int i = 0; i < n; i += 97) {
    Fetched f = fetch(fs_, "http://empty/" + std::to_string(i));
    EXPECT_EQ(f.error, 0);
    EXPECT_EQ(f.headers, "");
    EXPECT_EQ(f.body, "");
  }
  EXPECT_EQ(HTCFs_CacheFiles(fs_), n);
}

TEST_F(FileOps, ErrorsOfTheInterface) {
  fs_ = memoryInstance(7);
  ASSERT_TRUE(fs_);
  int e = -1, vary = 0, valid = 0;
  HTCFileDesc* d = nullptr;
  HTCFileDesc* untouched = reinterpret_cast<HTCFileDesc*>(0x1);
  // A null instance touches nothing.
  HTCFileDesc* p = untouched;
  HTCFsOps_OpenRead(nullptr, &p, "http://a/", 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  EXPECT_EQ(e, HTC_E_OFFLINE);
  HTCFsOps_CreateFile(nullptr, &p, "http://a/", 0, 0, 0, 0, &e);
  EXPECT_EQ(e, HTC_E_OFFLINE);
  HTCFsOps_CreateVariant(nullptr, &p, "http://a/", "Accept", "x", 0, &e);
  EXPECT_EQ(e, HTC_E_OFFLINE);
  EXPECT_EQ(p, untouched);
  // Absent files and URIs that do not fit.
  std::string tooLong = "http://host/" + std::string(1100, 'a');
  std::string firstBlockTooSmall = "http://host/" + std::string(kB - 1056 - 12, 'b');
  struct Case {
    std::string uri;
    int open, create;
  } cases[] = {{"http://absent/", HTC_E_NOT_FOUND, HTC_OK},
               {"", HTC_E_NOT_FOUND, HTC_E_EXISTS},
               {tooLong, HTC_E_NOT_FOUND, HTC_E_EXISTS},
               {firstBlockTooSmall, HTC_E_NOT_FOUND, HTC_E_EXISTS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri.substr(0, 40));
    p = untouched;
    HTCFsOps_OpenRead(fs_, &p, c.uri.c_str(), 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
    EXPECT_EQ(e, c.open);
    HTCFsOps_OpenRevalidate(fs_, &p, c.uri.c_str(), &e);
    EXPECT_EQ(e, c.open);
    EXPECT_EQ(p, untouched);
    HTCFsOps_CreateFile(fs_, &d, c.uri.c_str(), 0, 0, 0, 0, &e);
    EXPECT_EQ(e, c.create);
    if (e == 0) HTCFsOps_AbortWrite(&d, &e);
  }
  // A second creator of one URI gets 6 while the first writes; then the
  // file opens for reading.
  HTCFsOps_CreateFile(fs_, &d, "http://a/x", 0, 0, 0, 0, &e);
  ASSERT_EQ(e, 0);
  HTCFsOps_CreateFile(fs_, &p, "HTTP://A/x", 0, 0, 0, 0, &e);
  EXPECT_EQ(e, HTC_E_EXISTS);
  std::string big(HTC_HEADER_AREA + 1, 'h');
  HTCFsOps_WriteHeaders(d, big.data(), static_cast<int>(big.size()), 0, &e);
  EXPECT_EQ(e, HTC_E_BUFFER_LENGTH);
  HTCFsOps_WriteVariantHeaders(d, "x", 1, 0, &e);
  EXPECT_EQ(e, HTC_E_NOT_VARIANT);
  HTCFsOps_WriteData(d, "body", 4, &e);
  EXPECT_EQ(e, 0);
  HTCFsOps_Close(&d, &e);
  EXPECT_EQ(e, 0);
  HTCFsOps_OpenRead(fs_, &d, "http://A/x", 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(valid, 1);
  HTCFsOps_WriteData(d, "more", 4, &e);
  EXPECT_EQ(e, HTC_E_READ_ONLY);
  // ReadLine: the newline becomes a NUL; a line longer than the buffer
  // comes without one.
  char line[8];
  int n = 0;
  HTCFsOps_ReadLine(d, line, 2, &n, &e);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(std::string(line, 2), "bo");
  HTCFsOps_ReadLine(d, line, sizeof line, &n, &e);
  EXPECT_EQ(n, 2);
  HTCFsOps_ReadLine(d, line, sizeof line, &n, &e);
  EXPECT_EQ(n, 0);
  HTCFsOps_Close(&d, &e);
  // The stored URI by id: a buffer of exactly its length works, one byte
  // less gives 21, an unknown id 23.
  unsigned char id[20];
  HTCFsOps_HashRequestUri("HTTP://A/x", 11, id);
  char uri[64];
  int len = 0;
  HTCFsOps_UriFromFileId(fs_, id, 11, uri, &len, &e);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(len, 11);
  EXPECT_STREQ(uri, "HTTP://A/x");
  HTCFsOps_UriFromFileId(fs_, id, 10, uri, &len, &e);
  EXPECT_EQ(e, HTC_E_URI_TOO_LONG);
  id[0] ^= 1;
  HTCFsOps_UriFromFileId(fs_, id, 64, uri, &len, &e);
  EXPECT_EQ(e, HTC_E_NOT_FOUND);
  HTCFsOps_NotSupported(nullptr, nullptr, nullptr, &e);
  EXPECT_EQ(e, HTC_E_NOT_SUPPORTED);
  char name[64];
  int state = 0;
  double total = 0, full = 0;
  HTCFsOps_GetStat(fs_, 0, name, sizeof name, &state, &total, &full, &e);
  EXPECT_EQ(e, 0);
  EXPECT_STREQ(name, "memory cache");
  EXPECT_EQ(total, 7.0);
  HTCFsOps_GetStat(fs_, 1, name, sizeof name, &state, &total, &full, &e);
  EXPECT_EQ(e, HTC_E_DEVICE_ID);
}

TEST_F(FileOps, VariantsSideBySide) {
  fs_ = memoryInstance(7);
  ASSERT_TRUE(fs_);
  int e = -1;
  HTCFileDesc* d = nullptr;
  HTCFsOps_CreateVariant(fs_, &d, "http://v/page", "Accept-Encoding", "gzip", 0, &e);
  EXPECT_EQ(e, HTC_E_NOT_FOUND);
  ASSERT_EQ(store(fs_, "http://v/page", bodyOf("plain", 100)), 0);
  auto variant = [&](const char* header, const char* value, const std::string& body) {
    HTCFileDesc* v = nullptr;
    int r = -1;
    HTCFsOps_CreateVariant(fs_, &v, "http://v/page", header, value, 0, &r);
    if (r) return r;
    std::string h = std::string("HTTP/1.1 200 OK\r\nX-Variant: ") + value + "\r\n\r\n";
    HTCFsOps_WriteVariantHeaders(v, h.data(), static_cast<int>(h.size()), 0, &r);
    if (!r) HTCFsOps_WriteData(v, body.data(), static_cast<int>(body.size()), &r);
    int c = 0;
    HTCFsOps_Close(&v, &c);
    return r ? r : c;
  };
  ASSERT_EQ(variant("Accept-Encoding", "gzip", bodyOf("gzip", 70000)), 0);
  ASSERT_EQ(variant("accept-encoding", "br", bodyOf("br", 5)), 0);
  EXPECT_EQ(variant("Accept-Encoding", "gzip", "again"), HTC_E_EXISTS);
  // Another Vary header than the file's variants use, also one of the same
  // length.
  EXPECT_EQ(variant("User-Agent", "x", "y"), HTC_E_EXISTS);
  EXPECT_EQ(variant("Accept-Encodinh", "x", "y"), HTC_E_EXISTS);
  // The first name that names a live variant wins.
  Fetched f = fetch(fs_, "http://v/page", 0, 7000, {"Accept-Encoding", "Accept-Encoding"}, {"deflate", "br"});
  ASSERT_EQ(f.error, 0);
  EXPECT_EQ(f.varyFlag, 1);
  EXPECT_EQ(f.body, bodyOf("br", 5));
  EXPECT_NE(f.headers.find("X-Variant: br"), std::string::npos);
  f = fetch(fs_, "http://v/page", 0, 7000, {"Accept-Encoding"}, {"gzip"});
  EXPECT_TRUE(f.body == bodyOf("gzip", 70000));
  f = fetch(fs_, "http://v/page", 0, 7000, {"Accept-Encoding"}, {"none"});
  EXPECT_EQ(f.varyFlag, 0);
  EXPECT_EQ(f.body, bodyOf("plain", 100));
  HTCFsOps_LookupVariant(fs_, "http://v/page", "Accept-Encoding", "br", &e);
  EXPECT_EQ(e, 0);
  HTCFsOps_LookupVariant(fs_, "http://v/page", "Accept-Encoding", "zstd", &e);
  EXPECT_EQ(e, HTC_E_NOT_FOUND);
  // A variant being written is not chosen, but it exists.
  HTCFsOps_CreateVariant(fs_, &d, "http://v/page", "Accept-Encoding", "zstd", 0, &e);
  ASSERT_EQ(e, 0);
  HTCFsOps_LookupVariant(fs_, "http://v/page", "Accept-Encoding", "zstd", &e);
  EXPECT_EQ(e, 0);
  f = fetch(fs_, "http://v/page", 0, 7000, {"Accept-Encoding"}, {"zstd"});
  EXPECT_EQ(f.error, 0);
  EXPECT_EQ(f.varyFlag, 0);
  HTCFsOps_Close(&d, &e);
  // Deleting a variant leaves the file and the other variants.
  HTCFileDesc* r = nullptr;
  int vary = 0, valid = 0;
  const char* names[] = {"Accept-Encoding"};
  const char* values[] = {"br"};
  HTCFsOps_OpenRead(fs_, &r, "http://v/page", 0, 0, 0, 0, 0, 1, names, values, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  ASSERT_EQ(vary, 1);
  EXPECT_EQ(HTCFsOps_HasVariants(r), 1);
  HTCFsOps_DeleteFile(r, &e);
  HTCFsOps_Close(&r, &e);
  f = fetch(fs_, "http://v/page", 0, 7000, {"Accept-Encoding"}, {"br"});
  EXPECT_EQ(f.varyFlag, 0);
  f = fetch(fs_, "http://v/page", 0, 7000, {"Accept-Encoding"}, {"gzip"});
  EXPECT_EQ(f.varyFlag, 1);
  EXPECT_TRUE(f.body == bodyOf("gzip", 70000));
}

std::vector<std::string> g_deleted;
std::mutex g_deletedMutex;
void onDelete(const unsigned char id[20]) {
  std::lock_guard<std::mutex> g(g_deletedMutex);
  g_deleted.emplace_back(reinterpret_cast<const char*>(id), 20);
}

// A descriptor is given back by its close and may serve the next open at
// once: a caller that closes it twice, or goes on reading through a copy of
// the pointer, would work on another caller's file. Either ends the
// process, naming the operation.
TEST_F(FileOps, ADescriptorUsedAfterItsCloseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs_ = memoryInstance(7);
  ASSERT_TRUE(fs_);
  ASSERT_EQ(store(fs_, "http://a.test/x", bodyOf("http://a.test/x", 5000)), 0);
  auto openAndClose = [this] {
    HTCFileDesc* d = nullptr;
    int e = -1, vary = 0, valid = 0;
    HTCFsOps_OpenRead(fs_, &d, "http://a.test/x", 0, 3600, 0, 0, HTC_EXP_IGNORE, 0, nullptr, nullptr, &vary, &valid,
                      &e);
    EXPECT_EQ(e, 0);
    HTCFileDesc* copy = d;
    HTCFsOps_Close(&d, &e);
    EXPECT_EQ(d, nullptr);
    return copy;
  };
  EXPECT_DEATH(
      {
        HTCFileDesc* stale = openAndClose();
        char buf[100];
        int n = 0;
        int e = 0;
        HTCFsOps_ReadData(stale, buf, sizeof buf, &n, &e);
      },
      "Fatal: bad mark of HTCFileDesc at 0x[0-9a-f]+: used after it was closed \\(in void HTCFsOps_ReadData");
  EXPECT_DEATH(
      {
        HTCFileDesc* stale = openAndClose();
        int e = 0;
        HTCFsOps_Close(&stale, &e);
      },
      "HTCFileDesc .*: used after it was closed \\(in void HTCFsOps_Close");
  // The file itself is untouched by all this.
  expectStored(fs_, "http://a.test/x", 5000);
}

TEST_F(FileOps, ADeletedFileIsReadToTheEndByItsReadersAndGoesAtTheLastClose) {
  fs_ = memoryInstance(7);
  ASSERT_TRUE(fs_);
  HTCFs_RegisterDeleteCallback(onDelete);
  const std::string uri = "http://d/file";
  const std::string body = bodyOf(uri, 200000);
  ASSERT_EQ(store(fs_, uri, body), 0);
  int e = -1, vary = 0, valid = 0;
  HTCFileDesc* a = nullptr;
  HTCFileDesc* b = nullptr;
  HTCFsOps_OpenRead(fs_, &a, uri.c_str(), 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  HTCFsOps_OpenRead(fs_, &b, uri.c_str(), 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  g_deleted.clear();
  HTCFsOps_DeleteFile(a, &e);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(fetch(fs_, uri).error, HTC_E_NOT_FOUND);
  Fetched ra, rb;
  readAll(a, &ra, 4096);
  HTCFsOps_Close(&a, &e);
  EXPECT_TRUE(g_deleted.empty());
  readAll(b, &rb, 50000);
  EXPECT_TRUE(ra.body == body);
  EXPECT_TRUE(rb.body == body);
  HTCFsOps_Close(&b, &e);
  unsigned char id[20];
  HTCFsOps_HashRequestUri("HTTP://D/file", 14, id);
  ASSERT_EQ(g_deleted.size(), 1u);
  EXPECT_EQ(g_deleted[0], std::string(reinterpret_cast<char*>(id), 20));
  EXPECT_EQ(HTCFs_CacheFiles(fs_), 0);
  // The URI can be stored anew.
  ASSERT_EQ(store(fs_, uri, bodyOf(uri, 3)), 0);
  expectStored(fs_, uri, 3);
}

TEST_F(FileOps, RevalidationAndReplacement) {
  for (uint32_t keep : {0u, 1u}) {
    SCOPED_TRACE(keep ? "keep expired" : "no keep expired");
    fs_ = memoryInstance(7, keep);
    ASSERT_TRUE(fs_);
    const std::string uri = "http://r/obj";
    ASSERT_EQ(store(fs_, uri, bodyOf(uri, 30000, 1), 1), 0);
    int e = -1, vary = 0, valid = 0;
    HTCFileDesc* reader = nullptr;
    HTCFileDesc* stale = nullptr;
    HTCFileDesc* other = nullptr;
    // Forced expiry while nobody else holds the file: a revalidation
    // descriptor.
    HTCFsOps_OpenRead(fs_, &stale, uri.c_str(), 0, 0, 0, 0, HTC_EXP_FORCED, 0, nullptr, nullptr, &vary, &valid, &e);
    ASSERT_EQ(e, 0);
    EXPECT_EQ(valid, 0);
    // A second stale opener: locked out unless expired files are kept.
    HTCFsOps_OpenRead(fs_, &other, uri.c_str(), 0, 0, 0, 0, HTC_EXP_FORCED, 0, nullptr, nullptr, &vary, &valid, &e);
    if (keep) {
      // The first opener is updating it: the others read the expired copy.
      EXPECT_EQ(e, 0);
      EXPECT_EQ(valid, 1);
      HTCFsOps_Close(&other, &e);
    } else {
      EXPECT_EQ(e, HTC_E_NOT_FOUND);
    }
    // Unchanged at the origin: the descriptor reads the old copy.
    HTCFsOps_ReopenRead(&stale, 0, nullptr, nullptr, &vary, &e);
    ASSERT_EQ(e, 0);
    Fetched f;
    readAll(stale, &f, 9999);
    EXPECT_TRUE(f.body == bodyOf(uri, 30000, 1));
    HTCFsOps_Close(&stale, &e);
    // A stale file opened while another reader holds it: 23, unless
    // expired files are kept.
    HTCFsOps_OpenRead(fs_, &reader, uri.c_str(), 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
    ASSERT_EQ(e, 0);
    HTCFsOps_OpenRead(fs_, &stale, uri.c_str(), 0, 0, 0, 0, HTC_EXP_FORCED, 0, nullptr, nullptr, &vary, &valid, &e);
    if (!keep) {
      EXPECT_EQ(e, HTC_E_NOT_FOUND);
      // OpenRevalidate on a held file: 1, and the file is stale after.
      HTCFsOps_OpenRevalidate(fs_, &stale, uri.c_str(), &e);
      EXPECT_EQ(e, HTC_E_IN_USE);
      HTCFsOps_Close(&reader, &e);
      HTCFsOps_OpenRead(fs_, &stale, uri.c_str(), 0, 3600, 0, 0, HTC_EXP_NORMAL, 0, nullptr, nullptr, &vary, &valid,
                        &e);
      ASSERT_EQ(e, 0);
      EXPECT_EQ(valid, 0);
    } else {
      ASSERT_EQ(e, 0);
      EXPECT_EQ(valid, 0);
    }
    // An aborted replacement keeps the copy it was to replace.
    HTCFileDesc* repl = stale;
    HTCFsOps_CreateTempFile(fs_, &repl, uri.c_str(), 0, 0, 0, 0, &e);
    ASSERT_EQ(e, 0);
    HTCFsOps_WriteData(repl, "partial", 7, &e);
    HTCFsOps_AbortWrite(&repl, &e);
    EXPECT_EQ(repl, nullptr);
    if (reader) HTCFsOps_Close(&reader, &e);
    expectStored(fs_, uri, 30000, 1);
    // A replacement closed: the new copy, while a reader of the old one
    // reads on.
    HTCFsOps_OpenRead(fs_, &reader, uri.c_str(), 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
    ASSERT_EQ(e, 0);
    if (keep) {
      HTCFsOps_OpenRead(fs_, &stale, uri.c_str(), 0, 0, 0, 0, HTC_EXP_FORCED, 0, nullptr, nullptr, &vary, &valid, &e);
    } else {
      HTCFsOps_Close(&reader, &e);
      HTCFsOps_OpenRevalidate(fs_, &stale, uri.c_str(), &e);
    }
    ASSERT_EQ(e, 0);
    repl = stale;
    HTCFsOps_CreateTempFile(fs_, &repl, uri.c_str(), 0, 0, 0, 0, &e);
    ASSERT_EQ(e, 0);
    std::string h = headersOf(uri, 40000, 2), body = bodyOf(uri, 40000, 2);
    HTCFsOps_WriteHeaders(repl, h.data(), static_cast<int>(h.size()), 0, &e);
    HTCFsOps_WriteData(repl, body.data(), static_cast<int>(body.size()), &e);
    HTCFsOps_Close(&repl, &e);
    ASSERT_EQ(e, 0);
    expectStored(fs_, uri, 40000, 2);
    if (reader) {
      Fetched old;
      readAll(reader, &old, 4096);
      EXPECT_TRUE(old.body == bodyOf(uri, 30000, 1));
      HTCFsOps_Close(&reader, &e);
    }
    EXPECT_EQ(HTCFs_CacheFiles(fs_), 1);
    HTCFs_Destroy(&fs_);
  }
}

TEST_F(FileOps, AttributesAndMarks) {
  fs_ = memoryInstance(7);
  ASSERT_TRUE(fs_);
  ASSERT_EQ(store(fs_, "http://attr/", "x"), 0);
  int e = -1, vary = 0, valid = 0;
  HTCFileDesc* d = nullptr;
  HTCFsOps_OpenRead(fs_, &d, "http://attr/", 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  HTCAttr a{};
  HTCFsOps_GetAttr(d, &a);
  uint32_t expires = a.expires;
  EXPECT_EQ(a.usage_count, 1);
  EXPECT_EQ(a.load_delay, 1);  // closed in the second it was sent
  HTCAttr add{};
  add.expires = 60;
  add.state = HTC_S_MUSTREVALIDATE;
  HTCFsOps_SetAttr(d, HTC_ATTR_ADD | HTC_ATTR_EXPIRES | HTC_ATTR_STATE, &add);
  HTCFsOps_GetAttr(d, &a);
  EXPECT_EQ(a.expires, expires + 60);
  EXPECT_EQ(a.state, HTC_S_MUSTREVALIDATE);
  HTCAttr set{};
  set.load_delay = 9;
  HTCFsOps_SetAttr(d, HTC_ATTR_LOAD_DELAY, &set);
  HTCFsOps_AddCDFFlag(d, &e);
  HTCFsOps_GetAttr(d, &a);
  EXPECT_EQ(a.load_delay, 9);
  EXPECT_EQ(a.flags & (HTC_F_LOADDELAY | HTC_F_CDF), HTC_F_LOADDELAY | HTC_F_CDF);
  HTCFsOps_Close(&d, &e);
  // Times past 2038 still compare as later: a file expiring in 2040 is
  // fresh now.
  HTCFsOps_OpenRead(fs_, &d, "http://attr/", 0, 3600, 0, 0, HTC_EXP_IGNORE, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  set.expires = 2208988800u;  // 2040-01-01
  set.state = 0;
  HTCFsOps_SetAttr(d, HTC_ATTR_EXPIRES | HTC_ATTR_STATE, &set);
  HTCFsOps_Close(&d, &e);
  HTCFsOps_OpenRead(fs_, &d, "http://attr/", 0, 3600, 0, 0, HTC_EXP_NORMAL, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(valid, 1);
  HTCFsOps_ForceRevalidate(d, &e);
  HTCFsOps_Close(&d, &e);
  HTCFsOps_OpenRead(fs_, &d, "http://attr/", 0, 3600, 0, 0, HTC_EXP_NORMAL, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(valid, 0);
  HTCFsOps_Close(&d, &e);
  // The usage count stops at 65530.
  HTCFsOps_OpenRead(fs_, &d, "http://attr/", 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  set.usage_count = 65530;
  HTCFsOps_SetAttr(d, HTC_ATTR_USAGE_COUNT, &set);
  HTCFsOps_Close(&d, &e);
  HTCFsOps_OpenRead(fs_, &d, "http://attr/", 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  HTCFsOps_GetAttr(d, &a);
  EXPECT_EQ(a.usage_count, 65530);
  HTCFsOps_Close(&d, &e);
}

// A reader that follows a writer reads every byte as the writer hands its
// extents over, and finishes when the writer closes.
// A thread that opens uri to follow its writer (waiting up to 10 s at a
// time) and reads it to the end or an error, with its wait flag.
std::thread followingReader(HTCFsHandle* fs, const std::string& uri, Fetched* f, size_t chunk) {
  return std::thread([=] {
    HTCFileDesc* r = nullptr;
    int vary = 0, valid = 0;
    HTCFsOps_OpenRead(fs, &r, uri.c_str(), 0, 0, 0, 10, HTC_EXPEXT_FOLLOW << 8, 0, nullptr, nullptr, &vary, &valid,
                      &f->error);
    if (f->error) return;
    readAll(r, f, chunk);
    int flag = 0;
    HTCFsOps_GetReadWaitFlag(r, &flag);
    f->validFlag = flag;
    int c = 0;
    HTCFsOps_Close(&r, &c);
  });
}

TEST_F(FileOps, AFollowingReaderReadsBehindTheWriter) {
  fs_ = memoryInstance(7);
  ASSERT_TRUE(fs_);
  const std::string uri = "http://follow/";
  const std::string body = bodyOf(uri, 40 * kE * kPayload + 77);
  HTCFileDesc* w = nullptr;
  int e = -1;
  HTCFsOps_CreateFile(fs_, &w, uri.c_str(), 0, 0, 0, 0, &e);
  ASSERT_EQ(e, 0);
  size_t half = body.size() / 2;
  HTCFsOps_WriteData(w, body.data(), static_cast<int>(half), &e);
  ASSERT_EQ(e, 0);
  Fetched f;
  std::thread reader = followingReader(fs_, uri, &f, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (size_t at = half; at < body.size(); at += 65536) {
    HTCFsOps_WriteData(w, body.data() + at, static_cast<int>(std::min<size_t>(65536, body.size() - at)), &e);
    ASSERT_EQ(e, 0);
  }
  HTCFsOps_Close(&w, &e);
  reader.join();
  ASSERT_EQ(f.error, 0);
  EXPECT_TRUE(f.body == body) << f.body.size();
  EXPECT_EQ(f.validFlag, HTC_FD_WAITED);
}

// A reader of a large object on a device reads ahead: the extents of the
// object come in transfers of several extents each, every data block of
// the object is read once, and nothing after its end is read, also when
// the object ends exactly at the end of an extent.
TEST_F(FileOps, AReaderReadsAheadInMergedTransfersAndNothingPastItsObject) {
  std::vector<std::string> paths = {device(4)};
  fs_ = diskInstance(paths);
  ASSERT_TRUE(fs_);
  const size_t uriLen = strlen("http://ahead/a0") + 1;
  const size_t firstBlockBody = kB - 1056 - uriLen;
  const size_t extentEnd = firstBlockBody + (kE - 1) * kPayload + 20 * kE * kPayload;
  const std::vector<size_t> sizes = {extentEnd, extentEnd + 1};
  for (size_t k = 0; k < sizes.size(); ++k) {
    // The object read, and one stored right after it.
    for (const char* name : {"a", "b"}) {
      std::string uri = std::string("http://ahead/") + name + std::to_string(k);
      ASSERT_EQ(store(fs_, uri, bodyOf(uri, sizes[k])), 0) << uri;
    }
  }
  restart(paths);
  for (size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE(sizes[k]);
    const std::string uri = "http://ahead/a" + std::to_string(k);
    const size_t blocks = 1 + (sizes[k] - firstBlockBody + kPayload - 1) / kPayload;
    const size_t extents = (blocks + kE - 1) / kE;
    storetest::TransferHook hook;
    Fetched f = fetch(fs_, uri, HTC_EXP_IGNORE, 65536);
    ASSERT_EQ(f.error, 0);
    EXPECT_TRUE(f.body == bodyOf(uri, sizes[k])) << f.body.size();
    // Data blocks (not header blocks) read, each counted per block.
    std::map<off_t, int> reads;
    for (const storetest::Transfers::Call& c : hook->perBlock(kB)) {
      off_t block = c.offset / kB;
      if (!c.write && block > 0 && (block - 1) % storetest::kC < storetest::kD) ++reads[block];
    }
    EXPECT_EQ(reads.size(), blocks);
    for (const auto& [block, n] : reads) EXPECT_EQ(n, 1) << block;
    size_t dataTransfers = 0;
    {
      std::lock_guard<std::mutex> g(hook->mutex);
      for (const storetest::Transfers::Call& c : hook->calls) {
        off_t block = c.offset / kB;
        dataTransfers += !c.write && block > 0 && (block - 1) % storetest::kC < storetest::kD;
      }
    }
    EXPECT_LT(dataTransfers, extents / 4);
  }
}

// A reader that follows a writer which gives up half-way ends with an
// error after what had been written, on a memory and a disk instance: it
// never sees the whole object, nor a clean end.
TEST_F(FileOps, AFollowingReaderOfAnAbortedWriteIsNeverServedWhole) {
  std::vector<std::string> paths = {device(4)};
  for (bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    fs_ = disk ? diskInstance(paths) : memoryInstance(7);
    ASSERT_TRUE(fs_);
    const std::string uri = "http://aborted/";
    const std::string body = bodyOf(uri, 40 * kE * kPayload + 77);
    HTCFileDesc* w = nullptr;
    int e = -1;
    HTCFsOps_CreateFile(fs_, &w, uri.c_str(), 0, 0, 0, 0, &e);
    ASSERT_EQ(e, 0);
    const size_t part = 30 * kE * kPayload;
    for (size_t at = 0; at < part; at += 65536) {
      HTCFsOps_WriteData(w, body.data() + at, static_cast<int>(std::min<size_t>(65536, part - at)), &e);
      ASSERT_EQ(e, 0);
    }
    Fetched f;
    std::thread reader = followingReader(fs_, uri, &f, 65536);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HTCFsOps_AbortWrite(&w, &e);
    reader.join();
    EXPECT_NE(f.error, 0);
    EXPECT_LT(f.body.size(), body.size());
    EXPECT_TRUE(f.body == body.substr(0, f.body.size())) << f.body.size();
    EXPECT_EQ(fetch(fs_, uri).error, HTC_E_NOT_FOUND);
    HTCFs_Destroy(&fs_);
  }
}

// Many readers of one hot object while it is deleted, stored anew and
// written by a writer that gives up: each reader gets a whole version,
// headers, size and body alike, or nothing; a deleted copy is never opened
// again; the readers' open counts all come back, and every open counts one
// use.
TEST_F(FileOps, ManyReadersOfOneObjectWhileItIsDeletedReplacedAndAborted) {
  fs_ = memoryInstance(15);
  ASSERT_TRUE(fs_);
  const std::string uri = "http://hot/";
  auto sizeOf = [](int version) { return static_cast<size_t>(100 + (version * 35171) % 150000); };
  ASSERT_EQ(store(fs_, uri, bodyOf(uri, sizeOf(0), 0), 0), 0);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, whole{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      const bool follow = t % 4 == 0;
      while (!done.load()) {
        Fetched f;
        if (follow) {
          HTCFileDesc* r = nullptr;
          int vary = 0, valid = 0;
          HTCFsOps_OpenRead(fs_, &r, uri.c_str(), 0, 0, 0, 5, HTC_EXPEXT_FOLLOW << 8, 0, nullptr, nullptr, &vary,
                            &valid, &f.error);
          if (f.error) continue;
          readAll(r, &f, 16384);
          int c = 0;
          HTCFsOps_Close(&r, &c);
          if (f.error) continue;  // cut off with its writer
          // A follower's whole read is a whole stored version.
          bool any = false;
          for (int v = 0; v <= 40 && !any; ++v) any = f.body == bodyOf(uri, sizeOf(v), v);
          if (!any) ++wrong;
          continue;
        }
        f = fetch(fs_, uri, HTC_EXP_IGNORE, 4096 * (t + 1));
        if (f.error == HTC_E_NOT_FOUND) continue;
        const size_t at = f.headers.find("X-Version: ");
        const int v = at == std::string::npos ? -1 : atoi(f.headers.c_str() + at + 11);
        if (f.error || v < 0 || f.headers != headersOf(uri, sizeOf(v), v) || f.size != sizeOf(v) ||
            f.body != bodyOf(uri, sizeOf(v), v)) {
          ++wrong;
        } else {
          ++whole;
        }
      }
    });
  }
  int e = -1, vary = 0, valid = 0;
  for (int v = 1; v <= 40; ++v) {
    HTCFileDesc* d = nullptr;
    HTCFsOps_OpenRead(fs_, &d, uri.c_str(), 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
    ASSERT_EQ(e, 0) << v;
    HTCFsOps_DeleteFile(d, &e);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(fetch(fs_, uri).error, HTC_E_NOT_FOUND) << v;
    HTCFsOps_Close(&d, &e);
    if (v % 3 == 0) {
      // A writer that gives up after most of a version.
      const std::string body = bodyOf(uri, 200000, 1000 + v);
      HTCFileDesc* w = nullptr;
      HTCFsOps_CreateFile(fs_, &w, uri.c_str(), 0, 3600, static_cast<uint32_t>(time(nullptr)) + 3600, 0, &e);
      ASSERT_EQ(e, 0) << v;
      for (size_t at = 0; at < 150000; at += 30000) HTCFsOps_WriteData(w, body.data() + at, 30000, &e);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      HTCFsOps_AbortWrite(&w, &e);
    }
    ASSERT_EQ(store(fs_, uri, bodyOf(uri, sizeOf(v), v), v), 0) << v;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(whole.load(), 0);
  expectStored(fs_, uri, sizeOf(40), 40);
  // Each open counts one use, seen by the descriptor that made it; while
  // any is open no writer gets the file, and once all are closed a
  // revalidation does.
  HTCFileDesc* open[4] = {};
  uint16_t first = 0;
  for (int k = 0; k < 4; ++k) {
    HTCFsOps_OpenRead(fs_, &open[k], uri.c_str(), 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
    ASSERT_EQ(e, 0);
    HTCAttr a{};
    HTCFsOps_GetAttr(open[k], &a);
    if (k == 0) first = a.usage_count;
    EXPECT_EQ(a.usage_count, first + k);
  }
  HTCFileDesc* w = nullptr;
  HTCFsOps_OpenWrite(fs_, &w, uri.c_str(), &e);
  EXPECT_EQ(e, HTC_E_IN_USE);
  for (HTCFileDesc*& d : open) HTCFsOps_Close(&d, &e);
  HTCFsOps_OpenRevalidate(fs_, &w, uri.c_str(), &e);
  ASSERT_EQ(e, 0);
  HTCFsOps_Close(&w, &e);
}

// Writers of different files and readers of the stored ones at once, on a
// disk instance; every read is exact.
TEST_F(FileOps, ConcurrentWritersAndReaders) {
  std::vector<std::string> paths = {device(8)};
  fs_ = diskInstance(paths);
  ASSERT_TRUE(fs_);
  const int kWriters = 4, kPerWriter = 60;
  std::atomic<int> published{0};
  std::mutex m;
  std::vector<std::pair<std::string, size_t>> done;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string uri = "http://c/" + std::to_string(t) + "/" + std::to_string(i);
        size_t size = static_cast<size_t>((i * 7919 + t * 104729) % 150000);
        int e = store(fs_, uri, bodyOf(uri, size));
        if (e) {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> g(m);
        done.emplace_back(uri, size);
        ++published;
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        std::pair<std::string, size_t> pick;
        {
          std::lock_guard<std::mutex> g(m);
          if (done.empty()) continue;
          pick = done[static_cast<size_t>(round * 31 + t) % done.size()];
        }
        Fetched f = fetch(fs_, pick.first);
        if (f.error != 0 || f.body != bodyOf(pick.first, pick.second)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(published.load(), kWriters * kPerWriter);
  restart(paths);
  for (auto& [uri, size] : done) expectStored(fs_, uri, size);
}

// Records changed after their container reached the device are written by
// the header writer: the open counts of a file survive a restart.
TEST_F(FileOps, ChangedRecordsReachTheDeviceThroughTheHeaderWriter) {
  std::vector<std::string> paths = {device(4)};
  fs_ = diskInstance(paths);
  ASSERT_TRUE(fs_);
  ASSERT_EQ(store(fs_, "http://h/", "abc"), 0);
  restart(paths);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(fs_, "http://h/").error, 0);
  restart(paths);
  int e = -1, vary = 0, valid = 0;
  HTCFileDesc* d = nullptr;
  HTCFsOps_OpenRead(fs_, &d, "http://h/", 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  HTCAttr a{};
  HTCFsOps_GetAttr(d, &a);
  EXPECT_EQ(a.usage_count, 4);
  HTCFsOps_Close(&d, &e);
}

// Many threads open and close one object at once while one descriptor
// keeps it open, so most closes are not its last: every open counts one
// use in the record that reaches the device, no writer gets the file while
// a reader holds it, and once all are closed the open count is back to
// zero and a revalidation gets it.
TEST_F(FileOps, ConcurrentOpensOfOneObjectEachCountAndAllCloseToZero) {
  std::vector<std::string> paths = {device(4)};
  fs_ = diskInstance(paths);
  ASSERT_TRUE(fs_);
  const std::string uri = "http://hot-disk/";
  ASSERT_EQ(store(fs_, uri, bodyOf(uri, 3000)), 0);
  restart(paths);
  int e = -1, vary = 0, valid = 0;
  HTCFileDesc* held = nullptr;
  HTCFsOps_OpenRead(fs_, &held, uri.c_str(), 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  constexpr int kThreads = 8, kOpens = 200;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < kOpens; ++k) {
        Fetched f = fetch(fs_, uri);
        if (f.error || f.body != bodyOf(uri, 3000)) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  HTCFileDesc* w = nullptr;
  HTCFsOps_OpenWrite(fs_, &w, uri.c_str(), &e);
  EXPECT_EQ(e, HTC_E_IN_USE);
  HTCFsOps_Close(&held, &e);
  HTCFsOps_OpenRevalidate(fs_, &w, uri.c_str(), &e);
  ASSERT_EQ(e, 0);
  HTCFsOps_Close(&w, &e);
  restart(paths);
  HTCFileDesc* d = nullptr;
  HTCFsOps_OpenRead(fs_, &d, uri.c_str(), 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  ASSERT_EQ(e, 0);
  HTCAttr a{};
  HTCFsOps_GetAttr(d, &a);
  // The held open, the threads', the revalidation's and this one.
  EXPECT_EQ(a.usage_count, 1 + kThreads * kOpens + 1 + 1);
  HTCFsOps_Close(&d, &e);
}

// A device that fills refuses further objects, keeps the ones it has, and
// takes objects again after a restart only as far as it has room.
// Without a garbage collector a full device refuses new objects.
TEST_F(FileOps, AFullDeviceRefusesObjectsAndKeepsItsOwn) {
  std::vector<std::string> paths = {device(3)};
  fs_ = diskInstance(paths, 0, 0);
  ASSERT_TRUE(fs_);
  std::vector<std::string> stored;
  int e = 0;
  for (int i = 0; i < 100 && e == 0; ++i) {
    std::string uri = "http://full/" + std::to_string(i);
    e = store(fs_, uri, bodyOf(uri, 1 << 20));
    if (e == 0) stored.push_back(uri);
  }
  // 26 when nothing can take a first extent, 28 after the wait for a
  // later extent of an object.
  EXPECT_TRUE(e == HTC_E_FULL || e == HTC_E_IO) << e;
  // Two of the three containers take objects (one stays the device's
  // spare): about 14 objects of 1 MiB.
  EXPECT_GE(stored.size(), 10u);
  EXPECT_LE(stored.size(), 16u);
  for (const std::string& uri : stored) expectStored(fs_, uri, 1 << 20);
  EXPECT_EQ(fetch(fs_, "http://full/" + std::to_string(stored.size())).error, HTC_E_NOT_FOUND);
  restart(paths, 0);
  for (const std::string& uri : stored) expectStored(fs_, uri, 1 << 20);
}

constexpr int kKillObjects = 60;

size_t killSize(int i, int version) { return static_cast<size_t>(((i * 37 + version * 11) % 23) * 20000 + 500); }

// The writer of the kill test, run in a fresh process of this program
// (the parent's threads do not survive a plain fork): it writes and
// replaces objects until it is killed, and reports on the descriptor in
// QEL_KILL_READY once every object has been stored twice.
TEST(FileOpsChild, DISABLED_WritesUntilKilled) {
  const char* device = getenv("QEL_KILL_DEVICE");
  const char* ready = getenv("QEL_KILL_READY");
  ASSERT_TRUE(device && ready);
  HTCFsHandle* fs = diskInstance({device});
  ASSERT_TRUE(fs);
  for (int round = 0;; ++round) {
    for (int i = 0; i < kKillObjects; ++i) {
      std::string uri = "http://kill/" + std::to_string(i);
      // A replacement: the old copy is deleted, the new one written.
      HTCFileDesc* d = nullptr;
      int e = 0;
      HTCFsOps_OpenRevalidate(fs, &d, uri.c_str(), &e);
      if (e == 0) {
        HTCFsOps_DeleteFile(d, &e);
        HTCFsOps_Close(&d, &e);
      }
      store(fs, uri, bodyOf(uri, killSize(i, round), round), round, 4000);
    }
    if (round == 1) (void)!write(atoi(ready), "r", 1);
  }
}

// A child process writes and replaces objects on a device until it is
// killed. The next start checks the device: every object it serves is
// whole and of one version, with the headers of that version.
TEST_F(FileOps, AKilledWriterLeavesOnlyWholeObjects) {
  std::vector<std::string> paths = {device(6)};
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = storetest::startChildTest("FileOpsChild.DISABLED_WritesUntilKilled",
                                        {{"QEL_KILL_DEVICE", paths[0]}, {"QEL_KILL_READY", std::to_string(ready[1])}});
  ASSERT_GE(pid, 0);
  close(ready[1]);
  bool killed = storetest::killWhenReady(pid, ready[0], 700);
  close(ready[0]);
  ASSERT_TRUE(killed);
  fs_ = diskInstance(paths);
  ASSERT_TRUE(fs_);
  int found = 0;
  for (int i = 0; i < kKillObjects; ++i) {
    std::string uri = "http://kill/" + std::to_string(i);
    Fetched f = fetch(fs_, uri, HTC_EXP_IGNORE, 5000);
    if (f.error == HTC_E_NOT_FOUND) continue;
    ASSERT_EQ(f.error, 0) << uri;
    size_t at = f.headers.find("X-Version: ");
    ASSERT_NE(at, std::string::npos) << uri;
    int version = atoi(f.headers.c_str() + at + 11);
    size_t size = killSize(i, version);
    EXPECT_EQ(f.headers, headersOf(uri, size, version)) << uri;
    EXPECT_EQ(f.size, size) << uri;
    EXPECT_TRUE(f.body == bodyOf(uri, size, version)) << uri << " version " << version;
    ++found;
  }
  // Containers filled before the kill keep their objects.
  EXPECT_GT(found, 0);
}

}  // namespace

// Buffers of the header cache that are out of the hash and not free: held
// by someone. Once the writers are idle, only the lists of the containers
// being filled hold any.
// The collector may still move buffers between the hash and the free list
// after the writer is idle, so the count is taken once two readings in a row
// agree and add up (at most 5 s).
uint32_t heldOutsideTheHash(HTCFsHandle* fs) {
  HTCHioCache* c = fs->hioHandle;
  const auto reading = [c] {
    int64_t hashed = 0;
    for (uint32_t h = 0; h < c->hdrHashSize; ++h) {
      for (HTCHeaderBuffer* b = c->heads[h]; b; b = b->bucketNext) ++hashed;
    }
    return static_cast<int64_t>(c->total) - c->freeCount - hashed;
  };
  int64_t last = reading();
  for (int i = 0; i < 100; ++i) {
    usleep(50000);
    const int64_t now = reading();
    if (now == last && now >= 0) break;
    last = now;
  }
  return static_cast<uint32_t>(last);
}

// Each object placed in a container takes over a slot whose free record
// the container's list held: that record's buffer goes back to the free
// buffers. Many more small objects than the instance holds (so that
// reclamation runs over and over) leave the header cache no larger than
// its slots on a memory instance, and leave no buffer lost on a disk one.
TEST_F(FileOps, PlacedObjectsGiveTheirSlotsFreeRecordsBack) {
  constexpr int kObjects = 15000;
  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    HTCFs_Destroy(&fs_);
    fs_ = disk ? diskInstance({device(4)}, 0, 1) : memoryInstance(7);
    ASSERT_TRUE(fs_);
    const uint32_t slots = (fs_->numCntrs + fs_->nTempCntrs) * fs_->cntrSize;
    for (int i = 0; i < kObjects; ++i) {
      const std::string uri = "http://many/" + std::to_string(i);
      store(fs_, uri, "small body " + uri);
    }
    waitForWriter(fs_);
    EXPECT_LE(fs_->hioHandle->total, slots + 2 * fs_->cntrSize);
    EXPECT_LE(heldOutsideTheHash(fs_), fs_->cntrSize * fs_->nWriters);
    EXPECT_GT(fs_->numCacheFiles, 1000u) << "objects are stored";
  }
}
