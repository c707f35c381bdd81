// Application blocks: named back ends behind Proxy rules whose share of the
// worker threads and read time-out are limited, with the action a request
// gets when its application cannot take it. Applications live in the
// application table of the configuration being loaded.
#pragma once
#include <stdio.h>

struct LTHD;
struct HTConfigData;
typedef struct HTApplication HTApplication;

// Reads an Application block from the current position of the file (up to
// "}" when endsOnBrace is 1, else to the end of the file) and registers the
// application in the configuration being loaded.
void HTApplication_parseConfig(FILE* file, int endsOnBrace, const char* name, LTHD* lthd);
// The action of an application without one of its own: by its code,
// 301 or 302 a redirect to the parameter (result 1: translation goes on with
// HTLocation); 404, 500 and 503 the reasons 16, 42 and 43; any other code
// from 400 to 599 reason 44 with that status; every other code (0 when no
// Action was given) 503, reason 43. Result 0 ends the request.
int HTApplication_defaultAction(int code, const char* parameter, LTHD* lthd);
// The application of that name in the configuration's table, registered
// without limit or action when no block defines it (yet).
HTApplication* HTApplication_findOrDefine(const char* name, HTConfigData* configuration);
// Seconds allowed between reads from the origin for the calling thread's
// request: the read time-out of the application of the rule that decided
// the request, else the configuration's ReadTimeout (0: none).
int HTApplication_requestReadTimeout(LTHD* lthd);
