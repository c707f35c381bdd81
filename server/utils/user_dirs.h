// User and group records, user directories ("/~user") and ending scripts.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;

// A user and group as a protection setup or rule names them ("user.group",
// as names or numbers). A part given as a number fills the id, a part given
// as a name fills the name.
struct HTUidGid {
  char* userName;   // heap, or NULL
  char* groupName;  // heap, or NULL
  int uid;
  int gid;
};

// A new record, or NULL when both parts are NULL or empty. A "." in the
// user text is cut (in place); the text after it is the group when no group
// is passed. Out of memory is fatal.
HTUidGid* HTUidGid_new(char* user, const char* group, LTHD* lthd);
// Frees the names and the record; NULL is accepted.
void HTUidGid_free(HTUidGid* record);

// The user-directory path of a request path that begins with "/~", as a
// request-pool text: HomeDir + user + ["/" UserDir] + ["/" rest]; NULL when
// the path names no user or no HomeDir is configured. The path is cut in
// place at the first "/" after the user name.
char* HTUserDir_map(char* path, LTHD* lthd);

// Ends a process for the signals SIGINT, SIGTERM and SIGQUIT: 0 done, -1
// when it fails or for any other signal (the process is left alone).
int HTProcess_kill(int pid, int signal);
// The time-out action of a CGI process: ends it.
void HTScript_kill(int pid);
// The per-thread user switch: nothing to do on this platform.
HT_EXPORT void ThreadUidGidInit(LTHD* lthd);
