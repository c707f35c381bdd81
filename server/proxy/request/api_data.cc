// The request's plug-in data record: made by the plug-in API library for
// every request whose configuration has plug-in classes, freed at the end
// of the request, and the fields other modules read and write.
#include "server/proxy/request/api_data.h"

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "server/config/config_data.h"
#include "server/utils/api_steps.h"
#include "server/proxy/startup/plugin_library.h"
#include "server/proxy/plugins/plugin_ops.h"
#include "server/utils/sthd.h"

namespace {

bool needed(int kind, const HTConfigData* cfg) {
  if (!cfg) return false;
  switch (kind) {
    case HT_KIND_LOG: return (cfg->apiSteps & HT_API_MIDNIGHT) != 0;
    case HT_KIND_CACHE: return (cfg->apiSteps & HT_API_GCADVISOR) != 0;
    case HT_KIND_TIMER:
    case HT_KIND_NETMON:
    case HT_KIND_PERFMON: return false;
    default: return !HTList_isEmpty(cfg->apiClasses);
  }
}

}  // namespace

void ApiData_prepare(int kind, LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s) return;
  if (!needed(kind, s->currentConfig)) {
    s->apiData = nullptr;
    return;
  }
  if (!s->apiData) ApiData_ensure(lthd);
}

void ApiData_release(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s || !s->apiData) return;
  HTAPIdata* d = s->apiData;
  s->apiData = nullptr;
  ApiAsync_release(d);
  const ApiLibraryEntries* lib = ApiLibrary_entries();
  if (lib && lib->dataDelete) lib->dataDelete(d);
}

HTAPIdata* ApiData_get(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? s->apiData : nullptr;
}

HTAPIdata* ApiData_ensure(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s) return nullptr;
  if (!s->apiData) {
    const ApiLibraryEntries* lib = ApiLibrary_entries();
    if (lib && lib->dataNew) s->apiData = lib->dataNew(lthd);
  }
  return s->apiData;
}

void ApiData_setRuleKind(int op, LTHD* lthd) {
  if (HTAPIdata* d = ApiData_get(lthd)) d->ruleKind = op;
}

int ApiData_ruleKind(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->ruleKind : 0;
}

int ApiData_methodOverride(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->methodOverride : 0;
}

const char* ApiData_useProxy(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->useProxy : nullptr;
}

const char* ApiData_host(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->host : nullptr;
}

long long ApiData_bodyLength(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->bodyLength : -1;
}

const char* ApiData_contentType(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->contentType : nullptr;
}

int ApiData_dnxHeaders(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d && (d->flags & HT_APIDATA_DNX_HEADERS) ? 1 : 0;
}

const char* ApiData_originEndpoint(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d ? d->originEndpoint : nullptr;
}
