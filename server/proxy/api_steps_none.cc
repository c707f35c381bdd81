// Plug-in steps while no plug-in classes are configured: no step has
// classes, so none runs and none handles a request.
#include "server/proxy/api_steps.h"

unsigned ApiStepMask(LTHD*) { return 0; }
int ApiClassExecute(const char*, LTHD*) { return 0; }
int ApiEnableCheck(HTRqstObj*, LTHD*) { return 0; }
