// Request parsing.
#include "server/proxy/request/request_parse.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "corvlib/accept.h"
#include "corvlib/htfields.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/input.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/respheader.h"
#include "corvlib/socket.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/request/request_settings.h"
#include "server/proxy/request/request_state.h"
#include "server/rca/rca.h"
#include "server/streams/chunked.h"
#include "server/streams/range.h"
#include "server/utils/hbuf.h"
#include "server/utils/instance_tag.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"
#include "server/utils/time_parsers.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_PARSE;
constexpr HTTraceComponent kTraceBuf = HT_TRACE_HEADERBUF;

// ---- Limits of the request's configuration (0 = no limit) ----

// LimitRequestBody in bytes.
int64_t limitRequestBody(LTHD* lthd) {
  if (!lthd || !lthd->runtimeConfig) return 0;
  return std::max<int64_t>(lthd->runtimeConfig->limitRequestBody, 0);
}
// LimitRequestFields.
int limitRequestFields(LTHD* lthd) {
  return lthd && lthd->runtimeConfig ? std::max(lthd->runtimeConfig->limitRequestFields, 0) : 0;
}
// LimitRequestFieldSize in bytes.
size_t limitRequestFieldSize(LTHD* lthd) {
  if (!lthd || !lthd->runtimeConfig || lthd->runtimeConfig->limitRequestFieldSize <= 0) return 0;
  return static_cast<size_t>(lthd->runtimeConfig->limitRequestFieldSize);
}

// ---- Small text helpers ----

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A whole value of decimal digits (no sign, no blanks, no overflow).
bool strictNumber(const char* text, int64_t* value) {
  if (!text || !*text) return false;
  size_t n = strlen(text);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto [end, ec] = std::from_chars(text, text + n, *value);
  return ec == std::errc{} && end == text + n;
}

// A number of an advisory directive (max-age=..., the loop counter): a
// decimal number with an optional sign at the start, saturated at the ends
// of the range; 0 when there is none.
int64_t advisoryNumber(const char* text) {
  if (!text) return 0;
  return strtoll(text, nullptr, 10);
}

// The number after the first "=" of a directive, 0 without one.
int64_t numberAfterEquals(const char* element) {
  const char* eq = strchr(element, '=');
  return eq ? advisoryNumber(eq + 1) : 0;
}

// Host part of an absolute URL ("scheme://[user@]host[:port]/..."), without
// the user part, as a pool text; NULL for a path or an empty host.
char* urlHost(const char* url, LTHD* lthd) {
  const char* sep = strstr(url, "://");
  if (!sep) return nullptr;
  const char* host = sep + 3;
  size_t n = strcspn(host, "/?#");
  std::string_view h(host, n);
  size_t at = h.rfind('@');
  if (at != std::string_view::npos) h.remove_prefix(at + 1);
  if (h.empty()) return nullptr;
  return HTPool_strndup(h.data(), h.size(), lthd);
}

// Position of the port colon of a "host[:port]" text, or npos. A colon
// inside an IPv6 literal ("[::1]") is not a port colon.
size_t portColon(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return colon;
  size_t bracket = hostport.rfind(']');
  if (!hostport.empty() && hostport.front() == '[' && (bracket == std::string_view::npos || bracket > colon)) {
    return std::string_view::npos;
  }
  return colon;
}

// Simplifies the path of a request argument: the whole text for a path, the
// part after the host for an absolute URL. Empty steps are collapsed as
// well ("a//b" is "a/b"), as the file system reads them: the mapping and
// protection rules must see the path that a file would be found under.
void simplifyArgument(char* arg) {
  if (!arg) return;
  char* path = arg;
  if (char* sep = strstr(arg, "://")) {
    path = strchr(sep + 3, '/');
    if (!path) return;
  }
  HTUrl_collapseSlashes(path);
  HTUrl_simplify(path);
}

// ---- The connection ----

void persistUp(SessionInfo* s) {
  if (s && s->keepAlive == HT_KA_UNDECIDED) {
    s->keepAlive = HT_KA_PERSIST;
    HTConn_persistentUp();
  }
}

void persistDown(SessionInfo* s, int state) {
  if (!s) return;
  if (s->keepAlive == HT_KA_PERSIST) HTConn_persistentDown();
  if (s->keepAlive != HT_KA_CLOSE || state == HT_KA_CLOSE) s->keepAlive = state;
}

// ---- One request being parsed ----

struct Parse {
  LTHD* lthd;
  STHD* sthd;
  HTRqstObj* req;
  const HTRqstSettings* cfg;
  bool acceptHtml = false;   // the client named text/html (or the proxy set the types)
  bool acceptPlain = false;  // ... text/plain
  bool sawLength = false;    // a Content-Length was taken
  bool bothFramings = false;  // Content-Length and Transfer-Encoding both came
  bool stop = false;         // end the header section here

  // Marks of the line in hand, set by its row and its handler.
  bool handled = false;
  bool local = false;
  bool conditional = false;
  bool noEnv = false;
  char* name = nullptr;   // pool copy of the header name
  char* value = nullptr;  // pool copy of the value, blanks cut at both ends
};

// Refuses the request: status, error page, no body, and the connection
// closes after the reply (the rest of the request may still be unread).
void refuse(Parse& p, int status) {
  LTHD* l = p.lthd;
  l->HTOut.status = status;
  l->HTErrorInfo = status == 414   ? HT_ERRINFO_URI_TOO_LONG
                   : status == 431 ? HT_ERRINFO_HEADERS_TOO_LARGE
                                   : HT_ERRINFO_BAD_REQUEST;
  p.req->refused = 1;
  persistDown(l->session, HT_KA_CLOSE);
  p.stop = true;
}

