// Cache peek for plug-ins: the peek record of a request, its end with the
// request, the handler's take-over of the peeked copy, and the CDF switch.
#include "server/proxy/cache_peek.h"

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
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/pattern_values.h"
#include "server/config/static_config.h"
#include "server/proxy/admission.h"
#include "server/proxy/sthd.h"

namespace {

// Looks a URL up in the cache store ahead of the request's handler and keeps the opened copy until
// it is wanted. HTCachePeek tests the request, runs HTCachePeekLookup and parks the result as a
// record in the thread's component word. HTCachePeek_take then moves the open file to the handler
// when its URL is the same, and HTCachePeek_release closes whatever was not taken.
// HTCachePeek_registerContext has to run first, since without a component number no record can be
// kept. The CDF switch is an independent process-wide flag.
constexpr int kTrace = 52;

// Relaxed order is enough for this flag, as no other data is published through it.
std::atomic<int> g_cdf{0};
// Stays -1 until the component is registered; readers take a negative number as "no record
// possible".
std::atomic<int> g_component{-1};

// Takes the address of the pointer so that it is null afterwards, which makes a second call on the
// same pointer do nothing. A close error is dropped.
void closeFile(HTCFileDesc** file) {
  int error = 0;
  if (*file) HTCFsOps_Close(file, &error);
  *file = nullptr;
}

// The record lives in the thread's word of this component, from the peek
// to the end of the request.
int uninitRecord(int, int, int type, LTHD* lthd) {
  // Other context types leave the record alone, so a peek survives until the request itself ends.
  if (type == HT_CTX_REQUEST) HTCachePeek_release(lthd);
  return 0;
}

// Finds an empty word and does nothing when the request end has already released the record.
void destroyRecord(int, int, LTHD* lthd) { HTCachePeek_release(lthd); }

HTRqstObj* requestOf(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? s->rq.request : nullptr;
}

// The request's header lines as the two parallel arrays of names and
// values the store selects a variant by (request pool).
int varyInputs(LTHD* lthd, const char*** names, const char*** values) {
  // The arrays get one zeroed entry more than there are lines, so both end in a null pointer even
  // with no headers.
  int n = lthd->HTHbuf.count;
  *names = static_cast<const char**>(HTPool_calloc(static_cast<size_t>(n) + 1, sizeof(char*), lthd));
  *values = static_cast<const char**>(HTPool_calloc(static_cast<size_t>(n) + 1, sizeof(char*), lthd));
  int k = 0;
  // The k < n test keeps the arrays in bounds should the list be longer than its count. A line
  // "Accept : gzip " gives the name "Accept" and the value "gzip"; in a line without a colon, the
  // text after the first word becomes the value.
  for (HTHbufLine* line = lthd->HTHbuf.head; line && k < n; line = line->next) {
    const char* p = line->text;
    while (*p == ' ' || *p == '\t') ++p;
    const char* end = p + strcspn(p, ": \t");
    const char* v = end;
    while (*v == ' ' || *v == '\t') ++v;
    if (*v == ':') {
      ++v;
      while (*v == ' ' || *v == '\t') ++v;
    }
    size_t vl = strcspn(v, "\r\n");
    while (vl > 0 && (v[vl - 1] == ' ' || v[vl - 1] == '\t')) --vl;
    (*names)[k] = HTPool_strndup(p, static_cast<size_t>(end - p), lthd);
    (*values)[k] = HTPool_strndup(v, vl, lthd);
    ++k;
  }
  return k;
}

}  // namespace

