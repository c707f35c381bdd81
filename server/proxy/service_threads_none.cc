// Service threads whose modules do not run yet: the performance monitor (no
// counter publisher) and the SNMP subagent (SNMP is off). Each ends at once.
#include "server/proxy/service_threads.h"

void HTPerfMon_thread(void*) {}
void SNMPThread(void*) {}