// Credentials of Authorization and Proxy-Authorization: the first field is
// the scheme, the second the credentials; with both present the scheme's
// number and the credentials are stored, else the line is only traced.
void takeCredentials(Parse& p, int* scheme, char** credentials, const char* invalidTrace) {
  char* cur = HTPool_strdup(p.value, p.lthd);
  char* s = HTStr_nextField(&cur);
  char* c = HTStr_nextField(&cur);
  if (!s || !*s || !c || !*c) {
    HTTRACE(kTrace, "%s", invalidTrace);
    return;
  }
  *scheme = HTAuthScheme_number(s);
  *credentials = c;
}

bool cachingApplies(const Parse& p) {
  return p.cfg->caching && !(p.req->method == HT_METHOD_CONNECT && p.cfg->sslTunneling);
}

void appendTags(HTList** list, char* value) {
  char* cur = value;
  while (char* tag = HTRqst_nextEntityTag(&cur)) {
    if (!*list) *list = HTList_new();
    HTList_append(*list, tag);
  }
}

// ---- Header handlers ----

void onAccept(Parse& p) {
  for (const char* at = strstr(p.value, "*/*"); at; at = strstr(at + 3, "*/*")) {
    if (at[3] != ';') {
      HTTRACE(kTrace, "Accept...... any MIME type.\n");
      p.req->anyType = 1;
      p.req->anyTypeConverter = HTPresentConverter;
      return;
    }
  }
  char* cur = p.value;
  char* item;
  double q, mxs, mxb;
  while (HTRqst_nextItem(&cur, &item, &q, &mxs, &mxb)) {
    HTQuality* quality = HTQuality_make(q, mxs, mxb, p.lthd);
    const char* from = strcmp(item, "www/source") == 0 ? "*/*" : item;
    HTAccept_addConversion(p.req->conversions, from, "www/present", HTPresentConverter, quality, p.lthd);
    if (HTKeyword_compare(item, "TEXT/HTML") == 0) p.acceptHtml = true;
    if (HTKeyword_compare(item, "TEXT/PLAIN") == 0) p.acceptPlain = true;
  }
}

template <HTAcceptItem* (*add)(HTList*, const char*, double, LTHD*)>
void onPreference(Parse& p, HTList* list) {
  char* cur = p.value;
  char* item;
  double q, mxs, mxb;
  while (HTRqst_nextItem(&cur, &item, &q, &mxs, &mxb)) add(list, item, q, p.lthd);
}
void onAcceptEncoding(Parse& p) { onPreference<HTAccept_addEncoding>(p, p.req->encodings); }
void onAcceptLanguage(Parse& p) { onPreference<HTAccept_addLanguage>(p, p.req->languages); }
void onAcceptCharset(Parse& p) { onPreference<HTAccept_addCharset>(p, p.req->charsets); }

void onAuthorization(Parse& p) {
  p.req->authorization = p.value;
  takeCredentials(p, &p.req->authScheme, &p.lthd->HTAuthParams, "Invalid..... Authorization: field (ignored)\n");
}

void onProxyAuthorization(Parse& p) {
  if (!p.cfg->forwardProxyAuthHeader) p.local = true;
  takeCredentials(p, &p.lthd->HTProxyAuthScheme, &p.lthd->HTProxyAuthParams,
                  "Invalid..... Proxy-Authorization: field (ignored).\n");
}

// No-cache of Cache-Control and Pragma.
void noCache(Parse& p, const char* ignoredTrace) {
  if (p.cfg->proxyIgnoreNoCache) {
    HTTRACE(kTrace, "%s", ignoredTrace);
  } else {
    p.lthd->HTNoCache = 1;
  }
}

void onCacheControl(Parse& p) {
  if (p.cfg->ignoreClientSideCacheControl) return;
  LTHD* l = p.lthd;
  char* cur = p.value;
  while (char* e = HTStr_nextLine(&cur)) {
    if (HTKeyword_ncompare(e, "NO-CACHE", 8) == 0) {
      noCache(p, "No-Cache.... no-cache IGNORED.\n");
    } else if (HTKeyword_ncompare(e, "NO-STORE", 8) == 0) {
      l->HTNoCache = l->HTNoStore = l->HTNoStoreReply = l->HTNoStoreCache = 1;
    } else if (HTKeyword_ncompare(e, "NO-TRANSFORM", 12) == 0) {
      // Nothing to do: the engine never transforms a request body.
    } else if (HTKeyword_ncompare(e, "MAX-AGE", 7) == 0) {
      if (strchr(e, '=')) {
        l->HTReqMaxAge = numberAfterEquals(e);
        l->HTReqMaxAgeSet = 1;
      }
    } else if (HTKeyword_ncompare(e, "MAX-STAL", 8) == 0) {
      l->HTReqMaxStale = numberAfterEquals(e);
      l->HTReqMaxStaleSet = 1;
    } else if (HTKeyword_ncompare(e, "MIN-FRES", 8) == 0) {
      l->HTReqMinFresh = numberAfterEquals(e);
      l->HTReqMinFreshSet = 1;
    } else if (HTKeyword_ncompare(e, "ONLY-IF-CACHED", 14) == 0) {
      l->HTReqOnlyIfCached = 1;
    }
  }
}

void onPragma(Parse& p) {
  if (p.cfg->ignoreClientSideCacheControl) return;
  char* cur = p.value;
  while (char* e = HTStr_nextLine(&cur)) {
    if (HTKeyword_ncompare(e, "NO-CACHE", 8) == 0) {
      noCache(p, "Pragma...... no-cache IGNORED.\n");
    } else {
      HTTRACE(kTrace, "Unknown..... pragma ignored: %s\n", e);
    }
  }
}

void onConnection(Parse& p) {
  char* cur = p.value;
  while (char* e = HTStr_nextLine(&cur)) {
    if (HTKeyword_ncompare(e, "KEEP-ALIVE", 10) == 0 || HTKeyword_ncompare(e, "CLOSE", 5) == 0) {
      p.req->connectionToken = e;
    } else {
      HTConnToken_add(e, p.lthd);
    }
  }
}

