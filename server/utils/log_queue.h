// The log record and the log queue between the producing threads and the
// one log writer thread.
//
// Every finished request, error-log line and event-log line becomes one
// HTLogRecord: one heap block holding the fixed part and the copies of the
// referer, user-agent and cookie texts, plus the formatted line as a second
// block. Producers append records under the queue mutex; the writer takes
// the whole live list at once and writes it in a batch.
//
// Admission (maxlogqueuelength limit and policy): none admits always; skip
// drops a record while queued + in flight exceed the limit; wait blocks the
// producer until the writer has written one more record, then admits it.
// The writer's own lines bypass admission, so it never waits on itself.
//
// (A function of the request driver is also called HTLogRecord; code that
// names the record type writes "struct HTLogRecord".)
#pragma once
#include <stdint.h>
#include <time.h>

#include "corvlib/httime.h"

struct LTHD;

enum HTLogKind {
  HT_LOG_ACCESS = 0,
  HT_LOG_PROXY = 1,
  HT_LOG_CACHE = 2,
  HT_LOG_ERROR = 3,
  HT_LOG_EVENT = 4,
};

struct HTLogRecord {
  struct HTLogRecord* next;  // queue link
  char stamp[HT_LOG_STAMP_LEN];
  char* line;     // heap, freed with the record
  int kind;       // HTLogKind
  char* referer;  // copies placed after the fixed part, or NULL
  char* userAgent;
  int64_t startTime;  // seconds
  int64_t logTime;    // seconds, when the record was made
  int64_t bytes;      // response body bytes
  int cacheHit;
  int toConsole;     // second filter verdict
  int toSyslog;      // third filter verdict (kept; nothing on this platform sends to syslog)
  struct tm time;    // broken-down log time
  int dayNumber;     // day (days since 1970, local or GMT as logged) the record belongs to
  const char* user;  // line fields, read only while the line is formatted
  const char* ident;
  const char* host;
  const char* request;
  char* cookie;
};

// One zero-filled record with room for the three copies (each may be NULL);
// NULL when the memory cannot be had.
struct HTLogRecord* HTLogRecord_new(const char* referer, const char* userAgent, const char* cookie);
// Frees the line and the record.
void HTLogRecord_free(struct HTLogRecord* record);
// Stamps the record with the current time: stamp, broken-down time, log
// time and day number.
void HTLogRecord_stamp(struct HTLogRecord* record, LTHD* lthd);

// Admission of the next record: 1 to go on, 0 to drop it.
int HTLogQueue_admit(void);
// Appends a record at the tail of the live list (the queue owns it then).
// 0 when the queue no longer takes records (after the final drain at stop):
// the record is then freed.
int HTLogQueue_append(struct HTLogRecord* record);
// 1 while the writer thread runs and takes the queue's records.
int HTLog_writerRunning(void);
// 1 on the writer thread itself.
int HTLog_onWriterThread(void);
// Records waiting on the live list.
int HTLogQueue_queued(void);

// The log day (days since 1970) the open log files belong to.
int HTLog_logDay(void);
void HTLog_setLogDay(int day);
// 1 when log times and the log day are in GMT for this thread's configuration.
int HTLog_gmt(LTHD* lthd);

// Writer timing: the sleep between passes (500 ms) and the queue length
// that starts a pass at once (50). Tests shorten the sleep.
void HTLog_setPassInterval(int ms);
