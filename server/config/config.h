// The configuration manager: the list of configuration files, the load of
// all of them into a new configuration at start-up and at every restart,
// the swap to the new configuration, and how request threads pick one up.
//
// Life of a configuration: built by HTConfig_loadAll (only the loading
// thread sees it), then the newest (every pick-up after that moment gets
// it), then doomed once a newer one is swapped in (threads that hold it go
// on using it), then freed by the release of its last user, or at the swap
// itself when nobody holds it; either way window message 2036 (wParam 1,
// lParam 0) tells the server program that a replaced configuration is gone.
//
// A thread holds at most one configuration. setCurrentConfig (the
// per-thread reset of type 1, at the start of a connection, of a request or
// of a stretch of work) gives the thread the newest configuration, dropping
// an older one it still held; releaseCurrentConfig (the per-thread uninit of
// type 1) drops it. So every request runs on the configuration that was
// newest when it started and no thread pins a replaced one past its next
// start or release.
//
// Load failures: a file that cannot be opened or read ends the start-up
// (messages 399, 380, exit 1); at a restart it leaves the configuration in
// force (message 380 and a report; the new one is discarded). Directive
// errors inside a file are logged and the load goes on.
#pragma once
#include "server/config/config_data.h"
#include "server/utils/engine_export.h"

struct LTHD;

// Start-up, before anything reads a configuration: the static defaults, the
// parser registry, the file list and the first configuration. (Calling it
// again drops the previous state; for tests and tools.)
void HTConfig_init(void);

// Appends a file to the load list under its canonical path. A path already
// listed (compared exactly) logs message 74 and is not added again; returns
// 1 when added, 0 when refused. The first file becomes the server rule file.
int HTConfig_addConfigFile(const char* path, LTHD* lthd);
// The first file of the list, or NULL.
HT_EXPORT const char* HTConfig_getServerRuleFile(void);
int HTConfig_getConfigFileCount(void);
// The n-th file (from 0), NULL outside the list.
const char* HTConfig_getConfigFile(int n);

// Loads every file of the list (files appended during the load are read in
// the same pass) into a configuration, post-processes it and, after the
// first load, swaps it in. Returns the configuration in force.
HTConfigData* HTConfig_loadAll(LTHD* lthd);

// The calling thread starts using the newest configuration / stops using
// its configuration.
void setCurrentConfig(LTHD* lthd);
void releaseCurrentConfig(LTHD* lthd);

// A use of the newest configuration that is not a thread's own (work done
// on a thread the engine did not create): HTConfig_hold counts one more
// user of the newest configuration and returns it (NULL when none), so that
// a restart cannot free it meanwhile; HTConfig_release drops that use, and
// the last user of a replaced configuration frees it.
HTConfigData* HTConfig_hold(void);
void HTConfig_release(HTConfigData* configuration, LTHD* lthd);

// The configuration the thread holds (NULL when none).
HTConfigData* HTConfig_current(LTHD* lthd);
// The API step mask of the thread's configuration (0 without one).
unsigned ApiStepMask(LTHD* lthd);
// The newest configuration (what the next pick-up gets). The pointer is safe
// to use only where no restart can replace it meanwhile (the loading thread,
// start-up); other threads pick a configuration up instead.
HTConfigData* HTConfig_newest(void);
// The number of the newest configuration.
int HTConfig_newestNumber(void);
// The configuration the calling thread is loading, or NULL (every thread
// but the loading one, and outside HTConfig_loadAll).
HTConfigData* HTConfig_building(void);
// Configurations alive (the newest and the replaced ones still in use).
int HTConfig_liveCount(void);
// 1 while HTConfig_loadAll reads its files and post-processes.
int HTConfig_isLoading(void);
// 1 until the first HTConfig_loadAll has finished.
int HTConfig_isFirstLoad(void);
