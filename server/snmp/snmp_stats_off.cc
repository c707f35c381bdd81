// SNMP statistics while SNMP is off: nothing is counted.
#include "server/snmp/snmp_stats.h"

int IsSNMPEnabled(void) { return 0; }
void CountSNMPConnection(int, LTHD*) {}
void CountSNMPRequest(int, int) {}
void CountSNMPResponse(int, int) {}
void CountSNMPErrorResponse(void) {}
void AddSNMPBytesIn(uint64_t) {}
void AddSNMPBytesOut(uint64_t) {}
void InitSNMPVariables(LTHD*) {}
