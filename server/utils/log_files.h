// The log files of the engine and the rings of recent lines.
//
// Six buffered logs (access, proxy access, cache access, event, error and
// agent; 8192-byte buffer each), the CGI error log whose descriptor scripts
// get, and the runtime's trace file. Names carry a date suffix
// (logfiledateext, default "%b%d%Y") and, with maxlogfilesize set, a version
// (access.Dec202026.1, .2 after a size roll-over). Relative names are taken
// below ServerRoot. Files are created with mode 0640; a missing last
// directory level is created with mode 0750.
//
// Once the log writer runs only it opens, writes and closes the files (an
// open requested by another thread is handed to it); before that the
// start-up thread opens them. All file state is guarded by one lock.
#pragma once
#include <string>
#include <vector>

struct LTHD;
struct HTLogRecord;

// Opens the error, event, access, proxy and cache logs, the trace file, the
// CGI error log and the agent log for the current day (a log already open
// is flushed and closed first, keeping its version). 1 when the first five
// opened or were not configured, else 0. Called at start-up and at each
// restart by HTConfig_startNewDay; with the writer running it is done by the
// writer.
int HTLog_openAll(LTHD* lthd);
// Flushes and closes every log, the CGI error log (unless it is standard
// error) and the agent log; closes the trace file too when final is set.
void HTLog_closeAll(LTHD* lthd, int final);
// Writes every buffer out.
void HTLog_flushAll(void);
// Writes one record into its file, its ring and the console, then frees it.
void HTLog_writeRecord(struct HTLogRecord* record, LTHD* lthd);
// Rolls every log (error, event, access, proxy, cache) whose file reached
// maxlogfilesize over to its next version.
void HTLog_rollBySize(LTHD* lthd);
// Reopens standard output and error as the day's stdout and stderr files
// (not in a foreground run, which keeps its console).
void HTLog_redirectStdio(LTHD* lthd);

// How a reopen names its versioned files.
enum HTLogOpenMode {
  HT_LOGOPEN_STARTUP = 0,   // the highest version that exists, else 1
  HT_LOGOPEN_RESTART = 1,   // the versions stay
  HT_LOGOPEN_MIDNIGHT = 2,  // version 1
};
// Closes (without the trace file) and opens every log in the given mode.
int HTLog_reopenFiles(int mode, LTHD* lthd);

// The dated name of a configured log name (below ServerRoot when relative).
std::string time_escapes(const char* name, LTHD* lthd);
// Write buffers are part of the log records, so a log first opened by a
// restart writes at once; kept for the writer's start-up call.
void HTLog_allocateBuffers(void);

// 1 once the error log (and the event log) has been through an open attempt.
int HTLog_errorLogReady(void);
int HTLog_eventLogReady(void);
// Current file name of a log ("" when closed): 0 access, 1 proxy, 2 cache,
// 3 event, 4 error, 5 agent.
std::string HTLog_fileName(int log);
// Descriptor of the CGI error log, -1 when closed.
int HTLog_cgiErrorFd(void);
// A copy of that descriptor (close-on-exec, the caller closes it), made
// while the log cannot be closed or reopened: a child's standard error.
// -1 when the log is closed.
int HTLog_cgiErrorDup(void);

// Rings of recent lines for the status pages: 0 access, 1 proxy (cache
// hits wrapped in "<font color=blue>...</font>"), 2 event. Each keeps the 20
// newest lines shorter than 256 characters, oldest first; the text of every
// line is HTML-escaped so that a page can show it as it is.
enum { HT_RING_ACCESS = 0, HT_RING_PROXY = 1, HT_RING_EVENT = 2 };
std::vector<std::string> HTLog_ringLines(int ring);
void HTLog_clearRings(void);
