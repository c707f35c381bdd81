// Restart and stop: the control thread and the two steps it runs.
//
// RequestRestart and StopHTTPD (server/proxy/startup/startup.h) only raise flags;
// the control thread polls them every 2 ms and runs the restart step
// (cache store down, configuration reloaded, logs reopened, cache store up)
// and the terminate step (serverterm plug-in step, cache store destroyed,
// logs written out and closed).
//
// The stop is always ordered: every armed request timer is tripped, the
// worker pool drains, the administration port's requests end (no new one
// is taken once the stop has begun), and only then does the terminate step run, so nothing
// is taken away under a running request. A SIGTERM caught by the handler of
// set_signals runs the same stop on the control thread and then ends the
// process with exit status 0.
//
// Both steps act on the newest configuration: the control thread picks it
// up when a step begins and drops it when the step ends.
//
// StopHTTPD(wait): a positive wait limits how long the worker pool, and
// then the administration port, are each given to finish their running
// requests (milliseconds); 0 or less waits for all of them. A second call returns at once; restart requests after the
// stop has begun are not carried out.
#pragma once
#include <pthread.h>
#include <sys/stat.h>

#include "server/utils/engine_export.h"

struct LTHD;

// The steps (control thread).
void HTControl_restart(LTHD* lthd);
void HTControl_terminate(LTHD* lthd);

// Part of the terminate step; nothing to do (the listen sockets stay).
HT_EXPORT void StopConnections(void);

typedef void (*HTSignalHandler)(int);
// Installs the SIGTERM handler (the ordered stop, then exit 0) and returns
// the handler it replaced.
HT_EXPORT HTSignalHandler set_signals(void);

// Forwarding exports for plug-ins: the runtime's file status, and its
// thread-specific set (under a name that does not stand in for libc's).
HT_EXPORT int os2_stat(const char* path, struct stat* out);
HT_EXPORT int HTThread_setspecific(pthread_key_t key, const void* value);

// Waiting periods, in milliseconds.
#define HT_CONTROL_POLL_MS 2
#define HT_CONTROL_RESTART_PAUSE_MS 2000
// The pause after a restart during which every armed timer trips (tests).
void HTControl_setRestartPause(int ms);
// Restarts finished since start-up, and whether the last one loaded a new
// configuration (tests and status pages).
int HTControl_restartCount(void);
// Non-zero once a stop has begun (StopHTTPD or SIGTERM): start-up steps
// that wait, such as the retried bind of a port in use, give up.
int HTControl_stopBegun(void);
int HTControl_lastRestartLoaded(void);
