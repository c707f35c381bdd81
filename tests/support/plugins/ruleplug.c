/*
 * A test plug-in of the rating-rule handles. Built against httpdapi.h alone.
 *
 * Its Service function runs the operations that the request's X-Rule-Ops
 * header lists, separated by commas, and replies with one line per
 * operation ("<op> rc=<result code> handle=<handle>"):
 *   parse        parses a good rule text; its handle becomes the current one
 *   parsebad     parses a text that is no rule
 *   parseshort   a text of fewer than 13 bytes
 *   parsenull    no text
 *   supply, free the current handle; supply=N, free=N handle N
 *   supplynull, freenull   no handle pointer
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "httpdapi.h"
#include "plugin_calls.h"

#define EXPORT __attribute__((visibility("default")))

static const char kRule[] =
    "(PicsRule-1.0 ( name (rulename \"from a plug-in\") "
    "serviceinfo (name \"http://s.example/v1\" shortname \"S\") filter (pass \"(S.v < 3)\") ))";

EXPORT void rules(HTTPD_HANDLE h, long* rc) {
  long n = 0;
  const char* ops = HTTPD_get_variable(h, "HTTP_X_RULE_OPS", &n);
  char list[512];
  snprintf(list, sizeof list, "%s", ops ? ops : "");
  char reply[4096] = "";
  unsigned long current = 0;
  for (char *save = NULL, *op = strtok_r(list, ",", &save); op; op = strtok_r(NULL, ",", &save)) {
    long result = -1;
    unsigned long handle = current;
    char* number = strchr(op, '=');
    if (number) handle = strtoul(number + 1, NULL, 10);
    if (strcmp(op, "parse") == 0 || strcmp(op, "parsebad") == 0 || strcmp(op, "parseshort") == 0 ||
        strcmp(op, "parsenull") == 0) {
      const char* text = strcmp(op, "parse") == 0        ? kRule
                         : strcmp(op, "parsebad") == 0   ? "(PicsRule-1.0 ( filter (pass \"(S.v <\") ))"
                         : strcmp(op, "parseshort") == 0 ? "(PicsRule-1"
                                                         : NULL;
      unsigned long length = text ? strlen(text) : 0;
      handle = 0;
      HTTPD_parse_rule(h, text, &length, &handle, &result);
      if (result == 0) current = handle;
    } else if (strncmp(op, "supply", 6) == 0) {
      HTTPD_supply_rule(h, strcmp(op, "supplynull") == 0 ? NULL : &handle, &result);
    } else if (strncmp(op, "free", 4) == 0) {
      HTTPD_free_rule(h, strcmp(op, "freenull") == 0 ? NULL : &handle, &result);
    }
    size_t used = strlen(reply);
    snprintf(reply + used, sizeof reply - used, "%s rc=%ld handle=%lu\n", op, result, handle);
  }
  set(h, "CONTENT_TYPE", "text/plain");
  send(h, reply);
  *rc = 200;
}
