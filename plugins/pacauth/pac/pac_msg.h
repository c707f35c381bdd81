// The pac message catalogue and its log files.
//
// Every pac component (the plug-in, the tools, the daemon side) reports
// through numbered catalogue messages: pac_msg(level, number, args...).
// A message prints when the debug level is at least its level. Levels 1, 2
// and 4 go to the files "PacErr", "PacLog" and "PacPac" (the last with its
// "|" separators turned into blanks), every printed message also goes to
// "PacTra" from debug level 6 on, and the "Client" component copies each
// printed message but those of level 64 to standard output.
#pragma once
#include <pthread.h>

#include "plugins/pacauth/pac/pac_export.h"

extern "C" {

// Sets the debug level (from `level` when given, else from PAC_DEBUG_LEVEL,
// else it stays as it is: 1 at first), the verbose flag (when not 0), and
// opens the log files "<directory>/<kind>_<component>.<date>" (without a
// directory in the working directory), each created with mode 0600. The
// component defaults to "Client". At a debug level of 0 or below nothing
// is opened. A file that cannot be created is replaced by standard output
// (message 39). Logs of an earlier call are closed first.
PAC_EXPORT void pac_msg_init(const char* level, const char* directory, const char* component, int verbose);
// Prints one message; 0, or 55 when the message mutex failed.
PAC_EXPORT int pac_msg(int level, int number, ...);
PAC_EXPORT int pac_get_debug_level(void);
void pac_set_debug_level(int n);
void pac_set_verbose(int flag);
int pac_get_verbose(void);
void pac_close_logs(void);
// Sleeps `seconds`, or for 0 the seconds PAC_DEBUG_SLEEP names (when set
// and not 0).
void pac_debug_sleep(int seconds);

// The catalogue text of a message: the first table below level 6, the
// second from 6 on; a number without a text gives message 1's text.
const char* pac_msg_text(int level, int number);
// The text as it goes to "PacPac": each "|" a blank, and a "|" right
// before "]" removed. Writes at most size - 1 bytes and a zero.
void pac_packet_filter(const char* text, char* out, unsigned size);

// The id of the calling thread as the system numbers it (gettid), used in
// messages and in the CT field.
unsigned pac_thread_id(void);

// The process-wide global mutex: the connection pool's slot choice and the
// daemon side's request work. Lock and unlock log (62, 12) to (62, 15) and
// return 0, or 55 when the mutex failed.
pthread_mutex_t* pac_global_mutex(void);
int pac_global_lock(void);
int pac_global_unlock(void);

}  // extern "C"
