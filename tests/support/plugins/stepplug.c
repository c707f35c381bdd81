/*
 * A test plug-in for every request step. Built against httpdapi.h alone.
 *
 * The ServerInit function takes the path of a log file from its init
 * string; every step appends one line to it ("<module> <step> url=...
 * steps=..."), so a test can see which steps ran, in which order and with
 * which inputs. Each step also appends its name to the request variable
 * STEPS, so the reply of a later step shows what ran before it.
 *
 * What a step returns is asked by the request itself, through headers named
 * after the step:
 *   X-Rc-<step>        the return code (default 0, Service 200)
 *   X-Location-<step>  the LOCATION to set
 *   X-Body-<step>      a reply body to send (text/plain) before returning
 *   X-Status-<step>    the HTTP_STATUS to set before the body
 *   X-To200-<step>     any value: switch a potential 304 reply to a 200
 *                      (logged as "<module> to200 on=<switch read back>")
 * <step> is one of preexit, authentication, nametrans, authorization,
 * objecttype, postauth, service, error, log, postexit.
 *
 * init_before_midnight also moves the server's clock (HTTime_setOffset of
 * the runtime library the process has loaded) to just before midnight, so
 * that the Midnight step can be seen running.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "httpdapi.h"
#include "plugin_calls.h"
#include "plugin_log.h"

#ifndef PLUG_NAME
#define PLUG_NAME "stepplug"
#endif

#define EXPORT __attribute__((visibility("default")))

static const char* var(HTTPD_HANDLE h, const char* name) {
  long n = 0;
  const char* v = HTTPD_get_variable(h, name, &n);
  return v ? v : "";
}

static const char* header(HTTPD_HANDLE h, const char* kind, const char* step) {
  char name[128];
  snprintf(name, sizeof name, "HTTP_X_%s_%s", kind, step);
  long n = 0;
  return HTTPD_get_variable(h, name, &n);
}

static void mark(HTTPD_HANDLE h, const char* step) {
  char steps[1024];
  const char* prev = var(h, "STEPS");
  snprintf(steps, sizeof steps, "%s%s%s", prev, *prev ? "," : "", step);
  set(h, "STEPS", steps);
}

/* Runs one step: marks it, logs it, and does what the request asks. */
static int run(HTTPD_HANDLE h, const char* step, long* rc) {
  mark(h, step);
  logLine("%s %s url=%s method=%s path=%s status=%s steps=%s", PLUG_NAME, step, var(h, "URL"), var(h, "REQUEST_METHOD"),
          var(h, "PATH"), var(h, "HTTP_STATUS"), var(h, "STEPS"));
  const char* r = header(h, "RC", step);
  const char* loc = header(h, "LOCATION", step);
  const char* status = header(h, "STATUS", step);
  const char* body = header(h, "BODY", step);
  if (loc) set(h, "LOCATION", loc);
  if (header(h, "TO200", step)) {
    long setRc = 0, on = 0, getRc = 0;
    HTTPD_set_304_to_200(h, &setRc);
    HTTPD_get_304_to_200(h, &on, &getRc);
    logLine("%s to200 on=%ld rc=%ld,%ld", PLUG_NAME, on, setRc, getRc);
  }
  if (status) set(h, "HTTP_STATUS", status);
  if (body) {
    char text[1200];
    set(h, "CONTENT_TYPE", "text/plain");
    if (header(h, "WHO", step)) {
      /* X-Who-<step>: the body also shows the credentials the step sees. */
      snprintf(text, sizeof text, "%s\nsteps=%s\nREMOTE_USER=%s\nPASSWORD=%s\n", body, var(h, "STEPS"),
               var(h, "REMOTE_USER"), var(h, "PASSWORD"));
    } else {
      snprintf(text, sizeof text, "%s\nsteps=%s\n", body, var(h, "STEPS"));
    }
    send(h, text);
  }
  *rc = r ? atol(r) : 0;
  return r != NULL;
}

EXPORT void init(HTTPD_HANDLE h, long* major, long* minor, long* rc) {
  snprintf(g_log, sizeof g_log, "%s", var(h, "INIT_STRING"));
  logLine("%s serverinit version=%ld.%ld init=%s", PLUG_NAME, *major, *minor, g_log);
  *rc = 0;
}

/* ServerInit that also moves the server's clock to two seconds before the
 * next midnight GMT, through the runtime's clock offset, so that a test sees
 * the day change while the server runs. */
