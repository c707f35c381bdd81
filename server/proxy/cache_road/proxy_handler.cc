// HTProxy: one request the engine acts on as a proxy. It decides whether
// the response may be cached, asks the cache what to do with the URL,
// stacks the streams between the client side and the origin fetch, and
// serves a fresh copy, answers by itself, or fetches from the origin.
#include "server/proxy/cache_road/proxy_handler.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "corvlib/errorreply.h"
#include "corvlib/fetch.h"
#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/cache/cfs_ops.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/pattern_values.h"
#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "server/config/translate.h"
#include "server/proxy/cache_road/cache_lookup.h"
#include "server/proxy/cache_road/cache_peek.h"
#include "server/proxy/cache_road/cache_serve.h"
#include "server/proxy/cache_road/cache_stream.h"
#include "server/proxy/cache_road/origin_route.h"
#include "server/proxy/connections/timers.h"
#include "server/proxy/request/local_methods.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/request/request_headers.h"
#include "server/proxy/request/request_state.h"
#include "server/rca/rca.h"
#include "server/streams/builders.h"
#include "server/streams/chunked.h"
#include "server/streams/conditional.h"
#include "server/streams/framing.h"
#include "server/streams/head_streams.h"
#include "server/streams/stream_util.h"
#include "server/streams/zfilter_stream.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/hbuf.h"
#include "server/utils/log.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTraceProxy = HT_TRACE_PROXY;
constexpr HTTraceComponent kTraceCache = HT_TRACE_CGI;
constexpr HTTraceComponent kTracePersist = HT_TRACE_STATE;

struct Call {
  HTRqstObj* request;
  LTHD* l;
  STHD* sthd;
  const HTRequestCoreState* core;
  const HTConfigData* cfg;
  const char* url;  // the translated URL
  int publicOnly = 0;
  int forwardConditionals = 0;
  HTCFileDesc* file = nullptr;
  int found = 0;
  int variant = 0;
  int created = 0;
  int64_t revalidationDate = 0;
  char* ownerAddress = nullptr;
};

int reply(Call& c, int status, HTErrorNumber errorInfo, HTMsgNumber message) {
  c.l->HTErrorInfo = errorInfo;
  c.l->HTOut.status = status;
  return HTErrorReply_send(c.request, status, HTMsg(message), c.l);
}

// The origin fetch failed before anything went to the client: a gateway
// error (error number 25 and message 338 stay, for error pages and logs).
int loadFailed(Call& c) {
  int status = 502;
  switch (c.request->loadError) {
    case HT_LOAD_TIMEOUT: status = 504; break;
    case HT_LOAD_NO_TLS: status = 501; break;
    case HT_LOAD_DENIED: status = 403; break;
    case HT_LOAD_BAD_BODY: status = 400; break;
    case HT_LOAD_CODING: status = 501; break;
    default: break;
  }
  HTTRACE(kTraceProxy, "Proxy....... load of \"%s\" failed (%d); answering %d.\n", c.url ? c.url : "",
          c.request->loadError, status);
  if (c.request->loadError == HT_LOAD_BAD_BODY) {
    // The client's body broke the chunked syntax after the head had gone
    // upstream: the fault is the client's, and its connection ends here.
    HTStream_closeAfter(c.l);
    return reply(c, 400, HT_ERRINFO_BAD_REQUEST, HT_MSG_INVALID_REQUEST);
  }
  return reply(c, status, HT_ERRINFO_PROXY_FAILED, HT_MSG_PROXY_LOAD_FAILED);
}

void push(Call& c, HTRespStream* stream) { c.request->head = stream; }

bool clientBelow11(LTHD* l) {
  return l->HTClientProtocolMajor < 1 || (l->HTClientProtocolMajor == 1 && l->HTClientProtocolMinor == 0);
}

