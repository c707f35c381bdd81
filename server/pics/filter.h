// The content filter's decision on a request.
#pragma once
#include <stddef.h>

struct LTHD;

// verdict: 0 pass, 200 the filter already answered, 403 blocked, another
// status to answer with.
void HTPics_filterRequest(LTHD* lthd, int* verdict);
// The rating rule's "Protocol-Request:" header text for the request sent to
// the origin (already ended by CR LF) when the filter decided to ask the
// origin for labels, with its length; NULL otherwise.
const char* HTPics_requestHeader(LTHD* lthd, size_t* length);
