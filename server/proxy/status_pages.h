// The status-page registry and the engine's internal functions.
#pragma once

struct LTHD;

// Registers the built-in status pages and internal functions (start-up).
void HTStatus_registerPages(LTHD* lthd);
