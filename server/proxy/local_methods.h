// Local methods: GET, HEAD, POST, PUT, DELETE, OPTIONS, TRACE and unknown
// methods on local documents.
#pragma once

struct LTHD;
struct HTRqstObj;

int HTMethod_get(HTRqstObj* request, LTHD* lthd);
int HTMethod_post(HTRqstObj* request, LTHD* lthd);
int HTMethod_put(HTRqstObj* request, LTHD* lthd);
int HTMethod_delete(HTRqstObj* request, LTHD* lthd);
int HTMethod_options(HTRqstObj* request, LTHD* lthd);
int HTMethod_trace(HTRqstObj* request, LTHD* lthd);
int HTMethod_unknown(HTRqstObj* request, LTHD* lthd);
// Writes the header section of the reply without a body.
int HTSendHeadersOnly(HTRqstObj* request, LTHD* lthd);
// The methods for the Allow header as a request-pool text: each listed
// method after ", ", the first comma made a blank (" " when none is listed).
char* HTMethod_allowList(HTRqstObj* request, LTHD* lthd);
