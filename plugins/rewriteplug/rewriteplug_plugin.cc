// rewriteplug.so: junction rewriting. Its ServerInit step registers the
// tags and attributes (and the CSS property) that hold URLs; its
// transmogrifier passes each block of an HTML or CSS response whose request
// came through a junction (the request has a junction prefix) through the
// engine's rewriter, which puts the prefix into the page's server-relative
// links. After a failed rewrite the rest of the response passes unchanged.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "httpdapi.h"
#include "plugins/common/step_log.h"

namespace {

constexpr char kPrefixVar[] = "_KZB_REWRITEPLUG_PREFIX";
constexpr char kEnableVar[] = "_KZB_REWRITEPLUG_ENABLE";
constexpr char kTagBufVar[] = "_KZB_REWRITEPLUG_TAGBUF";
constexpr char kTagLenVar[] = "_KZB_REWRITEPLUG_TAGLEN";

// The content types whose links are rewritten, compared over their length.
const char* const kRewrittenTypes[] = {"text/html", "text/css"};

// The tags and the attributes of theirs that hold URLs, registered at start
// in this order. An attribute may name, after "^", value prefixes that are
// not rewritten; "SPECIAL" names a CSS property and its URL function.
struct TagRow {
  const char* tag;
  const char* attributes[5];  // up to the first NULL
};
const TagRow kTagRows[] = {
    {"!--", {"url"}},
    {"a", {"href"}},
    {"applet", {"archive", "codebase"}},
    {"area", {"href"}},
    {"base", {"href"}},
    {"blockquote", {"cite"}},
    {"body", {"background"}},
    {"del", {"cite"}},
    {"embed", {"pluginspage"}},
    {"form", {"action"}},
    {"frame", {"src", "longdesc"}},
    {"head", {"profile"}},
    {"input", {"src", "usemap"}},
    {"iframe", {"src", "longdesc"}},
    {"ilayer", {"src", "background"}},
    {"img", {"src", "usemap", "lowsrc", "longdesc", "dynsrc"}},
    {"ins", {"cite"}},
    {"layer", {"src", "background"}},
    {"link", {"href"}},
    {"meta", {"url"}},
    {"object", {"data", "classid^java:^javascript:", "codebase", "codepage", "usemap"}},
    {"q", {"cite"}},
    {"script", {"src"}},
    {"table", {"background"}},
    {"td", {"background"}},
    {"th", {"background"}},
    {"tr", {"background"}},
    {"SPECIAL", {"background-image", "url"}},
};

bool rewritten(const char* type) {
  while (*type == ' ' || *type == '\t') ++type;
  for (const char* t : kRewrittenTypes) {
    if (strncasecmp(type, t, strlen(t)) == 0) return true;
  }
  return false;
}

// The bytes of an unfinished tag the rewriter carries, sent as they are:
// true when some were sent.
bool sendCarriedTag(HTTPD_HANDLE h) {
  const char* tag = stepVariable(h, kTagBufVar);
  long length = 0;
  if (!tag || HTTPD_get_int_variable(h, kTagLenVar, &length) != HTTPD_SUCCESS || length <= 0) return false;
  stepTrace(h, "rewriteplug: Writedata (rc:%ld)\n", stepSend(h, tag, static_cast<size_t>(length)));
  return true;
}

bool rewriting(HTTPD_HANDLE h) {
  long enable = 0;
  return HTTPD_get_int_variable(h, kEnableVar, &enable) == HTTPD_SUCCESS && enable != 0;
}

}  // namespace

extern "C" {

HTTPD_API void rewriteplug_init(HTTPD_HANDLE h, long* major, long* minor, long* rc) {
  (void)major;
  (void)minor;
  long r = 0;
  for (const TagRow& row : kTagRows) {
    const char* const* a = row.attributes;
    HTTPD_register_rewrite_tag(h, &r, row.tag, a[0], a[1], a[2], a[3], a[4], nullptr);
  }
  *rc = 200;
}

HTTPD_API void* rewriteplug_open(HTTPD_HANDLE h, long* rc) {
  long r = 0;
  *rc = 0;
  HTTPD_prepare_open(h, &r);
  const char* type = stepVariable(h, "PROXY_CONTENT_TYPE");
  if (!stepVariable(h, kPrefixVar) || !type) return nullptr;
  const bool rewrite = rewritten(type);
  stepTrace(h, "rewriteplug: %s URL for this content (%s)\n", rewrite ? "Rewriting" : "Will not rewrite", type);
  if (!rewrite) return nullptr;
  HTTPD_set_int_variable(h, kEnableVar, 1);
  HTTPD_open_next_stream(h, &r);
  *rc = 200;
  return nullptr;
}

HTTPD_API void rewriteplug_write(HTTPD_HANDLE h, const char* data, unsigned long* length, void* correlator, long* rc) {
  (void)correlator;
  const char* prefix = stepVariable(h, kPrefixVar);
  const char* out = data;
  unsigned long outLength = *length;
  char* rewrittenBuffer = nullptr;
  if (prefix && rewriting(h)) {
    unsigned long n = 0;
    long r = 0;
    HTTPD_rewrite_urls(h, data, length, prefix, &rewrittenBuffer, &n, &r);
    stepTrace(h, "Rewriting URL in buffer with prefix %s / rewritten buffer (%lu) return code (%ld)\n", prefix, n, r);
    if (r == HTTPD_SUCCESS) {
      out = rewrittenBuffer;
      outLength = n;
    } else {
      // The rest of the response passes as it comes, behind the bytes the
      // rewriter held back.
      free(rewrittenBuffer);
      rewrittenBuffer = nullptr;
      sendCarriedTag(h);
      HTTPD_set_int_variable(h, kEnableVar, 0);
    }
  }
  stepTrace(h, "rewriteplug: Writedata (rc:%ld)\n", stepSend(h, out, outLength));
  free(rewrittenBuffer);
  *rc = 200;
}

HTTPD_API void rewriteplug_close(HTTPD_HANDLE h, void* correlator, long* rc) {
  (void)correlator;
  // A response that ends inside a tag keeps its tail: the bytes the
  // rewriter still carries go out before the stream closes.
  if (rewriting(h)) sendCarriedTag(h);
  long r = 0;
  HTTPD_close_next_stream(h, &r);
  *rc = 200;
}

HTTPD_API void rewriteplug_error(HTTPD_HANDLE h, void* correlator, long* rc) {
  (void)h;
  (void)correlator;
  *rc = 200;
}

}  // extern "C"
