// The network monitor: once a cycle (990 ms) it derives the throughput of
// proxied requests, their average response time and the smoothed byte rates
// of the client connections from the server statistics. It is the only
// writer of these values; the Usage pages and ExtractNetData read them
// without locks.
#pragma once
#include <stdint.h>

#include "server/utils/engine_export.h"

// The network record of ExtractNetData: entry count (always 1), bytes sent
// and received per cycle (smoothed as new = (old * 15 + sample) / 16), and a
// word that is always 0.
struct HTNetData {
  uint32_t entries;
  uint32_t sent;
  uint32_t received;
  uint32_t reserved;
};

// The values the monitor derived at its last cycle.
struct HTNetMonitorValues {
  uint32_t throughput;       // newly proxied requests per cycle, running average over 8 cycles
  uint32_t responseAverage;  // running average of the growth of the proxied response-time sum
  uint32_t responseWhole;    // seconds per proxied request: whole part
  uint32_t responseTenths;   // and tenths
  HTNetData net;
};

// The monitor thread (thread kind 7); runs until HTNetMonitor_stop. A second
// start while one runs returns at once. The argument is not used.
void NetMonitor(void* unused);
// Asks the monitor to end and waits until it has (for the stop and tests).
void HTNetMonitor_stop(void);
// 1 while a monitor thread runs its cycles.
int HTNetMonitor_running(void);
// Cycle length in milliseconds (990; tests shorten it).
void HTNetMonitor_setCycle(int ms);
// One cycle of the monitor, for a caller that drives it itself (tests);
// start() resets the averages and takes the current counts as the base.
void HTNetMonitor_start(void);
void HTNetMonitor_cycle(void);
void HTNetMonitor_values(HTNetMonitorValues* out);

// Code 1 copies the network record into *out and returns 0; any other code
// returns 1 and leaves *out as it was.
HT_EXPORT int ExtractNetData(int code, HTNetData* out);
