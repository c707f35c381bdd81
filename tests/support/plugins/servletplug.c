/*
 * A test servlet engine for include pages. Built against httpdapi.h alone.
 *
 * SERVLET_PLUG "servlet" builds servletplug.so, whose Service function
 * "servlet" answers a servlet tag from the fields the engine keeps for it;
 * "intserv" builds intservplug.so, which exports ServletService (the same
 * answer) and invokeSSI, which refuses the servlet named "Refused".
 *
 * The answer is one line, "[servlet name=... code=... attrs=... params=...]"
 * (TAB shown as '|'). A servlet whose code is "NotFound" answers 404, one
 * whose code is "Broken" 500, and neither writes anything.
 */
#include <stdio.h>
#include <string.h>

#include "httpdapi.h"

#define EXPORT __attribute__((visibility("default")))

static const char* var(HTTPD_HANDLE h, const char* name) {
  long n = 0;
  const char* v = HTTPD_get_variable(h, name, &n);
  return v ? v : "-";
}

static void answer(HTTPD_HANDLE h, long* rc) {
  long mode = 1;
  const char* code = var(h, "SERVLET_CODE");
  if (strcmp(code, "NotFound") == 0 || strcmp(code, "Broken") == 0) {
    int status = code[0] == 'N' ? 404 : 500;
    HTTPD_set_int_variable(h, "HTTP_STATUS", status);
    *rc = status;
    return;
  }
  char attrs[1024];
  snprintf(attrs, sizeof attrs, "%s", var(h, "SERVLET_ATTRIBUTES"));
  for (char* p = attrs; *p; ++p) {
    if (*p == '\t') *p = '|';
  }
  char text[4096];
  snprintf(text, sizeof text, "[servlet name=%s code=%s attrs=%s params=%s]", var(h, "SERVLET_NAME"), code, attrs,
           var(h, "SERVLET_PARAMETERS"));
  unsigned long len = strlen(text);
  long sent = 0;
  HTTPD_set_variable(h, "CONTENT_TYPE", "text/plain", &mode);
  HTTPD_send_data(h, text, &len, &sent);
  HTTPD_set_int_variable(h, "HTTP_STATUS", 200);
  *rc = 200;
}

#ifdef SERVLET_INTSERV
EXPORT void ServletService(HTTPD_HANDLE h, long* rc) { answer(h, rc); }

EXPORT int invokeSSI(const char* name, int* result) {
  *result = name && strcmp(name, "Refused") == 0 ? 1 : 0;
  return 0;
}
#else
EXPORT void servlet(HTTPD_HANDLE h, long* rc) { answer(h, rc); }
#endif
