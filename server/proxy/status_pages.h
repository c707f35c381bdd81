// The status-page registry and the engine's internal functions.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;

// A page generator: writes the page body into the request's status stream.
typedef void (*HTStatusPageFn)(LTHD* lthd);

// Registers the built-in status pages and internal functions (start-up).
void HTStatus_registerPages(LTHD* lthd);
// Adds a page under a path ("/API"); a path already registered is ignored.
// Path and title are kept, not copied.
HT_EXPORT void add_status_page(const char* path, HTStatusPageFn generator, const char* title, int zero,
                               int background, int refresh, int listed);
