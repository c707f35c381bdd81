// The script-execution state of the request in progress: the CGI
// environment built for it and the process and pipes of the script that
// runs. It is the word of the "HTScript" per-thread component, set afresh
// for every request; what a request leaves open (a script a plug-in started
// and never closed) is closed and its process given back at the request's
// end.
#pragma once
#include <stdint.h>
#include <stdio.h>

struct LTHD;
struct HTList;
struct HTRqstObj;

// The request's CGI environment.
struct HTScriptEnvState {
  char** array = nullptr;   // NULL-terminated name=value texts (request pool); NULL until built in the request
  char** cursor = nullptr;  // where the next variable goes (always on the terminating NULL)
  char** base = nullptr;    // end of the server-wide part (behind SERVER_PORT)
  char** limit = nullptr;   // the last slot, kept for the terminating NULL
  int count = 0;            // variables behind the base in the current build
  int scheme = 0;           // 1 CGI/1.1, 0 pre-parsed
  // The HTTP_ variables of the request's header lines, made once per
  // request (the header buffer offers each line only once); deleted at the
  // end of the request.
  HTList* headers = nullptr;
  // The REDIRECT_ variables of a request whose error page is a script
  // (REDIRECT_URL, REDIRECT_STATUS and a REDIRECT_ copy of each variable);
  // deleted at the end of the request.
  HTList* extra = nullptr;
};

// The script that runs for the request: its process and the engine's ends of
// its two pipes, and the part of the request body not yet written to it.
struct HTScriptRun {
  LTHD* lthd = nullptr;           // the request's thread record
  int inWrite = -1;               // the engine writes the request body here (non-blocking)
  int outRead = -1;               // the engine reads the script's output here
  FILE* output = nullptr;         // the output stream HTCallScript handed out
  HTRqstObj* request = nullptr;   // whose body goes to the script
  const char* pending = nullptr;  // body bytes read from the client, not yet written
  int pendingLength = 0;          // their number
  int64_t timedOutMs = 0;         // monotonic time the request's timer tripped, 0 before
};

struct HTScriptState {
  HTScriptEnvState env;
  int pid = -1;    // the script process, -1 none (set by HTTimer_setScript, back to -1 by HTTimer_clear)
  int child = -1;  // the unreaped process of the running script, -1 none
  HTScriptRun run;
};

// Closes what is open of the running script (its output stream, the ends
// of its pipes) and gives its process back (reaped when it ends); the
// result is that of the last close, 0 or -1. Nothing open: 0.
int HTScript_closeRun(HTScriptState* state);

// Registers the component (once, at start-up).
void HTScript_registerContext(void);
// The request's script state, or NULL on a thread without the component.
HTScriptState* HTScript_state(LTHD* lthd);
