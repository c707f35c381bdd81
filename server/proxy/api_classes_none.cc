// Plug-in classes before the plug-in manager exists: no API directive makes
// a class, so a configuration has none; the plug-in API library is not part
// of this build.
#include "corvlib/list.h"
#include "server/config/config_data.h"
#include "server/proxy/api_steps.h"
#include "server/proxy/gui.h"
#include "server/utils/engine_messages.h"

int ApiLibraryLoad(LTHD* lthd) {
  HTGui_errorMessage("%s", lthd, HTMsg(616));
  return 1;
}

int ApiModulesLoad(HTConfigData*, LTHD*) { return 0; }

int ApiClassHasFunction(const char*, HTConfigData*, LTHD*) { return 0; }

void ApiClassListFree(HTConfigData* configuration, LTHD*) {
  // Bits 2 to 13, 15 and 16 belong to classes; the others stay.
  configuration->apiSteps &= ~((0xFFFu << 2) | (1u << 15) | (1u << 16));
  HTList_delete(configuration->apiClasses);
  configuration->apiClasses = nullptr;
}
