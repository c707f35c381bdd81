// What the request driver calls to log a request: the early filter pass
// right after the request has been read, and the log record at its end.
#pragma once
#include <stdint.h>

struct LTHD;
struct HTRqstObj;

// At the end of every request (unless a Log plug-in step handled it): counts
// the request in the statistics, applies the log filters, formats the
// request's line and queues it for the log writer. start is the request's
// start in seconds. Returns nothing; a record the queue refuses is dropped.
void HTLogRecord(HTRqstObj* request, LTHD* lthd, int64_t start);
// The same under the name of the log module.
void HTLog_request(HTRqstObj* request, LTHD* lthd, int64_t start);

// Right after the request has been read, when the configuration has log
// filters: marks the request excluded from the log when, for some filter,
// the first of its path, method and user-agent tests matches.
void HTLogFilter_markRequest(HTRqstObj* request, LTHD* lthd);
