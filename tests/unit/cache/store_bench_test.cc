// The store's side of bench/store.sh (not a test: disabled unless the
// benchmark asks for it, and it asserts no speed). It writes and reads
// large objects through the file operations on a device file and prints
// MB/s, then small objects and prints operations per second.
//
// Settings from the environment: STORE_BENCH_DEVICE (the device file, made
// and formatted by the script), STORE_BENCH_BLOCKS (its blocks),
// STORE_BENCH_MB (megabytes of large objects, default 256),
// STORE_BENCH_SMALL (small objects, default 20000), STORE_BENCH_WRITERS
// (threads that write large objects at once for the second figure,
// default 4; 0 leaves it out).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/store_messages.h"
#include "store_test_util.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

long envOr(const char* name, long fallback) {
  const char* v = getenv(name);
  return v && *v ? atol(v) : fallback;
}

HTCFsHandle* open(const char* path) {
  HTCFsHandle* fs = nullptr;
  int e = -1;
  HTCFs_Create(storetest::kB, 65536, 1, &path, 1, 0, 70, 90, nullptr, nullptr, nullptr, 0, 1000000000u, 0, 0, 0, 50, 0,
               nullptr, nullptr, &fs, &e);
  if (e == 0) HTCFs_WaitOnline(fs, &e);
  for (int i = 0; e == 0 && i < 5000; ++i) {
    HTCFs_LockInstance(fs);
    bool ready = fs->readyWriters != nullptr;
    HTCFs_UnlockInstance(fs);
    if (ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return e == 0 ? fs : nullptr;
}

int put(HTCFsHandle* fs, const std::string& uri, const std::string& body) {
  HTCFileDesc* d = nullptr;
  int e = HTC_E_FULL;
  for (int t = 0; e == HTC_E_FULL && t < 1000; ++t) {
    HTCFsOps_CreateFile(fs, &d, uri.c_str(), 0, 0, 0, 0, &e);
    if (e == HTC_E_FULL) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (e) return e;
  static const char h[] = "HTTP/1.1 200 OK\r\n\r\n";
  HTCFsOps_WriteHeaders(d, h, sizeof h - 1, 0, &e);
  for (size_t at = 0; e == 0 && at < body.size(); at += 65536) {
    HTCFsOps_WriteData(d, body.data() + at, static_cast<int>(std::min<size_t>(65536, body.size() - at)), &e);
  }
  int c = 0;
  HTCFsOps_Close(&d, &c);
  return e ? e : c;
}

size_t get(HTCFsHandle* fs, const std::string& uri, std::vector<char>* buf) {
  HTCFileDesc* d = nullptr;
  int e = -1, vary = 0, valid = 0, n = 0;
  HTCFsOps_OpenRead(fs, &d, uri.c_str(), 0, 0, 0, 0, 0, 0, nullptr, nullptr, &vary, &valid, &e);
  if (e) return 0;
  size_t total = 0;
  char h[1024];
  HTCFsOps_ReadHeaders(d, h, sizeof h, &n, &vary, &e);
  for (;;) {
    HTCFsOps_ReadData(d, buf->data(), static_cast<int>(buf->size()), &n, &e);
    if (e || n == 0) break;
    total += static_cast<size_t>(n);
  }
  HTCFsOps_Close(&d, &e);
  return total;
}

TEST(StoreBench, DISABLED_Throughput) {
  const char* path = getenv("STORE_BENCH_DEVICE");
  ASSERT_TRUE(path) << "set STORE_BENCH_DEVICE";
  const long mb = envOr("STORE_BENCH_MB", 256);
  const long small = envOr("STORE_BENCH_SMALL", 20000);
  const size_t objectSize = 4u << 20;
  const long objects = mb / 4;
  std::string body(objectSize, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131);
  std::vector<char> buf(65536);

  HTCFsHandle* fs = open(path);
  ASSERT_TRUE(fs);
  double t0 = now();
  long stored = 0;
  for (long i = 0; i < objects; ++i) stored += put(fs, "http://bench/large/" + std::to_string(i), body) == 0;
  HTCFs_Destroy(&fs);  // the last containers reach the device
  double t1 = now();
  printf("store write: %ld objects of 4 MiB, %.1f MB/s\n", stored, stored * 4.0 * 1.048576 / (t1 - t0));
  // Read after a restart, from the device (O_DIRECT, so not from the page
  // cache).
  fs = open(path);
  ASSERT_TRUE(fs);
  t0 = now();
  size_t bytes = 0;
  for (long i = 0; i < objects; ++i) bytes += get(fs, "http://bench/large/" + std::to_string(i), &buf);
  t1 = now();
  printf("store read:  %.1f MB of objects, %.1f MB/s\n", bytes / 1e6, bytes / 1e6 / (t1 - t0));
  HTCFs_Destroy(&fs);

  fs = open(path);
  ASSERT_TRUE(fs);
  std::string tiny(2000, 's');
  t0 = now();
  long ok = 0;
  for (long i = 0; i < small; ++i) ok += put(fs, "http://bench/small/" + std::to_string(i), tiny) == 0;
  t1 = now();
  printf("small objects (2000 bytes): %.0f stores/s (%ld stored)\n", ok / (t1 - t0), ok);
  t0 = now();
  size_t got = 0;
  for (long i = 0; i < small; ++i) got += get(fs, "http://bench/small/" + std::to_string(i), &buf) == tiny.size();
  t1 = now();
  printf("small objects (2000 bytes): %.0f reads/s (%zu read)\n", got / (t1 - t0), got);
  HTCFs_Destroy(&fs);

  // Several writers at once: the same amount of large objects, new names,
  // shared out among the threads; then as many readers at once.
  const long writers = envOr("STORE_BENCH_WRITERS", 4);
  if (writers <= 0) return;
  fs = open(path);
  ASSERT_TRUE(fs);
  std::atomic<long> many{0};
  std::atomic<size_t> manyBytes{0};
  auto inThreads = [&](auto work) {
    std::vector<std::thread> threads;
    for (long t = 0; t < writers; ++t) threads.emplace_back(work, t);
    for (std::thread& th : threads) th.join();
  };
  t0 = now();
  inThreads([&](long t) {
    for (long i = t; i < objects; i += writers) many += put(fs, "http://bench/many/" + std::to_string(i), body) == 0;
  });
  HTCFs_Destroy(&fs);
  t1 = now();
  printf("store writers: %ld threads, %ld objects of 4 MiB, %.1f MB/s\n", writers, many.load(),
         many * 4.0 * 1.048576 / (t1 - t0));
  fs = open(path);
  ASSERT_TRUE(fs);
  t0 = now();
  inThreads([&](long t) {
    std::vector<char> own(65536);
    for (long i = t; i < objects; i += writers) manyBytes += get(fs, "http://bench/many/" + std::to_string(i), &own);
  });
  t1 = now();
  printf("store readers: %ld threads, %.1f MB of objects, %.1f MB/s\n", writers, manyBytes / 1e6,
         manyBytes / 1e6 / (t1 - t0));
  HTCFs_Destroy(&fs);
}

}  // namespace
