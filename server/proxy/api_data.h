// The request's plug-in data record, made and freed through the plug-in API
// library's entry points when plug-in steps are configured.
#pragma once

struct LTHD;

// Makes the record for a thread of the given kind when the thread's
// configuration needs it (plug-in classes for its steps), or clears it.
void ApiData_prepare(int kind, LTHD* lthd);
// Frees the record of the request (end of request).
void ApiData_release(LTHD* lthd);
