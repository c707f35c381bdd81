// Counting hooks of the SNMP statistics.
#pragma once
#include <stdint.h>

struct LTHD;

int IsSNMPEnabled(void);
void CountSNMPConnection(int opened, LTHD* lthd);
void CountSNMPRequest(int count, int kind);
void CountSNMPResponse(int count, int kind);
void CountSNMPErrorResponse(void);
void AddSNMPBytesIn(uint64_t bytes);
void AddSNMPBytesOut(uint64_t bytes);
// Sets the SNMP variables at start-up.
void InitSNMPVariables(LTHD* lthd);
