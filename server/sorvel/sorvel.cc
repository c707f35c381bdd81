// The content-filter core's start and stop.
#include "server/sorvel/sorvel.h"

#include "server/config/config_reader.h"
#include "server/pics/label_cache.h"
#include "server/pics/rules.h"
#include "server/rca/rca.h"
#include "server/sorvel/rule_handles.h"
#include "server/sorvel/sorvel_parsers.h"

namespace {

// Registers the directive parsers and prepares the rating-rule parts at every start, while the
// token and the rule-handle table are made only at the first.
bool g_firstStart = true;
HTToken g_textHtml = nullptr;

}  // namespace

void Sorvel_init(LTHD* lthd) {
  if (g_firstStart) g_textHtml = HTToken_for("text/html");
  HTConfig_addParser(CacheAgent_configParser, "Cache Agent");
  HTConfig_addParser(SorvelInternals_configParser, "Sorvel Internals");
  PicsLabelCache_init(lthd);
  PicsRules_init(lthd);
  SorvelAPI_init(g_firstStart ? 1 : 0);
  // Cleared last, because both the token and the handle table above depend on it.
  g_firstStart = false;
}

void Sorvel_uninit(LTHD* lthd) {
  HTRCA_stopSharing(lthd);
  HTRCA_destroy();
}

HTToken HTSorvel_textHtml(void) { return g_textHtml; }
