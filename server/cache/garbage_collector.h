// The garbage collector of a cache instance: collector threads that free
// space by the instance's policy when the cache fills past its high water
// mark, and hand collected devices to the compactor.
#pragma once

#include "corvlib/export.h"

struct HTCFsHandle;

CORV_BEGIN_DECLS

void HTCGc_StartThread(HTCFsHandle* fsHandle, int* error);
void HTCGc_StopThreads(HTCFsHandle* fsHandle);
// Wakes the collectors to test whether a collection is due.
void HTCGc_Kick(HTCFsHandle* fsHandle);

CORV_END_DECLS
