// Cache serving before the cache road exists: no request holds a cached
// copy, so nothing can be served or refreshed; a copy that reached here
// anyway is given up.
#include "server/proxy/cache_serve.h"

#include "server/proxy/cache_stream.h"

int HTLoadCacheToStream(HTCFileDesc*, int, const char*, HTRespStream*, HTCacheStream*, LTHD*) { return 2; }

int HTCache_mergeNotModified(HTCacheStream*, HTList*, HTList*, HTList*, HTList*, LTHD*) { return -1; }

void HTCache_finishNotModified(HTCacheStream* stream) {
  if (stream) HTCache_cancelFile(stream);
}
