// Request timers: a worker arms a timer around every blocking phase of a
// request; the timer thread ends a request whose timer runs out.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;

void HTTimer_setInput(LTHD* lthd);   // reading the request
void HTTimer_setOutput(LTHD* lthd);  // writing the reply
void HTTimer_clear(LTHD* lthd);
// Reading from the origin server (ReadTimeout).
void HTTimer_setServerRead(LTHD* lthd);
// An origin socket of the request was opened (add) or closed (remove), so
// that a time-out of the request shuts it down.
HT_EXPORT void HTTimer_setProxySocketFn(int* add, int* remove, LTHD* lthd);

// Frees and re-creates the timer table (all entries empty); called by the
// post-load processing of the start-up configuration.
void HTTimer_configFileRead(void);
// Registers the "HTTimer" per-thread component (start-up).
void HTTimer_init(void);
