// The script-execution state of the request in progress: the CGI
// environment built for it and the process of the script that runs. It is
// the word of the "HTScript" per-thread component, set afresh for every
// request.
#pragma once

struct LTHD;
struct HTList;

// The request's CGI environment.
struct HTScriptEnvState {
  char** array = nullptr;  // the name=value texts (request pool), NULL until built in the request
  int cursor = 0;          // where the next variable goes
  int count = 0;           // variables added in this request
  int built = 0;           // the environment has been built
  // The REDIRECT_ variables of a request whose error page is a script
  // (REDIRECT_URL, REDIRECT_STATUS and a REDIRECT_ copy of each variable);
  // deleted at the end of the request.
  HTList* extra = nullptr;
};

struct HTScriptState {
  HTScriptEnvState env;
  int pid = -1;  // the script process, -1 none (set by HTTimer_setScript, back to -1 by HTTimer_clear)
};

// Registers the component (once, at start-up).
void HTScript_registerContext(void);
// The request's script state, or NULL on a thread without the component.
HTScriptState* HTScript_state(LTHD* lthd);
