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
