// Serving a cached object and refreshing one after a 304.
#pragma once

struct LTHD;
struct HTList;
struct HTCFileDesc;
struct HTRespStream;
struct HTCacheStream;

// Replays a cached copy into the target: 0 served, 1 cut short after
// something was sent, 2 nothing could be served. A caching stream that
// serves after a 304 passes itself; the handler passes NULL.
int HTLoadCacheToStream(HTCFileDesc* file, int variant, const char* cacheName, HTRespStream* target,
                        HTCacheStream* stream, LTHD* lthd);
// Merges a 304's lines into the stored block: the block length read, 0, or
// -1 when the copy must go.
int HTCache_mergeNotModified(HTCacheStream* stream, HTList* newLines, HTList* connectionNames,
                             HTList* privateNames, HTList* noCacheNames, LTHD* lthd);
// The end of a response in state 4 (a 304 refreshed the copy).
void HTCache_finishNotModified(HTCacheStream* stream);
