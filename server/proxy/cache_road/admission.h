// Which URLs the cache may hold and which responses it admits:
//  - the cacheability test of a URL (scheme, host, Caching, forced miss,
//    no-store, CacheQueries, the rule's NoCaching option, NoCaching,
//    CacheLocalDomain, CacheOnly);
//  - the admission table, which lets a small object in only on the second
//    request for its URL within the table's memory (its traces say ORU);
//  - the size check of a response (CacheFileSizeLimit, CacheMinSize and the
//    admission verdict).
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;
struct HTCacheStream;

// The parts of a URL the cacheability test reads.
struct HTUrlParts {
  const char* scheme;  // NULL when there is none
  const char* host;    // NULL when there is none
  const char* path;    // path with query
};

// The fixed size from which a response passes the admission table.
#define HT_ORU_LARGE_FILE 51200

// 1 when the URL may be cached, 0 otherwise (parts may be NULL).
HT_EXPORT int HTAdmit_IsCacheable(const char* url, const HTUrlParts* parts, LTHD* lthd);
// The same test without the scheme, host, rule-option and local-domain steps.
HT_EXPORT int HTAdmit_IsCacheableUrl(const char* url, int ignored, LTHD* lthd);
// Builds the admission table from the start-up settings (once per process).
void HTAdmit_ORUInit(void);
// 1 admit, 0 not yet admitted.
int HTAdmit_ORUPrecheck(const char* url);
// Forgets the URL's hash once its response is being stored although the
// precheck did not admit it.
void HTAdmit_ORUPostcheck(HTCacheStream* stream, LTHD* lthd);
// The size limits and the admission verdict on a response whose head has
// arrived: a refused response puts the stream in state 5 (junk).
void HTAdmit_SizeCheck(HTCacheStream* stream, LTHD* lthd);

// The table's counters (tests and status pages): passes, refusals, no-ops,
// large files, insertions, knock-outs, probes, lookups.
void HTAdmit_counters(long out[8]);
// Drops the table (tests; the next HTAdmit_ORUInit builds it again).
void HTAdmit_ORUReset(void);
