// The request's plug-in data record, made and freed through the plug-in API
// library's entry points when plug-in steps are configured.
#pragma once

struct LTHD;

// Makes the record for a thread of the given kind when the thread's
// configuration needs it (plug-in classes for its steps), or clears it.
void ApiData_prepare(int kind, LTHD* lthd);
// Frees the record of the request (end of request).
void ApiData_release(LTHD* lthd);

// What a plug-in set for the outgoing request in the record: the host to
// send and the request body's content type (NULL when none), and the
// request body length (-1 when none).
const char* ApiData_host(LTHD* lthd);
const char* ApiData_contentType(LTHD* lthd);
long long ApiData_bodyLength(LTHD* lthd);