EXPORT void init_before_midnight(HTTPD_HANDLE h, long* major, long* minor, long* rc) {
  init(h, major, minor, rc);
  /* The runtime library is loaded already, though not for global lookup. */
  void* runtime = dlopen("libcorvlib.so", RTLD_NOW | RTLD_NOLOAD);
  void (*setOffset)(int64_t) = runtime ? (void (*)(int64_t))dlsym(runtime, "HTTime_setOffset") : NULL;
  if (runtime) dlclose(runtime);
  if (!setOffset) {
    logLine("%s clock cannot be moved", PLUG_NAME);
    *rc = 500;
    return;
  }
  int64_t now = (int64_t)time(NULL);
  setOffset(86400 - now % 86400 - 2);
}

/* Midnight: no request, only the line. */
EXPORT void midnight(HTTPD_HANDLE h, long* rc) {
  (void)h;
  logLine("%s midnight", PLUG_NAME);
  *rc = 0;
}

EXPORT void init_fail(HTTPD_HANDLE h, long* major, long* minor, long* rc) {
  (void)major, (void)minor;
  snprintf(g_log, sizeof g_log, "%s", var(h, "INIT_STRING"));
  logLine("%s serverinit failing", PLUG_NAME);
  *rc = 500;
}

#define STEP(fn, name) \
  EXPORT void fn(HTTPD_HANDLE h, long* rc) { run(h, name, rc); }

STEP(pre_exit, "preexit")
STEP(authentication, "authentication")
STEP(name_trans, "nametrans")
STEP(authorization, "authorization")
STEP(object_type, "objecttype")
STEP(post_auth, "postauth")
STEP(error_step, "error")
STEP(log_step, "log")
STEP(post_exit, "postexit")
STEP(server_term, "serverterm")
STEP(enable_step, "enable")

/* Service: without an X-Rc-service header, a reply that shows what the
 * plug-in sees of the request. */
EXPORT void service(HTTPD_HANDLE h, long* rc) {
  if (run(h, "service", rc)) return;
  char text[4096];
  set(h, "CONTENT_TYPE", "text/plain");
  snprintf(text, sizeof text,
           "steps=%s\nURL=%s\nORIGINAL_URL=%s\nPATH=%s\nQUERY_STRING=%s\nREQUEST_METHOD=%s\n"
           "PATH_TRANSLATED=%s\nPATH_INFO=%s\nSCRIPT_NAME=%s\nREMOTE_ADDR=%s\nSERVER_PORT=%s\nSERVER_NAME=%s\n"
           "SERVER_PROTOCOL=%s\nUSER_AGENT=%s\nREMOTE_USER=%s\nPASSWORD=%s\nAUTH_TYPE=%s\nPROXY_ACCESS=%s\n"
           "RULE_FILE_PATH=%s\nTRACE=%s\nINIT_STRING=%s\n",
           var(h, "STEPS"), var(h, "URL"), var(h, "ORIGINAL_URL"), var(h, "PATH"), var(h, "QUERY_STRING"),
           var(h, "REQUEST_METHOD"), var(h, "PATH_TRANSLATED"), var(h, "PATH_INFO"), var(h, "SCRIPT_NAME"),
           var(h, "REMOTE_ADDR"), var(h, "SERVER_PORT"), var(h, "SERVER_NAME"), var(h, "SERVER_PROTOCOL"),
           var(h, "HTTP_USER_AGENT"), var(h, "REMOTE_USER"), var(h, "PASSWORD"), var(h, "AUTH_TYPE"),
           var(h, "PROXY_ACCESS"), var(h, "RULE_FILE_PATH"), var(h, "TRACE"), var(h, "INIT_STRING"));
  send(h, text);
  *rc = 200;
}

/* Service: holds the request until the file named by the X-Hold-service
 * header exists (ten seconds at the most), then replies "held"; the steps
 * log shows when the hold began and when the reply was sent. */
EXPORT void hold(HTTPD_HANDLE h, long* rc) {
  const char* release = header(h, "HOLD", "service");
  logLine("%s hold begin url=%s", PLUG_NAME, var(h, "URL"));
  for (int i = 0; release && i < 1000 && access(release, F_OK) != 0; ++i) usleep(10000);
  set(h, "CONTENT_TYPE", "text/plain");
  send(h, "held\n");
  logLine("%s hold end url=%s", PLUG_NAME, var(h, "URL"));
  *rc = 200;
}

/* A NameTrans that maps the request to a file or URL given in the
 * X-Translate header. */
EXPORT void translate(HTTPD_HANDLE h, long* rc) {
  mark(h, "nametrans");
  const char* to = header(h, "TRANSLATE", "nametrans");
  if (to) set(h, "PATH_TRANSLATED", to);
  logLine("%s nametrans url=%s to=%s", PLUG_NAME, var(h, "URL"), to ? to : "");
  *rc = to ? 200 : 0;
}

