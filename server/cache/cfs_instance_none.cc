// The cache instance while caching is off: no configuration has a cache
// instance, so there is none to stop or free.
#include "server/cache/cfs_instance.h"

void HTCFs_Shutdown(HTCFsHandle*) {}

void HTCFs_Destroy(HTCFsHandle** handle) {
  if (handle) *handle = nullptr;
}
