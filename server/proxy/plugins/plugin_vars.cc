// Request variables of the plug-in interface: one table of the names a
// plug-in reads (HTTPD_get_variable, HTTPD_copy_variable) and sets
// (HTTPD_set_variable, HTTPD_store_variable), each settable one with its
// effect on the request; the request and reply headers by prefix; and the
// plug-ins' own variables, kept in the request's plug-in data.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/respheader.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "httpdapi/api_abi.h"
#include "httpdapi/include/httpdapi.h"
#include "server/auth/authorize.h"
#include "server/cgi/ssi_stream.h"
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/mod_rewrite/mod_rewrite.h"
#include "server/proxy/plugins/plugin_ops.h"
#include "server/proxy/request/api_data.h"
#include "server/proxy/request/reply_headers.h"
#include "server/utils/credentials.h"
#include "server/utils/hbuf.h"
#include "server/utils/session.h"
#include "server/utils/status_text.h"
#include "server/utils/sthd.h"

namespace {

HTRqstObj* requestOf(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? s->rq.request : nullptr;
}

const char* number(long long value, LTHD* lthd) {
  char buf[HT_INT_TEXT_SIZE];
  return HTPool_strdup(HTInt_toText(value, buf, nullptr), lthd);
}

bool hasLineBreak(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

// ---- Credentials ----

// The credentials the client sent: the record the request holds, or the
// Basic credentials of its Authorization (for a proxy request its
// Proxy-Authorization) header, decoded into a record the request then
// holds, so that they are wiped at its end like every other copy.
HTAuthCredentials* credentialsOf(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s) return nullptr;
  if (s->rq.credentials) return s->rq.credentials;
  HTRqstObj* r = s->rq.request;
  const char* text = nullptr;
  int scheme = -1;
  if (lthd->HTReason == 1 && lthd->HTProxyAuthParams) {
    text = lthd->HTProxyAuthParams;
    scheme = lthd->HTProxyAuthScheme;
  } else if (lthd->HTAuthParams && r) {
    text = lthd->HTAuthParams;
    scheme = r->authScheme;
  } else if (lthd->HTProxyAuthParams) {
    text = lthd->HTProxyAuthParams;
    scheme = lthd->HTProxyAuthScheme;
  }
  if (!text || scheme != HTAuthScheme_number("Basic")) return nullptr;
  // The same decoding as the access check's, so that a plug-in sees the
  // credentials of every login the check accepts.
  HTAuthCredentials* c = decompose_auth_string(text, scheme);
  if (!c) return nullptr;
  c->unverified = 1;
  s->rq.credentials = c;
  return c;
}

// ---- Getters and setters of the table ----

typedef const char* (*Getter)(LTHD* lthd);
typedef long (*Setter)(LTHD* lthd, const char* value, long mode);

const char* getAuthType(LTHD* l) {
  HTRqstObj* r = requestOf(l);
  if (r && r->authScheme >= 0) return HTAuthScheme_name(r->authScheme);
  if (l->HTProxyAuthScheme >= 0) return HTAuthScheme_name(l->HTProxyAuthScheme);
  return nullptr;
}

const char* getResponseHeaders(LTHD* l) {
  std::string out;
  for (const HTRespHeaderLine* h = HTRespHeader_first(l); h; h = h->next) {
    out += h->name;
    out += ": ";
    out += h->value ? h->value : "";
    out += "\r\n";
  }
  return HTPool_strdup(out.c_str(), l);
}

const char* getContentLength(LTHD* l) {
  HTRqstObj* r = requestOf(l);
  return r && r->hasContentLength ? number(r->contentLength, l) : nullptr;
}
long setContentLength(LTHD* l, const char* v, long) {
  char* end = nullptr;
  long long n = strtoll(v, &end, 10);
  if (end == v || *end || n < 0) return HTTPD_PARAMETER_ERROR;
  l->HTOut.content_length = n;
  if (HTAPIdata* d = ApiData_ensure(l)) d->flags |= HT_APIDATA_LENGTH_SET;
  return HTTPD_SUCCESS;
}

const char* getContentType(LTHD* l) {
  HTRqstObj* r = requestOf(l);
  if (!r || !r->contentType) return nullptr;
  const char* type = HTToken_text(r->contentType);
  if (!r->contentTypeParams || !*r->contentTypeParams) return type;
  return HTPool_concat(l, type, "; ", r->contentTypeParams, static_cast<const char*>(nullptr));
}
long setContentType(LTHD* l, const char* v, long) {
  if (!*v || hasLineBreak(v)) return HTTPD_PARAMETER_ERROR;
  l->HTContentType = HTToken_for(v);
  if (HTAPIdata* d = ApiData_ensure(l)) d->flags |= HT_APIDATA_TYPE_SET;
  return HTTPD_SUCCESS;
}

long setFlag(LTHD* l, const char* v, uint32_t flag) {
  HTAPIdata* d = ApiData_ensure(l);
  if (!d) return HTTPD_STATE_CHECK;
  if (strcmp(v, "1") == 0 || strcasecmp(v, "yes") == 0 || strcasecmp(v, "on") == 0) {
    d->flags |= flag;
  } else {
    d->flags &= ~flag;
  }
  return HTTPD_SUCCESS;
}
const char* getFlag(LTHD* l, uint32_t flag) {
  HTAPIdata* d = ApiData_get(l);
  return d && (d->flags & flag) ? "1" : "0";
}
const char* getDnx(LTHD* l) { return getFlag(l, HT_APIDATA_DNX_HEADERS); }
long setDnx(LTHD* l, const char* v, long) { return setFlag(l, v, HT_APIDATA_DNX_HEADERS); }
const char* getNph(LTHD* l) { return getFlag(l, HT_APIDATA_NPH); }
long setNph(LTHD* l, const char* v, long) { return setFlag(l, v, HT_APIDATA_NPH); }

const char* getStatus(LTHD* l) { return number(l->HTOut.status, l); }
long setStatus(LTHD* l, const char* v, long) {
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  if (end == v || *end || n < 100 || n > 599) return HTTPD_PARAMETER_ERROR;
  l->HTOut.status = static_cast<int>(n);
  l->HTReplyReason = const_cast<char*>(status_text(static_cast<int>(n)));
  return HTTPD_SUCCESS;
}

const char* getInitString(LTHD* l) {
  HTAPIdata* d = ApiData_get(l);
  return d ? d->initString : nullptr;
}

const char* getLocation(LTHD* l) { return l->HTLocation; }
long setLocation(LTHD* l, const char* v, long) {
  if (hasLineBreak(v)) return HTTPD_PARAMETER_ERROR;
  l->HTLocation = HTPool_strdup(v, l);
  return HTTPD_SUCCESS;
}

const char* getOriginalUrl(LTHD* l) {
  if (l->HTReqArgAsSent) return l->HTReqArgAsSent;
  return l->HTIncomingUrl ? l->HTIncomingUrl : l->HTReqArg;
}

const char* getUser(LTHD* l) {
  HTAuthCredentials* c = credentialsOf(l);
  return c ? c->user : nullptr;
}
const char* getPassword(LTHD* l) {
  HTAuthCredentials* c = credentialsOf(l);
  return c ? c->password : nullptr;
}

const char* getPath(LTHD* l) { return l->HTReqArgPath; }
const char* getPathInfo(LTHD* l) { return l->HTScriptPathInfo; }
const char* getTranslated(LTHD* l) { return l->HTReqTranslated; }
long setTranslated(LTHD* l, const char* v, long) {
  if (!*v || hasLineBreak(v)) return HTTPD_PARAMETER_ERROR;
  char* copy = HTPool_strdup(v, l);
  if (HTAPIdata* d = ApiData_ensure(l)) d->translatedPath = copy;
  l->HTReqTranslated = copy;
  l->HTReqTranslatedLen = strlen(copy);
  return HTTPD_SUCCESS;
}

const char* getProxyAccess(LTHD* l) { return l->HTReason == 1 ? "YES" : "NO"; }

const char* getOriginEndpoint(LTHD* l) { return ApiData_originEndpoint(l); }
long setOriginEndpoint(LTHD* l, const char* v, long) {
  HTAPIdata* d = ApiData_ensure(l);
  if (!d) return HTTPD_STATE_CHECK;
  d->originEndpoint = HTPool_strdup(v, l);
  return HTTPD_SUCCESS;
}

const char* getQuery(LTHD* l) { return l->HTReqQuery; }
const char* getRemoteAddr(LTHD* l) { return HTAddr_clientText(l); }
const char* getRemoteHost(LTHD* l) {
  if (l->session && l->session->clientHost) return l->session->clientHost;
  return HTAddr_clientText(l);
}

const char* getMethod(LTHD* l) {
  HTRqstObj* r = requestOf(l);
  if (r && HTMethodTab_name(r->method)) return HTMethodTab_name(r->method);
  return l->HTReqMethodText;
}
long setMethod(LTHD* l, const char* v, long) {
  int m = HTMethodTab_number(v);
  if (m <= 0) return HTTPD_PARAMETER_ERROR;
  HTAPIdata* d = ApiData_ensure(l);
  if (!d) return HTTPD_STATE_CHECK;
  d->methodOverride = m;
  return HTTPD_SUCCESS;
}

const char* getRuleFile(LTHD*) { return HTConfig_getServerRuleFile(); }
const char* getScriptName(LTHD* l) { return l->HTScriptName; }
const char* getServerAddr(LTHD* l) { return HTAddr_localText(l); }
const char* getServerName(LTHD* l) {
  HTRqstObj* r = requestOf(l);
  if (r && r->host && *r->host) return r->host;
  return HTHostName();
}
const char* getServerPort(LTHD* l) {
  int port = l->session && l->session->local.sin_port ? ntohs(l->session->local.sin_port) : HTMyStaticConfig.port;
  return number(port, l);
}
const char* getProtocol(LTHD* l) { return l->HTClientProtocol[0] ? l->HTClientProtocol : "HTTP/0.9"; }
const char* getSoftware(LTHD*) { return HTServerIdentity_serverHeader(); }

const char* getTrace(LTHD*) {
  if (!HTTrace_control(0)->on.load(std::memory_order_relaxed)) return "OFF";
  int level = HTTrace_level();
  return level >= HT_TRACE_LEVEL_MUCH      ? "MTV"
         : level >= HT_TRACE_LEVEL_VERY    ? "VV"
         : level >= HT_TRACE_LEVEL_VERBOSE ? "V"
                                           : "OFF";
}

const char* getUrl(LTHD* l) { return l->HTReqArg; }

// The fields of the servlet tag an include page is running.
const char* getServletName(LTHD* l) { return HTSSI_request(l) ? HTSSI_request(l)->servletName : nullptr; }
const char* getServletCode(LTHD* l) { return HTSSI_request(l) ? HTSSI_request(l)->servletCode : nullptr; }
const char* getServletAttributes(LTHD* l) { return HTSSI_request(l) ? HTSSI_request(l)->servletAttributes : nullptr; }
const char* getServletParameters(LTHD* l) { return HTSSI_request(l) ? HTSSI_request(l)->servletParameters : nullptr; }

const char* getUseProxy(LTHD* l) { return ApiData_useProxy(l); }
long setUseProxy(LTHD* l, const char* v, long) {
  // "http://host:port": a host and a port from 1 to 65535, nothing after.
  if (strncasecmp(v, "http://", 7) != 0 || hasLineBreak(v)) return HTTPD_PARAMETER_ERROR;
  const char* host = v + 7;
  const char* colon = strrchr(host, ':');
  if (!colon || colon == host || strchr(host, '/')) return HTTPD_PARAMETER_ERROR;
  char* end = nullptr;
  long port = strtol(colon + 1, &end, 10);
  if (end == colon + 1 || *end || port < 1 || port > 65535) return HTTPD_PARAMETER_ERROR;
  HTAPIdata* d = ApiData_ensure(l);
  if (!d) return HTTPD_STATE_CHECK;
  d->useProxy = HTPool_strdup(v, l);
  return HTTPD_SUCCESS;
}

// ---- Junction rewriting ----

const char* getJunctionPrefix(LTHD* l) { return ModRewrite_getPrefix(l); }
long setJunctionPrefix(LTHD* l, const char* v, long) {
  ModRewrite_setPrefix(*v ? v : nullptr, l);
  return HTTPD_SUCCESS;
}
// The request's rewrite flag: an integer a rewrite plug-in sets when it
// rewrites the response and clears after a failed rewrite.
const char* getRewriteFlag(LTHD* l) { return number(ModRewrite_getFlag(l), l); }
long setRewriteFlag(LTHD* l, const char* v, long) {
  char* end = nullptr;
  long value = strtol(v, &end, 10);
  if (end == v || *end) return HTTPD_PARAMETER_ERROR;
  ModRewrite_setFlag(static_cast<int>(value), l);
  return HTTPD_SUCCESS;
}
// The unfinished tag the rewriter carries, readable until the response
// ends, so that a rewrite plug-in can send it at its close.
const char* getCarriedTag(LTHD* l) {
  unsigned length = 0;
  const char* tag = ModRewrite_tagBuffer(l, &length);
  return tag ? HTPool_strndup(tag, length, l) : nullptr;
}
const char* getCarriedLength(LTHD* l) {
  unsigned length = 0;
  ModRewrite_tagBuffer(l, &length);
  return number(length, l);
}

struct VarRow {
  const char* name;
  Getter get;
  Setter set;  // NULL: read-only
};

// The variables, with the engine-side effect of setting each settable one:
//   CONTENT_LENGTH   the reply's Content-Length (HTOut.content_length)
//   CONTENT_TYPE     the reply's content type (HTContentType)
//   DNX_PRIV_HDRS    the private forwarding headers go to the origin
//   HTTP_STATUS      the status of the plug-in's reply (HTOut.status)
//   LOCATION         the Location of a redirection result (HTLocation)
//   NPH              the plug-in writes its own status line and headers
//   PATH_TRANSLATED  the translated path (HTReqTranslated; NameTrans)
//   PROXY_KQLV_ORIGIN_ENDPOINT  the origin endpoint of the translated URL
//   REQUEST_METHOD   the method the request carries on with
//   USE_PROXY        the request is proxied through that host
const VarRow kVariables[] = {
    {"AUTH_TYPE", getAuthType, nullptr},
    {"CLIENT_RESPONSE_HEADERS", getResponseHeaders, nullptr},
    {"CONTENT_LENGTH", getContentLength, setContentLength},
    {"CONTENT_TYPE", getContentType, setContentType},
    {"DNX_PRIV_HDRS", getDnx, setDnx},
    {"HTTP_STATUS", getStatus, setStatus},
    {"INIT_STRING", getInitString, nullptr},
    {"LOCATION", getLocation, setLocation},
    {"NPH", getNph, setNph},
    {"ORIGINAL_URL", getOriginalUrl, nullptr},
    {"PASSWORD", getPassword, nullptr},
    {"PATH", getPath, nullptr},
    {"PATH_INFO", getPathInfo, nullptr},
    {"PATH_TRANSLATED", getTranslated, setTranslated},
    {"PROXY_ACCESS", getProxyAccess, nullptr},
    {"PROXY_KQLV_ORIGIN_ENDPOINT", getOriginEndpoint, setOriginEndpoint},
    {"QUERY_STRING", getQuery, nullptr},
    {"REMOTE_ADDR", getRemoteAddr, nullptr},
    {"REMOTE_HOST", getRemoteHost, nullptr},
    {"REMOTE_USER", getUser, nullptr},
    {"REQUEST_METHOD", getMethod, setMethod},
    {"RULE_FILE_PATH", getRuleFile, nullptr},
    {"SCRIPT_NAME", getScriptName, nullptr},
    {"SERVER_ADDR", getServerAddr, nullptr},
    {"SERVLET_ATTRIBUTES", getServletAttributes, nullptr},
    {"SERVLET_CODE", getServletCode, nullptr},
    {"SERVLET_NAME", getServletName, nullptr},
    {"SERVLET_PARAMETERS", getServletParameters, nullptr},
    {"SERVER_NAME", getServerName, nullptr},
    {"SERVER_PORT", getServerPort, nullptr},
    {"SERVER_PROTOCOL", getProtocol, nullptr},
    {"SERVER_SOFTWARE", getSoftware, nullptr},
    {"TRACE", getTrace, nullptr},
    {"URL", getUrl, nullptr},
    {"USE_PROXY", getUseProxy, setUseProxy},
    {"_KZB_REWRITEPLUG_ENABLE", getRewriteFlag, setRewriteFlag},
    {"_KZB_REWRITEPLUG_PREFIX", getJunctionPrefix, setJunctionPrefix},
    {"_KZB_REWRITEPLUG_TAGBUF", getCarriedTag, nullptr},
    {"_KZB_REWRITEPLUG_TAGLEN", getCarriedLength, nullptr},
};

const VarRow* findRow(const char* name) {
  for (const VarRow& r : kVariables) {
    if (strcasecmp(r.name, name) == 0) return &r;
  }
  return nullptr;
}

// ---- Headers by prefix ----

// "HTTP_USER_AGENT" -> "USER-AGENT": the header name a variable stands for.
std::string headerName(const char* rest) {
  std::string n(rest);
  for (char& ch : n) {
    if (ch == '_') ch = '-';
  }
  return n;
}

// The value of the n-th request header line of the name that plug-ins may
// see, or NULL.
const char* requestHeader(const std::string& name, long n, LTHD* l) {
  long seen = 0;
  for (HTHbufLine* line = l->HTHbuf.head; line; line = line->next) {
    if (!(line->marks & HTHBUF_PLUGIN) || !line->text) continue;
    if (strncasecmp(line->text, name.c_str(), name.size()) != 0 || line->text[name.size()] != ':') continue;
    if (seen++ < n) continue;
    const char* v = line->text + name.size() + 1;
    while (*v == ' ' || *v == '\t') ++v;
    return v;
  }
  return nullptr;
}

long setRequestHeader(const std::string& name, const char* value, long mode, LTHD* l) {
  if (name.empty() || hasLineBreak(value) || name.find_first_of(": \t\r\n") != std::string::npos) {
    return HTTPD_PARAMETER_ERROR;
  }
  if (mode == 1) HTHbuf_deleteAll(name.c_str(), l);
  std::string line = name + ": " + value;
  HTHbuf_addLine(line.c_str(), l);
  if (strcasecmp(name.c_str(), "Host") == 0) {
    if (HTAPIdata* d = ApiData_ensure(l)) d->host = HTPool_strdup(value, l);
  }
  return HTTPD_SUCCESS;
}

// The value of the n-th line of the name in a response head, or NULL.
const char* headLine(const HTRespHead* head, const std::string& name, long n, LTHD* l) {
  long seen = 0;
  HTList* cur = head->lines;
  while (void* o = HTList_nextObject(&cur)) {
    const char* line = static_cast<const char*>(o);
    if (strncasecmp(line, name.c_str(), name.size()) != 0 || line[name.size()] != ':' || seen++ < n) continue;
    const char* v = line + name.size() + 1;
    while (*v == ' ' || *v == '\t') ++v;
    size_t length = strcspn(v, "\r\n");
    while (length > 0 && (v[length - 1] == ' ' || v[length - 1] == '\t')) --length;
    return HTPool_strndup(v, length, l);
  }
  return nullptr;
}

const char* replyHeader(const std::string& name, long n, LTHD* l) {
  // Inside a transmogrifier: the lines of the response passing through.
  const HTAPIdata* d = ApiData_get(l);
  if (d && d->filter && d->filter->head) {
    if (const char* v = headLine(d->filter->head, name, n, l)) return v;
  }
  long seen = 0;
  for (const HTRespHeaderLine* h = HTRespHeader_first(l); h; h = h->next) {
    if (strcasecmp(h->name, name.c_str()) != 0) continue;
    if (seen++ == n) return h->value ? h->value : "";
  }
  if (n <= 1 && strcasecmp(name.c_str(), "Content-Type") == 0 && l->HTContentType) {
    return HTToken_text(static_cast<HTToken>(l->HTContentType));
  }
  return nullptr;
}

long setReplyHeader(const std::string& name, const char* value, long mode, LTHD* l) {
  int r = HTRespHeader_set(name.c_str(), value, mode == 1 ? HT_RESPHEADER_REPLACE : HT_RESPHEADER_APPEND, l);
  return r == 0 ? HTTPD_SUCCESS : HTTPD_PARAMETER_ERROR;
}

// ---- The plug-ins' own variables ----

ApiVariable* ownVariable(HTAPIdata* d, const char* name) {
  for (ApiVariable* v = d ? d->variables : nullptr; v; v = v->next) {
    if (strcasecmp(v->name, name) == 0) return v;
  }
  return nullptr;
}

}  // namespace

