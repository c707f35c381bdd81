// The request's plug-in data record: made by the plug-in API library for
// every request whose configuration has plug-in classes, freed at the end
// of the request, and the fields other modules read and write.
#include "server/proxy/request/api_data.h"

#include <atomic>
#include <thread>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "httpdapi/include/httpdapi.h"
#include "server/config/config_data.h"
#include "server/utils/api_steps.h"
#include "server/utils/sthd.h"

namespace {

// Keeps one plug-in data record per request in its STHD and reaches the plug-in API library only
// through a bound table of function pointers. ApiLibrary_setEntries publishes that table;
// ApiData_prepare or ApiData_ensure then makes the record, the getters read it with a neutral
// default when it is absent, and ApiData_release ends it. Asynchronous work hangs a
// reference-counted handle on the record, so running threads can outlast it.
ApiLibraryEntries g_entries;
std::atomic<const ApiLibraryEntries*> g_bound{nullptr};

// Log and cache threads need a record just for one step bit each, and the timer, netmon and
// perfmon kinds go without; other kinds need one as soon as a plug-in class is configured.
bool needed(int kind, const HTConfigData* cfg) {
  if (!cfg) return false;
  switch (kind) {
    case HT_KIND_LOG: return (cfg->apiSteps & HT_API_MIDNIGHT) != 0;
    case HT_KIND_CACHE: return (cfg->apiSteps & HT_API_GCADVISOR) != 0;
    case HT_KIND_TIMER:
    case HT_KIND_NETMON:
    case HT_KIND_PERFMON: return false;
    default: return !HTList_isEmpty(cfg->apiClasses);
  }
}

}  // namespace

const ApiLibraryEntries* ApiLibrary_entries(void) { return g_bound.load(std::memory_order_acquire); }

void ApiLibrary_setEntries(const ApiLibraryEntries* entries) {
  g_entries = *entries;
  // Stored after the copy with release order, so a reader that loads the pointer with acquire
  // order also sees the filled table.
  g_bound.store(&g_entries, std::memory_order_release);
}

void ApiData_prepare(int kind, LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s) return;
  if (!needed(kind, s->currentConfig)) {
    s->apiData = nullptr;
    return;
  }
  if (!s->apiData) ApiData_ensure(lthd);
}

void ApiData_release(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s || !s->apiData) return;
  HTAPIdata* d = s->apiData;
  s->apiData = nullptr;
  // Must come before dataDelete, because the handle is read from the record.
  ApiAsync_release(d);
  const ApiLibraryEntries* lib = ApiLibrary_entries();
  if (lib && lib->dataDelete) lib->dataDelete(d);
}

HTAPIdata* ApiData_get(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? s->apiData : nullptr;
}

HTAPIdata* ApiData_ensure(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s) return nullptr;
  if (!s->apiData) {
    const ApiLibraryEntries* lib = ApiLibrary_entries();
    if (lib && lib->dataNew) s->apiData = lib->dataNew(lthd);
  }
  return s->apiData;
}

int ApiData_ruleKind(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->ruleKind : 0;
}

int ApiData_methodOverride(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->methodOverride : 0;
}

const char* ApiData_useProxy(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->useProxy : nullptr;
}

const char* ApiData_host(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->host : nullptr;
}

long long ApiData_bodyLength(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  // -1 rather than 0, since 0 would be a real length.
  return d ? d->bodyLength : -1;
}

const char* ApiData_contentType(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->contentType : nullptr;
}

int ApiData_dnxHeaders(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d && (d->flags & HT_APIDATA_DNX_HEADERS) ? 1 : 0;
}

const char* ApiData_originEndpoint(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->originEndpoint : nullptr;
}

// ---- Asynchronous work ------------------------------------------------------

namespace {

// The request's runtime handle: counts the request and every work item
// still running; the last one frees it. Work items never touch the request.
struct ApiAsyncSet {
  std::atomic<int> refs;
};

void dropRef(ApiAsyncSet* set) {
  // fetch_sub returns the count before the decrement, so 1 marks the last holder. With one work
  // item the count is 2; if the request ends first it falls to 1, and the finishing thread deletes
  // the set.
  if (set->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete set;
}

}  // namespace

int ApiAsyncRequest(void* work, void* context, void* done, LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  const ApiLibraryEntries* lib = ApiLibrary_entries();
  if (!d || !work || !lib) return -1;
  if (!d->runtimeHandle) d->runtimeHandle = new ApiAsyncSet{{1}};
  auto* set = static_cast<ApiAsyncSet*>(d->runtimeHandle);
  // Counted before the thread starts, so the set cannot be freed under it. Relaxed order is enough
  // because the request's own reference is still held here.
  set->refs.fetch_add(1, std::memory_order_relaxed);
  ApiAsyncDoneFn finished = lib->asyncDone;
  try {
    std::thread([set, work, context, done, finished] {
      long rc = 0;
      reinterpret_cast<HTTPD_work_function>(work)(context, &rc);
      finished(done, context, rc);
      dropRef(set);
    }).detach();
  } catch (...) {
    // No thread took over the reference, so it is given back here; the request's own keeps the set
    // alive.
    dropRef(set);
    return -1;
  }
  return 0;
}

void ApiAsync_release(HTAPIdata* d) {
  if (!d || !d->runtimeHandle) return;
  dropRef(static_cast<ApiAsyncSet*>(d->runtimeHandle));
  d->runtimeHandle = nullptr;
}
