// A request context over a memory cache instance for the cache-identity,
// variant and peek tests: a request-serving thread with a configuration
// whose cache is the instance, a request object, and helpers that set the
// request's header lines and store or read cached objects through the
// store's file operations (which hash through the URI translation table
// with this thread's request).
#pragma once
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/store_messages.h"
#include "server/config/config_data.h"
#include "server/proxy/cache_road/cache_peek.h"
#include "server/proxy/cache_road/uri_trans.h"
#include "server/proxy/startup/bindings.h"
#include "server/proxy/startup/daemon_ctx.h"
#include "server/utils/hbuf.h"
#include "server/utils/sthd.h"

namespace variantstest {

constexpr uint32_t kB = 8192;
constexpr uint32_t kContainers = 7;
constexpr uint32_t kLifetime = 1000000000u;
// The entry limit of the table in these tests; the monitor trims above it.
constexpr int kEntryLimit = 64;

class CacheContext : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    HTSRegisterDaemon();
    HTDaemon_bindLayers();
    HTCachePeek_registerContext();
    HTUriTransTable_setMonitorPeriod(20);
    HTUriTransTable_Init(kEntryLimit);
    int e = -1;
    HTCFs_MemCreate(kB, (kContainers * 1024 + 1) * (kB / 1024), 1, 70, 90, nullptr, nullptr, nullptr, 0, kLifetime, 0,
                    0, 0, 0, nullptr, nullptr, &fs_, &e);
    ASSERT_EQ(e, 0);
    HTCFs_WaitOnline(fs_, &e);
    ASSERT_EQ(e, 0);
    for (int i = 0; i < 5000; ++i) {
      HTCFs_LockInstance(fs_);
      bool ready = fs_->readyWriters != nullptr;
      HTCFs_UnlockInstance(fs_);
      if (ready) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static void TearDownTestSuite() { HTCFs_Destroy(&fs_); }

  void SetUp() override { begin(); }
  void TearDown() override { end(); }

  // One request on this thread: its configuration, request object and
  // header lines.
  void begin(int method = HT_METHOD_GET) {
    t = HTThreadCtx_setKind(HT_KIND_REQUEST);
    HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
    cfg = HTConfigData_new();
    cfg->cache = fs_;
    cfg->cacheExpiryCheck = 1;
    HTSthd(t)->currentConfig = cfg;
    request = HTRqstObj_create(t);
    request->method = method;
    HTSthd(t)->rq.request = request;
  }
  void end() {
    if (!t) return;
    HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
    HTSthd(t)->rq.request = nullptr;
    HTRqstObj_delete(request, t);
    HTSthd(t)->currentConfig = nullptr;
    cfg->cache = nullptr;
    HTConfigData_delete(cfg, t);
    t = nullptr;
  }
  // The request's header lines are these.
  void headers(const std::vector<std::string>& lines) {
    HTHbuf_clear(t);
    for (const std::string& l : lines) HTHbuf_addLine(l.c_str(), t);
  }

  // A stored header block (status, four-digit length, lines, empty line).
  static std::string block(int status, const std::vector<std::string>& lines) {
    std::string body;
    for (const std::string& l : lines) body += l + "\r\n";
    size_t length = 11 + body.size() + 2;
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%03d\r\n%04zu\r\n", status, length);
    return prefix + body + "\r\n";
  }

  // Stores an object under uri (as the store names it for this request):
  // the store error.
  int store(const std::string& uri, const std::vector<std::string>& lines, const std::string& body,
            int64_t lifetime = 3600) {
    HTCFileDesc* d = nullptr;
    int e = -1;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    uint32_t expires = static_cast<uint32_t>(static_cast<int64_t>(now) + lifetime);
    for (int tries = 0; tries < 500; ++tries) {
      HTCFsOps_CreateFile(fs_, &d, uri.c_str(), now, 3600, expires, 0, &e);
      if (e != HTC_E_FULL) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (e) return e;
    std::string h = block(200, lines);
    HTCFsOps_WriteHeaders(d, h.data(), static_cast<int>(h.size()), 1, &e);
    if (e == 0 && !body.empty()) HTCFsOps_WriteData(d, body.data(), static_cast<int>(body.size()), &e);
    if (e) {
      int ignored;
      HTCFsOps_AbortWrite(&d, &ignored);
      return e;
    }
    HTCAttr a{};
    a.expires = expires;
    a.max_unused = 3600;
    a.sent_time = now;
    HTCFsOps_SetAttr(d, HTC_ATTR_EXPIRES | HTC_ATTR_MAX_UNUSED | HTC_ATTR_SENT_TIME, &a);
    HTCFsOps_Close(&d, &e);
    return e;
  }

  struct Read {
    int error = -1;
    int valid = -1;
    int varyFlag = 0;
    std::string headers, body;
  };
  // Reads uri as the store finds it for this request (expiry checked
  // without updating the entry); vary inputs select a store variant.
  Read read(const std::string& uri, const std::vector<std::pair<std::string, std::string>>& vary = {}) {
    Read r;
    std::vector<const char*> names, values;
    for (auto& [n, v] : vary) {
      names.push_back(n.c_str());
      values.push_back(v.c_str());
    }
    HTCFileDesc* d = nullptr;
    HTCFsOps_OpenRead(fs_, &d, uri.c_str(), 0, 3600, 0, 0, HTC_EXP_NORMAL + HTC_EXPEXT_NO_UPDATE * 256,
                      static_cast<int>(names.size()), names.data(), values.data(), &r.varyFlag, &r.valid, &r.error);
    if (r.error) return r;
    char h[1024];
    int n = 0, cl = 0, e = 0;
    if (r.varyFlag) {
      HTCFsOps_ReadVariantHeaders(d, h, sizeof h, &n, &cl, &e);
    } else {
      HTCFsOps_ReadHeaders(d, h, sizeof h, &n, &cl, &e);
    }
    if (e == 0) r.headers.assign(h, static_cast<size_t>(n));
    char buf[4096];
    for (;;) {
      HTCFsOps_ReadData(d, buf, sizeof buf, &n, &e);
      if (e || n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    HTCFsOps_Close(&d, &e);
    return r;
  }
  // 1 while a descriptor elsewhere holds the file open (a write open is
  // refused then), 0 when it is free, 23 when it is not cached.
  int inUse(const std::string& uri) {
    HTCFileDesc* d = nullptr;
    int e = -1;
    HTCFsOps_OpenWrite(fs_, &d, uri.c_str(), &e);
    if (e == 0) {
      int ignored;
      HTCFsOps_Close(&d, &ignored);
    }
    return e;
  }

  static HTCFsHandle* fs_;
  LTHD* t = nullptr;
  HTConfigData* cfg = nullptr;
  HTRqstObj* request = nullptr;
};

inline HTCFsHandle* CacheContext::fs_ = nullptr;

}  // namespace variantstest
