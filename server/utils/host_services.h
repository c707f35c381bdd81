// Host services: where the installation's etc directory is, the product
// texts, ending a process, and the pipe script execution reads from.
#pragma once
#include <spawn.h>

#include "server/utils/engine_export.h"

struct LTHD;
struct HTStartupBlock;

// The system configuration directory (default "/etc"; QELPROXY_SYSCONFDIR
// overrides it); returns the length stored, 0 when it does not fit.
HT_EXPORT int GetWinDirectory(char* buffer, int size);
// The etc directory of the installation: QELPROXY_ETC when set, else the
// "etc" directory beside the programs' install location (<exe>/../etc).
// Returns the bytes stored including the terminating zero, or 0 when there
// is none or it does not fit.
HT_EXPORT int GetWinRegETCPath(char* buffer, int size);
// The installation's etc directory, found at start-up ("" before): the
// etc directory above, else the system configuration directory.
HT_EXPORT const char* HTDaemon_getEtc(void);
void HTDaemon_initEtc(void);
// Product title (message 1015) for the server program's window; without a
// window there is nothing to set.
void HTGui_setTitle(HTStartupBlock* block, LTHD* lthd);
// Stores the product title (1015) and About text (1017); returns the About text.
HT_EXPORT const char* GetAboutMsgs(const char** title, const char** about, LTHD* lthd);
// Ends a child process the engine started (scripts, the cache agent).
// Only an unreaped child of this process is ever signalled: an id of 0 or
// below, a process the engine did not start and an id already given back
// (it may be someone else's by now) are all left alone. A child that leads
// its own process group (scripts are started that way) is ended with its
// whole group. The end is ordered: SIGTERM first, SIGKILL once a short
// grace has passed (on a thread of its own; the caller does not wait), so
// a process that ignores SIGTERM still ends. A group leader that has
// exited already but is not reaped yet still has its group ended, so that
// what it left running (holding its output open) ends too. 1 when the
// process was signalled or had already exited, else 0.
int HTProcess_terminate(int pid);
// Reaps a child that has ended, under the lock the ending of processes
// holds while it looks and signals, so that no id is signalled once it is
// given back. 1 reaped (its wait status into *status when given), 0 still
// running, -1 not an unreaped child of this process. Never blocks.
int HTProcess_reap(int pid, int* status);
// The grace between SIGTERM and SIGKILL, in milliseconds.
#define HT_PROCESS_KILL_GRACE_MS 2000
void HTProcess_setKillGrace(int ms);
// A pipe for a child's output, both ends close-on-exec (the child's end is
// duplicated into the child only); 0 ok, -1 failure.
int HTPipe_create(int fds[2]);
