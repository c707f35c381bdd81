// The proxy cache lookup: what the cache store holds for a request's URL.
#pragma once
#include <stdint.h>

struct LTHD;
struct HTList;
struct HTCFileDesc;

enum HTCacheTask {
  CACHE_NOTCACHEABLE = 0,  // relay only
  CACHE_FOUND = 1,         // serve the fresh copy
  CACHE_REVALIDATE = 2,    // a stale copy: a conditional fetch refreshes it
  CACHE_CREATED = 3,       // a new cache file is open for writing
  CACHE_PEER = 4,          // another member of the cache array owns the URL
};

// The task for a URL (the store is addressed with HTCacheName); the outputs
// are cleared on entry. Task 0 with HTCacheHit set means a stale copy was
// met while no origin may be asked (standalone mode or only-if-cached).
// Every path that returns 0 has closed what it opened.
int HTProxyCacheTask(const char* url, HTCFileDesc** file, int* found, int* variant, int* created,
                     int64_t* revalidationDate, char** ownerAddress, LTHD* lthd);
// The request's header lines as the name and value arrays the cache store
// chooses a variant by (pool copies, as many names as values; both NULL
// without header lines); the count. Leading blanks are skipped; the name
// runs to the first ':', blank or end, and blanks after it are cut off;
// after a ':' the value starts past its blanks, a line without one gives
// the text after the name; the value ends at CR, LF or the end, trailing
// blanks cut off. The lookup and the re-selection of a variant after a 304
// both split the lines here, so that they choose the same variant.
int HTCache_varyInputs(LTHD* lthd, const char*** names, const char*** values);
// Removes the cached copy of a URL (unsafe methods, plug-ins): the copy is
// expired, or deleted at its last close when it is open elsewhere.
void HTCacheInvalidate(const char* url, LTHD* lthd);
// 0 when the cached copy suits the request's Accept-Language list, -1 when
// it does not or its header block cannot be read.
int matchlanguage(HTCFileDesc* file, LTHD* lthd);
// The best quality above 0.00000001 in a list of HTAcceptItem, and the
// quality of the last such entry that names the tag (any case) or "*".
void HTLang_quality(const char* tag, const HTList* languages, float* tagQuality, float* bestQuality);
