// The cache lookup before the cache road exists: no cache instance is
// online, so every request is relayed (task 0) and there is no copy to
// remove.
#include "server/proxy/cache_lookup.h"

int HTProxyCacheTask(const char*, HTCFileDesc** file, int* found, int* variant, int* created, int64_t*,
                     char** ownerAddress, LTHD*) {
  if (file) *file = nullptr;
  if (found) *found = 0;
  if (variant) *variant = 0;
  if (created) *created = 0;
  if (ownerAddress) *ownerAddress = nullptr;
  return CACHE_NOTCACHEABLE;
}

void HTCacheInvalidate(const char*, LTHD*) {}
