// API classes: one record per API directive of a configuration (a request
// step, the conditions under which it applies and the plug-in function to
// call), and the process-wide internal functions.
#pragma once
#include "server/utils/engine_export.h"
#include "server/utils/plugin_step_table.h"

struct LTHD;
struct HTList;
struct HTTemplate;
struct HTConfigData;

// One API class, heap memory owned by its configuration's class list.
struct ApiClass {
  HTApiStep stepId;          // the step's row
  const char* step;          // the row's name ("serverinit", "service", ...)
  HTTemplate* scheme;        // Authentication: the scheme pattern
  int method;                // Enable: the method number
  HTTemplate* url;           // the URL pattern of the steps that take one
  HTTemplate* functionSpec;  // the function-spec word (kept, not consulted)
  HTTemplate* address;       // the optional server-address pattern
  char* initString;          // ServerInit's optional third word
  char* module;              // library path, or "INTERNAL"
  char* function;            // function name
  void* entry;               // resolved address of the function
  int internal;              // entry is an internal function (HTInternalFn)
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

// The classes of a step of a configuration, in the order the step meets
// them (HTList of ApiClass*), or NULL when it has none.
HTList* ApiClass_ofStep(const HTConfigData* configuration, HTApiStep step);
// The configuration's DataFilter class, or NULL.
ApiClass* ApiClass_dataFilter(const HTConfigData* configuration);
// 1 when the configuration holds a Transmogrifier class.
int ApiClass_hasTransmogrifier(const HTConfigData* configuration);

// Removes every class of a module from the configuration after a load or
// ServerInit failure: classes of the Authentication and Authorization steps
// stay, disabled (fail closed); a removed DataFilter clears its bit.
void ApiClass_removeModule(HTConfigData* configuration, const char* module, LTHD* lthd);

// 1 when an Authentication class of the request's configuration claims the
// authentication scheme (its scheme template matches the name).
int ApiAuthSchemeHandled(const char* scheme, LTHD* lthd);
// 1 when any class of the configuration names the function.
int ApiClassHasFunction(const char* function, HTConfigData* configuration, LTHD* lthd);
// Frees the classes of a configuration and clears their step-mask bits.
void ApiClassListFree(HTConfigData* configuration, LTHD* lthd);
// The Enable directive of a method names a plug-in function: adds the
// "enable" class that serves the method. 0 when the class was added.
int ApiEnable_define(int method, const char* function, HTConfigData* configuration, LTHD* lthd);
// The Enable directive of a method names a plug-in function.
int ApiEnableMethodPlugin(LTHD* lthd, int method);

// An internal function: a step function the engine carries itself, named by
// classes whose module is "INTERNAL". The name is kept, not copied.
typedef void (*HTInternalFn)(LTHD* lthd, int* rc);
HT_EXPORT int AddInternalFunction(const char* name, HTInternalFn fn);
// The internal function registered under a name (any case), or NULL.
HTInternalFn FindInternalFunction(const char* name);
