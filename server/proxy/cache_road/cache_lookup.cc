// The proxy cache lookup: what the cache store holds for a request's cache
// name under the freshness limits of the request and the configuration,
// whether a fresh copy suits the request's languages, and, when there is
// no usable copy, a new cache file for the coming response or the owner of
// the URL in the cache array. Also the invalidation of a cached copy for
// unsafe methods.
#include "server/proxy/cache_road/cache_lookup.h"

#include <arpa/inet.h>
#include <string.h>

#include "corvlib/accept.h"
#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/trace.h"
#include "server/cache/cfs_ops.h"
#include "server/cdist/cdist_mapping.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/pattern_values.h"
#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "server/proxy/cache_road/admission.h"
#include "server/proxy/cache_road/cache_peek.h"
#include "server/proxy/cache_road/cache_stream.h"
#include "server/proxy/cache_road/uri_trans.h"
#include "server/rca/rca.h"
#include "server/rca/rca_config.h"
#include "server/utils/hbuf.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_CGI;

// Store errors the lookup tells apart.
constexpr int kNoSuchFile = 23;
constexpr int kFileExists = 6;

// The request's headers as the two arrays of vary inputs.
struct VaryInputs {
  int count = 0;
  const char** names = nullptr;
  const char** values = nullptr;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

VaryInputs varyInputs(LTHD* l) {
  VaryInputs v;
  v.count = HTCache_varyInputs(l, &v.names, &v.values);
  return v;
}

// The arguments of one OpenRead, kept for the one repeat after a wait.
struct Lookup {
  HTCFsHandle* cache;
  const char* name;
  uint32_t minFresh;
  uint32_t maxAge;
  uint32_t maxStale;
  int wait;
  int expFlag;
  VaryInputs vary;
};

void closeFile(HTCFileDesc** file) {
  int error = 0;
  if (*file) HTCFsOps_Close(file, &error);
  *file = nullptr;
}

// A copy whose stored head has a Vary line that makes variants, while this
// server keeps no variants: it was made for other request headers than
// these, perhaps.
bool unservableVariant(HTCFileDesc* file, int variant, LTHD* l) {
  if (HTVary_isEnabled()) return false;
  HTList* lines = nullptr;
  int clFlag = 0;
  if (HTCache_readHeaderBlock(file, variant, nullptr, &clFlag, &lines, l) < 0 || !lines) return false;
  bool varies = false;
  HTList* cur = lines;
  while (void* o = HTList_nextObject(&cur)) {
    if (HTCache_varyMakesVariants(static_cast<const char*>(o))) varies = true;
  }
  HTList_delete(lines);
  return varies;
}

// The store's OpenRead. With `drop`, a copy that cannot be served for want
// of variants is deleted and the lookup goes on as for a missing file.
void openRead(const Lookup& k, HTCFileDesc** file, int* variant, int* validity, int* error, bool drop, LTHD* l) {
  *variant = 0;
  *validity = 0;
  HTCFsOps_OpenRead(k.cache, file, k.name, k.minFresh, k.maxAge, k.maxStale, k.wait, k.expFlag, k.vary.count,
                    k.vary.names, k.vary.values, variant, validity, error);
  if (*error != 0 || !*file || !unservableVariant(*file, *variant, l)) return;
  if (drop) {
    HTTRACE(kTrace, "Cache....... stored copy has a Vary header and variants are off; deleting it.\n");
    int e = 0;
    HTCFsOps_DeleteFile(*file, &e);
  }
  closeFile(file);
  *variant = 0;
  *validity = 0;
  *error = kNoSuchFile;
}

uint32_t clampU32(int64_t v) {
  if (v <= 0) return 0;
  return v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Steps 3 to 5 of a lookup (or of a peek): the vary inputs, the limits and
// the expiry word.
Lookup lookupOf(const char* url, const HTConfigData* cfg, bool peek, LTHD* l) {
  const HTStaticConfig& st = HTMyStaticConfig;
  Lookup k;
  k.cache = cfg ? cfg->cache : nullptr;
  k.name = l->HTCacheName ? l->HTCacheName : url;
  k.vary = varyInputs(l);
  k.minFresh = l->HTReqMinFreshSet ? clampU32(l->HTReqMinFresh) : 0;
  int low = l->HTNoCache ? HTC_EXP_FORCED : (cfg && cfg->cacheExpiryCheck) ? HTC_EXP_NORMAL : HTC_EXP_IGNORE;
  k.maxStale = 0;
  if (low == HTC_EXP_NORMAL && l->HTReqMaxStaleSet) {
    if (l->HTReqMaxStale > 0) {
      k.maxStale = clampU32(l->HTReqMaxStale);
    } else if (l->HTReqMaxStale == 0) {
      low = HTC_EXP_MAX_STALE;
    }
  }
  int64_t maxAge = get_refresh_interval(l->HTReqTranslated ? l->HTReqTranslated : url, l);
  l->HTFreshnessLimit = maxAge;
  k.maxAge = clampU32(maxAge);
  int high = 0;
  if (peek) {
    // A peek never updates the entry (a stale copy stays as it was) and
    // follows no file still being written.
    high = HTC_EXPEXT_NO_UPDATE;
  } else {
    if (HTCache_cdfSupport() && isInMapping(k.name)) {
      low += HTC_EXP_CDF;
      HTTRACE(kTrace, "Cache....... CDF enabled and we are subscribing to it! Expire checking may not need.\n");
    }
    if (l->HTRuleOptions && l->HTRuleOptions->cacheConcurrentServing) high |= HTC_EXPEXT_FOLLOW;
  }
  k.expFlag = low | (high << 8);
  // CacheIOTimeout is in milliseconds; the store waits whole seconds.
  const int ioTimeout = st.cacheIoTimeout > 0 ? st.cacheIoTimeout : 4000;
  k.wait = (ioTimeout + 999) / 1000;
  HTTRACE(kTrace, "Cache....... expFlag=%u, min_fresh=%u, max-age=%d, max-stale=%u\n", static_cast<unsigned>(k.expFlag),
          k.minFresh, static_cast<int>(maxAge), k.maxStale);
  HTTRACE(kTrace, "Cache....... Looking up cache file for \"%s\"\n", k.name);
  return k;
}

// Step 10: the request goes to the URL's owner in the cache array.
int peerTask(char** ownerAddress, const HTConfigData* cfg, LTHD* l) {
  HTTRACE(kTrace, "Cache....... local lookup failed; trying peers...\n");
  if ((cfg && cfg->cacheNoConnect) || l->HTFromArrayPeer) return CACHE_NOTCACHEABLE;
  const char* url = l->HTReqArgAsSent ? l->HTReqArgAsSent : "";
  if (HTRCA_pathConfig() == HT_RCA_PATH_QUERY) {
    // The owner's own verdict: it holds a copy, or will create one.
    switch (HTRCA_peerLookup(l->HTCacheName ? l->HTCacheName : url, ownerAddress, l)) {
      case CACHE_FOUND:
      case CACHE_REVALIDATE: return CACHE_PEER;
      case CACHE_CREATED:
        if (!l->HTReqOnlyIfCached) return CACHE_PEER;
        HTTRACE(kTrace, "Cache....... Not created because incoming request says in_cache_only.\n");
        *ownerAddress = nullptr;
        return CACHE_NOTCACHEABLE;
      default: *ownerAddress = nullptr; return CACHE_NOTCACHEABLE;
    }
  }
  if (!HTRCA_getOwnerAddressIfActive(url, ownerAddress, l)) return CACHE_NOTCACHEABLE;
  char* backup = nullptr;
  if (HTRCA_enterMember(l->HTRCAOwnerIndex, &backup)) return CACHE_PEER;
  l->HTRCAOwnerIndex = -1;
  if (backup) {
    *ownerAddress = HTPool_strdup(backup, l);
    return CACHE_PEER;
  }
  *ownerAddress = nullptr;
  return CACHE_NOTCACHEABLE;
}

// Step 8: whether another member owns the URL (true: step 10).
bool ownedElsewhere(LTHD* l) {
  int mode = HTRCA_pathConfig();
  HTRqstObj* r = HTSthd(l) ? HTSthd(l)->rq.request : nullptr;
  if (mode == 3 && (!r || r->method == HT_METHOD_GET)) return false;
  if (mode == 2 || mode == 3) {
    if (l->session && HTRCA_myPort() != 0 && ntohs(l->session->local.sin_port) == HTRCA_myPort()) {
      HTTRACE(kTrace, "Cache....... from Rca Port, no carp.\n");
      return false;
    }
  } else if (mode != 1) {
    return false;
  }
  return !HTRCA_isOwner(l->HTReqArgAsSent ? l->HTReqArgAsSent : "", l);
}

// Step 11 (and 12.2): the language test of a usable copy.
bool languageRefused(HTCFileDesc** file, LTHD* l) {
  if (!HTMyStaticConfig.cacheMatchLanguage || matchlanguage(*file, l) == 0) return false;
  HTTRACE(kTrace, "Cache....... request headers does not match what is stored in cache.\n");
  closeFile(file);
  return true;
}

}  // namespace

int HTCache_varyInputs(LTHD* l, const char*** names, const char*** values) {
  *names = nullptr;
  *values = nullptr;
  int n = 0;
  for (HTHbufLine* line = l->HTHbuf.head; line; line = line->next) ++n;
  if (n == 0) return 0;
  *names = static_cast<const char**>(HTPool_calloc(static_cast<size_t>(n) + 1, sizeof(char*), l));
  *values = static_cast<const char**>(HTPool_calloc(static_cast<size_t>(n) + 1, sizeof(char*), l));
  int count = 0;
  for (HTHbufLine* line = l->HTHbuf.head; line; line = line->next) {
    const char* p = line->text ? line->text : "";
    while (blank(*p)) ++p;
    const char* nameEnd = p;
    while (*nameEnd && *nameEnd != ':' && !blank(*nameEnd)) ++nameEnd;
    const char* after = nameEnd;
    while (blank(*after)) ++after;
    const char* value;
    if (*after == ':') {
      value = after + 1;
      while (blank(*value)) ++value;
    } else {
      value = after;
    }
    size_t len = strcspn(value, "\r\n");
    while (len > 0 && blank(value[len - 1])) --len;
    (*names)[count] = HTPool_strndup(p, static_cast<size_t>(nameEnd - p), l);
    (*values)[count] = HTPool_strndup(value, len, l);
    ++count;
  }
  return count;
}

void HTLang_quality(const char* tag, const HTList* languages, float* tagQuality, float* bestQuality) {
  *tagQuality = 0;
  *bestQuality = 0;
  HTList* cur = const_cast<HTList*>(languages);
  while (void* o = HTList_nextObject(&cur)) {
    auto* item = static_cast<const HTAcceptItem*>(o);
    float q = static_cast<float>(item->q);
    if (!(q > 0.00000001f)) continue;
    if (q > *bestQuality) *bestQuality = q;
    if (item->name && (strcasecomp(item->name, tag) == 0 || strcmp(item->name, "*") == 0)) *tagQuality = q;
  }
}

int matchlanguage(HTCFileDesc* file, LTHD* l) {
  if (!file || !l) return -1;
  HTList* lines = nullptr;
  int clFlag = 0;
  if (HTCache_readHeaderBlock(file, 0, nullptr, &clFlag, &lines, l) < 0 || !lines) return -1;
  STHD* s = HTSthd(l);
  HTRqstObj* r = s ? s->rq.request : nullptr;
  const HTList* languages = r ? r->languages : nullptr;
  if (!HTMyStaticConfig.cacheMatchLanguage || HTList_isEmpty(languages)) {
    HTTRACE(kTrace, "matchlanguage.... not configured, or no accept-language header. match.\n");
    HTList_delete(lines);
    return 0;
  }
  const char* stored = HTList_findString(lines, "Content-Language:", 0);
  HTList_delete(lines);
  if (!stored) {
    HTTRACE(kTrace, "matchlanguage.... no Content-Language header, match.\n");
    return 0;
  }
  const char* p = stored + strlen("Content-Language:");
  while (blank(*p)) ++p;
  if (!*p || *p == '\r' || *p == '\n') {
    HTTRACE(kTrace, "matchlanguage.... empty Content-Language header, match.\n");
    return 0;
  }
  const float range =
      HTMyStaticConfig.cacheMatchLanguageQuality > 0 ? HTMyStaticConfig.cacheMatchLanguageQuality : 0.001f;
  const char* omni = HTMyStaticConfig.cacheMatchLanguageOmni;
  while (*p && *p != '\r' && *p != '\n') {
    while (blank(*p) || *p == ',' || *p == ';') ++p;
    if (!*p || *p == '\r' || *p == '\n') break;
    // A tag holds at most 15 characters; the rest of a longer one is skipped.
    char tag[16];
    size_t n = 0;
    while (*p && !blank(*p) && *p != ',' && *p != ';' && *p != '\r' && *p != '\n') {
      if (n < sizeof tag - 1) tag[n++] = *p;
      ++p;
    }
    tag[n] = '\0';
    if (n == 0) continue;
    if (omni && strcasecomp(omni, tag) == 0) return 0;
    float q = 0, best = 0;
    HTLang_quality(tag, languages, &q, &best);
    if (best - q < range) {
      HTTRACE(kTrace, "matchlanguage.... %s get q=%f.\n", tag, static_cast<double>(q));
      return 0;
    }
  }
  HTTRACE(kTrace, "matchlanguage.... Could not make a match in cache(%s).\n", stored);
  return -1;
}

int HTProxyCacheTask(const char* url, HTCFileDesc** file, int* found, int* variant, int* created,
                     int64_t* revalidationDate, char** ownerAddress, LTHD* l) {
  if (!url || !file || !l) return CACHE_NOTCACHEABLE;
  *file = nullptr;
  int dummy = 0;
  char* ownerDummy = nullptr;
  if (!found) found = &dummy;
  if (!variant) variant = &dummy;
  if (!created) created = &dummy;
  if (!ownerAddress) ownerAddress = &ownerDummy;
  *found = *variant = *created = 0;
  *ownerAddress = nullptr;
  if (!HTAdmit_IsCacheable(url, nullptr, l)) {
    HTTRACE(kTrace, "No caching.. for %s\n", url);
    return CACHE_NOTCACHEABLE;
  }
  const HTConfigData* cfg = HTConfig_current(l);
  const HTStaticConfig& st = HTMyStaticConfig;
  const bool standalone = cfg && cfg->cacheNoConnect;
  const bool onlyIfCached = l->HTReqOnlyIfCached != 0;

  // Steps 3 to 5: vary inputs, limits and the expiry word.
  Lookup k = lookupOf(url, cfg, false, l);

  // Steps 6 and 7.
  int validity = 0, error = 0;
  openRead(k, file, variant, &validity, &error, true, l);
  bool waited = false;
  while (error != 0) {
    *file = nullptr;
    *variant = 0;
    if (error != kNoSuchFile) {
      HTTRACE(kTrace, "Cache....... OpenRead returned error %d.\n", error);
      return CACHE_NOTCACHEABLE;
    }
    // Step 8: the array owner.
    if (ownedElsewhere(l)) return peerTask(ownerAddress, cfg, l);
    // Step 9: create.
    if (standalone || onlyIfCached) {
      HTTRACE(kTrace, "Cache....... Not created because incoming request says in_cache_only.\n");
      return CACHE_NOTCACHEABLE;
    }
    int cerr = 0;
    HTCFsOps_CreateFile(k.cache, file, k.name, 0, 0, 0, 0, &cerr);
    if (cerr == 0 && *file) {
      HTTRACE(kTrace, "Cache....... Created file.\n");
      *created = 1;
      HTTRACE(kTrace, "Cache.......Removing range, if-range header.\n");
      if (!st.noCacheOnRange) {
        HTHbuf_deleteAll("RANGE", l);
        HTHbuf_deleteAll("IF-RANGE", l);
      }
      return CACHE_CREATED;
    }
    *file = nullptr;
    if (cerr == kFileExists && cfg && cfg->cacheFileUpdatingTimeout != 0) {
      if (waited) {
        HTTRACE(kTrace, "Cache....... The cache file is not ready, I will get it from server.\n");
        return CACHE_NOTCACHEABLE;
      }
      waited = true;
      HTTRACE(kTrace, "Cache....... wait the cache file ready!\n");
      HTCFsOps_ReaderWait(k.cache, k.name, cfg->cacheFileUpdatingTimeout);
      error = 0;
      openRead(k, file, variant, &validity, &error, true, l);
      continue;
    }
    HTTRACE(kTrace, "Cache....... Create failed; error=%d.\n", cerr);
    return CACHE_NOTCACHEABLE;
  }

  // Step 11: a usable copy.
  if (validity == 1 || validity == 2) {
    if (languageRefused(file, l)) return CACHE_NOTCACHEABLE;
    *found = 1;
    *variant = *variant ? 1 : 0;
    if (validity == 2) l->HTServedStale = 1;
    HTTRACE(kTrace, "Cache....... Found; valid=%d variant=%d.\n", validity, *variant);
    return CACHE_FOUND;
  }

  // Step 12: a stale copy.
  if (standalone || onlyIfCached) {
    HTTRACE(kTrace, "Standalone.. caching mode (%s) but expired.\n", standalone ? "from config" : "by request");
    l->HTCacheHit = 1;
    closeFile(file);
    return CACHE_NOTCACHEABLE;
  }
  if (languageRefused(file, l)) return CACHE_NOTCACHEABLE;
  if (l->HTNoCache && l->HTIfModifiedSince) {
    HTTRACE(kTrace, "Cache....... Not sending cached document because of Pragma: no-cache\n");
    if (revalidationDate) *revalidationDate = l->HTIfModifiedSince;
    l->HTOriginIMS = l->HTIfModifiedSince;
  } else if (!l->HTNoCache && st.imsToServer) {
    HTCAttr attr{};
    HTCFsOps_GetAttr(*file, &attr);
    if (revalidationDate) *revalidationDate = attr.last_modified;
    HTTRACE(kTrace, "Cache....... CIM task, pick up last-modified = %u.\n", attr.last_modified);
  }
  // The stored entity tag goes with the revalidation (If-None-Match), so an
  // origin that validates by tag can answer 304 too.
  if (!l->HTNoCache) {
    HTList* lines = nullptr;
    int clFlag = 0;
    if (HTCache_readHeaderBlock(*file, 0, nullptr, &clFlag, &lines, l) > 0 && lines) {
      if (const char* etag = HTList_findString(lines, "ETag:", 0)) l->HTOriginINM = HTCache_lineValue(etag, l);
      HTList_delete(lines);
    }
  }
  HTTRACE(kTrace, "Cache....... Found; valid=%d variant=%d.\n", validity, *variant);
  return CACHE_REVALIDATE;
}

int HTCachePeekLookup(const char* url, HTCFileDesc** file, int* found, int* variant, int* created, int64_t*,
                      char** ownerAddress, LTHD* l) {
  if (!url || !file || !l) return 0;
  *file = nullptr;
  int dummy = 0;
  if (!found) found = &dummy;
  if (!variant) variant = &dummy;
  *found = *variant = 0;
  if (created) *created = 0;
  if (ownerAddress) *ownerAddress = nullptr;
  if (!HTAdmit_IsCacheableUrl(url, 0, l)) {
    HTTRACE(kTrace, "No caching.. for %s\n", url);
    return 0;
  }
  // The local part of the lookup only: nothing is created, the cache array
  // is not asked, and a copy that is not usable as it is goes back closed.
  Lookup k = lookupOf(url, HTConfig_current(l), true, l);
  int validity = 0, error = 0;
  openRead(k, file, variant, &validity, &error, false, l);
  if (error) {
    *file = nullptr;
    *variant = 0;
    return 0;
  }
  if ((validity == 1 || validity == 2) && !languageRefused(file, l)) {
    *found = 1;
    *variant = *variant ? 1 : 0;
    if (validity == 2) l->HTServedStale = 1;
    HTTRACE(kTrace, "Cache....... Found; valid=%d variant=%d.\n", validity, *variant);
    return 1;
  }
  closeFile(file);
  *variant = 0;
  return 0;
}

void HTCacheInvalidate(const char* url, LTHD* l) {
  const HTConfigData* cfg = l ? HTConfig_current(l) : nullptr;
  if (!url || HTMyStaticConfig.cachingOff || !cfg || !cfg->cache) {
    HTTRACE(kTrace, "Cache....... not on; no need to invalidate.\n");
    return;
  }
  bool done = false;
  if (HTRCA_isOwner(url, l)) {
    HTTRACE(kTrace, "Cache....... invalidating local cache entry for %s\n", url);
    HTCFileDesc* file = nullptr;
    int error = 0;
    HTCFsOps_OpenRevalidate(cfg->cache, &file, url, &error);
    if (error == 0 && file) {
      HTCFsOps_ForceRevalidate(file, &error);
      int closeError = 0;
      HTCFsOps_Close(&file, &closeError);
      done = error == 0;
    } else if (error == 1) {
      done = true;  // open elsewhere: deleted at its last close
    }
  } else {
    HTTRACE(kTrace, "Cache....... invalidating remote cache entry for %s\n", url);
    done = HTRCA_peerInvalidate(url, l) != 0;
    if (!done) HTTRACE(kTrace, "Cache....... couldn't brutalize cache info for URL %s on peer.\n", url);
  }
  if (!done) HTTRACE(kTrace, "Cache....... couldn't invalidate cache info for URL %s.\n", url);
}