void onProxyConnection(Parse& p) {
  if (p.cfg->proxyPersistence) {
    p.req->connectionToken = p.value;
  } else if (HTKeyword_ncompare(p.value, "KEEP-ALIVE", 10) == 0) {
    HTTRACE(kTrace, "No support for persist conn\n");
    persistDown(p.lthd->session, HT_KA_CLOSE);
  }
}

void onContentLength(Parse& p) {
  HTRqstObj* r = p.req;
  if (p.sawLength) {
    HTTRACE(kTrace, "Duplicate CL/CL headers in the request. return 400\n");
    refuse(p, 400);
    return;
  }
  if (r->transferCoded) {
    HTTRACE(kTrace, "Duplicate CL/T-E headers in the request, drop CL.\n");
    p.local = p.handled = true;
    p.bothFramings = true;
    return;
  }
  int64_t length;
  if (!strictNumber(p.value, &length)) {
    HTTRACE(kTrace, "Invalid..... Content-Length: \"%s\", return 400\n", p.value);
    refuse(p, 400);
    return;
  }
  r->contentLength = length;
  r->hasContentLength = 1;
  p.sawLength = true;
  int64_t limit = limitRequestBody(p.lthd);
  if (limit > 0 && length > limit) {
    HTTRACE(kTrace, "Content-Length %lld > the limit %lld\n", static_cast<long long>(length),
            static_cast<long long>(limit));
    refuse(p, 400);
  }
}

// Several Transfer-Encoding lines are one list of codings, in their order:
// the request's value joins them. A lone "identity" is no transfer coding.
void onTransferEncoding(Parse& p) {
  HTRqstObj* r = p.req;
  r->transferEncoding =
      r->transferEncoding ? HTPool_concat(p.lthd, r->transferEncoding, ", ", p.value, nullptr) : p.value;
  if (HTKeyword_compare(r->transferEncoding, "identity") == 0) return;
  r->transferCoded = 1;
  if (p.sawLength) {
    HTTRACE(kTrace, "Transfer-Encoding.. Duplidate T-E/CL headers, remove CL header.\n");
    r->hasContentLength = 0;
    r->contentLength = 0;
    HTHbuf_deleteAll("Content-Length:", p.lthd);
    p.bothFramings = true;
  }
}

// After the header section: a transfer-coded body ends only with a last
// chunk, so a list whose last coding is not chunked leaves its end unknown
// and the request is refused. A body framed by both headers, or by a
// Transfer-Encoding in an HTTP/1.0 request, may be framed otherwise by
// whoever sent it here: the connection ends after the reply, so that no
// byte after this body is ever taken for the next request.
void checkFraming(Parse& p) {
  HTRqstObj* r = p.req;
  LTHD* l = p.lthd;
  if (!r->transferCoded) return;
  if (!RChunk_parse(r->transferEncoding, l)) {
    HTTRACE(kTrace, "Transfer-Encoding.. \"%s\" does not end with chunked, return 400\n", r->transferEncoding);
    refuse(p, 400);
    return;
  }
  bool http10 = l->HTClientProtocolMajor < 1 || (l->HTClientProtocolMajor == 1 && l->HTClientProtocolMinor == 0);
  if (p.bothFramings || http10) {
    HTTRACE(kTrace, "Transfer-Encoding.. framing %s; close after this request\n",
            p.bothFramings ? "with Content-Length too" : "in an HTTP/1.0 request");
    persistDown(l->session, HT_KA_CLOSE);
  }
}

void onContentType(Parse& p) {
  char* v = p.value;
  size_t n = strcspn(v, "; \t");
  char* params = v + n;
  while (*params == ';' || isBlank(*params)) ++params;
  v[n] = '\0';
  if (*v) p.req->contentType = HTToken_for(v);
  p.req->contentTypeParams = *params ? params : nullptr;
}

void onContentRange(Parse& p) {
  HTContentRange* cr = HTRange_parseContentRange(p.value, p.lthd);
  if (cr) p.req->contentRange = *cr;
  if (!cr || cr->invalid) HTTRACE(kTrace, "Invalid..... Content-Range: field (ignored).\n");
}

void onCookie(Parse& p) {
  if (p.cfg->logFormatCombined) p.lthd->HTCookie = p.value;
}

void onExpect(Parse& p) {
  char* cur = p.value;
  while (char* e = HTStr_nextLine(&cur)) {
    if (HTKeyword_ncompare(e, "100-CONTINUE", 12) == 0) {
      p.lthd->HTExpectContinue = 1;
    } else {
      p.lthd->HTExpectFailed = 1;
    }
  }
}

void onFrom(Parse& p) {
  p.req->from = p.value;
  if (p.cfg->proxyFrom) p.local = p.handled = true;
}

void onHost(Parse& p) {
  HTRqstObj* r = p.req;
  r->hostPresent = 1;
  size_t colon = portColon(p.value);
  if (colon != std::string_view::npos) {
    r->hostPort = HTPool_strdup(p.value + colon, p.lthd);
    p.value[colon] = '\0';
  }
  r->host = p.value;
  if (!p.lthd->HTReqHost || !*p.lthd->HTReqHost) p.lthd->HTReqHost = p.value;
}

void onIfModifiedSince(Parse& p) {
  p.lthd->HTIfModifiedSince = parse_http_time(p.value);
  p.lthd->HTIfModifiedSinceSet = 1;
}

void onIfMatch(Parse& p) {
  if (p.sthd) appendTags(&p.sthd->rq.ifMatch, p.value);
}

void onIfNoneMatch(Parse& p) {
  if (p.sthd) appendTags(&p.sthd->rq.ifNoneMatch, p.value);
}

void onIfRange(Parse& p) {
  if (!p.sthd || !cachingApplies(p)) return;
  if (p.value[0] == '"' || strncmp(p.value, "W/", 2) == 0) {
    appendTags(&p.sthd->rq.ifRangeTags, p.value);
  } else {
    p.sthd->rq.ifRangeDate = parse_http_time(p.value);
  }
}

