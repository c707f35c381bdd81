// The content-filter core: started once at engine start, before the first
// configuration is loaded, and stopped by the terminate step.
#pragma once
#include "corvlib/token.h"

struct LTHD;

// Registers the parsers "Cache Agent", "Sorvel Internals", "PICS Label
// Cache" and "PICS Rulz" (after the core parsers) and makes the rule-handle
// table on the first start.
void Sorvel_init(LTHD* lthd);
// Stops the cache array's sharing, then frees its configuration.
void Sorvel_uninit(LTHD* lthd);
// The "text/html" token the content filter compares content types with.
HTToken HTSorvel_textHtml(void);
