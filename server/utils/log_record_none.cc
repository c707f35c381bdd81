// Log records while no log files exist: there is no access log to write a
// request's line to, and no filter to mark it.
#include "server/utils/log_record.h"

void HTLogRecord(HTRqstObj*, LTHD*, int64_t) {}
void HTLogFilter_markRequest(HTRqstObj*, LTHD*) {}
