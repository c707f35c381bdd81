// The "/API" status page: the plug-in library search path and one table row
// per API class of the request's configuration.
#include <stdlib.h>

#include <string>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/stream.h"
#include "corvlib/template.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/plugin_classes.h"
#include "server/proxy/request/error_reply.h"

namespace {

// Builds the whole API table as one string and writes it to the status stream in a single call, or
// does nothing when there is no such stream. The search path and the strings of each class pass
// through the escaping helper before they enter the markup, and the last cell of a row comes from
// a helper that picks one criterion of the class.
std::string escaped(const char* text, LTHD* lthd) {
  const char* e = HTEscapeHTMLText(text ? text : "", lthd);
  return e ? e : "";
}

// What decides whether the class applies, for the Condition column.
std::string condition(const ApiClass* c, LTHD* lthd) {
  // The first field that is set wins: a class with both a URL template and a method shows just the
  // URL.
  if (c->url) return escaped(HTTemplate_pattern(c->url), lthd);
  if (c->scheme) return escaped(HTTemplate_pattern(c->scheme), lthd);
  if (c->initString) return escaped(c->initString, lthd);
  if (c->method > 0 && HTMethodTab_name(c->method)) return HTMethodTab_name(c->method);
  return "n/a";
}

}  // namespace

void ApiStatusPage(LTHD* lthd) {
  HTRespStream* out = lthd ? lthd->HTStatusStream : nullptr;
  if (!out) return;
  std::string page = "<p>Library path:<pre>\n";
  const char* path = getenv("LD_LIBRARY_PATH");
  page += escaped(path ? path : "", lthd);
  page += "</pre>\n";
  page += "<table border=1 width=\"90%\">\n<tr><th>Exit</th><th>Module</th><th>Function</th><th>Condition</th></tr>\n";
  const HTConfigData* cfg = HTConfig_current(lthd);
  // HTList_nextObject moves cur on through its address, so the loop needs no step; without a
  // configuration the table has just its heading row.
  for (HTList* cur = cfg ? cfg->apiClasses : nullptr; cur;) {
    auto* c = static_cast<ApiClass*>(HTList_nextObject(&cur));
    if (!c) break;
    page += "<tr><td>" + escaped(c->step, lthd) + "</td><td>" + escaped(c->module, lthd) + "</td><td>";
    if (c->stepId == HT_API_STEP_TRANSMOGRIFIER) {
      for (const char* n : c->names) page += escaped(n, lthd) + "<br>\n";
    } else {
      page += escaped(c->function, lthd);
    }
    page += "</td><td>" + condition(c, lthd) + "</td></tr>\n";
  }
  page += "</table>\n";
  HTRespStream_putString(out, page.c_str());
}
