// What the request header buffer gives: the plug-ins' and CGI programs'
// views of the client's header lines, and the header block of the outgoing
// request.
#include "server/proxy/request/request_headers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "corvlib/assoc.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "server/pics/filter.h"
#include "server/proxy/request/api_data.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/request/request_parse.h"
#include "server/proxy/request/request_state.h"
#include "server/utils/credentials.h"
#include "server/utils/hbuf.h"
#include "server/utils/instance_tag.h"
#include "server/utils/req_rewrite.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_HEADERBUF;

// ---- Names and values ----

const char* valueOf(const char* line) {
  const char* colon = strchr(line, ':');
  const char* v = colon ? colon + 1 : line + strlen(line);
  while (*v && static_cast<unsigned char>(*v) <= ' ') ++v;
  return v;
}

std::string_view nameOf(const char* line) {
  const char* colon = strchr(line, ':');
  return colon ? std::string_view(line, static_cast<size_t>(colon - line)) : std::string_view();
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecomp(a.data(), b.data(), a.size()) == 0;
}

// "HTTP_" and the header name in upper case; anything but a letter or digit
// becomes "_", so that no name can carry an "=" into an environment.
std::string variableName(std::string_view name) {
  std::string v = "HTTP_";
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    v += alnum ? static_cast<char>(HTChar_upper(static_cast<unsigned char>(c))) : '_';
  }
  return v;
}

// The values of every line of the name from `from` on that carries the mark,
// joined by ", "; with `take` the mark is cleared on them.
std::string collect(HTHbufLine* from, std::string_view name, unsigned mark, bool take) {
  std::string value;
  bool first = true;
  for (HTHbufLine* l = from; l; l = l->next) {
    if (!(l->marks & mark) || !sameName(nameOf(l->text), name)) continue;
    if (!first) value += ", ";
    value += valueOf(l->text);
    first = false;
    if (take) l->marks &= ~mark;
  }
  return value;
}

int requestPort(LTHD* lthd) {
  if (lthd->session && lthd->session->conn.port > 0) return lthd->session->conn.port;
  return HTMyStaticConfig.port;
}

// ---- The outgoing block ----

// The rule operation that decided the request.
int ruleOp(LTHD* lthd) { return lthd->HTRuleOptions ? lthd->HTRuleOptions->op : lthd->HTProxyRuleKind; }

// Host and port of a URL ("scheme://[user@]host[:port]/..."), "" for
// anything that is not one.
std::string urlHostPart(const char* url) {
  const char* sep = url ? strstr(url, "://") : nullptr;
  if (!sep) return "";
  std::string_view h(sep + 3);
  h = h.substr(0, h.find_first_of("/?#"));
  size_t at = h.rfind('@');
  if (at != std::string_view::npos) h.remove_prefix(at + 1);
  return std::string(h);
}

