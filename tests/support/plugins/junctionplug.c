/*
 * A test transmogrifier for junction rewriting. Built against httpdapi.h
 * alone.
 *
 * Its ServerInit step registers the tag table of the rewrite plug-in; a
 * response whose type is text/html or text/css and whose request has a
 * junction prefix (_KZB_REWRITEPLUG_PREFIX) has each block passed through
 * HTTPD_rewrite_urls. At the close a tag the rewriter still carries
 * (_KZB_REWRITEPLUG_TAGBUF, _KZB_REWRITEPLUG_TAGLEN) is sent, so the end of
 * a document is not lost. Other responses pass through unchanged.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "httpdapi.h"

/* Rewrites response blocks as they stream through, with request variables as the only memory
   between calls. jr_open decides once whether a response qualifies and records this in
   _KZB_REWRITEPLUG_ENABLE; jr_write reads that flag for each block, and jr_close flushes what is
   left before it closes the next stream. Since nothing is kept in globals or in the correlator,
   which jr_open returns as NULL, requests do not share state here. */
#define EXPORT __attribute__((visibility("default")))

static const char* var(HTTPD_HANDLE h, const char* name) {
  long n = 0;
  return HTTPD_get_variable(h, name, &n);
}

/* Takes the length by value and hands the call a pointer to this copy, so the caller's own length
   cannot be changed through it. */
static void send(HTTPD_HANDLE h, const char* data, unsigned long n) {
  long rc = 0;
  HTTPD_send_data(h, data, &n, &rc);
}

EXPORT void jr_init(HTTPD_HANDLE h, long* major, long* minor, long* rc) {
  (void)major;
  (void)minor;
  long r = 0;
  /* The attribute list has no count, so the closing NULL marks its end: "a" names one attribute
     here, "img" below names five. */
  HTTPD_register_rewrite_tag(h, &r, "!--", "url", NULL);
  HTTPD_register_rewrite_tag(h, &r, "a", "href", NULL);
  HTTPD_register_rewrite_tag(h, &r, "applet", "archive", "codebase", NULL);
  HTTPD_register_rewrite_tag(h, &r, "area", "href", NULL);
  HTTPD_register_rewrite_tag(h, &r, "base", "href", NULL);
  HTTPD_register_rewrite_tag(h, &r, "blockquote", "cite", NULL);
  HTTPD_register_rewrite_tag(h, &r, "body", "background", NULL);
  HTTPD_register_rewrite_tag(h, &r, "del", "cite", NULL);
  HTTPD_register_rewrite_tag(h, &r, "embed", "pluginspage", NULL);
  HTTPD_register_rewrite_tag(h, &r, "form", "action", NULL);
  HTTPD_register_rewrite_tag(h, &r, "frame", "src", "longdesc", NULL);
  HTTPD_register_rewrite_tag(h, &r, "head", "profile", NULL);
  HTTPD_register_rewrite_tag(h, &r, "input", "src", "usemap", NULL);
  HTTPD_register_rewrite_tag(h, &r, "iframe", "src", "longdesc", NULL);
  HTTPD_register_rewrite_tag(h, &r, "ilayer", "src", "background", NULL);
  HTTPD_register_rewrite_tag(h, &r, "img", "src", "usemap", "lowsrc", "longdesc", "dynsrc", NULL);
  HTTPD_register_rewrite_tag(h, &r, "ins", "cite", NULL);
  HTTPD_register_rewrite_tag(h, &r, "layer", "src", "background", NULL);
  HTTPD_register_rewrite_tag(h, &r, "link", "href", NULL);
  HTTPD_register_rewrite_tag(h, &r, "meta", "url", NULL);
  HTTPD_register_rewrite_tag(h, &r, "object", "data", "classid^java:^javascript:", "codebase", "codepage", "usemap",
                             NULL);
  HTTPD_register_rewrite_tag(h, &r, "q", "cite", NULL);
  HTTPD_register_rewrite_tag(h, &r, "script", "src", NULL);
  HTTPD_register_rewrite_tag(h, &r, "table", "background", NULL);
  HTTPD_register_rewrite_tag(h, &r, "td", "background", NULL);
  HTTPD_register_rewrite_tag(h, &r, "th", "background", NULL);
  HTTPD_register_rewrite_tag(h, &r, "tr", "background", NULL);
  HTTPD_register_rewrite_tag(h, &r, "SPECIAL", "background-image", "url", NULL);
  *rc = 200;
}

/* Compares only the start of the type and ignores case, so "Text/HTML; charset=utf-8" qualifies. A
   missing type does not. */
static int qualifies(const char* type) {
  if (!type) return 0;
  while (*type == ' ' || *type == '\t') ++type;
  return strncasecmp(type, "text/html", 9) == 0 || strncasecmp(type, "text/css", 8) == 0;
}

EXPORT void* jr_open(HTTPD_HANDLE h, long* rc) {
  long r = 0;
  *rc = 0;
  HTTPD_prepare_open(h, &r);
  /* Leaving here keeps *rc at 0 and the flag unset, and the next stream is not opened. */
  if (!var(h, "_KZB_REWRITEPLUG_PREFIX") || !qualifies(var(h, "PROXY_CONTENT_TYPE"))) return NULL;
  HTTPD_set_int_variable(h, "_KZB_REWRITEPLUG_ENABLE", 1);
  HTTPD_open_next_stream(h, &r);
  *rc = 200;
  return NULL;
}

EXPORT void jr_write(HTTPD_HANDLE h, const char* data, unsigned long* length, void* correlator, long* rc) {
  (void)correlator;
  long enable = 0;
  /* Fetched again for each block, because no state is handed over from jr_open. */
  const char* prefix = var(h, "_KZB_REWRITEPLUG_PREFIX");
  if (HTTPD_get_int_variable(h, "_KZB_REWRITEPLUG_ENABLE", &enable) == HTTPD_SUCCESS && enable && prefix) {
    char* out = NULL;
    unsigned long outLength = 0;
    long r = 0;
    /* The result comes back in a buffer that this function must free, on the failure path as well.
       Its length may differ from the input's, hence the separate outLength. */
    HTTPD_rewrite_urls(h, data, length, prefix, &out, &outLength, &r);
    if (r == HTTPD_SUCCESS) {
      send(h, out, outLength);
      free(out);
      *rc = 200;
      return;
    }
    free(out);
    /* One failed block ends rewriting for the rest of the response: this block and the later ones
       are sent as they came. */
    HTTPD_set_int_variable(h, "_KZB_REWRITEPLUG_ENABLE", 0);
  }
  send(h, data, *length);
  *rc = 200;
}

EXPORT void jr_close(HTTPD_HANDLE h, void* correlator, long* rc) {
  (void)correlator;
  long r = 0, carried = 0;
  const char* tag = var(h, "_KZB_REWRITEPLUG_TAGBUF");
  /* The carried bytes must go out before the next stream is closed below. The length comes from
     its own variable, so the tag need not end in a NUL. */
  if (tag && HTTPD_get_int_variable(h, "_KZB_REWRITEPLUG_TAGLEN", &carried) == HTTPD_SUCCESS && carried > 0) {
    send(h, tag, (unsigned long)carried);
  }
  HTTPD_close_next_stream(h, &r);
  *rc = 200;
}

EXPORT void jr_error(HTTPD_HANDLE h, void* correlator, long* rc) {
  (void)h;
  (void)correlator;
  *rc = 200;
}