// The chunked-receive stream (unless the request goes out as HTTP/1.0)
// and the hidden-proxy stream.
void addReceiveStreams(Call& c, int open) {
  HTRqstObj* r = c.request;
  LTHD* l = c.l;
  if (!r->http10Outbound) {
    HTTRACE(kTraceProxy, "Proxy.....adding Receive Chunked Data stream.\n");
    push(c, RChunk_new(r->head, r, open, l));
  }
  if (l->HTHiddenProxyAuth) {
    push(c, HiddenProxy_new(r->head, 1, l));
  } else if (l->HTHiddenProxy) {
    push(c, HiddenProxy_new(r->head, 0, l));
  }
}

// The client's conditions go as streams (each only when present).
void conditionStreams(Call& c, bool imsLast) {
  HTRqstObj* r = c.request;
  LTHD* l = c.l;
  STHD* s = c.sthd;
  if (!imsLast && l->HTIfModifiedSince) push(c, IfModifiedSinceStream_new(l->HTIfModifiedSince, r->head, l));
  if (s && s->rq.ifUnmodifiedSince) push(c, IfUnmodifiedSinceStream_new(s->rq.ifUnmodifiedSince, r->head, l));
  if (s && s->rq.ifMatch) push(c, IfMatchStream_new(s->rq.ifMatch, r->head, l));
  if (s && s->rq.ifNoneMatch) push(c, IfNoneMatchStream_new(s->rq.ifNoneMatch, r->head, l));
  if (imsLast && l->HTIfModifiedSince) push(c, IfModifiedSinceStream_new(l->HTIfModifiedSince, r->head, l));
}

void clearConditions(Call& c, const char* trace) {
  HTTRACE(kTraceCache, "%s", trace);
  c.l->HTIfModifiedSince = 0;
  c.l->HTIfModifiedSinceSet = 0;
  if (c.sthd) {
    c.sthd->rq.ifUnmodifiedSince = 0;
    c.sthd->rq.ifMatch = nullptr;
    c.sthd->rq.ifNoneMatch = nullptr;
  }
}

bool ftpOrGopher(const char* url) { return url && (strncmp(url, "ftp:", 4) == 0 || strncmp(url, "gopher:", 7) == 0); }

// A request body with "Expect: 100-continue" is answered "100 Continue" by
// the proxy itself, and the expectation is not passed on (the origin's own
// interim reply would reach the client a second time).
void expectation(Call& c) {
  LTHD* l = c.l;
  if (!l->HTExpectContinue) return;
  HTReply100Continue(c.request, l);
  HTHbuf_deleteAll("Expect", l);
}

// Builds the outgoing headers and fetches; the result is the handler's.
int fetch(Call& c, int forwardConditionals, const char* target, bool replyOnFailure) {
  HTRqstObj* r = c.request;
  LTHD* l = c.l;
  expectation(c);
  l->HTProxyHeaders = HTHbuf_buildProxyHeaders(r, forwardConditionals, l);
  HTTRACE(kTraceProxy, "Proxy....... loading \"%s\".\n", l->HTRequestUrl ? l->HTRequestUrl : target);
  int rc = HTRqstObj_load(target, 0, r, l);
  if (!r->bodyConsumed && r->transferCoded) {
    // A chunked request body left unread would be taken for the next
    // request: the connection ends with this one.
    HTStream_closeAfter(l);
  }
  if (rc == 0) return replyOnFailure ? loadFailed(c) : 0;
  if (r->loadError != HT_LOAD_OK) {
    // The response broke off after its head: it ends here, and so does the
    // client connection, so that the client cannot take it for complete.
    HTTRACE(kTracePersist, "Proxy; origin response broke off (%d); term pers\n", r->loadError);
    HTStream_closeAfter(l);
  }
  return rc;
}

