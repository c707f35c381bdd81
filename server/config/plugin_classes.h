// API classes: one record per API directive of a configuration (a request
// step, the conditions under which it applies and the plug-in function to
// call), the process-wide internal functions, and the module loader.
#pragma once
#include "server/utils/api_steps.h"

struct LTHD;
struct HTList;
struct HTTemplate;
struct HTConfigData;

// One API class, heap memory owned by its configuration's class list.
struct ApiClass {
  char* step;               // lower-case step name ("serverinit", "service", ...)
  HTTemplate* scheme;       // Authentication: the scheme pattern
  int method;               // Enable: the method number
  HTTemplate* url;          // the URL pattern of the steps that take one
  HTTemplate* functionSpec; // the function-spec word (kept, not consulted)
  HTTemplate* address;      // the optional server-address pattern
  char* initString;         // ServerInit's optional third word
  char* module;             // library path, or "INTERNAL"
  char* function;           // function name
  void* entry;              // resolved address of the function
  int internal;             // entry is an internal function (HTInternalFn)
  // Transmogrifier: open, write, close and error; DataFilter: open, write
  // and close.
  char* names[4];
  void* entries[4];
  // A class of an Authentication or Authorization step whose module did not
  // load or whose ServerInit failed: it keeps its place, and the requests
  // it would have decided are answered with 503.
  int disabled;
};

// Parses one API directive into a class of the configuration (word 0 is the
// step keyword in lower case). 0 when a class was added.
int ApiClassParse(char** words, int count, int flag, HTConfigData* configuration, LTHD* lthd);
// Frees one class and everything it owns.
void ApiClass_free(ApiClass* apiClass);

// The configuration's DataFilter class, or NULL.
ApiClass* ApiClass_dataFilter(const HTConfigData* configuration);
// 1 when the configuration holds a Transmogrifier class.
int ApiClass_hasTransmogrifier(const HTConfigData* configuration);

// Removes every class of a module from the configuration after a load or
// ServerInit failure: classes of the Authentication and Authorization steps
// stay, disabled (fail closed); a removed DataFilter clears its bit.
void ApiClass_removeModule(HTConfigData* configuration, const char* module, LTHD* lthd);

// The internal function registered under a name (any case), or NULL.
HTInternalFn FindInternalFunction(const char* name);

// The "/API" status page: the plug-in search path and one row per class.
void ApiStatusPage(LTHD* lthd);
