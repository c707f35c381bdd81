// The cache instance as the engine's restart and stop see it.
#pragma once

struct HTCFsHandle;

// Asks the instance for its final stop and waits until it has stopped; a
// null handle does nothing.
void HTCFs_Shutdown(HTCFsHandle* handle);
// Clears the caller's handle, shuts the instance down and frees it; a null
// handle does nothing.
void HTCFs_Destroy(HTCFsHandle** handle);
