// The content filter's decision on a request.
#pragma once

struct LTHD;

// verdict: 0 pass, 200 the filter already answered, 403 blocked, another
// status to answer with.
void HTPics_filterRequest(LTHD* lthd, int* verdict);
