// Request authorization: translation, access checks and the reason texts.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;
struct HTRqstObj;

// The whole translate-and-authorize step: the HTTP status (200 to go on),
// -1 when the connection is to be closed, or a plug-in step's status.
HT_EXPORT int HTAA_checkAuth(HTRqstObj* request, LTHD* lthd);
// Fills the status text (HTOut.reason) and message (HTReplyReason) from
// HTReason and returns the message ("" when none).
const char* HTAA_reasonMessage(HTRqstObj* request, LTHD* lthd);
// The status a reason maps to.
int HTAA_reasonStatus(int reason, int currentStatus);
// The challenge lines of a 401 or 407 reply for the request's protection
// setup ("WWW-Authenticate: ..." or "Proxy-Authenticate: ...", each ended
// by CR LF) as one heap text, NULL when the request has no setup.
char* HTAA_composeAuthHeaders(HTRqstObj* request, LTHD* lthd);
