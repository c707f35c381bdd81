// Plug-in steps as the request road sees them.
#pragma once
#include "server/utils/engine_export.h"
#include "server/utils/plugin_step_table.h"

struct LTHD;
struct HTRqstObj;

// The API step mask of the request's configuration.
unsigned ApiStepMask(LTHD* lthd);
// Runs the classes of a step in configuration order; 200 when a plug-in
// handled the request, another status, or 0.
int ApiStep_run(HTApiStep step, LTHD* lthd);
// ApiStep_run for a step named in any case; an unknown name runs nothing
// and gives 0.
HT_EXPORT int ApiClassExecute(const char* step, LTHD* lthd);
// Runs the "enable" step of a method with a plug-in function; non-zero when
// the request was answered.
int ApiEnableCheck(HTRqstObj* request, LTHD* lthd);

struct HTConfigData;
// Loads the plug-in API library and hands it the callback table: 0 when
// loaded; otherwise message 616 has been shown.
int ApiLibraryLoad(LTHD* lthd);
// Loads the plug-in modules of a configuration's classes: the result of the
// last module load (0 = loaded).
int ApiModulesLoad(HTConfigData* configuration, LTHD* lthd);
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

struct HTRespStream;

// The translation of the request ended on a Service rule that names a
// plug-in function.
int ApiServiceRuleMatched(LTHD* lthd);
// The Enable directive of a method names a plug-in function.
int ApiEnableMethodPlugin(LTHD* lthd, int method);
// Stacks the configuration's Transmogrifier classes on the head stream.
HTRespStream* ApiTransmogrifiers_add(HTRespStream* head, LTHD* lthd);
// Stacks the configuration's DataFilter stream on the head stream.
HTRespStream* ApiDataFilter_add(HTRespStream* head, LTHD* lthd);

// An internal function: a step function the engine carries itself, named by
// classes whose module is "INTERNAL". The name is kept, not copied.
typedef void (*HTInternalFn)(LTHD* lthd, int* rc);
HT_EXPORT int AddInternalFunction(const char* name, HTInternalFn fn);

// Callback-table operations of the request's plug-in data: asynchronous
// work (work(context, &rc) on a thread of its own, then done(context, rc));
// the "304 to 200" flag of the request; the statistics of the server
// program's block.
int ApiAsyncRequest(void* work, void* context, void* done, LTHD* lthd);
int ApiGet304To200(LTHD* lthd);
int ApiSet304To200(int on, LTHD* lthd);
const char* Api304To200Text(LTHD* lthd);
long HTStats_getActive(void);
long HTStats_getRequests(void);
long HTStats_getKBytes(void);
