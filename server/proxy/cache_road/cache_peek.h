// Cache peek and the CDF switch for plug-ins.
//
// A plug-in step that runs before the proxy request handler can ask whether
// a URL has a cached copy this request could be served from. The peek does
// the local part of the proxy cache lookup without creating anything,
// without asking the cache array and without changing the state of a stale
// copy. A usable copy stays open in the request's peek record, and the
// proxy request handler serves that very copy when it handles the same
// URL. The record and its open file belong to the request: the file is
// closed at the end of the request whatever path the request took (the
// plug-in answering by itself, an error reply, a dropped connection).
#pragma once
#include <stdint.h>

#include "server/utils/engine_export.h"

struct LTHD;
struct HTCFileDesc;

struct HTCachePeekRecord {
  char* url;                 // the URL that was peeked (request pool)
  HTCFileDesc* file;         // the copy found, open for reading
  int found;                 // 1
  int variant;               // 1 when the copy is a Vary variant
  int created;               // 0
  int64_t revalidationDate;  // as the lookup hands it back
  char* ownerAddress;        // NULL
  int flag;                  // 0
};

// 1 (CACHE_FOUND) when a usable copy of the URL (length bytes) is open in
// the request's peek record, 0 otherwise.
HT_EXPORT int HTCachePeek(const char* url, const unsigned* length, LTHD* lthd);
// The lookup of a peek (it shares the proxy cache lookup's limits and
// language match, cache_lookup.cc): 1 when a usable copy is open in *file,
// else 0 with no file left open.
int HTCachePeekLookup(const char* url, HTCFileDesc** file, int* found, int* variant, int* created,
                      int64_t* revalidationDate, char** ownerAddress, LTHD* lthd);

// The proxy request handler's use of the record: when the request peeked
// `url` the record's file and outputs are handed over (the record keeps no
// file) and the result is 1; otherwise any recorded file is closed and the
// result is 0.
int HTCachePeek_take(const char* url, HTCFileDesc** file, int* found, int* variant, int* created,
                     int64_t* revalidationDate, char** ownerAddress, LTHD* lthd);
// The request's record, or NULL.
HTCachePeekRecord* HTCachePeek_record(LTHD* lthd);
// Closes the recorded file and drops the record (the end of the request).
void HTCachePeek_release(LTHD* lthd);
// Registers the per-thread part that ends the record with each request;
// called at engine start before request threads run (later calls do
// nothing). A thread that started before it keeps no peek record.
void HTCachePeek_registerContext(void);

// The process-wide CDF support switch (0 at start); error is set to 0.
HT_EXPORT void HTCache_enableCDF(int* error);
HT_EXPORT void HTCache_disableCDF(int* error);
int HTCache_cdfSupport(void);
