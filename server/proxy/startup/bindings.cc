// The start-up's bindings of the lower folders to what lies above them.
#include "server/proxy/startup/bindings.h"

#include "server/auth/prot_parser.h"
#include "server/auth/protection.h"
#include "server/config/config_hooks.h"
#include "server/mod_rewrite/mod_rewrite.h"
#include "server/proxy/cache_road/cache_lookup.h"
#include "server/proxy/cache_road/uri_trans.h"
#include "server/proxy/connections/listeners.h"
#include "server/proxy/connections/timers.h"
#include "server/proxy/driver/request_driver.h"
#include "server/proxy/driver/rtsp_driver.h"
#include "server/proxy/plugins/plugin_execute.h"
#include "server/proxy/request/request_parse.h"
#include "server/proxy/startup/control.h"
#include "server/proxy/startup/plugin_library.h"
#include "server/rca/rca.h"
#include "server/streams/site_selector.h"
#include "server/utils/api_steps.h"
#include "server/utils/session.h"

namespace {

const HTConfigHooks kConfigHooks = {
    .protectionParser = HTProt_configParser,
    .readSetupFile = HTAAProt_new,
    .deleteSetup = HTAAProt_delete,
    .setupFromText = HTAAProt_parseInlinedText,
    .ruleProtection = HTAA_ruleProtection,
    .preloadAuthFiles = HTAA_preloadAuthFiles,
    .loadPlugins = ApiPlugins_reload,
    .sizeTimerTable = HTTimer_configFileRead,
    .registerVaryTransformer = HTVary_registerTransformer,
    .registerCookieTransformer = HTCookieTrans_register,
};

// The cache array answers the other members' Lookups and Invalidates from
// this member's cache.
const HTRCALocalCache kArrayLocalCache = {
    .cacheTask = HTProxyCacheTask,
    .uriTableInitialized = HTUriTransTable_isInitialized,
    .revalidateUri = HTUriTransTable_revalidateUri,
};

// The site selector reads the request's junction prefix and splits the
// argument it changed as the request parser does.
const HTSiteSelectorHooks kSiteSelector = {.junctionPrefix = ModRewrite_getPrefix, .splitArgument = HTReqArg_split};

// Every listener kind but RTSP, whose connections the redirector serves.
const HTSessionDriver kRequestDriver = {.serve = HTSession, .closeSocket = HTSession_closeSocket};
const HTSessionDriver kRtspDriver = {.serve = RT_Session, .closeSocket = RT_closeClient};
constexpr int kServedKinds[] = {HT_LISTENER_PLAIN, HT_LISTENER_ADMIN, HT_LISTENER_SECURE, HT_LISTENER_FORWARD_SECURE};

}  // namespace

void HTDaemon_bindLayers(void) {
  ApiStep_setRunner(ApiClass_runStep);
  HTConfig_setHooks(&kConfigHooks);
  HTRCA_setLocalCache(&kArrayLocalCache);
  for (int kind : kServedKinds) HTDaemon_setDriver(kind, &kRequestDriver);
  HTDaemon_setDriver(HT_LISTENER_RTSP, &kRtspDriver);
  HTSiteSelector_setHooks(&kSiteSelector);
  HTDaemon_setStopQuery(HTControl_stopBegun);
}
