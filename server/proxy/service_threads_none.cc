// Service threads whose modules do not run yet: the timer thread (no
// request timers are armed), the control thread (StopHTTPD and
// RequestRestart act directly) and the SNMP subagent (SNMP is off). Each
// ends at once.
#include "server/proxy/service_threads.h"

void HTTimer_thread(void*) {}
void HTControl_thread(void*) {}
void SNMPThread(void*) {}
