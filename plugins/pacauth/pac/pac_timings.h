// Every wait of the pac client side, in one record so that tests can
// shorten them. The defaults are the product's.
#pragma once

struct PacTimings {
  int debugWaitMs = 30000;   // the init step's pause when PAC_DEBUG is set
  int bindingStepMs = 2000;  // between the binding file's tests and reads; init's settle pause
  int bindingAttempts = 60;  // tests of the binding file's existence, and reads of it
  int removeStepMs = 1000;   // between attempts to remove the binding file
  int removeAttempts = 20;
  int poolSettleMs = 1000;          // after the pool's threads have started
  int killGraceMs = 5000;           // between SIGTERM and SIGKILL for a daemon
  int slotWaitMs = 8000;            // how long a request waits for a free connection in all
  int sendRetryMs = 1000;           // after a failed send, before the next attempt
  int sleeperPeriodMs = 20000;      // between the sleeper's passes over the slots
  int timeoutPassMs = 1000;         // between the time-out thread's passes
  unsigned idleSeconds = 10;        // a slot unused this long is pinged
  unsigned recycleSeconds = 86400;  // a connection this old is closed and opened again
};

// The process's timings; tests change them before the pool starts.
PacTimings& pac_timings();
