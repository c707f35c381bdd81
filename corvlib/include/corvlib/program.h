// Start-up and end of a program of its own on the runtime library (the
// cache agent, the tools), made in this order:
//
//   HTLib_startB();              process-wide tables: the thread-context key
//                                and the list module
//   RT_traceSetup();             the trace control block (corvlib/trace.h)
//   HTLib_startA();              tracing off (every component, level 0) and
//                                the runtime's error lines on standard error
//   HTLib_setMode(server, echo); what kind of program runs (see below)
//   HTLib_agentStart(kind);      the calling thread's context, of that kind
//   ... HTLib_setTimerDefault, HTLib_setCapacity as the program needs ...
//   HTLib_agentEnd(kind, lthd);  the thread's context ends, catalogs closed
//
// The engine makes its own start-up calls and none of these.
#pragma once

#include "corvlib/export.h"

struct LTHD;

// Built-in read time-out of the runtime's fetches, seconds.
#define HT_FETCH_READ_TIMEOUT_DEFAULT 300

CORV_BEGIN_DECLS

CORV_API void HTLib_startB(void);
CORV_API void HTLib_startA(void);
// server 0: the program serves no requests, so the runtime keeps no origin
// connection idle for a later fetch (fetches without settings of their own
// close theirs); non-zero, the default: it serves them and keeps them. A
// non-zero echo copies the runtime's error lines to standard error when a
// writer takes them elsewhere.
CORV_API void HTLib_setMode(int server, int echo);
// 0 after HTLib_setMode with server 0, else 1.
CORV_API int HTLib_isServer(void);
// The calling thread's context with the declared kind, marked at work;
// returns it.
CORV_API LTHD* HTLib_agentStart(int kind);
// The end of a program's main thread: its work mark and context go (the
// context given must be the calling thread's own) and the message catalogs
// are closed.
CORV_API void HTLib_agentEnd(int kind, LTHD* lthd);
// The read time-out of fetches whose program gives no settings of its own
// (corvlib/fetch.h), seconds; 0 or less gives back the built-in
// HT_FETCH_READ_TIMEOUT_DEFAULT.
CORV_API void HTLib_setTimerDefault(int seconds);
CORV_API int HTLib_timerDefault(void);
// The number of threads the program runs its work on (HTLib_threads).
CORV_API void HTLib_setCapacity(int threads);

CORV_END_DECLS
