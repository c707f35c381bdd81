// What turns a parsed configuration into one ready to serve, and the
// start-up steps that size the engine from it.
#pragma once
#include <stdint.h>

struct LTHD;
struct HTConfigData;
struct HTRuleEntry;

// After every load, before the configuration is published: checks, clamps,
// conflict reports and the set-up steps, in a fixed order. None fails the
// load; findings are logged and repaired in place.
void HTConfig_postLoad(HTConfigData* configuration, LTHD* lthd);
// Start-up, after the listeners are open: plug-in library and modules, then
// the worker pool sized from the configuration (exit 1 when it cannot be
// made, message 401).
void HTConfig_startWorkers(LTHD* lthd);
// Records the day of the year (GMT or local, as the configuration logs) and
// opens the logs for it; 1.
int HTConfig_startNewDay(LTHD* lthd);
// 1 when the configuration has a transmogrifier plug-in step.
int HTConfig_hasTransmogrifier(const HTConfigData* configuration);
// This host's first IPv4 address (network order), 0 when it has none.
uint32_t HTConfig_localAddress(void);
// Loads the password and group files named by the protection setups of the
// rules, so the first request does not pay for it.
void HTConfig_preloadAuthFiles(HTRuleEntry* rules, LTHD* lthd);
