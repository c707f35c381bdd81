// Ending processes the engine started: scripts at their time-out, and any
// child the engine must stop.
//
// Only a child of this process that has not been reaped is ever signalled,
// so an id of 0 or below, a process the engine did not start and an id that
// has already been given back (and may belong to someone else by now) are
// all left alone. A child that leads its own process group (scripts are
// started that way) is ended with its whole group. The end is ordered:
// SIGTERM first, then SIGKILL once a short grace has passed, so a process
// that ignores SIGTERM still ends. The grace runs on a thread of its own;
// the caller does not wait for it.
#pragma once

// Ends a child process (and its group when it leads one): 1 when it was
// signalled or had already exited, 0 when it is not an unreaped child of
// this process (every id of 0 or below included).
int HTProcess_terminate(int pid);
// For SIGINT, SIGTERM and SIGQUIT (the break signal): ends the process
// with HTProcess_terminate and returns 0, or -1 when that fails; any other
// signal returns -1 without touching the process.
int HTProcess_kill(int pid, int signal);
// Ends a script process (traced).
void HTScript_kill(int pid);

// The grace between SIGTERM and SIGKILL, in milliseconds.
#define HT_PROCESS_KILL_GRACE_MS 2000
void HTProcess_setKillGrace(int ms);
