// The request rewrite record.
#include "server/utils/req_rewrite.h"

#include <string.h>

#include "corvlib/pool.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The port after the last ":" is exactly 443 or 9443.
bool tlsPort(const char* text) {
  // Using the last colon and comparing the whole rest means "host:4430" does not count, and
  // neither does "host:443/path".
  const char* colon = strrchr(text, ':');
  return colon && (strcmp(colon + 1, "443") == 0 || strcmp(colon + 1, "9443") == 0);
}

}  // namespace

HTReqRewrite* HTReqRewrite_record(LTHD* lthd) {
  if (!lthd) lthd = HTThreadCtx_current();
  return &lthd->HTReqRewrite;
}

void HTReqRewrite_reset(LTHD* lthd) { *HTReqRewrite_record(lthd) = HTReqRewrite{}; }

// The text is copied into the request pool, so the caller's buffer may change afterwards. The raw
// flag is left as it was.
char* HTReqRewrite_setUrl(LTHD* lthd, const char* text) {
  if (!text || !*text) return nullptr;
  HTReqRewrite* r = HTReqRewrite_record(lthd);
  char* url;
  if (strstr(text, "://")) {
    url = HTPool_strdup(text, lthd);
  } else {
    url = HTPool_concat(lthd, tlsPort(text) ? "https://" : "http://", text, static_cast<char*>(nullptr));
  }
  r->url = url;
  // The data is a cursor that HTReqRewrite_firstToken moves through this same buffer; the length
  // stays that of the whole text, even after tokens are cut.
  r->data = url;
  r->length = strlen(url);
  r->set = 1;
  return nullptr;
}

int HTReqRewrite_isSet(LTHD* lthd) { return HTReqRewrite_record(lthd)->set; }

void HTReqRewrite_setRaw(LTHD* lthd) { HTReqRewrite_record(lthd)->raw = 1; }

char* HTReqRewrite_firstToken(LTHD* lthd) {
  HTReqRewrite* r = HTReqRewrite_record(lthd);
  if (!r->data || !r->url) return nullptr;
  // The data always lies inside the text set; a NUL or its end stops a scan.
  char* end = r->url + r->length;
  char* p = r->data;
  while (p < end && isBlank(*p)) ++p;
  if (p >= end || *p == '\0') {
    r->data = nullptr;
    return nullptr;
  }
  char* token = p;
  while (p < end && *p != '\0' && !isBlank(*p)) ++p;
  if (p < end && isBlank(*p)) {
    *p++ = '\0';
    while (p < end && isBlank(*p)) ++p;
  }
  // Null marks the end, so the call after the last token returns null at once.
  r->data = p < end && *p != '\0' ? p : nullptr;
  return token;
}

char* HTReqRewrite_getText(LTHD* lthd) {
  HTReqRewrite* r = HTReqRewrite_record(lthd);
  if (!r->set || !r->url) return nullptr;
  if (!r->raw) return HTPool_strdup(r->url, lthd);
  char* copy = static_cast<char*>(HTPool_alloc(r->length + 1, lthd));
  // Turns the cuts made by HTReqRewrite_firstToken back into blanks; each cut replaced one blank,
  // so the length still fits.
  for (size_t i = 0; i < r->length; ++i) copy[i] = r->url[i] == '\0' ? ' ' : r->url[i];
  copy[r->length] = '\0';
  return copy;
}

void HTReqRewrite_deferHost(LTHD* lthd, int flag) { HTReqRewrite_record(lthd)->deferHost = flag; }