// Gives 1 only with an open file in *file, which the caller must then close; the other returns
// leave *file null. *revalidationDate is not written.
int HTCachePeekLookup(const char* url, HTCFileDesc** file, int* found, int* variant, int* created,
                      int64_t* revalidationDate, char** ownerAddress, LTHD* lthd) {
  if (!url || !file || !lthd) return 0;
  *file = nullptr;
  if (found) *found = 0;
  if (variant) *variant = 0;
  if (created) *created = 0;
  if (ownerAddress) *ownerAddress = nullptr;
  (void)revalidationDate;
  // This test reads lthd->HTCacheName, so the name must be in place before the call.
  if (!HTAdmit_IsCacheableUrl(url, 0, lthd)) {
    HTTRACE(kTrace, "No caching.. for %s\n", url);
    return 0;
  }
  const HTConfigData* cfg = HTConfig_current(lthd);
  if (!cfg || !cfg->cache) return 0;
  const char** names = nullptr;
  const char** values = nullptr;
  int n = varyInputs(lthd, &names, &values);
  uint32_t minFresh = lthd->HTReqMinFreshSet && lthd->HTReqMinFresh > 0 ? static_cast<uint32_t>(lthd->HTReqMinFresh) : 0;
  // A no-cache request outranks the configuration's expiry check. The mode sits in the low byte of
  // the flag word, and the no-update flag is added one byte higher.
  int low = lthd->HTNoCache ? HTC_EXP_FORCED : cfg->cacheExpiryCheck ? HTC_EXP_NORMAL : HTC_EXP_IGNORE;
  uint32_t maxStale = 0;
  // Max-stale counts only in the normal mode. A positive value is passed on as the limit, zero
  // changes the mode instead, and a negative value changes nothing.
  if (low == HTC_EXP_NORMAL && lthd->HTReqMaxStaleSet) {
    if (lthd->HTReqMaxStale > 0) {
      maxStale = static_cast<uint32_t>(lthd->HTReqMaxStale);
    } else if (lthd->HTReqMaxStale == 0) {
      low = HTC_EXP_MAX_STALE;
    }
  }
  int maxAge = get_refresh_interval(url, lthd);
  lthd->HTFreshnessLimit = maxAge;
  // The peek never updates the entry: a stale copy stays as it is.
  int expiry = low + HTC_EXPEXT_NO_UPDATE * 256;
  HTTRACE(kTrace, "Cache....... expFlag=%u, min_fresh=%u, max-age=%d, max-stale=%u\n", static_cast<unsigned>(expiry),
          minFresh, maxAge, maxStale);
  HTTRACE(kTrace, "Cache....... Looking up cache file for \"%s\"\n", url);
  int varyFlag = 0, validity = 0, error = 0;
  HTCFsOps_OpenRead(cfg->cache, file, lthd->HTCacheName ? lthd->HTCacheName : url, minFresh,
                    static_cast<uint32_t>(maxAge), maxStale, HTMyStaticConfig.cacheIoTimeout, expiry, n, names, values,
                    &varyFlag, &validity, &error);
  if (error || !*file) {
    *file = nullptr;
    return 0;
  }
  // Only 1 and 2 are usable results, and 2 marks the request as served stale. For others the store
  // has still opened a file, so it is closed here.
  if (validity != 1 && validity != 2) {
    closeFile(file);
    return 0;
  }
  if (found) *found = 1;
  if (variant) *variant = varyFlag ? 1 : 0;
  if (validity == 2) lthd->HTServedStale = 1;
  HTTRACE(kTrace, "Cache....... Found; valid=%d variant=%d.\n", validity, varyFlag);
  return 1;
}

void HTCachePeek_registerContext(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    int c = HTThreadCtx_register("HTCachePeek", nullptr, destroyRecord, nullptr, uninitRecord);
    // A failed registration falls back to the number already held under the same name. The release
    // store pairs with the acquire loads of the readers.
    if (c < 0) c = HTThreadCtx_find("HTCachePeek");
    g_component.store(c, std::memory_order_release);
  });
}

HTCachePeekRecord* HTCachePeek_record(LTHD* lthd) {
  int c = g_component.load(std::memory_order_acquire);
  if (!lthd || c < 0) return nullptr;
  return static_cast<HTCachePeekRecord*>(lthd->component[c]);
}

// Only the file needs closing: the record is pool memory and is not freed here. Clearing the word
// makes repeated calls harmless.
void HTCachePeek_release(LTHD* lthd) {
  HTCachePeekRecord* r = HTCachePeek_record(lthd);
  if (!r) return;
  closeFile(&r->file);
  lthd->component[g_component.load(std::memory_order_acquire)] = nullptr;
}

