// The plug-in API library as the engine loads it, with the callback table
// handed to it, and the plug-in modules of a configuration.
#pragma once
#include "httpdapi/api_abi.h"

struct LTHD;
struct HTConfigData;

// Loads the plug-in API library and hands it the callback table: 0 when
// loaded (its entry points then are ApiLibrary_entries(), api_data.h);
// otherwise message 616 has been shown.
int ApiLibraryLoad(LTHD* lthd);
// Loads the plug-in modules of a configuration's classes: the result of the
// last module load (0 = loaded).
int ApiModulesLoad(HTConfigData* configuration, LTHD* lthd);
// A reload that has plug-in steps: the library (loaded once) and the
// modules of the new configuration.
void ApiPlugins_reload(HTConfigData* configuration, LTHD* lthd);
// Fills the slots of the callback table (values at the time of the call).
void ApiLibrary_buildTable(ApiCallbackTable table);
// The name under which the library is loaded ("HTTPDAPI").
extern const char* const kApiLibraryName;