void onIfUnmodifiedSince(Parse& p) {
  if (p.sthd) p.sthd->rq.ifUnmodifiedSince = parse_http_time(p.value);
}

void onMaxForwards(Parse& p) {
  int64_t n;
  if (!strictNumber(p.value, &n) || n > LONG_MAX) {
    HTTRACE(kTrace, "Invalid..... Max-Forwards: \"%s\", return 400\n", p.value);
    refuse(p, 400);
    return;
  }
  if (HTRequestCoreState* core = HTRequestCore_state(p.lthd)) core->maxForwards = static_cast<long>(n);
}

void onNegotiate(Parse& p) {
  p.lthd->HTNegotiate = 1;
  HTTRACE(kTrace, "Client...... requested content-negotiation; will force a revalidate.\n");
}

void onRange(Parse& p) {
  if (!cachingApplies(p)) return;
  char* cur = p.value;
  bool made = false;
  while (char* item = HTStr_nextLine(&cur)) {
    int kind;
    int64_t first, last;
    if (!HTRange_parse(item, &first, &last, &kind, p.lthd)) {
      HTRange_done(p.lthd);
      break;
    }
    if (!made) {
      HTRange_newList(p.lthd);
      made = true;
    }
    HTRange_add(first, last, kind, p.lthd);
  }
}

void onReferer(Parse& p) { p.lthd->HTReferer = p.value; }
void onUserAgent(Parse& p) { p.lthd->HTUserAgent = p.value; }
void onTE(Parse& p) { p.req->tePresent = 1; }
void onVia(Parse& p) { p.lthd->HTReqVia = p.value; }
void onArrayRequest(Parse& p) { p.lthd->HTFromArrayPeer = 1; }

void onTimeStamp(Parse& p) {
  if (p.cfg->timeStamp == HT_TIMESTAMP_REQUEST) p.lthd->HTTimeStampWanted = 1;
}

// ---- The header table ----

enum RowMarks : unsigned {
  KEPT = 0,
  LOCAL = 1,        // not forwarded
  CONDITIONAL = 2,  // forwarded only with the client's conditions
  NOENV = 4,        // not offered to CGI programs as HTTP_ variable
  HANDLED = 8,      // not offered to HTHbuf_mayForward
};

struct HeaderRow {
  const char* name;
  void (*handle)(Parse&);
  unsigned marks;
};

// Hop-by-hop headers and headers the outgoing request builder writes itself
// are local; the client's conditions go only with a conditional request.
constexpr HeaderRow kHeaders[] = {
    {"$JXPR", nullptr, LOCAL | HANDLED},
    {"$JXRA", nullptr, LOCAL | HANDLED},
    {"$JXRH", nullptr, LOCAL | HANDLED},
    {"$JXSP", nullptr, LOCAL | HANDLED},
    {"$JXSN", nullptr, LOCAL | HANDLED},
    {"$JXSC", nullptr, LOCAL | HANDLED},
    {"$JXCS", nullptr, LOCAL | HANDLED},
    {"$JXSI", nullptr, LOCAL | HANDLED},
    {"$JXCC", nullptr, LOCAL | HANDLED},
    {"$JXIS", nullptr, LOCAL | HANDLED},
    {"$JXAT", nullptr, LOCAL | HANDLED},
    {"$JXRU", nullptr, LOCAL | HANDLED},
    {"Accept", onAccept, KEPT},
    {"Accept-Encoding", onAcceptEncoding, KEPT},
    {"Accept-Language", onAcceptLanguage, KEPT},
    {"Accept-Charset", onAcceptCharset, KEPT},
    {"Authorization", onAuthorization, KEPT},
    {"Cache-Control", onCacheControl, KEPT},
    {"Connection", onConnection, LOCAL | HANDLED},
    {"Content-Length", onContentLength, NOENV},
    {"Content-Type", onContentType, LOCAL | NOENV | HANDLED},
    {"Content-Range", onContentRange, NOENV},
    {"Cookie", onCookie, KEPT},
    {"Expect", onExpect, KEPT},
    {"From", onFrom, KEPT},
    {"Host", onHost, LOCAL | HANDLED},
    {"If-Modified-Since", onIfModifiedSince, LOCAL | HANDLED},
    {"If-Match", onIfMatch, CONDITIONAL},
    {"If-None-Match", onIfNoneMatch, CONDITIONAL},
    {"If-Range", onIfRange, CONDITIONAL},
    {"If-Unmodified-Since", onIfUnmodifiedSince, CONDITIONAL},
    {"Keep-Alive", nullptr, LOCAL | HANDLED},
    {"Upgrade", nullptr, LOCAL | HANDLED},
    {"Max-Forwards", onMaxForwards, LOCAL | HANDLED},
    {"Negotiate", onNegotiate, KEPT},
    {"Pragma", onPragma, KEPT},
    {"Proxy-Authorization", onProxyAuthorization, HANDLED},
    {"Proxy-Connection", onProxyConnection, LOCAL | HANDLED},
    {"Range", onRange, CONDITIONAL},
    {"Request-Range", nullptr, CONDITIONAL},
    {"Referer", onReferer, KEPT},
    {"TE", onTE, LOCAL | HANDLED},
    {"TS-", onTimeStamp, KEPT},
    {"Transfer-Encoding", onTransferEncoding, KEPT},
    {"User-Agent", onUserAgent, LOCAL | HANDLED},
    {"Via", onVia, LOCAL | HANDLED},
    {"X-QEL_RCA_REQUEST", onArrayRequest, KEPT},
};

const HeaderRow* findRow(const char* name) {
  for (const HeaderRow& row : kHeaders) {
    if (HTKeyword_compare(row.name, name) == 0) return &row;
  }
  return nullptr;
}

