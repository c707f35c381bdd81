// Cache array: what the rest of the engine asks of it.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;

// Per-thread array data, made when the array has at least two members.
void HTRCA_threadDataInit(int kind, LTHD* lthd);
void HTRCA_threadDataFree(LTHD* lthd);
// Members of the array (1 when no array is configured) and this member.
int HTRCA_memberCount(void);
int HTRCA_myIndex(void);
// Releases the member a request was relayed to.
void HTRCA_leaveMember(int index);

struct HTConfigData;
// After every configuration load: checks the array's configuration and
// finds this member (acts at the first load only).
void HTRCA_postLoad(HTConfigData* configuration, LTHD* lthd);
// Worker threads to reserve for array work when RCAThreads is not usable:
// maxThreads x (n - 1) / (2n - 1) for n members, 0 without an array.
int HTRCA_defaultPeerThreads(int maxThreads);
// This member's array port (host order), 0 without an array.
int HTRCA_myPort(void);
