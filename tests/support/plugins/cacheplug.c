/*
 * A test plug-in of the cache operations, built against httpdapi.h alone.
 *
 * ServerInit takes the path of a log file from its init string. Its
 * PostAuth step does what the request's headers ask and appends one line
 * per operation to the log, each starting with the request's X-Tag value:
 *   X-Peek: <n>               HTTPD_cache_peek of the request's URL n times
 *                             ("<tag> peek found=F rc=R")
 *   X-Peek-Url: <url>         peek this URL instead of the request's
 *   X-Variant-Insert: <dimension>|<variant>|<content file>
 *                             ("<tag> insert rc=R")
 *   X-Variant-Lookup: <dimension>|<variant>
 *                             ("<tag> lookup exists=E rc=R")
 *   X-Cdf: on | off           ("<tag> cdf rc=R")
 *   X-Cache-Ids: active | revalidate | remove   (of the request's URL)
 *                             ("<tag> ids active=A rc=R" / "<tag> ids rc=R")
 *   X-Answer: <text>          the step answers the request itself with the
 *                             text (200, text/plain)
 * Without X-Answer the step declines and the request goes on.
 */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "httpdapi.h"
#include "plugin_log.h"

#define EXPORT __attribute__((visibility("default")))

static const char* var(HTTPD_HANDLE h, const char* name) {
  long n = 0;
  const char* v = HTTPD_get_variable(h, name, &n);
  return v;
}

/* Splits "a|b|c" into at most `max` fields of buf. */
static int fields(const char* text, char* buf, size_t size, char** out, int max) {
  snprintf(buf, size, "%s", text);
  int n = 0;
  char* p = buf;
  while (n < max) {
    out[n++] = p;
    char* bar = strchr(p, '|');
    if (!bar) break;
    *bar = '\0';
    p = bar + 1;
  }
  return n;
}

EXPORT void init(HTTPD_HANDLE h, long* major, long* minor, long* rc) {
  (void)major, (void)minor;
  const char* path = var(h, "INIT_STRING");
  snprintf(g_log, sizeof g_log, "%s", path ? path : "");
  *rc = 0;
}

EXPORT void cache_step(HTTPD_HANDLE h, long* rc) {
  const char* tag = var(h, "HTTP_X_TAG");
  if (!tag) tag = "-";
  const char* url = var(h, "HTTP_X_PEEK_URL");
  if (!url) url = var(h, "URL");
  if (!url) url = "";
  const char* peeks = var(h, "HTTP_X_PEEK");
  for (int i = 0; peeks && i < atoi(peeks); ++i) {
    unsigned long len = strlen(url);
    long found = -1, r = -1;
    HTTPD_cache_peek(h, url, &len, &found, &r);
    logLine("%s peek found=%ld rc=%ld", tag, found, r);
  }
  const char* insert = var(h, "HTTP_X_VARIANT_INSERT");
  if (insert) {
    char buf[1024];
    char* f[3];
    long r = -1;
    if (fields(insert, buf, sizeof buf, f, 3) == 3) HTTPD_variant_insert(h, url, f[0], f[1], f[2], &r);
    logLine("%s insert rc=%ld", tag, r);
  }
  const char* lookup = var(h, "HTTP_X_VARIANT_LOOKUP");
  if (lookup) {
    char buf[1024];
    char* f[2];
    long exists = -1, r = -1;
    if (fields(lookup, buf, sizeof buf, f, 2) == 2) HTTPD_variant_lookup(h, url, f[0], f[1], &exists, &r);
    logLine("%s lookup exists=%ld rc=%ld", tag, exists, r);
  }
  const char* cdf = var(h, "HTTP_X_CDF");
  if (cdf) {
    long r = -1;
    HTTPD_set_cdf_support(strcmp(cdf, "on") == 0, &r);
    logLine("%s cdf rc=%ld", tag, r);
  }
  const char* ids = var(h, "HTTP_X_CACHE_IDS");
  if (ids) {
    long r = -1, active = -1;
    if (strcmp(ids, "active") == 0) {
      HTTPD_cache_ids_active(&active, &r);
      logLine("%s ids active=%ld rc=%ld", tag, active, r);
    } else {
      if (strcmp(ids, "revalidate") == 0) HTTPD_cache_ids_revalidate(h, url, &r);
      if (strcmp(ids, "remove") == 0) HTTPD_cache_ids_remove(h, url, &r);
      logLine("%s ids rc=%ld", tag, r);
    }
  }
  const char* answer = var(h, "HTTP_X_ANSWER");
  if (answer) {
    long mode = 1, r = 0;
    HTTPD_set_variable(h, "CONTENT_TYPE", "text/plain", &mode);
    unsigned long len = strlen(answer);
    HTTPD_send_data(h, answer, &len, &r);
    *rc = 200;
    return;
  }
  *rc = 0;
}
