// Serving a cached object and refreshing one after a 304.
#pragma once

#include "server/utils/engine_export.h"

struct LTHD;
struct HTList;
struct HTCFileDesc;
struct HTRespStream;
struct HTCacheStream;

// Replays a cached copy into the target: 0 served, 1 cut short after
// something was sent, 2 nothing could be served. A caching stream that
// serves after a 304 passes itself (its merged block, when it holds one,
// is the head served); the handler passes NULL.
int HTLoadCacheToStream(HTCFileDesc* file, int variant, const char* cacheName, HTRespStream* target,
                        HTCacheStream* stream, LTHD* lthd);
// The status line of a stored status (200, 203, 301, 410) and its length;
// NULL for any other status. *error is set to 0.
const char* rcToStatusLine(int status, int* length, int* error, LTHD* lthd);
// "Warning: <code> <host>[:<port>] "<text>"[ "<date>"]" CR LF as a new
// request-pool line (the port unless it is 80); callback slot 113.
HT_EXPORT char* HTWarning_make(const char* code, const char* text, int textLength, const char* host, int hostLength,
                               const char* date, LTHD* lthd);
// The TransmogrifiedWarning switch (1 on).
int HTWarning_getTransmogrifyText(void);
// Merges a 304's stored-list lines into the stored block: the block length
// read, 0, or below 0 when the copy must go. A merged block that could not
// be stored is kept in the stream, so the reply is still served from it.
int HTCache_mergeNotModified(HTCacheStream* stream, HTList* newLines, HTList* connectionNames, HTList* privateNames,
                             HTList* noCacheNames, LTHD* lthd);
// The end of a response in state 4 (a 304 refreshed the copy): the new
// marks and attributes, or the copy deleted; the file is closed.
void HTCache_finishNotModified(HTCacheStream* stream);
