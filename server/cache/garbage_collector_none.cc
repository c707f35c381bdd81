// The garbage collector while it is not built: no collector thread runs,
// and a kick finds no collection due.
#include "server/cache/garbage_collector.h"

void HTCGc_StartThread(HTCFsHandle*, int* error) { *error = 0; }

void HTCGc_StopThreads(HTCFsHandle*) {}

void HTCGc_Kick(HTCFsHandle*) {}