// The server's own loop tag: a header named by the instance tag.
void onLoopTag(Parse& p) {
  p.local = p.handled = true;
  int64_t n = advisoryNumber(p.value);
  if (n <= 0) {
    n = std::max<int64_t>(n, INT_MIN + 1);
    p.lthd->HTLoopCount = static_cast<int>(n - 1);
    HTTRACE(kTrace, "QELPROXY break loop = %d, set 400 error & break from loop.\n", static_cast<int>(n));
    refuse(p, 400);
  } else if (n <= 8) {
    p.lthd->HTLoopCount = static_cast<int>(n - 1);
  } else {
    p.lthd->HTLoopCount = 0;
  }
}

// Handles one header line, the last line of HTHbuf. `line` is that line.
void handleHeader(Parse& p, const char* line) {
  LTHD* l = p.lthd;
  // The name ends at the first colon; a blank inside it, an empty name or
  // no colon at all is a malformed line.
  const char* colon = strchr(line, ':');
  const char* blank = strpbrk(line, " \t");
  if (!colon || colon == line || (blank && blank < colon)) {
    HTTRACE(kTrace, "Could not find colon in the header or space in the header name.\n");
    refuse(p, 400);
    return;
  }
  if (!HTStr_isToken(line, static_cast<size_t>(colon - line))) {
    HTTRACE(kTrace, "Client...... sent a header name that is not a token, return 400\n");
    refuse(p, 400);
    return;
  }
  p.handled = p.local = p.conditional = p.noEnv = false;
  p.name = HTPool_strndup(line, static_cast<size_t>(colon - line), l);
  const char* v = colon + 1;
  while (isBlank(*v)) ++v;
  p.value = HTStr_trim(HTPool_strdup(v, l));
  if (!*p.value) HTTRACE(kTrace, "Client..... sent a bad %s header (ignored).\n", p.name);

  const char* tag = HTInstanceTag_get();
  if (tag && strncasecomp(p.name, tag, HTInstanceTag_length()) == 0) {
    onLoopTag(p);
  } else if (const HeaderRow* row = findRow(p.name)) {
    p.local = row->marks & LOCAL;
    p.conditional = row->marks & CONDITIONAL;
    p.noEnv = row->marks & NOENV;
    p.handled = row->marks & HANDLED;
    if (row->handle) row->handle(p);
  }

  if (p.local) {
    HTHbuf_markLocal(l);
  } else if (p.conditional) {
    HTHbuf_markConditional(l);
  }
  if (p.noEnv) HTHbuf_markNoEnv(l);
  if (p.stop) return;
  if (p.cfg->proxying && !p.handled && !HTHbuf_mayForward(line, l)) {
    HTTRACE(kTrace, "Not......... proxying header %s.\n", p.name);
    HTHbuf_markLocal(l);
  }
}

// A line the parser cannot take as text: a NUL or a CR inside it.
bool garbled(const char* line, size_t length) { return strlen(line) != length || strchr(line, '\r'); }

void addPresentDefaults(Parse& p, const char* const* types, double q) {
  HTQuality* quality = HTQuality_make(q, 0, 0, p.lthd);
  for (; *types; ++types) {
    HTAccept_addConversion(p.req->conversions, *types, "www/present", HTPresentConverter, quality, p.lthd);
  }
}

// A cache array in which another member owns the URL of a proxy request
// relays the request to it unchanged.
void arrayRelay(Parse& p) {
  LTHD* l = p.lthd;
  l->HTForwardToOwner = 0;
  SessionInfo* s = l->session;
  if (!s || s->conn.port == HTRCA_myPort() || s->conn.kind == HT_LISTENER_ADMIN || HTRCA_pathConfig() < 3 ||
      p.req->method != HT_METHOD_GET || !l->HTReqArg) {
    return;
  }
  // Only proxy requests have an owner: this engine's own pages and
  // documents ("/Usage/RCA") are served here.
  if (strncasecomp(l->HTReqArg, "http://", 7) != 0) return;
  char* owner = nullptr;
  if (!HTRCA_getOwnerAddress(l->HTReqArg, &owner, l)) return;
  char* backup = nullptr;
  if (HTRCA_enterMember(l->HTRCAOwnerIndex, &backup)) {
    l->HTOwnerAddress = owner;
  } else {
    l->HTRCAOwnerIndex = -1;
    if (!backup) return;
    l->HTOwnerAddress = HTPool_strdup(backup, l);
    HTTRACE(kTrace, "RCA ....... pick up backup server %s as RCA node\n", backup);
  }
  // The relay writes its own request line ahead of the header lines as
  // received.
  l->HTForwardToOwner = 1;
}

// The header section.
void readHeaders(Parse& p, HTBuffer* input, size_t lineLimit) {
  LTHD* l = p.lthd;
  int fields = limitRequestFields(l);
  int count = 0;
  size_t section = 0;
  for (;;) {
    int r;
    size_t length;
    char* line = HTRqstObj_readHeaderLine(input, lineLimit, l, &r, &length);
    if (!line) {
      if (r == HT_INPUT_TOOLONG) {
        HTTRACE(kTrace, "Header line longer than %zu bytes, return 431\n", lineLimit);
        refuse(p, 431);
      } else {
        // The input ended (the client closed or half-closed, the input timer
        // shut the socket, or a read failed) before the blank line that ends
        // the section: the head is unfinished, and a cut-off request must not
        // be acted on or forwarded as if it were whole.
        HTTRACE(kTrace, "Client...... ended the input inside the header section, return 400\n");
        refuse(p, 400);
      }
      return;
    }
    if (length == 0) return;
    if (fields > 0 && count >= fields) {
      // One line more than the limit allows: the rest of the section is not
      // read, and the connection closes after the refusal.
      HTTRACE(kTrace, "Too Many headers, %d recieved. Will quit handling headers.\n", count + 1);
      refuse(p, 431);
      return;
    }
    section += length + 2;
    if (section > HT_HEADER_SECTION_CAP) {
      HTTRACE(kTrace, "Header section over %d bytes, return 431\n", HT_HEADER_SECTION_CAP);
      refuse(p, 431);
      return;
    }
    ++count;
    if (garbled(line, length)) {
      HTTRACE(kTrace, "Client...... sent a header line with a NUL or CR, return 400\n");
      refuse(p, 400);
      return;
    }
    HTHbuf_addLine(line, l);
    if (l->HTForwardToOwner) continue;
    handleHeader(p, l->HTHbuf.tail->text);
    if (p.stop) return;
  }
}

