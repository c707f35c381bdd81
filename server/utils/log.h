// The engine's logging: error and event lines, the log queue's start-up,
// the log writer thread and its stop.
//
// Until the log writer runs (and in tools, which never start it) error and
// event lines go to standard error, each as "[time stamp] text"; once the
// log files have been opened they are also kept for the writer. From the
// moment HTLog_thread runs they are only queued, and the writer puts them
// into the error and event logs: "[stamp] [reason] [host: ...] text".
//
// Every open, close and reopen of the log files after the writer has
// started is done by the writer thread itself (a restart asks for it with
// HTLog_requestReopen or HTLog_reopen), and no queued line is lost at a
// restart or at the stop: records are written before their files close.
#pragma once
#include <stdarg.h>

#include "server/utils/engine_export.h"

struct LTHD;

// Formats one error-log line (positional conversions allowed) and queues it;
// 0 when the queue refused it, else 1.
HT_EXPORT int HTLog_error(const char* format, LTHD* lthd, ...);
HT_EXPORT int vHTLog_error(const char* format, LTHD* lthd, va_list args);
// One event-log line.
HT_EXPORT int HTLog_event(const char* format, LTHD* lthd, ...);
HT_EXPORT int vHTLog_event(const char* format, LTHD* lthd, va_list args);
// Queues a heap text of a log kind (0..4: 3 error, 4 event) and takes it
// over; error and event texts carry their own line end. 0 when the queue
// refused it (the text is freed), else 1.
HT_EXPORT int HTLogString(int kind, char* text, LTHD* lthd);

// Start-up, before any record is made: the queue, the console rings, the
// reason texts, and vHTLog_error as the runtime's error-log writer.
void HTLog_init(LTHD* lthd);
// The log writer thread (thread kind 2); started once by the daemon's
// thread start. A second start while one runs returns at once. Returns
// only after HTLog_shutdown. The argument is not used.
void HTLog_thread(void* unused);
// The stop: the writer writes every queued record, flushes and closes all
// log files, and ends. Without a running writer the caller does the same.
// Lines logged afterwards go to standard error.
void HTLog_shutdown(LTHD* lthd);
// A restart: asks the writer to write what is queued, then close and reopen
// every log file with the same versions. Returns at once.
void HTLog_requestReopen(void);
// The same, waiting up to waitMs milliseconds for the reopen to be done:
// the result of the reopen (1 when the error, event, access, proxy and cache
// logs opened or were not configured, else 0), or -1 when the wait ran out.
// Without a running writer the caller reopens the files itself.
int HTLog_reopen(LTHD* lthd, int waitMs);

// Waits up to waitMs milliseconds until every record queued before the
// call is written and the files flushed: 1 when done, 0 when the wait ran
// out. Without a running writer the caller writes them.
int HTLog_flushQueue(LTHD* lthd, int waitMs);

// Text of a translation or authorization reason (HTReason) for log lines;
// "?" for -1, a value above 44 or a reason without a text.
const char* HTLog_reasonText(int reason);
