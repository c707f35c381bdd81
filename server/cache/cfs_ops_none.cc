// Cache file operations while caching is off: no request opens a cached
// file, so there is nothing to close.
#include "server/cache/cfs_ops.h"

void HTCFsOps_Close(HTCFileDesc*, LTHD*) {}
