// The request's plug-in data record (HTAPIdata, httpdapi/api_abi.h), made
// and freed through the plug-in API library's entry points when plug-in
// steps are configured, and what other modules read and write of it.
#pragma once
#include <stdint.h>

#include "httpdapi/api_abi.h"

struct LTHD;

// The entry points of the plug-in API library, bound by name when it is
// loaded (ApiLibraryLoad).
struct ApiLibraryEntries {
  ApiTransmogrifyNewFn transmogrifyNew;
  ApiFilterstreamNewFn filterstreamNew;
  ApiTransmogrifyWarningFn makeWarning;
  ApiDataNewFn dataNew;
  ApiDataDeleteFn dataDelete;
  ApiAsyncDoneFn asyncDone;
};

// The bound entry points, NULL until the library has loaded.
const ApiLibraryEntries* ApiLibrary_entries(void);
// The library has loaded: its entry points (copied).
void ApiLibrary_setEntries(const ApiLibraryEntries* entries);

// Makes the record for a thread of the given kind when the thread's
// configuration needs it (plug-in classes for its steps), or clears it.
void ApiData_prepare(int kind, LTHD* lthd);
// Frees the record of the request (end of request).
void ApiData_release(LTHD* lthd);
// The request's record, or NULL when it has none.
HTAPIdata* ApiData_get(LTHD* lthd);
// The record, made now when the library is bound and it does not exist yet.
HTAPIdata* ApiData_ensure(LTHD* lthd);

// Asynchronous work of a request (a callback-table operation): work(context,
// &rc) on a thread of its own, then done(context, rc) through the library;
// 0, or -1 without plug-in data, work or library. The request's runtime
// handle in its plug-in data is released at the end of the request (work
// still running keeps it).
int ApiAsyncRequest(void* work, void* context, void* done, LTHD* lthd);
void ApiAsync_release(HTAPIdata* data);

// The operation of the mapping rule that decided the request (translation
// records a Service rule, 9, in the record).
int ApiData_ruleKind(LTHD* lthd);
// A method number a plug-in asked for (REQUEST_METHOD), 0 none.
int ApiData_methodOverride(LTHD* lthd);
// Outgoing-request overrides a plug-in set: the proxy through which the
// request goes (USE_PROXY), the host, the body's length (-1 none) and type,
// the private forwarding headers, the origin endpoint.
const char* ApiData_useProxy(LTHD* lthd);
const char* ApiData_host(LTHD* lthd);
long long ApiData_bodyLength(LTHD* lthd);
const char* ApiData_contentType(LTHD* lthd);
int ApiData_dnxHeaders(LTHD* lthd);
const char* ApiData_originEndpoint(LTHD* lthd);