void line(std::string& out, const char* name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The host to send, stored into the request object (step 4 of the block).
// Sets *deferred when a ProxyCBR rule sends it later.
std::string hostToSend(HTRqstObj* request, bool* deferred, LTHD* lthd) {
  *deferred = false;
  std::string clientHost = request->host ? request->host : "";
  std::string clientWithPort = clientHost + (request->hostPort ? request->hostPort : "");
  std::string host;
  if (const char* pluginHost = ApiData_host(lthd)) {
    host = pluginHost;
  } else if (lthd->HTOwnerAddress && lthd->HTHiddenProxy) {
    host = lthd->HTOwnerAddress;
  } else if (HTMyStaticConfig.sendRevProxyName) {
    host = request->hostPresent && !clientHost.empty() ? clientWithPort : (HTHostName() ? HTHostName() : "");
  } else {
    std::string translated = urlHostPart(lthd->HTReqTranslated);
    if (translated.empty() || strcasecomp(translated.c_str(), clientWithPort.c_str()) == 0) {
      host = clientWithPort;
    } else {
      host = translated;
    }
    if (!translated.empty() && ruleOp(lthd) == HT_RULE_PROXYCBR) {
      HTTRACE(HT_TRACE_REQUEST, "Request..... will defer sending host header\n");
      HTReqRewrite_deferHost(lthd, 1);
      *deferred = true;
    }
  }
  request->host = HTPool_strdup(host.c_str(), lthd);
  return host;
}

// The private forwarding headers of a ProxyDNX rule.
void forwardingHeaders(std::string& out, HTRqstObj* request, LTHD* lthd) {
  SessionInfo* s = lthd->session;
  const char* address = HTAddr_clientText(lthd);
  line(out, "$JXRA", address ? address : "");
  line(out, "$JXRH", s && s->clientHost ? s->clientHost : (address ? address : ""));
  line(out, "$JXSP", std::to_string(requestPort(lthd)));
  if (lthd->HTReqHost && *lthd->HTReqHost) line(out, "$JXSN", lthd->HTReqHost);
  bool secure = request->secure || (s && s->secure);
  if (secure) {
    line(out, "$JXSC", "https");
    line(out, "$JXIS", "true");
    // The TLS layer keeps the cipher text and the session id of the
    // connection in the session's secure data; no client certificate is
    // kept, so "$JXCC" is never known.
    const char* cipher = s ? static_cast<const char*>(s->secureData[1]) : nullptr;
    const char* sessionId = s ? static_cast<const char*>(s->secureData[2]) : nullptr;
    if (cipher && *cipher) line(out, "$JXCS", HTCipher_suiteName(cipher));
    if (sessionId && *sessionId) line(out, "$JXSI", sessionId);
  } else {
    line(out, "$JXSC", "http");
    line(out, "$JXIS", "false");
  }
  if (lthd->HTProxyAuthScheme == HT_AUTH_BASIC) {
    line(out, "$JXAT", HTAuthScheme_name(HT_AUTH_BASIC));
  } else if (secure) {
    line(out, "$JXAT", "SSL");
  }
  STHD* sthd = HTSthd(lthd);
  if (sthd && sthd->rq.credentials && sthd->rq.credentials->user && *sthd->rq.credentials->user) {
    line(out, "$JXRU", sthd->rq.credentials->user);
  }
}

// The names of the SSL 3.0 cipher suites 0x00 to 0x1E.
constexpr const char* kSsl3Suites[] = {
    "SSL_NULL_WITH_NULL_NULL",
    "SSL_RSA_WITH_NULL_MD5",
    "SSL_RSA_WITH_NULL_SHA",
    "SSL_RSA_EXPORT_WITH_RC4_40_MD5",
    "SSL_RSA_WITH_RC4_128_MD5",
    "SSL_RSA_WITH_RC4_128_SHA",
    "SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5",
    "SSL_RSA_WITH_IDEA_CBC_SHA",
    "SSL_RSA_EXPORT_WITH_DES40_CBC_SHA",
    "SSL_RSA_WITH_DES_CBC_SHA",
    "SSL_RSA_WITH_3DES_EDE_CBC_SHA",
    "SSL_DH_DSS_EXPORT_WITH_DES40_CBC_SHA",
    "SSL_DH_DSS_WITH_DES_CBC_SHA",
    "SSL_DH_DSS_WITH_3DES_EDE_CBC_SHA",
    "SSL_DH_RSA_EXPORT_WITH_DES40_CBC_SHA",
    "SSL_DH_RSA_WITH_DES_CBC_SHA",
    "SSL_DH_RSA_WITH_3DES_EDE_CBC_SHA",
    "SSL_DHE_DSS_EXPORT_WITH_DES40_CBC_SHA",
    "SSL_DHE_DSS_WITH_DES_CBC_SHA",
    "SSL_DHE_DSS_WITH_3DES_EDE_CBC_SHA",
    "SSL_DHE_RSA_EXPORT_WITH_DES40_CBC_SHA",
    "SSL_DHE_RSA_WITH_DES_CBC_SHA",
    "SSL_DHE_RSA_WITH_3DES_EDE_CBC_SHA",
    "SSL_DH_anon_EXPORT_WITH_RC4_40_MD5",
    "SSL_DH_anon_WITH_RC4_128_MD5",
    "SSL_DH_anon_EXPORT_WITH_DES40_CBC_SHA",
    "SSL_DH_anon_WITH_DES_CBC_SHA",
    "SSL_DH_anon_WITH_3DES_EDE_CBC_SHA",
    "SSL_FORTEZZA_KEA_WITH_NULL_SHA",
    "SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA",
    "SSL_FORTEZZA_KEA_WITH_RC4_128_SHA",
};

}  // namespace

// ---- Views ----

char* HTHbuf_toString(LTHD* lthd) {
  if (!lthd) return nullptr;
  std::string out;
  for (HTHbufLine* l = lthd->HTHbuf.head; l; l = l->next) {
    if (!(l->marks & HTHBUF_PLUGIN)) continue;
    out += l->text;
    if (strncasecomp(l->text, "HOST:", 5) == 0 && !strchr(l->text + 5, ':')) {
      out += ':';
      out += std::to_string(requestPort(lthd));
    }
    out += "\r\n";
  }
  return HTPool_strdup(out.c_str(), lthd);
}

HTAssoc* HTHbuf_envList(LTHD* lthd) {
  HTAssoc* list = HTAssoc_new();
  if (!lthd) return list;
  for (HTHbufLine* l = lthd->HTHbuf.head; l; l = l->next) {
    std::string_view name = nameOf(l->text);
    if (!(l->marks & HTHBUF_PLUGIN) || name.empty()) continue;
    HTAssoc_add(list, variableName(name).c_str(), collect(l, name, HTHBUF_PLUGIN, false).c_str());
  }
  return list;
}

