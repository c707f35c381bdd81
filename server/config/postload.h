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
// ExternalCacheManager entries need the cache adapter plug-in: without a
// class that names its functions they are dropped (message 136).
void HTConfig_checkExternalCacheManagers(HTConfigData* configuration, LTHD* lthd);
// Records the day of the year (GMT or local, as the configuration logs) and
// opens the logs for it; 1.
int HTConfig_startNewDay(LTHD* lthd);
// 1 when the configuration has a transmogrifier plug-in step.
int HTConfig_hasTransmogrifier(const HTConfigData* configuration);
// This host's first IPv4 address (network order), 0 when it has none.
uint32_t HTConfig_localAddress(void);
