// The record the server program hands to httpdmain and keeps alive for the
// life of the process, and the engine's entry points for the server program.
#pragma once
#include <atomic>

#include "server/utils/engine_export.h"

struct HTStartupBlock {
  int argc;
  char** argv;
  long window;  // the server program's window (its pid); 0 = no window messages
  // Counters the engine keeps for the server program (read without locks).
  std::atomic<int> activeConnections;
  std::atomic<unsigned> requests;
  std::atomic<int> highestActive;
  std::atomic<unsigned> kilobytes;
  std::atomic<unsigned> byteRemainder;
};

// Runs the engine; never returns (the process ends with exit).
HT_EXPORT void httpdmain(HTStartupBlock* block);
// Stops the engine: time-outs for running requests, worker pool stopped,
// terminate step; the process exit belongs to the server program.
HT_EXPORT void StopHTTPD(int reserved);
// Asks the control thread for a restart (configuration reload).
HT_EXPORT void RequestRestart(void);
// The installation's etc directory, found at start-up ("" before).
HT_EXPORT const char* HTDaemon_getEtc(void);

typedef void (*HTHttpdMainFn)(HTStartupBlock*);
typedef void (*HTStopFn)(int);
typedef void (*HTRestartFn)(void);