// Step 10: the request URL, the translated URL joined with the query when
// the query is held apart.
void composeRequestUrl(Call& c) {
  LTHD* l = c.l;
  const char* url = c.url ? c.url : "";
  if (!(l->HTReqQuerySplit == 1 && l->HTReqQuery && *l->HTReqQuery)) {
    l->HTRequestUrl = HTPool_strdup(url, l);
    return;
  }
  auto strip = [](const char* q) -> const char* {
    if (q[0] == '?') return q + 1;
    if (q[0] == '%' && q[1] == '3' && (q[2] == 'f' || q[2] == 'F')) return q + 3;
    return q;
  };
  const char* query = l->HTReqQuery;
  std::string out;
  if (const char* mark = strchr(url, '?')) {
    out.assign(url, static_cast<size_t>(mark - url) + 1);
    out += strip(query);
  } else if (const char* esc = strstr(url, "%3"); esc && (esc[2] == 'f' || esc[2] == 'F')) {
    out.assign(url, static_cast<size_t>(esc - url) + 3);
    out += strip(query);
  } else {
    out = url;
    bool marked = query[0] == '?' || (query[0] == '%' && query[1] == '3' && (query[2] == 'f' || query[2] == 'F'));
    if (!marked) out += '?';
    out += query;
  }
  l->HTRequestUrl = HTPool_strdup(out.c_str(), l);
}

// Step 5.
int publicOnlyOf(Call& c) {
  LTHD* l = c.l;
  const char* url = c.url ? c.url : "";
  int publicOnly = 0;
  if (strchr(url, '?') && c.cfg) {
    HTList* cur = c.cfg->cacheQueries;
    while (void* o = HTList_nextObject(&cur)) {
      auto* q = static_cast<HTCacheQuery*>(o);
      if (HTTemplate_matchUrl(q->tmpl, nullptr, url, l)) {
        publicOnly = q->mode == 2 ? 1 : 0;
        break;
      }
    }
  }
  if (c.request->authorization && *c.request->authorization) {
    publicOnly = 1;
  } else if (HTKeyword_ncompare(url, "FTP://", 6) == 0) {
    const char* host = url + 6;
    const char* slash = strchr(host, '/');
    const char* at = strchr(host, '@');
    if (at && (!slash || at < slash)) publicOnly = 1;
  }
  return publicOnly;
}

