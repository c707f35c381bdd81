// Service threads whose modules do not run yet: the SNMP subagent (SNMP is
// off). It ends at once.
#include "server/proxy/startup/service_threads.h"

void SNMPThread(void*) {}