HTList* HTHbuf_cgiEnv(LTHD* lthd) {
  HTList* env = HTList_new();
  if (!lthd) return env;
  STHD* sthd = HTSthd(lthd);
  // Credentials count as the engine's only once its password check accepted
  // them; others (on a path it does not protect) are the script's to check.
  const HTAuthCredentials* c = sthd ? sthd->rq.credentials : nullptr;
  bool authenticated = c && !c->unverified && c->user && *c->user;
  for (HTHbufLine* l = lthd->HTHbuf.head; l; l = l->next) {
    std::string_view name = nameOf(l->text);
    if (!(l->marks & HTHBUF_CGI) || name.empty()) continue;
    // A name with "_" would pass for the "-" one that a front proxy sets.
    if (name.find('_') != std::string_view::npos) continue;
    std::string variable = variableName(name);
    // A client's "Proxy:" header must never become the outgoing proxy of
    // the HTTP libraries a script uses.
    if (variable == "HTTP_PROXY") continue;
    std::string value = collect(l, name, HTHBUF_CGI, true);
    if (variable == "HTTP_AUTHORIZATION" && authenticated) {
      HTTRACE(kTrace, "Not......... propagating HTTP_AUTHORIZATION to child\n");
      continue;
    }
    // Proxy credentials are meant for this server only.
    if (variable == "HTTP_PROXY_AUTHORIZATION" && !HTMyStaticConfig.forwardProxyAuthHeader) {
      HTTRACE(kTrace, "Not......... propagating HTTP_PROXY_AUTHORIZATION to child\n");
      continue;
    }
    HTList_append(env, HTPool_concat(lthd, variable.c_str(), "=", value.c_str(), nullptr));
  }
  return env;
}

