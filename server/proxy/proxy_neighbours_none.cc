// The per-URL settings and translations before their modules exist: every
// URL gets the configuration's defaults, the cache name is the translated
// URL, and no reverse rule rewrites a response URL.
#include "server/proxy/proxy_neighbours.h"

#include "corvlib/lthd.h"
#include "server/config/config.h"
#include "server/config/config_data.h"

namespace {
const HTConfigData* configOf(LTHD* lthd) { return lthd ? HTConfig_current(lthd) : nullptr; }
}  // namespace

int get_forced_expiry(const char*, LTHD*) { return 0; }
int get_default_expiry(const char*, LTHD* lthd) {
  const HTConfigData* c = configOf(lthd);
  return c ? c->defaultExpiryDefault : 0;
}
int get_unused_expiry(const char*, LTHD* lthd) {
  const HTConfigData* c = configOf(lthd);
  return c ? c->unusedExpiryDefault : 1209600;
}
int get_max_expiry(const char*, LTHD* lthd) {
  const HTConfigData* c = configOf(lthd);
  return c ? c->maxExpiryDefault : 5184000;
}
int get_refresh_interval(const char*, LTHD* lthd) {
  if (lthd && lthd->HTReqMaxAgeSet) return static_cast<int>(lthd->HTReqMaxAge);
  const HTConfigData* c = configOf(lthd);
  return c ? c->refreshIntervalDefault : 1209600;
}
double get_lm_factor(const char*, LTHD*) { return 0.1; }
const char* get_extcache_manager(const char*, LTHD*) { return nullptr; }
int get_extcache_max_expiry(const char*, LTHD*) { return 0; }

int CacheTranslateReq(HTRqstObj*, LTHD* lthd) {
  if (lthd) lthd->HTCacheName = lthd->HTReqTranslated;
  return 0;
}

int HTRevTranslateRes(char**, LTHD*) { return 0; }
