// cacheinval.so: invalidation by the origin. A response whose Cache-Control
// headers carry "Invalidate-urls=<url> <url> ..." has each URL expired in
// the local cache, or at the cache-array member that owns it. An origin
// invalidates only URLs of its own (the scheme, host and port of the URL
// the response was fetched for); the response itself passes unchanged.
#include "httpdapi.h"
#include "plugins/cacheinval/invalidate_list.h"
#include "plugins/common/step_log.h"

namespace {

void invalidate(HTTPD_HANDLE h, const std::string& url) {
  unsigned long length = url.size() + 1;
  long rc = 0;
  HTTPD_cache_invalidate(url.c_str(), &length, &rc);
  if (rc == HTTPD_CACHE_NOT_OWNER) HTTPD_cache_invalidate_owner(h, url.c_str(), &rc);
}

}  // namespace

extern "C" {

HTTPD_API void* ci_open(HTTPD_HANDLE h, long* rc) {
  *rc = 0;
  // The response's header lines are known once the head has been read.
  long r = 0;
  HTTPD_prepare_open(h, &r);
  const char* fetched = stepVariable(h, "PATH_TRANSLATED");
  for (long n = 0;; ++n) {
    const char* value = stepVariable(h, "PROXY_CACHE-CONTROL", n);
    if (!value) break;
    for (const std::string& url : invalidateUrls(value)) {
      if (sameOrigin(url, fetched)) invalidate(h, url);
    }
  }
  return nullptr;
}

HTTPD_API void ci_write(HTTPD_HANDLE h, const char* data, unsigned long* length, void* correlator, long* rc) {
  (void)correlator;
  stepSend(h, data, *length);
  *rc = 200;
}

HTTPD_API void ci_close(HTTPD_HANDLE h, void* correlator, long* rc) {
  (void)correlator;
  long r = 0;
  HTTPD_close_next_stream(h, &r);
  *rc = 200;
}

HTTPD_API void ci_error(HTTPD_HANDLE h, void* correlator, long* rc) {
  (void)h;
  (void)correlator;
  *rc = 200;
}

}  // extern "C"