// Step 13: a cacheable request.
int cacheable(Call& c, int task) {
  HTRqstObj* r = c.request;
  LTHD* l = c.l;
  const HTConfigData* cfg = c.cfg;
  bool standalone = cfg && cfg->cacheNoConnect;
  bool set304To200 = c.core && c.core->set304To200;
  int forward = 0;
  if (task == CACHE_NOTCACHEABLE && !ftpOrGopher(c.url)) {
    forward = 1;
    l->HTOriginIMS = l->HTIfModifiedSince;
  } else if (task == CACHE_REVALIDATE && set304To200) {
    clearConditions(c, "Cache....... API says to turn this potential 304 into a 200\n");
  } else {
    conditionStreams(c, false);
    if (r->method == HT_METHOD_HEAD) {
      HTTRACE(kTraceProxy, "Proxy....... output will go through the HEAD stream.\n");
      push(c, HeadStream_new(r->head, l));
      r->methodToSend = HT_METHOD_GET;
    }
  }
  const char* url = c.url ? c.url : "";
  if (task == CACHE_FOUND) {
    HTTRACE(kTraceCache, "Cache hit... Reading from \"%s\"\n", url);
    int rc = HTLoadCacheToStream(c.file, c.variant, url, r->head, nullptr, l);
    int error = 0;
    if (rc == 0) {
      HTRespStream_free(r->head);
      l->HTCacheHit = 1;
      HTTRACE(kTraceCache, "Cache hit... read file \"%s\".\n", url);
      HTCFsOps_Close(&c.file, &error);
      return HT_REPLY_SENT;
    }
    HTTRACE(kTraceCache, "Cache....... bad cachefile \"%s\".\n", url);
    HTTRACE(kTraceCache, "Cache....... unable to use cachefile \"%s\", so we'll remove it from the index.\n", url);
    HTCFsOps_DeleteFile(c.file, &error);
    HTCFsOps_Close(&c.file, &error);
    if (rc == 2) {
      l->HTReqCacheTask = CACHE_NOTCACHEABLE;
      HTTRACE(kTraceCache, "Cache....... guess we have to load it directly.\n");
      HTLog_error(HTMsg(HT_MSG_CACHE_FILE_OPEN_FAILED), l, url);
      if (standalone) return reply(c, 400, HT_ERRINFO_CACHE_READ_ERROR, HT_MSG_STANDALONE_OPEN_FAILED);
      push(c, HTTP_Proxy_new(r->head, url, r, c.publicOnly, l));
      addReceiveStreams(c, 0);
      return fetch(c, 1, l->HTReqArgPath, false);
    }
    HTTRACE(kTracePersist, "Cache; error reading file; term pers\n");
    HTStream_closeAfter(l);
    HTRespStream_free(r->head);
    HTTRACE(kTraceCache, "Cache ...... error reading file \"%s\", partial file sent.\n", url);
    return HT_REPLY_SENT;
  }
  if (task == CACHE_PEER) {
    l->HTOwnerAddress = c.ownerAddress;
    HTTRACE(kTraceProxy, "Proxy....... enforcing HTTP/1.1 compliance.\n");
    push(c, HTTP_Proxy_new(r->head, url, r, c.publicOnly, l));
    addReceiveStreams(c, 0);
    return fetch(c, 1, l->HTReqArgPath, false);
  }
  if (standalone || l->HTReqOnlyIfCached) {
    // The origin is not asked. Only-if-cached without a fresh copy is a
    // gateway time-out; in standalone mode a stale copy (the lookup left
    // task 0 with HTCacheHit set) is "found but expired", a miss is 504.
    int error = 0;
    if (c.file) {
      if (c.created) {
        HTCFsOps_AbortWrite(&c.file, &error);
      } else {
        HTCFsOps_Close(&c.file, &error);
      }
    }
    bool staleMet = task != CACHE_NOTCACHEABLE || l->HTCacheHit;
    l->HTCacheHit = 0;
    if (l->HTReqOnlyIfCached) return reply(c, 504, HT_ERRINFO_NOT_CACHED, HT_MSG_NOT_CACHED);
    if (staleMet) return reply(c, 404, HT_ERRINFO_STANDALONE_EXPIRED, HT_MSG_STANDALONE_EXPIRED);
    return reply(c, 504, HT_ERRINFO_STANDALONE_NOT_CACHED, HT_MSG_STANDALONE_NOT_CACHED);
  }
  if (task == CACHE_CREATED && c.file) {
    push(c, ProxyCache_new(r->head, c.file, c.found, c.variant, c.created, url, r, 0, c.publicOnly, l));
  } else if (task == CACHE_REVALIDATE && c.file) {
    push(c,
         ProxyCache_new(r->head, c.file, c.found, c.variant, c.created, url, r, c.revalidationDate, c.publicOnly, l));
    l->HTOriginIMS = c.revalidationDate;
  } else {
    HTTRACE(kTraceCache, "Cache....... Not caching\n");
    HTTRACE(kTraceProxy, "Proxy....... enforcing HTTP/1.1 compliance.\n");
    push(c, HTTP_Proxy_new(r->head, url, r, c.publicOnly, l));
  }
  addReceiveStreams(c, c.file ? 1 : 0);
  return fetch(c, forward, l->HTReqArgPath, true);
}