// The request line; false when the request ends here (end of input, or a
// line over the limit: *result tells).
bool readRequestLine(Parse& p, HTBuffer* input, size_t lineLimit, char** lineOut, int* result) {
  LTHD* l = p.lthd;
  size_t blanks = 0;
  for (;;) {
    size_t length;
    char* line = HTRqstObj_readRequestLine(input, lineLimit, l, result, &length);
    if (!line) return false;
    if (length > 0) {
      *lineOut = line;
      if (garbled(line, length)) {
        HTTRACE(kTrace, "Client...... sent a request line with a NUL or CR, return 400\n");
        refuse(p, 400);
      }
      return true;
    }
    HTTRACE(kTrace, "Client...... sent a blank line\n");
    blanks += 2;
    if (blanks > HT_HEADER_SECTION_CAP) {
      *lineOut = line;
      refuse(p, 400);
      return true;
    }
  }
}

}  // namespace

// ---- Rqst ----

HTRqstObj* Rqst(HTBuffer* input, LTHD* lthd) {
  if (!lthd) return nullptr;
  Parse p{};
  p.lthd = lthd;
  p.sthd = HTSthd(lthd);
  p.cfg = HTRqst_settings(lthd);
  SessionInfo* session = lthd->session;

  // Loop counter, request object, reason.
  lthd->HTLoopCount = p.cfg->breakRequestLoop < 0 ? -1 : p.cfg->breakRequestLoop;
  p.req = HTRqstObj_create(lthd);
  if (p.sthd) p.sthd->rq.request = p.req;
  lthd->HTReason = 0;
  size_t fieldSize = limitRequestFieldSize(lthd);

  // The request line (blank lines before it are skipped).
  char* line = nullptr;
  int result = HT_INPUT_OK;
  size_t requestLineLimit = fieldSize ? std::min<size_t>(fieldSize, HT_REQUEST_LINE_CAP) : HT_REQUEST_LINE_CAP;
  if (!readRequestLine(p, input, requestLineLimit, &line, &result)) {
    if (result == HT_INPUT_TOOLONG) {
      HTTRACE(kTrace, "Request line longer than %zu bytes, return 414\n", requestLineLimit);
      refuse(p, 414);
      return p.req;
    }
    HTRqstObj_delete(p.req, lthd);
    if (p.sthd) p.sthd->rq.request = nullptr;
    return nullptr;
  }
  if (p.stop) return p.req;

  // Method, argument and protocol.
  lthd->HTReqLine = HTPool_strdup(line, lthd);
  char* cur = HTPool_strdup(line, lthd);
  char* method = HTStr_nextField(&cur);
  char* arg = HTStr_nextField(&cur);
  char* protocol = HTStr_nextField(&cur);
  char* extra = HTStr_nextField(&cur);
  if (!method) {
    refuse(p, 400);
    return p.req;
  }
  int m = HTMethodTab_number(method);
  p.req->method = p.req->methodReceived = p.req->methodToSend = m;
  lthd->HTReqMethodText = method;
  if (arg) {
    lthd->HTReqArg = HTPool_strdup(arg, lthd);
    lthd->HTReqArgAsSent = HTPool_strdup(arg, lthd);
    lthd->HTIncomingUrl = lthd->HTReqArgAsSent;  // the URL before any mapping rule
    if (char* host = urlHost(arg, lthd)) {
      size_t colon = portColon(host);
      if (colon != std::string_view::npos) host[colon] = '\0';
      if (*host) lthd->HTReqHost = host;
    }
  }
  bool given = protocol && HTKeyword_ncompare(protocol, "HTTP/", 5) == 0;
  if (protocol) {
    strncpy(lthd->HTClientProtocol, protocol, sizeof lthd->HTClientProtocol - 1);
    lthd->HTClientProtocol[sizeof lthd->HTClientProtocol - 1] = '\0';
  }

  // A proxy takes any type for a path or a URL; a URL's scheme is lower-cased.
  if (p.cfg->proxying && arg) {
    char* a = lthd->HTReqArg;
    char* sep = strstr(a, "://");
    if (a[0] == '/' || sep) {
      for (char* c = a; sep && c < sep; ++c) {
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + ('a' - 'A'));
      }
      static const char* const kAny[] = {"*/*", nullptr};
      addPresentDefaults(p, kAny, 1.0);
      p.acceptHtml = p.acceptPlain = true;
    }
  }

  // Protocol version and persistence.
  HTRqst_parseProtocol(given ? protocol : nullptr, lthd);
  if (lthd->HTClientProtocolMajor >= 1 && lthd->HTClientProtocolMinor >= 1 && p.cfg->proxyPersistence) {
    persistUp(session);
  } else if (session && session->keepAlive == HT_KA_PERSIST) {
    persistDown(session, HT_KA_UNDECIDED);
  }

  if (extra) {
    HTTRACE(kTrace, "Client...... sent a request line with more than three fields, return 400\n");
    refuse(p, 400);
    return p.req;
  }

  if (!given) {
    // A request without a protocol has no header section.
    static const char* const kSource[] = {"application/octet-stream", "www/source", nullptr};
    addPresentDefaults(p, kSource, 0.7);
  } else {
    // Array relay, then the header section.
    arrayRelay(p);
    size_t headerLineLimit = fieldSize ? std::min<size_t>(fieldSize, HT_HEADER_LINE_CAP) : HT_HEADER_LINE_CAP;
    readHeaders(p, input, headerLineLimit);
    if (!p.stop && !lthd->HTForwardToOwner) checkFraming(p);
    // Lines the Connection header named are not forwarded.
    const HTRequestCoreState* core = HTRequestCore_state(lthd);
    if (core && core->connTokens && !HTList_isEmpty(core->connTokens)) {
      HTHbuf_dropConnTokens(lthd);
    }
  }

  // The time-stamp reply header.
  if ((p.cfg->timeStamp == HT_TIMESTAMP_REQUEST && lthd->HTTimeStampWanted) ||
      p.cfg->timeStamp == HT_TIMESTAMP_ENABLE) {
    lthd->HTTimeStampWanted = 1;
    lthd->HTTimeStampHeader = HTPool_concat(lthd, "TS-ZKT-", p.cfg->timeStampId ? p.cfg->timeStampId : "", nullptr);
    HTRespHeader_add(lthd->HTTimeStampHeader, "", lthd);
    HTTRACE(kTrace, "Added....... %s header to response header list\n", lthd->HTTimeStampHeader);
  }

  // Host of last resort, and the types of a client that accepts none.
  if (!lthd->HTReqHost || !*lthd->HTReqHost) {
    lthd->HTReqHost = HTPool_strdup(HTAddr_localText(lthd), lthd);
  }
  if (p.cfg->acceptHack && !p.req->anyType) {
    HTList* list = p.req->conversions;
    if (!p.acceptHtml) {
      HTAccept_addConversion(list, HTToken_text(HTToken_ssi()), "www/present", HTPresentConverter,
                             HTQuality_make(1.0, 0, 0, lthd), lthd);
      HTAccept_addConversion(list, "text/html", "www/present", HTPresentConverter, HTQuality_make(0.1, 0, 0, lthd),
                             lthd);
    }
    if (!p.acceptPlain) {
      HTAccept_addConversion(list, "text/plain", "www/present", HTPresentConverter, HTQuality_make(0.1, 0, 0, lthd),
                             lthd);
    }
    HTAccept_addConversion(list, "*/*", "www/present", HTAcceptHackConverter, HTQuality_makeLow(lthd), lthd);
  }

  HTReqArg_split(lthd);

  // The client's connection token decides persistence.
  if (const char* token = p.req->connectionToken) {
    if (HTKeyword_compare(token, "keep-alive") == 0) {
      if (session && session->keepAlive >= 0) {
        persistUp(session);
        HTTRACE(kTrace, "Rqst: Got KEEP_ALIVE; Keep Persistent\n");
      }
    } else if (HTKeyword_compare(token, "close") == 0) {
      persistDown(session, HT_KA_CLOSE);
      HTTRACE(kTrace, "Rqst: Got CLOSE; Close Persistent\n");
    }
  }

  HTRqstObj_headersDone(p.req, lthd->HTUserAgent, lthd);
  return p.req;
}

