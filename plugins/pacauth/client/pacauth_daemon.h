// Starting, watching and ending the pac daemon the plug-in runs.
//
// The daemon is <root>/bin/pacd, started with "-h <root>" in a session of
// its own. It reports through its binding file: a "mypid:<pid>" line and,
// once it listens, a line beginning "COMPLETE:" (or "ERROR:" when it
// could not start). The plug-in reaps the daemon it started, and ends only
// that daemon, or one that a binding file names whose program is this
// very <root>/bin/pacd: a pid in a stale file may by now be anyone's.
#pragma once

extern "C" {

// Starts the daemon program with "-h <root>" (after the PAC_DEBUG_SLEEP
// pause); 0, or 2, 13, 20 (no such file, no access, not a directory) or 11.
int pacauth_start_pacd(const char* program, const char* root);
// Waits for the binding file's marker: 0 for "COMPLETE:", -1 for
// "ERROR:" or no marker in time (message 48), or the error of the last
// look when the file never appeared (2 when it does not exist).
int pacauth_wait_for_binding_file(const char* path);
// Stops the daemon the binding file names and removes the file: the
// daemon this process started is ended as its child; another pid only
// when its program is `program`, else message (6, 17). 0, or -1 when no
// daemon was ended. A missing file means there is nothing to stop.
int pacauth_kill_old_pacd(const char* binding_file, const char* program);
// The pid of the running daemon this process started, or 0.
int pacauth_own_pacd(void);
// Ends the daemon this process started: SIGTERM, SIGKILL after the grace
// when it has not ended, then waits until it is reaped. 0 when it ended
// (or none runs), -1 when it did not.
int pacauth_end_own_pacd(void);
// Removes a file, trying again for a while while it resists; 0 when it is
// gone, else the error number (message 42).
int pac_remove_file(const char* path);

}  // extern "C"
