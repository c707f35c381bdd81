// The plug-in API library as the engine sees it: the entry points bound by
// name when it is loaded, and the callback table handed to it.
#pragma once
#include "httpdapi/api_abi.h"

struct ApiLibraryEntries {
  ApiTransmogrifyNewFn transmogrifyNew;
  ApiFilterstreamNewFn filterstreamNew;
  ApiTransmogrifyWarningFn makeWarning;
  ApiDataNewFn dataNew;
  ApiDataDeleteFn dataDelete;
  ApiAsyncDoneFn asyncDone;
};

// The bound entry points, NULL until ApiLibraryLoad has succeeded.
const ApiLibraryEntries* ApiLibrary_entries(void);
// Fills the 171 slots of the callback table (values at the time of the call).
void ApiLibrary_buildTable(ApiCallbackTable table);
// The name under which the library is loaded ("HTTPDAPI").
extern const char* const kApiLibraryName;
