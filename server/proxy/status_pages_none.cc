// Status pages before the page registry exists: no page is registered.
#include "server/proxy/status_pages.h"

void HTStatus_registerPages(LTHD*) {}
