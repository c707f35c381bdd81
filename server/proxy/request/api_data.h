// The request's plug-in data record (HTAPIdata, httpdapi/api_abi.h), made
// and freed through the plug-in API library's entry points when plug-in
// steps are configured, and what other modules read and write of it.
#pragma once
#include <stdint.h>

struct LTHD;
struct HTAPIdata;

// Makes the record for a thread of the given kind when the thread's
// configuration needs it (plug-in classes for its steps), or clears it.
void ApiData_prepare(int kind, LTHD* lthd);
// Frees the record of the request (end of request).
void ApiData_release(LTHD* lthd);
// The request's record, or NULL when it has none.
HTAPIdata* ApiData_get(LTHD* lthd);
// The record, made now when the library is bound and it does not exist yet.
HTAPIdata* ApiData_ensure(LTHD* lthd);

// The operation of the mapping rule that decided the request (translation
// records a Service rule, 9), and whether one matched.
void ApiData_setRuleKind(int op, LTHD* lthd);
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
