// Request timers while no timer thread runs: arming and clearing record
// nothing, and no request is ended from outside.
#include "server/proxy/timers.h"

void HTTimer_setInput(LTHD*) {}
void HTTimer_setOutput(LTHD*) {}
void HTTimer_clear(LTHD*) {}
void HTTimer_setServerRead(LTHD*) {}
void HTTimer_setProxySocketFn(int*, int*, LTHD*) {}
void HTTimer_init(void) {}
