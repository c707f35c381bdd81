// libsvchelper.so: what the server program needs to run as a service
// under systemd. It tells the service manager how the start and the stop
// go (the notify protocol on NOTIFY_SOCKET, written here directly), turns
// SIGTERM, the manager's stop, into a window message the server program
// named in advance, and writes events to syslog under the name
// "Qel Larkspan".
//
// Service states and their check points: RUNNING and STOPPED reports
// carry check point 0; every other report carries the next value of a
// counter that starts at 1 and runs over the library's lifetime.
#pragma once
#include "server/utils/engine_export.h"

// Service states.
enum {
  SVC_STOPPED = 1,
  SVC_START_PENDING = 2,
  SVC_STOP_PENDING = 3,
  SVC_RUNNING = 4,
  SVC_CONTINUE_PENDING = 5,
  SVC_PAUSE_PENDING = 6,
  SVC_PAUSED = 7,
};

// Controls a service manager sends; SIGTERM is STOP.
enum { SVC_CONTROL_STOP = 1 };

// Event types of ServiceAddToEventLog.
enum {
  SVC_EVENT_ERROR = 1,
  SVC_EVENT_WARNING = 2,
  SVC_EVENT_INFORMATION = 4,
};

// Event ids of the message table.
enum {
  SVC_MSG_RUNNING = 105,  // "The Qel Talvex Quillon Server Larkspan is running."
  SVC_MSG_ERROR = 106,    // "Error %1 occurred while trying to %2."
  SVC_MSG_TEXT = 107,     // "%1"
};

// The wait hint a stop is reported with (ms).
#define SVC_STOP_WAIT_HINT 65000

// 1 when the process runs under a service manager (NOTIFY_SOCKET is set to
// a usable address) and the stop handler is installed: SIGTERM then runs
// the STOP control. 0 otherwise, and nothing is changed.
HT_EXPORT int ServiceRegister(void);
// Reports a state with the Win32-style exit code and a wait hint in
// milliseconds: one notify datagram ("READY=1" for RUNNING, "STOPPING=1"
// for STOP_PENDING, "EXTEND_TIMEOUT_USEC=" for the pending states with a
// hint, and a "STATUS=" line with the state and its check point). 1 when
// the datagram was sent; 0 when not registered, or when the send failed
// (then logged as event 106 with the action "SetServiceStatus").
HT_EXPORT int ServiceStatus(unsigned state, unsigned exitCode, unsigned waitHint);
// When registered, reports STOPPED.
HT_EXPORT void ServiceCleanup(void);
// The message a STOP sends: to the window (a pid, 0 = none) the message
// number with its parameters, as a sent message that waits for the
// window's acknowledgement.
HT_EXPORT void ServiceSetTermination(long window, unsigned message, long wParam, long lParam);
// Writes one event to syslog: the message table's text of `id` with %1,
// %2, ... replaced by the strings. 1 when written, 0 when the log cannot be
// reached.
HT_EXPORT int ServiceAddToEventLog(int type, unsigned id, const char* const* strings, int count);
// Event 106 of type error with errno in decimal and the action text.
HT_EXPORT int ServiceLogLastError(const char* action);

// Where events go: a writer given the syslog priority and the line, giving
// 1 when written. A null writer restores syslog. Hosts with a log of their
// own, and tests, set one.
typedef int (*SvcEventWriter)(int priority, const char* line);
HT_EXPORT void ServiceSetEventWriter(SvcEventWriter writer);

typedef int (*SvcRegisterFn)(void);
typedef int (*SvcStatusFn)(unsigned, unsigned, unsigned);
typedef void (*SvcCleanupFn)(void);
typedef void (*SvcSetTerminationFn)(long, unsigned, long, long);
