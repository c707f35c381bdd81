// The proxy cache lookup: what the cache store holds for a request's URL.
#pragma once
#include <stdint.h>

struct LTHD;
struct HTCFileDesc;

enum HTCacheTask {
  CACHE_NOTCACHEABLE = 0,  // relay only
  CACHE_FOUND = 1,         // serve the fresh copy
  CACHE_REVALIDATE = 2,    // a stale copy: a conditional fetch refreshes it
  CACHE_CREATED = 3,       // a new cache file is open for writing
  CACHE_PEER = 4,          // another member of the cache array owns the URL
};

// The task for a URL (the store is addressed with HTCacheName); the outputs
// are cleared on entry.
int HTProxyCacheTask(const char* url, HTCFileDesc** file, int* found, int* variant, int* created,
                     int64_t* revalidationDate, char** ownerAddress, LTHD* lthd);
// Removes the cached copy of a URL (unsafe methods, plug-ins).
void HTCacheInvalidate(const char* url, LTHD* lthd);