// ---- Small parsers ----

char* HTRqst_nextToken(char** cursor, char* delimiter) {
  if (delimiter) *delimiter = '\0';
  if (!cursor || !*cursor) return nullptr;
  char* c = *cursor;
  while (isBlank(*c)) ++c;
  char* start = c;
  while (*c && *c != ',' && *c != ';') ++c;
  char d = *c;
  if (delimiter) *delimiter = d;
  char* end = c;
  if (d) {
    *c = '\0';
    *cursor = c + 1;
  } else {
    *cursor = c;
  }
  while (end > start && isBlank(end[-1])) --end;
  *end = '\0';
  return start;
}

char* HTRqst_nextItem(char** cursor, char** item, double* q, double* mxs, double* mxb) {
  double vq = 1.0, vmxs = 0, vmxb = 0;
  if (item) *item = nullptr;
  char d;
  char* element = HTRqst_nextToken(cursor, &d);
  char* result = element && *element ? element : nullptr;
  while (result && d == ';') {
    char* param = HTRqst_nextToken(cursor, &d);
    char* eq = strchr(param, '=');
    if (!eq) continue;
    *eq = '\0';
    char* name = HTStr_trim(param);
    const char* v = eq + 1;
    while (isBlank(*v)) ++v;
    double value;
    auto [end, ec] = std::from_chars(v, v + strlen(v), value);
    if (ec != std::errc{} || end == v || !isfinite(value)) continue;
    if (HTKeyword_compare(name, "q") == 0) {
      vq = value;
    } else if (HTKeyword_compare(name, "mxb") == 0) {
      vmxb = value;
    } else if (HTKeyword_compare(name, "mxs") == 0) {
      vmxs = value;
    }
  }
  if (q) *q = vq;
  if (mxs) *mxs = vmxs;
  if (mxb) *mxb = vmxb;
  if (item) *item = result;
  return result;
}

void HTRqst_markHeader(const char* name, LTHD* lthd) {
  const HeaderRow* row = name ? findRow(name) : nullptr;
  if (!lthd || !row) return;
  if (row->marks & LOCAL) {
    HTHbuf_markLocal(lthd);
  } else if (row->marks & CONDITIONAL) {
    HTHbuf_markConditional(lthd);
  }
  if (row->marks & NOENV) HTHbuf_markNoEnv(lthd);
}

