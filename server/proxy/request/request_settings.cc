// The request parser's settings, read from the request's configuration.
// Tests may install a record of their own, which then wins.
#include <atomic>
#include <mutex>

#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/proxy/request/request_settings.h"
#include "server/utils/api_steps.h"

namespace {

std::mutex g_lock;
HTRqstSettings g_installed[2];
std::atomic<int> g_current{-1};  // index of the installed record, -1 none

thread_local HTRqstSettings t_settings;

}  // namespace

const HTRqstSettings* HTRqst_settings(LTHD* lthd) {
  int installed = g_current.load(std::memory_order_acquire);
  if (installed >= 0) return &g_installed[installed];
  HTRqstSettings& s = t_settings;
  s = HTRqstSettings{};
  const HTConfigData* cfg = HTConfig_current(lthd);
  if (!cfg) return &s;  // no configuration: every setting off
  const HTStaticConfig& st = HTMyStaticConfig;
  s.breakRequestLoop = st.breakRequestLoop;
  s.logFormatCombined = st.logFormatCombined;
  s.forwardProxyAuthHeader = st.forwardProxyAuthHeader;
  s.webMasterEMail = st.webMasterEMail;
  s.timeStampId = st.timeStampId;
  // The configuration codes TimeStamp as enable 1, request 2.
  s.timeStamp = st.timeStampEnable == 1   ? HT_TIMESTAMP_ENABLE
                : st.timeStampEnable == 2 ? HT_TIMESTAMP_REQUEST
                                          : HT_TIMESTAMP_OFF;
  s.caching = !st.cachingOff;
  {
    s.proxying = cfg->proxyRulesPresent;
    s.proxyPersistence = cfg->proxyPersistence;
    s.proxyIgnoreNoCache = cfg->proxyIgnoreNoCache;
    s.ignoreClientSideCacheControl = cfg->ignoreClientSideCacheControl;
    s.proxyFrom = cfg->proxyFrom.on ? cfg->proxyFrom.text : nullptr;
    s.noProxyHeaders = cfg->noProxyHeader;
    s.sslTunneling = cfg->sslTunneling;
    s.acceptHack = cfg->acceptAnything;
    s.authenticationStep = (ApiStepMask(lthd) & HT_API_AUTHENTICATION) != 0;
  }
  return &s;
}

void HTRqst_setSettings(const HTRqstSettings* settings) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!settings) {
    g_current.store(-1, std::memory_order_release);
    return;
  }
  // The record readers may be looking at stays untouched: the new settings
  // go into the other one, which then becomes current.
  int next = g_current.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  g_installed[next] = *settings;
  g_current.store(next, std::memory_order_release);
}
