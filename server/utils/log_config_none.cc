// Log settings while no log filters exist: the defaults, no fast path (every
// finished request is looked at), and no filters to free. The filter
// directives are accepted and filter nothing.
#include "server/utils/log_config.h"

#include "corvlib/list.h"
#include "server/config/config_data.h"

void HTLogConfig_init(HTConfigData* configuration) {
  HTLogSettings& log = configuration->log;
  HTList_delete(log.filters);
  log = HTLogSettings{};
  log.logByDefault = 1;
}

void HTLog_decideFastPath(HTConfigData* configuration, LTHD*) { configuration->log.fastPath = 0; }

void HTLogFilter_freeAll(HTConfigData* configuration, LTHD*) {
  HTList_delete(configuration->log.filters);
  configuration->log.filters = nullptr;
  configuration->log.hasYesFilter = 0;
}

void HTLogFilter_addHost(const char*, int, HTConfigData*, LTHD*) {}
void HTLogFilter_addReturnCode(int, int, int, HTConfigData*, LTHD*) {}
void HTLogFilter_addReturnCodeWord(int, int, HTConfigData*, LTHD*) {}
void HTLogFilter_addUrl(const char*, int, HTConfigData*, LTHD*) {}
void HTLogFilter_addMimeType(const char*, int, HTConfigData*, LTHD*) {}
void HTLogFilter_addMethod(int, int, HTConfigData*, LTHD*) {}
void HTLogFilter_addUserAgent(const char*, int, HTConfigData*, LTHD*) {}