void HTRqst_parseProtocol(const char* protocol, LTHD* lthd) {
  if (!lthd) return;
  int major = 0, minor = 9;
  if (protocol) {
    major = 1;
    minor = 0;
    const char* slash = strchr(protocol, '/');
    if (strcmp(protocol, "HTTP/1.0") == 0) {
      minor = 0;
    } else if (strcmp(protocol, "HTTP/1.1") == 0) {
      minor = 1;
    } else if (slash) {
      const char* v = slash + 1;
      const char* dot = strchr(v, '.');
      auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
      // A number of at most 11 characters, saturated to the int range.
      auto number = [](const char* t) {
        char buf[12] = {0};
        strncpy(buf, t, 11);
        long long n = strtoll(buf, nullptr, 10);
        return static_cast<int>(std::min<long long>(n, INT_MAX));
      };
      if (strlen(v) == 3 && isDigit(v[0]) && v[1] == '.' && isDigit(v[2])) {
        major = v[0] - '0';
        minor = v[2] - '0';
      } else if (dot) {
        major = isDigit(v[0]) ? number(v) : 1;
        minor = isDigit(dot[1]) ? number(dot + 1) : 0;
      }
    }
  }
  lthd->HTClientProtocolMajor = major;
  lthd->HTClientProtocolMinor = minor;
  HTTRACE(kTrace, "Protocol version.... %d.%d\n", major, minor);
}

char* HTRqst_nextEntityTag(char** cursor) {
  if (!cursor || !*cursor) return nullptr;
  char* c = *cursor;
  while (isBlank(*c) || *c == ',') ++c;
  char* start = c;
  char* end;
  if (*c == '*') {
    end = c + 1;
  } else {
    if (c[0] == 'W' && c[1] == '/') c += 2;
    if (*c != '"') return nullptr;
    ++c;
    while (*c && !(*c == '"' && c[-1] != '\\')) ++c;
    if (!*c) return nullptr;
    end = c + 1;
  }
  if (*end) {
    *end = '\0';
    *cursor = end + 1;
  } else {
    *cursor = end;
  }
  return start;
}

void HTReqArg_split(LTHD* lthd) {
  if (!lthd) return;
  free(lthd->HTScriptName);
  lthd->HTScriptName = nullptr;
  free(lthd->HTScriptPathInfo);
  lthd->HTScriptPathInfo = nullptr;
  lthd->HTReqParamPath = nullptr;
  lthd->HTReqParams = nullptr;
  const char* arg = lthd->HTReqArg;
  if (arg && *arg) {
    const char* query = strchr(arg, '?');
    lthd->HTReqQuery = query ? HTPool_strdup(query + 1, lthd) : nullptr;
    size_t pathLength = query ? static_cast<size_t>(query - arg) : strlen(arg);
    char* path = HTPool_strndup(arg, pathLength, lthd);
    if (!strstr(arg, "://")) {
      char* semi = strchr(path, ';');
      if (semi && semi > path && semi[-1] != '/') {
        size_t before = static_cast<size_t>(semi - path);
        lthd->HTReqParamPath = HTUnEscape(HTPool_strndup(path, before, lthd));
        lthd->HTReqParams = HTUnEscape(HTPool_strdup(semi + 1, lthd));
      }
    }
    HTUnEscape(path);
    simplifyArgument(path);
    lthd->HTReqArgPath = path;
  }
  STHD* s = HTSthd(lthd);
  const char* webmaster = HTRqst_settings(lthd)->webMasterEMail;
  if (webmaster && s && s->rq.request) s->rq.request->webmaster = webmaster;
}

char* HTGetParamValue(char** cursor, const char* name) {
  if (!cursor || !*cursor || !name || !*name) return nullptr;
  char* c = strstr(*cursor, name);
  if (!c) return nullptr;
  c += strlen(name);
  while (isBlank(*c)) ++c;
  if (*c != '=') return nullptr;
  ++c;
  while (isBlank(*c)) ++c;
  if (*c == '"') {
    char* value = c + 1;
    char* close = strchr(value, '"');
    if (!close) return nullptr;
    *close = '\0';
    *cursor = close + 1;
    return value;
  }
  char* value = c;
  while (*c && !isBlank(*c) && *c != ';') ++c;
  if (*c) {
    *c = '\0';
    *cursor = c + 1;
  } else {
    *cursor = c;
  }
  return value;
}

// ---- Connection tokens and forwarding ----

void HTConnToken_add(const char* name, LTHD* lthd) {
  HTRequestCoreState* s = HTRequestCore_state(lthd);
  if (!s || !name || !*name) return;
  if (!s->connTokens) s->connTokens = HTList_new();
  HTList_append(s->connTokens, HTPool_strdup(name, lthd));
}

void HTConnToken_clear(LTHD* lthd) {
  HTRequestCoreState* s = HTRequestCore_state(lthd);
  if (!s || !s->connTokens) return;
  HTList_delete(s->connTokens);
  s->connTokens = nullptr;
}

namespace {

// Length of a header line's name: up to the colon, the whole line without one.
size_t nameLength(const char* line) { return strcspn(line, ":"); }

bool namedByConnection(const char* line, size_t length, LTHD* lthd) {
  const HTRequestCoreState* s = HTRequestCore_state(lthd);
  HTList* cur = s ? s->connTokens : nullptr;
  while (auto* token = static_cast<const char*>(HTList_nextObject(&cur))) {
    if (strlen(token) == length && strncasecomp(line, token, length) == 0) return true;
  }
  return false;
}

}  // namespace

int HTHbuf_mayForward(const char* line, LTHD* lthd) {
  if (!line) return 1;
  HTList* cur = HTRqst_settings(lthd)->noProxyHeaders;
  while (auto* entry = static_cast<const char*>(HTList_nextObject(&cur))) {
    if (*entry && strncasecomp(line, entry, strlen(entry)) == 0) return 0;
  }
  return namedByConnection(line, nameLength(line), lthd) ? 0 : 1;
}

void HTHbuf_dropConnTokens(LTHD* lthd) {
  if (!lthd) return;
  for (HTHbufLine* l = lthd->HTHbuf.head; l; l = l->next) {
    if (!(l->marks & (HTHBUF_FORWARD | HTHBUF_CONDITIONAL))) continue;
    if (namedByConnection(l->text, nameLength(l->text), lthd)) {
      l->marks &= ~(HTHBUF_FORWARD | HTHBUF_CONDITIONAL);
      HTTRACE(kTraceBuf, "Not......... forwarding header %s named by Connection.\n", l->text);
    }
  }
}
