// The start-up step that sizes the engine from its configuration.
#pragma once

struct LTHD;

// Start-up, after the listeners are open: plug-in library and modules, then
// the worker pool sized from the configuration (exit 1 when it cannot be
// made, message 401).
void HTConfig_startWorkers(LTHD* lthd);
