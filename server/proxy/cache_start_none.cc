// The cache store before it can be created: the engine runs without a
// cache, so every request goes to its origin.
#include "server/proxy/cache_start.h"

void HTAdmit_CacheInit(HTConfigData*, LTHD*) {}
