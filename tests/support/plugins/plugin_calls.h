/* The plug-in calls the test plug-ins share: a request variable set, and
 * reply bytes sent. */
#ifndef QEL_TEST_PLUGIN_CALLS_H
#define QEL_TEST_PLUGIN_CALLS_H

#include <string.h>

#include "httpdapi.h"

static void set(HTTPD_HANDLE h, const char* name, const char* value) {
  long mode = 1;
  HTTPD_set_variable(h, name, value, &mode);
}

static void send(HTTPD_HANDLE h, const char* text) {
  unsigned long len = strlen(text);
  long rc = 0;
  HTTPD_send_data(h, text, &len, &rc);
}

#endif
