// Status pages before the page registry exists: no page is registered and
// no Usage page is served. The internal functions that need no registry are
// registered already, so that API classes can name them.
#include "corvlib/trace.h"
#include "server/proxy/api_steps.h"
#include "server/proxy/plugin_bonehead.h"
#include "server/proxy/status_pages.h"

void HTStatus_registerPages(LTHD*) { AddInternalFunction("BoneheadProxy", Bonehead); }

void add_status_page(const char* path, HTStatusPageFn, const char*, int, int, int, int) {
  HTTRACE(71, "Status...... page \"%s\" not kept: no page registry.\n", path ? path : "");
}
