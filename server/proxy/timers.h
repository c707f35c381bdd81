// Request timers: a worker arms a timer around every blocking phase of a
// request; the timer thread ends a request whose timer runs out.
#pragma once

struct LTHD;

void HTTimer_setInput(LTHD* lthd);   // reading the request
void HTTimer_setOutput(LTHD* lthd);  // writing the reply
void HTTimer_clear(LTHD* lthd);

// Frees and re-creates the timer table (all entries empty); called by the
// post-load processing of the start-up configuration.
void HTTimer_configFileRead(void);
// Registers the "HTTimer" per-thread component (start-up).
void HTTimer_init(void);