// With a length, the URL need not be zero-terminated; without one it must be. Returns 1 when a
// copy is held for the take-over, else 0.
int HTCachePeek(const char* url, const unsigned* length, LTHD* lthd) {
  if (!url || !lthd) return 0;
  size_t n = length ? strnlen(url, *length) : strlen(url);
  if (HTCachePeekRecord* r = HTCachePeek_record(lthd)) {
    HTTRACE(kTrace, "Cachepeek....... has been peeked? let's check\n");
    // Comparing lengths first stops a URL from matching a longer one that merely begins with it.
    if (r->url && strlen(r->url) == n && strncmp(r->url, url, n) == 0) {
      HTTRACE(kTrace, "Cachepeek....... has been peeked. Return CACHE_FOUND directly. \n");
      return 1;
    }
    HTTRACE(kTrace,
            "Cachepeek....... has been peeked but with different URL. Will discard the old one and re-peek "
            "again. \n");
    HTCachePeek_release(lthd);
  }
  if (HTMyStaticConfig.cachingOff) return 0;
  HTRqstObj* request = requestOf(lthd);
  if (!request || (request->method != HT_METHOD_GET && request->method != HT_METHOD_HEAD)) return 0;
  // A secure request also needs the SSL caching setting; a missing runtime configuration counts as
  // off.
  if (request->secure && !(lthd->runtimeConfig && lthd->runtimeConfig->sslCaching)) {
    HTTRACE(kTrace, "Cache....... Will not cache this SSL Request, SSLCaching is set to off.\n");
    return 0;
  }
  // Only a thread whose request end closes the record may keep one.
  int c = g_component.load(std::memory_order_acquire);
  if (c < 0 || !(lthd->created & (1u << c))) return 0;

  char* copy = HTPool_strndup(url, n, lthd);
  char* savedName = lthd->HTCacheName;
  // The lookup and its admission test work on the thread's cache name, so the peeked URL stands in
  // for it and the old name is put back on success and failure alike.
  lthd->HTCacheName = copy;
  HTCachePeekRecord found{};
  int rc = HTCachePeekLookup(copy, &found.file, &found.found, &found.variant, &found.created,
                             &found.revalidationDate, &found.ownerAddress, lthd);
  lthd->HTCacheName = savedName;
  if (rc != 1) {
    closeFile(&found.file);
    return 0;
  }
  // The record points at the pool copy of the URL, so the caller's buffer may change after the
  // call.
  auto* r = static_cast<HTCachePeekRecord*>(HTPool_calloc(1, sizeof(HTCachePeekRecord), lthd));
  *r = found;
  r->url = copy;
  r->flag = 0;
  lthd->component[c] = r;
  return 1;
}

// A record can be taken once. A different URL closes it and gives 0, leaving the outputs
// untouched, so the handler must do its own lookup then.
int HTCachePeek_take(const char* url, HTCFileDesc** file, int* found, int* variant, int* created,
                     int64_t* revalidationDate, char** ownerAddress, LTHD* lthd) {
  HTCachePeekRecord* r = HTCachePeek_record(lthd);
  if (!r) return 0;
  if (!url || !r->url || strcmp(r->url, url) != 0 || !r->file) {
    HTCachePeek_release(lthd);
    return 0;
  }
  if (file) *file = r->file;
  if (found) *found = r->found;
  if (variant) *variant = r->variant;
  if (created) *created = r->created;
  if (revalidationDate) *revalidationDate = r->revalidationDate;
  if (ownerAddress) *ownerAddress = r->ownerAddress;
  // Has to come before the release, which would otherwise close the file just handed out.
  r->file = nullptr;  // the handler owns the file from here on
  HTCachePeek_release(lthd);
  return 1;
}

void HTCache_enableCDF(int* error) {
  g_cdf.store(1, std::memory_order_relaxed);
  if (error) *error = 0;
}

void HTCache_disableCDF(int* error) {
  g_cdf.store(0, std::memory_order_relaxed);
  if (error) *error = 0;
}

int HTCache_cdfSupport(void) { return g_cdf.load(std::memory_order_relaxed); }
