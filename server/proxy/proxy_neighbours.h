// What the proxy road uses of the configuration's per-URL settings and
// translations (their real forms come with the translation and directive
// modules): the expiry lookups, the cache name and the reverse
// translation of a response URL.
#pragma once

struct LTHD;
struct HTRqstObj;

// Per-URL caching values of the request's configuration: the first entry
// whose URL template matches the URL, else the default.
int get_forced_expiry(const char* url, LTHD* lthd);
int get_default_expiry(const char* url, LTHD* lthd);
int get_unused_expiry(const char* url, LTHD* lthd);
int get_max_expiry(const char* url, LTHD* lthd);
int get_refresh_interval(const char* url, LTHD* lthd);
double get_lm_factor(const char* url, LTHD* lthd);
// The configured ExternalCacheManager of that name, or NULL; its maximum
// expiry (seconds), 0 when none.
const char* get_extcache_manager(const char* name, LTHD* lthd);
int get_extcache_max_expiry(const char* name, LTHD* lthd);

// Sets HTCacheName from the incoming or translated URL: 1 when
// identification rules cut it, else 0.
int CacheTranslateReq(HTRqstObj* request, LTHD* lthd);
// Rewrites a Location of a proxied response back into this server's URL
// space: 1 when a rule matched (*url replaced).
int HTRevTranslateRes(char** url, LTHD* lthd);
