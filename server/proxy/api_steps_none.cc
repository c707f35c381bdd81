// Plug-in steps while no plug-in classes are configured: no step has
// classes, so none runs and none handles a request.
#include "server/proxy/api_steps.h"

#include "server/config/config.h"

unsigned ApiStepMask(LTHD* lthd) {
  // Only the bits of steps whose classes exist are set; none exist yet.
  const HTConfigData* cfg = HTConfig_current(lthd);
  return cfg ? cfg->apiSteps & ((0xFFFu << 2) | (1u << 15) | (1u << 16)) : 0;
}
int ApiClassExecute(const char*, LTHD*) { return 0; }
int ApiEnableCheck(HTRqstObj*, LTHD*) { return 0; }
int ApiAuthSchemeHandled(const char*, LTHD*) { return 0; }

int ApiServiceRuleMatched(LTHD*) { return 0; }
int ApiEnableMethodPlugin(LTHD*, int) { return 0; }
HTRespStream* ApiTransmogrifiers_add(HTRespStream* head, LTHD*) { return head; }
HTRespStream* ApiDataFilter_add(HTRespStream* head, LTHD*) { return head; }

// No API class can name an internal function yet, so none is kept.
int AddInternalFunction(const char*, HTInternalFn) { return 0; }

// No plug-in manager reads Enable lines yet: the method stays served by the
// engine's own handler.
int ApiEnable_define(int, const char*, HTConfigData*, LTHD*) { return 0; }
