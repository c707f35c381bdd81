// What the lower folders call above themselves, bound once at start-up:
// the runner of the plug-in steps, the configuration's hooks into access
// control, the plug-in manager, the timers and the URI translation table,
// the cache array's look into the local cache,
// the driver of each listener kind and the stop query of the listeners.
#pragma once

// Binds them all (idempotent); httpdmain calls it first.
void HTDaemon_bindLayers(void);
