// Objects of the cache store tests, written and read through the file
// operations: bodies and header blocks that differ between objects and
// versions at every byte, a store that retries while the only writer
// changes containers, and a fetch that reads an object back whole.
#pragma once
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/device_format.h"
#include "server/cache/store_messages.h"

namespace storetest {

// The bytes of object `uri` in version `version`: a pattern that differs
// between objects and versions at every position.
inline std::string bodyOf(const std::string& uri, size_t size, int version = 0) {
  std::string s(size, '\0');
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(version * 7919);
  for (char c : uri) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

inline std::string headersOf(const std::string& uri, size_t size, int version = 0) {
  return "HTTP/1.1 200 OK\r\nX-Uri: " + uri + "\r\nX-Version: " + std::to_string(version) +
         "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
}

// Waits until a container writer takes extents (it takes its first
// container just after the instance comes online).
inline void waitForWriter(HTCFsHandle* fs) {
  for (int i = 0; fs && i < 5000; ++i) {
    HTCFs_LockInstance(fs);
    bool ready = fs->readyWriters != nullptr;
    HTCFs_UnlockInstance(fs);
    if (ready) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Stores an object: create, headers, body in pieces of `chunk`, attributes,
// close. Returns the first error.
inline int store(HTCFsHandle* fs, const std::string& uri, const std::string& body, int version = 0,
                 size_t chunk = 10000) {
  HTCFileDesc* d = nullptr;
  int e = -1;
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  // A write open is refused (26) while the only writer changes containers.
  for (int tries = 0; tries < 500; ++tries) {
    HTCFsOps_CreateFile(fs, &d, uri.c_str(), now, 3600, now + 3600, 0, &e);
    if (e != HTC_E_FULL) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (e) return e;
  std::string h = headersOf(uri, body.size(), version);
  HTCFsOps_WriteHeaders(d, h.data(), static_cast<int>(h.size()), 1, &e);
  for (size_t at = 0; e == 0 && at < body.size(); at += chunk) {
    size_t n = std::min(chunk, body.size() - at);
    HTCFsOps_WriteData(d, body.data() + at, static_cast<int>(n), &e);
  }
  if (e) {
    int ignored;
    HTCFsOps_AbortWrite(&d, &ignored);
    return e;
  }
  HTCAttr a{};
  a.expires = now + 3600;
  a.max_unused = 3600;
  a.sent_time = now;
  HTCFsOps_SetAttr(d, HTC_ATTR_EXPIRES | HTC_ATTR_MAX_UNUSED | HTC_ATTR_SENT_TIME, &a);
  HTCFsOps_Close(&d, &e);
  EXPECT_EQ(d, nullptr);
  return e;
}

struct Fetched {
  int error = -1;
  std::string headers, body;
  uint32_t size = 0;
  int validFlag = -1, varyFlag = -1;
};

// Reads the body of an open descriptor in pieces of `chunk` until the end.
inline void readAll(HTCFileDesc* d, Fetched* f, size_t chunk) {
  std::vector<char> buf(chunk);
  for (;;) {
    int n = 0;
    HTCFsOps_ReadData(d, buf.data(), static_cast<int>(chunk), &n, &f->error);
    if (f->error || n == 0) break;
    f->body.append(buf.data(), static_cast<size_t>(n));
  }
}

inline Fetched fetch(HTCFsHandle* fs, const std::string& uri, int expFlag = HTC_EXP_IGNORE, size_t chunk = 7000,
                     std::vector<const char*> names = {}, std::vector<const char*> values = {}) {
  Fetched f;
  HTCFileDesc* d = nullptr;
  HTCFsOps_OpenRead(fs, &d, uri.c_str(), 0, 3600, 0, 0, expFlag, static_cast<int>(names.size()), names.data(),
                    values.data(), &f.varyFlag, &f.validFlag, &f.error);
  if (f.error) return f;
  char h[HTC_HEADER_AREA];
  int n = 0, cl = 0;
  if (f.varyFlag) {
    HTCFsOps_ReadVariantHeaders(d, h, sizeof h, &n, &cl, &f.error);
  } else {
    HTCFsOps_ReadHeaders(d, h, sizeof h, &n, &cl, &f.error);
  }
  if (!f.error) {
    f.headers.assign(h, strnlen(h, static_cast<size_t>(n)));
    HTCAttr a{};
    HTCFsOps_GetAttr(d, &a);
    f.size = a.size;
    readAll(d, &f, chunk);
  }
  int e = 0;
  HTCFsOps_Close(&d, &e);
  return f;
}

// Expects an object read back exactly as stored.
inline void expectStored(HTCFsHandle* fs, const std::string& uri, size_t size, int version = 0) {
  Fetched f = fetch(fs, uri);
  ASSERT_EQ(f.error, 0) << uri;
  EXPECT_EQ(f.headers, headersOf(uri, size, version)) << uri;
  EXPECT_EQ(f.size, size) << uri;
  EXPECT_TRUE(f.body == bodyOf(uri, size, version)) << uri << ": " << f.body.size() << " bytes of " << size;
}

}  // namespace storetest