/* The request body, read in small pieces and sent back. */
EXPORT void echo_body(HTTPD_HANDLE h, long* rc) {
  char all[65536];
  size_t used = 0;
  long r = HTTPD_SUCCESS;
  int pieces = 0;
  while (r == HTTPD_SUCCESS && used < sizeof all) {
    char piece[7];
    unsigned long n = sizeof piece;
    HTTPD_read_body(h, piece, &n, &r);
    if (r != HTTPD_SUCCESS && r != HTTPD_EOF) break;
    if (used + n > sizeof all) n = sizeof all - used;
    memcpy(all + used, piece, n);
    used += n;
    ++pieces;
  }
  char head[128];
  snprintf(head, sizeof head, "rc=%ld pieces=%d bytes=%zu\n", r, pieces, used);
  set(h, "CONTENT_TYPE", "application/octet-stream");
  send(h, head);
  unsigned long len = used;
  long rc2 = 0;
  HTTPD_send_data(h, all, &len, &rc2);
  *rc = 200;
}

/* Copying a variable into a buffer that is too small, then into one that
 * fits. */
EXPORT void copy_small(HTTPD_HANDLE h, long* rc) {
  char small[4];
  unsigned long size = sizeof small, nameLength = 0;
  long r1 = 0, r2 = 0, r3 = 0;
  HTTPD_copy_variable(h, "URL", &nameLength, small, &size, &r1);
  unsigned long need = size;
  char* big = malloc(need);
  unsigned long bigSize = need;
  HTTPD_copy_variable(h, "URL", &nameLength, big, &bigSize, &r2);
  char missing[8];
  unsigned long missingSize = sizeof missing;
  HTTPD_copy_variable(h, "NO_SUCH_VARIABLE", &nameLength, missing, &missingSize, &r3);
  char text[512];
  snprintf(text, sizeof text, "small=%ld need=%lu full=%ld length=%lu value=%s missing=%ld\n", r1, need, r2, bigSize,
           r2 == 0 ? big : "", r3);
  free(big);
  set(h, "CONTENT_TYPE", "text/plain");
  send(h, text);
  *rc = 200;
}

/* Variables with effects on the reply and the request. */
EXPORT void set_vars(HTTPD_HANDLE h, long* rc) {
  long mode = 1;
  long r[6];
  r[0] = HTTPD_set_variable(h, "HTTP_STATUS", "202", &mode);
  r[1] = HTTPD_set_variable(h, "PROXY_X_Plugin", "yes", &mode);
  r[2] = HTTPD_set_variable(h, "CONTENT_TYPE", "text/x-test", &mode);
  r[3] = HTTPD_set_variable(h, "REMOTE_ADDR", "1.2.3.4", &mode);
  r[4] = HTTPD_set_variable(h, "USE_PROXY", "http://proxy.example:99999", &mode);
  r[5] = HTTPD_set_int_variable(h, "MY_COUNTER", 41);
  long counter = 0;
  HTTPD_get_int_variable(h, "MY_COUNTER", &counter);
  HTTPD_set_variable(h, "HTTP_X_ADDED", "by-plugin", &mode);
  long n0 = 0, n1 = 1, n2 = 2;
  const char* first = HTTPD_get_variable(h, "HTTP_X_MULTI", &n0);
  const char* second = HTTPD_get_variable(h, "HTTP_X_MULTI", &n1);
  const char* third = HTTPD_get_variable(h, "HTTP_X_MULTI", &n2);
  const char* urlAgain = HTTPD_get_variable(h, "URL", &n1);
  const char* urlThird = HTTPD_get_variable(h, "URL", &n2);
  char text[1024];
  snprintf(text, sizeof text,
           "status=%ld header=%ld type=%ld readonly=%ld badproxy=%ld int=%ld counter=%ld added=%s "
           "multi=%s|%s|%s url1=%s url2=%s\n",
           r[0], r[1], r[2], r[3], r[4], r[5], counter, var(h, "HTTP_X_ADDED"), first ? first : "(null)",
           second ? second : "(null)", third ? third : "(null)", urlAgain ? "yes" : "no", urlThird ? "yes" : "no");
  send(h, text);
  *rc = 200;
}

/* The cache operations from a thread of the plug-in's own. */
struct CacheResult {
  long lookupRc, cached, invalidateRc;
};

static void* cacheThread(void* arg) {
  struct CacheResult* r = arg;
  const char* url = "http://example.com/";
  unsigned long len = strlen(url) + 1; /* with the NUL, as some callers pass it */
  HTTPD_cache_lookup(url, &len, &r->cached, &r->lookupRc);
  len = strlen(url);
  HTTPD_cache_invalidate(url, &len, &r->invalidateRc);
  return NULL;
}

EXPORT void cache_thread(HTTPD_HANDLE h, long* rc) {
  struct CacheResult r = {-1, -1, -1};
  pthread_t t;
  pthread_create(&t, NULL, cacheThread, &r);
  pthread_join(t, NULL);
  char text[256];
  snprintf(text, sizeof text, "lookup=%ld cached=%ld invalidate=%ld\n", r.lookupRc, r.cached, r.invalidateRc);
  set(h, "CONTENT_TYPE", "text/plain");
  send(h, text);
  *rc = 200;
}