// Step 14: a request that is not cacheable.
int notCacheable(Call& c) {
  HTRqstObj* r = c.request;
  LTHD* l = c.l;
  const HTConfigData* cfg = c.cfg;
  const char* why = HTMyStaticConfig.cachingOff ? "enabled"
                    : (r->authorization && *r->authorization)
                        ? "for protected documents"
                        : "for other methods than GET (or HEAD with FTP and gopher)";
  HTTRACE(kTraceCache, "No caching.. %s\n", why);
  if (l->HTReqOnlyIfCached) return reply(c, 504, HT_ERRINFO_NOT_CACHED, HT_MSG_NOT_CACHED);
  if (cfg && cfg->cacheNoConnect) return reply(c, 504, HT_ERRINFO_STANDALONE_NOT_CACHED, HT_MSG_STANDALONE_NOT_CACHED);
  if (r->method == HT_METHOD_PUT || r->method == HT_METHOD_DELETE || r->method == HT_METHOD_POST) {
    HTTRACE(kTraceCache, "Cache....... removing cache file for %s due to method PUT|DELETE|POST.\n",
            l->HTCacheName ? l->HTCacheName : "");
    HTCacheInvalidate(l->HTCacheName, l);
  }
  bool set304To200 = c.core && c.core->set304To200;
  int forward = 0;
  if (!ftpOrGopher(c.url)) {
    if (set304To200) {
      l->HTOriginIMS = 0;
    } else {
      forward = 1;
      l->HTOriginIMS = l->HTIfModifiedSince;
    }
  } else if (set304To200) {
    clearConditions(c, "Cache....... the API says to turn this potential 304 into a 200\n");
  } else {
    conditionStreams(c, true);
  }
  HTTRACE(kTraceProxy, "Proxy....... enforcing HTTP/1.1 compliance.\n");
  push(c, HTTP_Proxy_new(r->head, c.url, r, c.publicOnly, l));
  addReceiveStreams(c, 0);
  return fetch(c, forward, l->HTReqArgPath, true);
}

// The array request marker is believed only from a configured member of the
// cache array (a client speaking from a member's RCA address or from the
// address its name resolved to); from any other client it is removed and
// has no effect.
void dropArrayMarker(LTHD* l) {
  if (l->HTFromArrayPeer && l->session && HTRCA_isMemberAddress(l->session->peer.sin_addr)) return;
  if (HTHbuf_deleteAll("X-QEL_RCA_REQUEST", l) > 0 || l->HTFromArrayPeer) {
    HTTRACE(kTraceProxy, "Proxy....... array request marker from a client removed.\n");
  }
  l->HTFromArrayPeer = 0;
}

