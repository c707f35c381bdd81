// Creating the cache store at start-up.
#pragma once

struct LTHD;
struct HTConfigData;

// Registers the store's printers and hooks and creates the cache store
// from the configuration (when caching is on).
void HTAdmit_CacheInit(HTConfigData* configuration, LTHD* lthd);
