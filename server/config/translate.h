// Translation of a request URL through the mapping rules of the request's
// configuration.
#pragma once

struct LTHD;
struct HTRqstObj;

// Translates HTReqArgPath by the rules: 1 when the request may go on
// (HTReason says how; HTReqTranslated holds the path or URL), 0 when it is
// refused or failed. pathInfoMode is 0 for a request, 1 for the PATH_INFO
// of a program.
int HTTranslateReq(HTRqstObj* request, int pathInfoMode, LTHD* lthd);
