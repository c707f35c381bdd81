// The memory-cache dump while it is not built: there is no dump thread, and
// a posted action finds nothing to load or save, as when no dump file is
// configured.
#include "server/cache/mem_dump.h"

#include "server/cache/store_hooks.h"

void HTCDump_StartThread(HTCFsHandle*, int* error) { *error = 0; }

void HTCDump_StopThread(HTCFsHandle*) {}

void HTCDump_PostAction(HTCFsHandle*, const char* path, uint32_t action, int* error) {
  HTC_TRACE(HTC_TRACE_FS, "  HTCDump_PostAction: action %x for %s: no dump thread\n", action,
            path ? path : "(none)");
  *error = 0;
}
