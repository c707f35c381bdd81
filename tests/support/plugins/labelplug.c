/*
 * A test plug-in of the content filter's plug-in steps. Built against
 * httpdapi.h alone.
 *
 * pickrule (picsrulelookup): for a request with the header "X-Pick-Rule",
 * parses a rule "from a plug-in" that passes pages rated v < 3 by service
 * S (unlabelled pages fail), supplies it to the request and frees its
 * handle; other requests get no rule.
 *
 * labels (picsdblookup): for the service http://s.example/v1 and a path
 * beginning "/pre/" supplies the preparsed label "v 2" (a path beginning
 * "/pre9/": "v 9"); for "/text/<n>" a PICS-1.1 label text rating v n;
 * other paths, and requests without a site URL, get nothing.
 */
#include <stdio.h>
#include <string.h>

#include "httpdapi.h"

#define EXPORT __attribute__((visibility("default")))

static const char kRule[] =
    "(PicsRule-1.0 ( name (rulename \"from a plug-in\") "
    "serviceinfo (name \"http://s.example/v1\" shortname \"S\" unknown \"FAIL\") filter (pass \"(S.v < 3)\") ))";

EXPORT void pickrule(HTTPD_HANDLE h, long* rc) {
  long n = 0;
  *rc = 0;
  if (!HTTPD_get_variable(h, "HTTP_X_PICK_RULE", &n)) return;
  unsigned long length = strlen(kRule), handle = 0;
  long result = -1;
  HTTPD_parse_rule(h, kRule, &length, &handle, &result);
  if (result == 0) HTTPD_supply_rule(h, &handle, &result);
  long freed = -1;
  HTTPD_free_rule(h, &handle, &freed);
  *rc = result == 0 ? 200 : 0;
}

EXPORT void labels(HTTPD_HANDLE h, long* rc) {
  const char *service = NULL, *site = NULL, *path = NULL;
  long result = -1;
  *rc = 0;
  HTTPD_label_parameters(h, &service, &site, &path, &result);
  if (result != 0 || !service || !site || !path || strcmp(service, "http://s.example/v1") != 0) return;
  char text[2048];
  if (strncmp(path, "/pre/", 5) == 0) {
    snprintf(text, sizeof text, "PVX-PREPARSED1.0 #v 2.00:2.00#");
  } else if (strncmp(path, "/pre9/", 6) == 0) {
    snprintf(text, sizeof text, "PVX-PREPARSED1.0 #v 9.00:9.00#");
  } else if (strncmp(path, "/text/", 6) == 0) {
    snprintf(text, sizeof text, "(PICS-1.1 \"%s\" l r (v %s))", service, path + 6);
  } else {
    return;
  }
  HTTPD_supply_label(h, text, &result);
  *rc = result == 0 ? 200 : 0;
}
