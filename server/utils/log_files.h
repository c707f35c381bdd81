// The log files of the engine: opened for each log day.
#pragma once

struct LTHD;

// Opens the error, event, access, proxy and cache logs, the trace file, the
// CGI error log and the agent log for the current day. 1 when the first five
// opened or were not configured, else 0.
int HTLog_openAll(LTHD* lthd);
