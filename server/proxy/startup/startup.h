// The engine's entry points for the server program.
#pragma once
#include "server/utils/engine_export.h"
#include "server/utils/startup_block.h"

// Runs the engine; never returns (the process ends with exit).
HT_EXPORT void httpdmain(HTStartupBlock* block);
// With CdfAware on: content distribution's tables, its restart log replayed,
// its deleter and save threads.
void HTDaemon_initFileUrlMapping(void);
// Stops the engine: time-outs for running requests, worker pool stopped,
// terminate step; the process exit belongs to the server program.
HT_EXPORT void StopHTTPD(int reserved);
// Asks the control thread for a restart (configuration reload).
HT_EXPORT void RequestRestart(void);

typedef void (*HTHttpdMainFn)(HTStartupBlock*);
typedef void (*HTStopFn)(int);
typedef void (*HTRestartFn)(void);