const char* ApiOp_getVariable(LTHD* lthd, const char* name, long n) {
  if (!lthd || !name || n < 0) return nullptr;
  if (strncasecmp(name, "HTTP_", 5) == 0 && name[5] && !findRow(name)) {
    return requestHeader(headerName(name + 5), n, lthd);
  }
  if (strncasecmp(name, "PROXY_", 6) == 0 && name[6] && !findRow(name)) {
    return replyHeader(headerName(name + 6), n, lthd);
  }
  // A single value answers occurrence 0 and 1.
  if (n > 1) return nullptr;
  if (const VarRow* row = findRow(name)) return row->get(lthd);
  ApiVariable* v = ownVariable(ApiData_get(lthd), name);
  return v ? v->value : nullptr;
}

long ApiOp_setVariable(LTHD* lthd, const char* name, const char* value, long mode) {
  if (!lthd || !name || !*name || !value) return HTTPD_PARAMETER_ERROR;
  if (const VarRow* row = findRow(name)) return row->set ? row->set(lthd, value, mode) : HTTPD_READ_ONLY;
  if (strncasecmp(name, "HTTP_", 5) == 0 && name[5]) return setRequestHeader(headerName(name + 5), value, mode, lthd);
  if (strncasecmp(name, "PROXY_", 6) == 0 && name[6]) return setReplyHeader(headerName(name + 6), value, mode, lthd);
  HTAPIdata* d = ApiData_ensure(lthd);
  if (!d) return HTTPD_STATE_CHECK;
  if (ApiVariable* v = ownVariable(d, name)) {
    v->value = HTPool_strdup(value, lthd);
    return HTTPD_SUCCESS;
  }
  auto* v = static_cast<ApiVariable*>(HTPool_alloc(sizeof(ApiVariable), lthd));
  v->name = HTPool_strdup(name, lthd);
  v->value = HTPool_strdup(value, lthd);
  v->next = d->variables;
  d->variables = v;
  return HTTPD_SUCCESS;
}

HTAPIdata* ApiOp_apiData(LTHD* lthd) { return ApiData_get(lthd); }
