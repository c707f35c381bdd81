// The application table: named back ends whose share of the worker threads
// is limited, with the action that decides what a request gets when its
// application cannot take it.
//
// A table belongs to one configuration and lives as long as it. An
// application counts the requests that hold it: HTAppTable_acquire takes a
// hold for the calling thread's request when the application is below its
// limit, and every hold of a request is given back when the request ends
// (the end-of-request reset of the thread context), on every path, so the
// count is the number of requests in flight. The limit is the application's
// percentage of the worker threads (HTLib_threads), at least one request.
#pragma once
#include "corvlib/export.h"

struct LTHD;
typedef struct HTAppTable HTAppTable;
typedef struct HTApplication HTApplication;

// What a refused request gets: the action's result (the caller decides what
// it means) from the application's code and parameter.
typedef int (*HTAppActionFn)(int code, const char* parameter, LTHD* lthd);

// Longest action parameter kept (characters).
#define HT_APP_PARAM_MAX 255

CORV_BEGIN_DECLS

CORV_API HTAppTable* HTAppTable_new(void);
// Frees the table and its applications (no request may hold one any more).
CORV_API void HTAppTable_free(HTAppTable* table);

// Defines an application, or redefines the one of that name (names compared
// without regard to case) with the new settings. limitPercent 0 means no
// limit. The parameter is copied (at most HT_APP_PARAM_MAX characters).
CORV_API HTApplication* HTAppTable_define(HTAppTable* table, const char* name, int limitPercent, int readTimeout,
                                          HTAppActionFn action, int code, const char* parameter);
// The application of that name, or NULL.
CORV_API HTApplication* HTAppTable_find(const HTAppTable* table, const char* name);

// Takes a hold for the calling thread's request: NULL when taken (the
// application can serve the request), the application itself when it
// refuses a new request because its limit is reached.
CORV_API HTApplication* HTAppTable_acquire(HTApplication* app, LTHD* lthd);
// Gives back one hold of the request on the application (nothing when the
// request holds none).
CORV_API void HTAppTable_release(HTApplication* app, LTHD* lthd);
// Gives back every hold of the calling thread's request.
CORV_API void HTAppTable_releaseAll(LTHD* lthd);

// Settings and state of an application.
CORV_API const char* HTApplication_name(const HTApplication* app);
CORV_API int HTApplication_limit(const HTApplication* app);        // percent, 0 none
CORV_API int HTApplication_readTimeout(const HTApplication* app);  // seconds
CORV_API HTAppActionFn HTApplication_action(const HTApplication* app);
CORV_API int HTApplication_code(const HTApplication* app);
CORV_API const char* HTApplication_parameter(const HTApplication* app);
CORV_API int HTApplication_inFlight(const HTApplication* app);
// Calls the action with the application's code and parameter; 0 when the
// application has no action.
CORV_API int HTApplication_runAction(const HTApplication* app, LTHD* lthd);

CORV_END_DECLS