int handle(HTRqstObj* request, LTHD* l) {
  Call c;
  c.request = request;
  c.l = l;
  c.sthd = HTSthd(l);
  c.core = HTRequestCore_state(l);
  c.cfg = HTConfig_current(l);
  c.url = l->HTReqTranslated;
  const HTStaticConfig& st = HTMyStaticConfig;
  const HTRuntimeConfig* rc = l->runtimeConfig;
  HTOriginRoute_register();
  dropArrayMarker(l);
  char* te = HTHbuf_findNth("TE", 0, l);
  request->chunkAccept = !clientBelow11(l) || (te && HTStr_caseFind(te, "chunked")) ? 1 : 0;

  // Step 2: a request the cache array's owner serves.
  if (l->HTForwardToOwner) {
    c.url = l->HTReqArg;
    push(c, HTTP_Proxy_new(request->head, l->HTReqArg, request, 0, l));
    if (!request->http10Outbound) push(c, RChunk_new(request->head, request, 0, l));
    l->HTRequestUrl = l->HTReqArg;
    return fetch(c, 0, l->HTReqArg, true);
  }

  // Step 3: response filters.
  if (c.cfg && c.cfg->junctionRewrite == 2) push(c, RewriteStream_new(request->head, l));
  if (c.cfg && c.cfg->compression.enabled) {
    if (!HTList_isEmpty(request->encodings)) {
      HTTRACE(kTraceProxy, "Proxy....... load default zfilter stream.\n");
      push(c, ZfilterStream_new(request->head, l));
    } else {
      HTTRACE(kTraceProxy, "Proxy....... no accept-encoding, skip construct the zfilter.\n");
    }
  } else {
    HTTRACE(kTraceProxy, "Proxy....... zfilter is NOT enabled.\n");
  }

  // Step 4: cacheability.
  int cacheableFlag = !st.cachingOff && (request->method == HT_METHOD_GET || request->method == HT_METHOD_HEAD);
  if (cacheableFlag && c.sthd && c.sthd->rq.ranges &&
      (st.noCacheOnRange || (l->HTRuleOptions && l->HTRuleOptions->noCacheOnRange == 1))) {
    HTTRACE(kTraceCache, "Cache....... No. config says no cache for range request.\n");
    HTRespStream_message(request->head, HTMSG_RANGE_PASSTHROUGH, nullptr);
    cacheableFlag = 0;
  }
  if (request->secure && !(rc && rc->sslCaching)) {
    if (cacheableFlag)
      HTTRACE(kTraceCache, "Cache....... Will not cache this SSL Request, SSLCaching is set to off.\n");
    cacheableFlag = 0;
  }
  request->cacheable = cacheableFlag;

  c.publicOnly = publicOnlyOf(c);
  if (CacheTranslateReq(request, l)) {
    HTTRACE(kTraceCache, "Cache....... Using identification rules to generate cache name. \"%s\"\n",
            l->HTCacheName ? l->HTCacheName : "");
  } else {
    HTTRACE(kTraceCache, "Cache....... No identification rules: Using \"%s\" to genernate cache name\n",
            l->HTCacheName ? l->HTCacheName : "");
  }

  // Step 7: the cache lookup.
  int task = CACHE_NOTCACHEABLE;
  if (request->cacheable) {
    if (l->HTRangeLargeDoc) {
      HTTRACE(kTraceCache, "Cache....... range request for large file, won't cache.\n");
    } else if (HTCachePeek_take(c.url, &c.file, &c.found, &c.variant, &c.created, &c.revalidationDate, &c.ownerAddress,
                                l)) {
      task = CACHE_FOUND;  // the copy a plug-in's peek holds open
    } else {
      task =
          HTProxyCacheTask(c.url, &c.file, &c.found, &c.variant, &c.created, &c.revalidationDate, &c.ownerAddress, l);
    }
    l->HTReqCacheTask = task;
    HTTRACE(kTraceCache, "Cache....... returned task=%d for file \"%s\".\n", task,
            l->HTCacheName ? l->HTCacheName : "");
  }

  // Step 8: the proxy advisor plug-ins look at the decision (their result
  // is not used).
  if (ApiStepMask(l) & HT_API_PROXYADVISOR) ApiStep_run(HT_API_STEP_PROXYADVISOR, l);

  // Step 9: persistence.
  if (clientBelow11(l) && !(c.cfg && c.cfg->proxyPersistence)) {
    HTTRACE(kTracePersist, "Proxy; Doesnt allow perst conn\n");
    HTStream_closeAfter(l);
  }
  composeRequestUrl(c);
  if (l->HTClientProtocolMajor <= 1 && l->HTClientProtocolMinor == 0) {
    request->outProtocol = HTPool_strdup(l->HTClientProtocol, l);
  }

  // Step 12: methods the proxy answers itself.
  long maxForwards = c.core ? c.core->maxForwards : -1;
  bool enabled = HTMethodTab_isEnabled(request->method) == 0;
  if (request->method == HT_METHOD_TRACE && enabled && maxForwards == 0) return HTMethod_trace(request, l);
  if (request->method == HT_METHOD_OPTIONS && enabled && maxForwards == 0) return HTMethod_options(request, l);
  if (request->method == HT_METHOD_CONNECT) return HTTunnel(l);

  return request->cacheable ? cacheable(c, task) : notCacheable(c);
}

}  // namespace

int HTProxy(HTRqstObj* request, LTHD* lthd) {
  if (!request || !lthd) return 0;
  HTTimer_setOutput(lthd);
  lthd->HTProxyAccess = 1;
  int rc = handle(request, lthd);
  HTTimer_clear(lthd);
  return rc;
}
