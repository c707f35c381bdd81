// Plug-in steps as the request road sees them.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;
struct HTRqstObj;

// API step mask bits.
enum HTApiStepBit {
  HT_API_SERVERINIT = 1u << 0,
  HT_API_MIDNIGHT = 1u << 1,
  HT_API_PREEXIT = 1u << 2,
  HT_API_AUTHENTICATION = 1u << 3,
  HT_API_NAMETRANS = 1u << 4,
  HT_API_AUTHORIZATION = 1u << 5,
  HT_API_OBJECTTYPE = 1u << 6,
  HT_API_POSTAUTH = 1u << 7,
  HT_API_SERVICE = 1u << 8,
  HT_API_ERROR = 1u << 9,
  HT_API_LOG = 1u << 10,
  HT_API_DATAFILTER = 1u << 11,
  HT_API_TRANSMOGRIFIER = 1u << 12,
  HT_API_POSTEXIT = 1u << 13,
  HT_API_SERVERTERM = 1u << 14,
  HT_API_PICSDBLOOKUP = 1u << 15,
  HT_API_THROTTLECHECK = 1u << 16,
  HT_API_DETERMINETHROTTLING = 1u << 17,
  HT_API_PICSRULELOOKUP = 1u << 18,
  HT_API_GCADVISOR = 1u << 19,
  HT_API_PROXYADVISOR = 1u << 20,
  // An Enable line names a plug-in function: the classes of the method have
  // no step of their own, and the mask must still show that plug-ins are
  // configured (the plug-in API library and the modules load only then).
  HT_API_ENABLE = 1u << 21,
};

// The API step mask of the request's configuration.
unsigned ApiStepMask(LTHD* lthd);
// Runs every class of a step; 200 when a plug-in handled the request,
// another status, or 0.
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
