// Cache peek for plug-ins: the peek record of a request, its end with the
// request, the handler's take-over of the peeked copy, and the CDF switch.
#include "server/proxy/cache_road/cache_peek.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/trace.h"
#include "server/cache/cfs_ops.h"
#include "server/config/static_config.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_CGI;

std::atomic<int> g_cdf{0};
// Stays -1 until registration stores an index; HTCachePeek_record answers null for a negative
// value, so a release or take before that does nothing.
std::atomic<int> g_component{-1};

void closeFile(HTCFileDesc** file) {
  int error = 0;
  if (*file) HTCFsOps_Close(file, &error);
  *file = nullptr;
}

// The record lives in the thread's word of this component, from the peek
// to the end of the request.
int uninitRecord(int, int, int type, LTHD* lthd) {
  if (type == HT_CTX_REQUEST) HTCachePeek_release(lthd);
  return 0;
}

void destroyRecord(int, int, LTHD* lthd) { HTCachePeek_release(lthd); }

HTRqstObj* requestOf(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? s->rq.request : nullptr;
}

}  // namespace

// Runs its body once per process, even with concurrent callers. A negative result from the
// register call falls back to looking the name up. The release store pairs with the acquire loads
// of the readers.
void HTCachePeek_registerContext(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    int c = HTThreadCtx_register("HTCachePeek", nullptr, destroyRecord, nullptr, uninitRecord);
    if (c < 0) c = HTThreadCtx_find("HTCachePeek");
    g_component.store(c, std::memory_order_release);
  });
}

HTCachePeekRecord* HTCachePeek_record(LTHD* lthd) {
  int c = g_component.load(std::memory_order_acquire);
  if (!lthd || c < 0) return nullptr;
  return static_cast<HTCachePeekRecord*>(lthd->component[c]);
}

// Closes the file if the record still has one and clears the slot, so a second call finds no
// record and returns. The record itself is pool memory and is not freed here.
void HTCachePeek_release(LTHD* lthd) {
  HTCachePeekRecord* r = HTCachePeek_record(lthd);
  if (!r) return;
  closeFile(&r->file);
  lthd->component[g_component.load(std::memory_order_acquire)] = nullptr;
}

int HTCachePeek(const char* url, const unsigned* length, LTHD* lthd) {
  if (!url || !lthd) return 0;
  // The length is an upper bound: "/a?b" with length 2 gives n = 2, and only "/a" is peeked.
  size_t n = length ? strnlen(url, *length) : strlen(url);
  if (HTCachePeekRecord* r = HTCachePeek_record(lthd)) {
    HTTRACE(kTrace, "Cachepeek....... has been peeked? let's check\n");
    // Equal lengths are needed as well as equal bytes: with "/ab" recorded and n = 2 for "/a",
    // strncmp alone would report a match.
    if (r->url && strlen(r->url) == n && strncmp(r->url, url, n) == 0) {
      HTTRACE(kTrace, "Cachepeek....... has been peeked. Return CACHE_FOUND directly. \n");
      return 1;
    }
    HTTRACE(kTrace,
            "Cachepeek....... has been peeked but with different URL. Will discard the old one and re-peek "
            "again. \n");
    // The slot holds one record, so the old one must be closed first; overwriting it would leave
    // its file open.
    HTCachePeek_release(lthd);
  }
  if (HTMyStaticConfig.cachingOff) return 0;
  HTRqstObj* request = requestOf(lthd);
  if (!request || (request->method != HT_METHOD_GET && request->method != HT_METHOD_HEAD)) return 0;
  if (request->secure && !(lthd->runtimeConfig && lthd->runtimeConfig->sslCaching)) {
    HTTRACE(kTrace, "Cache....... Will not cache this SSL Request, SSLCaching is set to off.\n");
    return 0;
  }
  // Only a thread whose request end closes the record may keep one.
  int c = g_component.load(std::memory_order_acquire);
  // The sign test comes first because a shift by a negative count is undefined. For c = 3 the mask
  // is 8.
  if (c < 0 || !(lthd->created & (1u << c))) return 0;

  char* copy = HTPool_strndup(url, n, lthd);
  char* savedName = lthd->HTCacheName;
  // The lookup addresses the store by HTCacheName when it is set, so the peeked URL stands in for
  // it during the call. The old name goes back before the result is tested, so both outcomes
  // restore it.
  lthd->HTCacheName = copy;
  HTCachePeekRecord found{};
  int rc = HTCachePeekLookup(copy, &found.file, &found.found, &found.variant, &found.created, &found.revalidationDate,
                             &found.ownerAddress, lthd);
  lthd->HTCacheName = savedName;
  if (rc != 1) {
    closeFile(&found.file);
    return 0;
  }
  // The record must outlive this call, so the stack copy moves to the request pool, and with it
  // the duty to close the file.
  auto* r = static_cast<HTCachePeekRecord*>(HTPool_calloc(1, sizeof(HTCachePeekRecord), lthd));
  *r = found;
  r->url = copy;
  r->flag = 0;
  lthd->component[c] = r;
  return 1;
}

// Hands a peeked copy over once: on a match the outputs are filled and the slot is emptied. On a
// mismatch the peeked file is closed, the outputs stay untouched and 0 is returned.
int HTCachePeek_take(const char* url, HTCFileDesc** file, int* found, int* variant, int* created,
                     int64_t* revalidationDate, char** ownerAddress, LTHD* lthd) {
  HTCachePeekRecord* r = HTCachePeek_record(lthd);
  if (!r) return 0;
  if (!url || !r->url || strcmp(r->url, url) != 0 || !r->file) {
    HTTRACE(kTrace,
            "Cache....... has been peeked but with different url?(maybe URL has been changed after peeking?). \n");
    HTCachePeek_release(lthd);
    return 0;
  }
  HTTRACE(kTrace, "Cache....... has been peeked and found, will return CACHE_FOUND for HTProxyCacheTask. \n");
  if (file) *file = r->file;
  if (found) *found = r->found;
  if (variant) *variant = r->variant;
  if (created) *created = r->created;
  // The peek lookup never writes the date, so this is the 0 from the record's initialisation.
  if (revalidationDate) *revalidationDate = r->revalidationDate;
  if (ownerAddress) *ownerAddress = r->ownerAddress;
  r->file = nullptr;  // the handler owns the file from here on
  HTCachePeek_release(lthd);
  return 1;
}

void HTCache_enableCDF(int* error) {
  // Relaxed order is enough, as the flag publishes no other data. Lookups read it when they build
  // their expiry word, so a change affects later lookups only.
  g_cdf.store(1, std::memory_order_relaxed);
  if (error) *error = 0;
}

void HTCache_disableCDF(int* error) {
  g_cdf.store(0, std::memory_order_relaxed);
  if (error) *error = 0;
}

int HTCache_cdfSupport(void) { return g_cdf.load(std::memory_order_relaxed); }