char* HTHbuf_joinValues(const char* prefix, const char* const* lines, int count, LTHD* lthd) {
  std::string out(prefix ? prefix : "");
  bool first = true;
  for (int i = 0; lines && i < count; ++i) {
    if (!lines[i]) continue;
    if (!first) out += ", ";
    out += valueOf(lines[i]);
    first = false;
  }
  auto* text = static_cast<char*>(HTPool_alloc(out.size() + 1, lthd));
  if (!text) HTMemory_outOfMemory("proxy/hthbuf", "do_it_all", __LINE__, out.size() + 1);
  memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

// ---- The outgoing block ----

const char* HTCipher_suiteName(const char* cipher) {
  if (!cipher) return nullptr;
  char* end = nullptr;
  long code = strtol(cipher, &end, 16);
  if (end == cipher || *end) return cipher;
  if (code >= 0x00 && code <= 0x1E) return kSsl3Suites[code];
  if (code >= 0x30 && code <= 0x3A) return kSsl3Suites[code - 0x30];
  switch (code) {
    case 0x62: return "TLS_RSA_EXPORT1024_WITH_RC4_56_SHA";
    case 0x64: return "TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA";
    case 0xFE: return "SSL_RSA_FIPS_WITH_DES_CBC_SHA";
    case 0xFF: return "SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA";
    default: return cipher;
  }
}

char* HTHbuf_buildProxyHeaders(HTRqstObj* request, int withConditions, LTHD* lthd) {
  if (!lthd || !request) return nullptr;
  std::string out;
  out.reserve(static_cast<size_t>(lthd->HTHbuf.total) + 512);

  if (lthd->HTForwardToOwner) {
    // Relay to the array member that owns the URL: the lines as received.
    for (HTHbufLine* l = lthd->HTHbuf.head; l; l = l->next) {
      out += l->text;
      out += "\r\n";
    }
  } else {
    const HTConfigData* cfg = HTConfig_current(lthd);
    SessionInfo* session = lthd->session;

    long long pluginLength = ApiData_bodyLength(lthd);
    if (pluginLength >= 0) {
      request->contentLength = pluginLength;
      request->hasContentLength = 1;
      HTHbuf_set("Content-Length", std::to_string(pluginLength).c_str(), lthd);
    }

    const char* userAgent = nullptr;
    if (HTHbuf_mayForward("User-agent:", lthd)) {
      userAgent =
          cfg && cfg->proxyUserAgent.on && cfg->proxyUserAgent.text ? cfg->proxyUserAgent.text : lthd->HTUserAgent;
    }

    bool deferred = false;
    std::string host = hostToSend(request, &deferred, lthd);
    if (!deferred && !host.empty()) line(out, "Host", host);

    bool connectionHeaders = !request->noConnectionHeaders;
    if (connectionHeaders) {
      bool persistent = cfg && cfg->outboundPersistence && session && session->keepAlive > 0;
      line(out, "Connection", persistent ? "Keep-Alive, TE" : "Close, TE");
    }

    int64_t ims = request->revalidationTime ? request->revalidationTime : lthd->HTOriginIMS;
    if (ims) {
      char date[HT_HTTP_DATE_LEN];
      line(out, "If-Modified-Since", HTTime_httpDate(ims, date));
    }

    unsigned wanted = HTHBUF_FORWARD | (withConditions ? HTHBUF_CONDITIONAL : 0u);
    bool withBody = (HTMethodTab_flags(request->methodReceived) & HT_METHOD_WITH_BODY) != 0;
    for (HTHbufLine* l = lthd->HTHbuf.head; l; l = l->next) {
      if (!(l->marks & wanted)) continue;
      if (lthd->HTHiddenProxyAuth && strncasecomp(l->text, "AUTHORIZATION:", 14) == 0) continue;
      // The client's framing lines never go as received: the fetch frames
      // a body it sends with one Transfer-Encoding line of its own, and a
      // method without a body goes without either line.
      if (strncasecomp(l->text, "TRANSFER-ENCODING:", 18) == 0) continue;
      if (!withBody && strncasecomp(l->text, "CONTENT-LENGTH:", 15) == 0) continue;
      out += l->text;
      out += "\r\n";
    }

    if (connectionHeaders) line(out, "TE", "chunked");

    if (HTMyStaticConfig.breakRequestLoop >= 0 && HTInstanceTag_get()) {
      int count = lthd->HTLoopCount < 0 ? 0 : lthd->HTLoopCount;
      line(out, HTInstanceTag_get(), std::to_string(count));
    }

    int via = cfg ? cfg->proxyVia & 0xF : 0;
    std::string viaValue;
    if ((via & 1) && HTHbuf_mayForward("Via:", lthd)) {
      std::vector<const char*> vias;
      for (HTHbufLine* l = lthd->HTHbuf.head; l; l = l->next) {
        if (strncasecomp(l->text, "Via:", 4) == 0) vias.push_back(l->text);
      }
      if (!vias.empty()) viaValue = HTHbuf_joinValues("", vias.data(), static_cast<int>(vias.size()), lthd);
    }
    if (via & 2) {
      if (!viaValue.empty()) viaValue += ", ";
      viaValue += "HTTP/" + std::to_string(lthd->HTClientProtocolMajor) + "." +
                  std::to_string(lthd->HTClientProtocolMinor) + " " + (HTHostName() ? HTHostName() : "") + " (" +
                  HTServerName_extract() + ")";
    }
    if (!viaValue.empty()) line(out, "Via", viaValue);

    HTRequestCoreState* core = HTRequestCore_state(lthd);
    if ((request->method == HT_METHOD_TRACE || request->method == HT_METHOD_OPTIONS) && core &&
        core->maxForwards >= 0) {
      if (core->maxForwards > 0) --core->maxForwards;
      char text[32];
      snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(core->maxForwards));
      line(out, "Max-Forwards", text);
    }

    if (cfg && cfg->proxyFrom.on && cfg->proxyFrom.text) line(out, "From", cfg->proxyFrom.text);
    if (cfg && cfg->proxySendClientAddress.on && cfg->proxySendClientAddress.text) {
      const char* address = HTAddr_clientText(lthd);
      out += cfg->proxySendClientAddress.text;
      out += address ? address : "";
      out += "\r\n";
    }
    if (userAgent) line(out, "User-Agent", userAgent);

    const char* etag = request->revalidationETag ? request->revalidationETag : lthd->HTOriginINM;
    if (etag) line(out, "If-None-Match", etag);

    size_t picsLength = 0;
    if (const char* pics = HTPics_requestHeader(lthd, &picsLength)) out.append(pics, picsLength);

    if (lthd->HTOwnerAddress) line(out, "X-QEL_RCA_REQUEST", "YES");

    const char* type = ApiData_contentType(lthd);
    if (!type && request->contentType) type = HTToken_text(request->contentType);
    if (type) {
      std::string value = type;
      const char* params =
          request->contentTypeParamsOverride ? request->contentTypeParamsOverride : request->contentTypeParams;
      if (params && *params) value += std::string("; ") + params;
      line(out, "Content-Type", value);
    }

    // A ProxyDNX rule, or a plug-in that set DNX_PRIV_HDRS, sends the
    // private forwarding headers.
    if (ruleOp(lthd) == HT_RULE_PROXYDNX || ApiData_dnxHeaders(lthd)) forwardingHeaders(out, request, lthd);
  }

  char* block = HTPool_strndup(out.data(), out.size(), lthd);
  lthd->HTProxyHeaders = block;
  lthd->HTProxyHeadersLen = out.size();
  return block;
}
