// The log record of a finished request.
#pragma once
#include <stdint.h>

struct LTHD;
struct HTRqstObj;

// Queues the request's log record for the log writer.
void HTLogRecord(HTRqstObj* request, LTHD* lthd, int64_t start);
// Marks a request that an early log filter keeps out of the log.
void HTLogFilter_markRequest(HTRqstObj* request, LTHD* lthd);