/* Work that outlives the step. */
static void asyncWork(void* context, long* rc) {
  logLine("%s async work %s", PLUG_NAME, (const char*)context);
  free(context);
  *rc = 7;
}

static void asyncDone(void* context, long rc) {
  (void)context;
  logLine("%s async done rc=%ld", PLUG_NAME, rc);
}

EXPORT void async_step(HTTPD_HANDLE h, long* rc) {
  long r = 0;
  HTTPD_async_request(h, asyncWork, strdup(var(h, "URL")), asyncDone, &r);
  char text[64];
  snprintf(text, sizeof text, "queued=%ld\n", r);
  set(h, "CONTENT_TYPE", "text/plain");
  send(h, text);
  *rc = 200;
}

/* A Transmogrifier that upper-cases the body, and a DataFilter that
 * brackets every block. */
EXPORT void* tm_open(HTTPD_HANDLE h, long* rc) {
  long r = 0;
  HTTPD_prepare_open(h, &r);
  HTTPD_open_next_stream(h, &r);
  logLine("%s tm open prepare=%ld", PLUG_NAME, r);
  *rc = 200;
  return strdup("tm");
}

EXPORT void tm_write(HTTPD_HANDLE h, const char* data, unsigned long* length, void* correlator, long* rc) {
  (void)correlator;
  char* up = malloc(*length ? *length : 1);
  for (unsigned long i = 0; i < *length; ++i) up[i] = (data[i] >= 'a' && data[i] <= 'z') ? data[i] - 32 : data[i];
  unsigned long n = *length;
  HTTPD_send_data(h, up, &n, rc);
  free(up);
  *rc = 200;
}

EXPORT void tm_close(HTTPD_HANDLE h, void* correlator, long* rc) {
  long r = 0;
  HTTPD_close_next_stream(h, &r);
  logLine("%s tm close %s", PLUG_NAME, (const char*)correlator);
  free(correlator);
  *rc = 200;
}

EXPORT void tm_error(HTTPD_HANDLE h, void* correlator, long* rc) {
  (void)h;
  logLine("%s tm error", PLUG_NAME);
  free(correlator);
  *rc = 200;
}

EXPORT void* df_open(HTTPD_HANDLE h, long* rc) {
  (void)h;
  *rc = 200;
  return NULL;
}

EXPORT void df_write(HTTPD_HANDLE h, const char* data, unsigned long* length, void* correlator, long* rc) {
  (void)correlator;
  char* out = malloc(*length ? *length : 1);
  for (unsigned long i = 0; i < *length; ++i) out[i] = data[i] == 'o' ? '0' : data[i];
  unsigned long n = *length;
  long r = 0;
  HTTPD_send_data(h, out, &n, &r);
  free(out);
  *rc = 200;
}

/* A DataFilter write that passes the body on unchanged and appends every
 * byte it is given to "<log>.body", so a test can compare what the filter
 * saw with the object. */
EXPORT void df_copy(HTTPD_HANDLE h, const char* data, unsigned long* length, void* correlator, long* rc) {
  (void)correlator;
  char path[sizeof g_log + 8];
  snprintf(path, sizeof path, "%s.body", g_log);
  int fd = g_log[0] ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  if (fd >= 0) {
    ssize_t w = write(fd, data, *length);
    (void)w;
    close(fd);
  }
  unsigned long n = *length;
  long r = 0;
  HTTPD_send_data(h, data, &n, &r);
  *rc = 200;
}

EXPORT void df_close(HTTPD_HANDLE h, void* correlator, long* rc) {
  (void)h, (void)correlator;
  logLine("%s df close", PLUG_NAME);
  *rc = 200;
}

/* PostAuth: the URL in X-Invalidate is invalidated, first as the plain
 * cache call asks it, then at its owner in a cache array; both return codes
 * go to the log ("<module> invalidate <url> plain=<rc> owner=<rc>"). The
 * request itself goes on as any other. */
EXPORT void invalidate(HTTPD_HANDLE h, long* rc) {
  long n = 0;
  const char* url = HTTPD_get_variable(h, "HTTP_X_INVALIDATE", &n);
  if (url && *url) {
    char copy[2048];
    snprintf(copy, sizeof copy, "%s", url);
    unsigned long length = strlen(copy);
    long plain = -1, owner = -1;
    HTTPD_cache_invalidate(copy, &length, &plain);
    HTTPD_cache_invalidate_owner(h, copy, &owner);
    logLine("%s invalidate %s plain=%ld owner=%ld", PLUG_NAME, copy, plain, owner);
  }
  *rc = 0;
}
