// Error and event log lines of the engine.
//
// Until the log files are configured the lines go to standard error, each as
// "[time stamp] text"; the log writer takes them over once it runs.
#pragma once
#include <stdarg.h>

#include "server/utils/engine_export.h"

struct LTHD;

// Formats one error-log line (positional conversions allowed) and queues it.
HT_EXPORT void HTLog_error(const char* format, LTHD* lthd, ...);
HT_EXPORT void vHTLog_error(const char* format, LTHD* lthd, va_list args);
// One event-log line.
HT_EXPORT void HTLog_event(const char* format, LTHD* lthd, ...);
// Queues a heap text of a log kind (0..4: 3 error, 4 event); takes it over.
HT_EXPORT int HTLogString(int kind, char* text, LTHD* lthd);

// Sets up the log queue and the access-failure reason texts (start-up).
void HTLog_init(LTHD* lthd);
