// The engine side of the plug-in operations other than the variables: the
// request body, the reply of a plug-in, log lines, the next stream of a
// filter, the cache, forwarding and asynchronous work.
#include "server/proxy/plugins/plugin_ops.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "corvlib/input.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/trace.h"
#include "httpdapi/api_abi.h"
#include "httpdapi/include/httpdapi.h"
#include "server/cache/cfs_ops.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/translate.h"
#include "server/mod_rewrite/mod_rewrite.h"
#include "server/proxy/cache_road/admission.h"
#include "server/proxy/cache_road/proxy_handler.h"
#include "server/proxy/plugins/plugin_execute.h"
#include "server/proxy/request/api_data.h"
#include "server/proxy/request/reply_headers.h"
#include "server/rca/rca.h"
#include "server/utils/log.h"
#include "server/utils/session.h"
#include "server/utils/status_text.h"
#include "server/utils/sthd.h"

namespace {

HTRqstObj* requestOf(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? s->rq.request : nullptr;
}

// The stream a plug-in's reply goes to: the one its data already went to
// (an include's stream), else the request's output stream.
HTRespStream* replyStream(HTAPIdata* d, HTRqstObj* r) {
  if (d && d->responseStream) return d->responseStream;
  return r ? r->head : nullptr;
}

long writeAll(HTRespStream* stream, const char* data, unsigned long length, HTRqstObj* r, LTHD* lthd) {
  while (length > 0) {
    int n = length > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    if (HTOutput_write(data, n, stream, r ? &r->bytesTotal : nullptr, lthd) != HT_STREAM_OK) {
      return HTTPD_CONNECTION_LOST;
    }
    data += n;
    length -= static_cast<unsigned long>(n);
  }
  return HTTPD_SUCCESS;
}

// The configuration whose cache a cache operation uses, held for the length
// of the call so that a restart cannot free it (and its cache handle) under
// the caller. A request's thread goes on with the configuration it holds
// already; any other thread, a plug-in's own among them, takes a use of the
// newest one and drops it at the end.
class CacheConfigUse {
 public:
  explicit CacheConfigUse(LTHD* lthd) : lthd_(lthd), config_(HTConfig_current(lthd)) {
    if (!config_) config_ = held_ = HTConfig_hold();
  }
  ~CacheConfigUse() { HTConfig_release(held_, lthd_); }
  CacheConfigUse(const CacheConfigUse&) = delete;
  CacheConfigUse& operator=(const CacheConfigUse&) = delete;

  HTCFsHandle* cache() const { return config_ ? config_->cache : nullptr; }

 private:
  LTHD* lthd_;
  HTConfigData* config_;
  HTConfigData* held_ = nullptr;
};

// Expires the local copy of a URL (or has it deleted at its last close
// when it is in use); a URL that is not cached is done already.
void invalidateLocal(LTHD* lthd, const char* url) {
  CacheConfigUse use(lthd);
  if (!use.cache()) return;
  HTCFileDesc* file = nullptr;
  int error = 0;
  HTCFsOps_OpenRevalidate(use.cache(), &file, url, &error);
  if (error == 0 && file) {
    HTCFsOps_ForceRevalidate(file, &error);
    int closeError = 0;
    HTCFsOps_Close(&file, &closeError);
  }
}

}  // namespace

long ApiReply_startOnce(LTHD* lthd) {
  HTAPIdata* d = ApiData_ensure(lthd);
  if (d && (d->flags & (HT_APIDATA_HEADERS_SENT | HT_APIDATA_NPH))) return HTTPD_SUCCESS;
  HTRqstObj* r = requestOf(lthd);
  HTRespStream* stream = r ? r->head : nullptr;
  if (!stream) return HTTPD_STATE_CHECK;
  if (d) d->flags |= HT_APIDATA_HEADERS_SENT;
  // An HTTP/0.9 client gets the body alone.
  if (lthd->HTClientProtocolMajor == 0) return HTTPD_SUCCESS;
  // What the engine found out about a document the plug-in's reply
  // replaces (its length, type and dates) does not describe that reply.
  if (!(d && (d->flags & HT_APIDATA_LENGTH_SET))) lthd->HTOut.content_length = -1;
  if (!(d && (d->flags & HT_APIDATA_TYPE_SET))) lthd->HTContentType = nullptr;
  lthd->HTLastModified = HTDateStamp{};
  lthd->HTExpires = HTDateStamp{};
  if (lthd->HTOut.status <= 0) lthd->HTOut.status = 200;
  if (!lthd->HTReplyReason) lthd->HTReplyReason = const_cast<char*>(status_text(lthd->HTOut.status));
  // A body of unknown length ends with the connection.
  bool bodyless = lthd->HTOut.status == 204 || lthd->HTOut.status == 304 || lthd->HTOut.status < 200;
  SessionInfo* session = lthd->session;
  if (lthd->HTOut.content_length < 0 && !bodyless && session && session->keepAlive != HT_KA_CLOSE) {
    if (session->keepAlive == HT_KA_PERSIST) HTConn_persistentDown();
    session->keepAlive = HT_KA_CLOSE;
  }
  char* section = HTReplyHeadersEx(nullptr, 0, lthd);
  if (!section) return HTTPD_FAILURE;
  return writeAll(stream, section, strlen(section), r, lthd);
}

long ApiOp_sendData(LTHD* lthd, const void* data, unsigned long length) {
  if (!lthd) return HTTPD_PARAMETER_ERROR;
  HTAPIdata* d = ApiData_ensure(lthd);
  const char* bytes = static_cast<const char*>(data);
  if (d && d->filter) {
    if (!d->filter->next) return HTTPD_STATE_CHECK;
    return length ? writeAll(d->filter->next, bytes, length, nullptr, lthd) : HTTPD_SUCCESS;
  }
  HTRqstObj* r = requestOf(lthd);
  HTRespStream* stream = replyStream(d, r);
  if (!stream) return HTTPD_STATE_CHECK;
  if (!(d && d->responseStream)) {
    long rc = ApiReply_startOnce(lthd);
    if (rc != HTTPD_SUCCESS) return rc;
  }
  if (d) {
    d->responseStream = stream;
    d->flags |= HT_APIDATA_OUTPUT;
  }
  // A HEAD reply carries the header section only.
  if (r && r->method == HT_METHOD_HEAD && stream == r->head) return HTTPD_SUCCESS;
  return writeAll(stream, bytes, length, r, lthd);
}

long ApiOp_readBody(LTHD* lthd, char* buffer, unsigned long* length) {
  HTRqstObj* r = requestOf(lthd);
  if (!r || !r->buffer || !buffer || !length) return HTTPD_STATE_CHECK;
  // Chunked bodies are decoded by the request streams, which plug-ins do
  // not read through.
  if (r->transferCoded) return HTTPD_UNSUPPORTED;
  unsigned long room = *length;
  *length = 0;
  if (lthd->HTReqBodyRemaining <= 0) return HTTPD_EOF;
  // One read: what is buffered, else what one read from the socket gives.
  int64_t want64 =
      lthd->HTReqBodyRemaining < static_cast<int64_t>(room) ? lthd->HTReqBodyRemaining : static_cast<int64_t>(room);
  int want = want64 > INT_MAX ? INT_MAX : static_cast<int>(want64);
  const char* p = want > 0 ? HTInput_readBody(r->buffer, &want, lthd) : nullptr;
  if (!p || want <= 0) return room == 0 ? HTTPD_SUCCESS : HTTPD_CONNECTION_LOST;
  memcpy(buffer, p, static_cast<size_t>(want));
  *length = static_cast<unsigned long>(want);
  lthd->HTReqBodyRemaining -= want;
  return lthd->HTReqBodyRemaining > 0 ? HTTPD_SUCCESS : HTTPD_EOF;
}

long ApiOp_log(LTHD* lthd, int kind, const char* text, unsigned long length) {
  if (!text) return HTTPD_PARAMETER_ERROR;
  // A plug-in's own threads log with the handle of the step that started
  // them: the line then carries no request, and the handle, whose thread
  // may be serving other requests by now, is not read.
  if (lthd != pthread_getspecific(HTThreadCtx_key())) lthd = nullptr;
  std::string line(text, length);
  if (kind == 0) {
    HTLog_error("%s", lthd, line.c_str());
    return HTTPD_SUCCESS;
  }
  if (HTTrace_control(0)->on.load(std::memory_order_relaxed)) {
    if (line.empty() || line.back() != '\n') line += '\n';
    tfprintf(stderr, "%s", line.c_str());
  }
  return HTTPD_SUCCESS;
}

long ApiOp_nextStream(LTHD* lthd, int open) {
  HTAPIdata* d = ApiData_get(lthd);
  if (!d || !d->filter) return HTTPD_STATE_CHECK;
  // The filter stream frees the stream below once, at its own end.
  d->filter->nextOpen = open ? 1 : 0;
  return HTTPD_SUCCESS;
}

long ApiOp_prepareOpen(LTHD* lthd) {
  HTAPIdata* d = ApiData_get(lthd);
  return d && d->filter ? HTTPD_SUCCESS : HTTPD_STATE_CHECK;
}

long ApiOp_cacheLookup(const char* url, size_t length, long* cached) {
  if (!url || !cached) return HTTPD_PARAMETER_ERROR;
  // Any thread may ask; one the engine did not create gets a context here.
  LTHD* lthd = HTThreadCtx_current();
  *cached = 0;
  CacheConfigUse use(lthd);
  if (!use.cache()) return HTTPD_SUCCESS;
  // A look that leaves the copy as it is: cached when a fresh copy is there.
  std::string u(url, strnlen(url, length ? length : strlen(url)));
  HTCFileDesc* file = nullptr;
  int vary = 0, valid = 0, error = 0;
  HTCFsOps_OpenRead(use.cache(), &file, u.c_str(), 0, 14 * 86400, 0, 0, HTC_EXP_NORMAL | (HTC_EXPEXT_NO_UPDATE << 8), 0,
                    nullptr, nullptr, &vary, &valid, &error);
  if (error == 0 && file) {
    *cached = valid != 0 ? 1 : 0;
    HTCFsOps_Close(&file, &error);
  }
  return HTTPD_SUCCESS;
}

long ApiOp_cacheInvalidate(const char* url, size_t length) {
  if (!url) return HTTPD_PARAMETER_ERROR;
  LTHD* lthd = HTThreadCtx_current();
  std::string u(url, length);
  // Another member owns the URL when it says so afresh: the calling
  // request's own owner choice is neither used nor changed.
  char* owner = nullptr;
  if (lthd && HTRCA_lookupOwnerAddress(u.c_str(), &owner, lthd)) return HTTPD_CACHE_NOT_OWNER;
  invalidateLocal(lthd, u.c_str());
  return HTTPD_SUCCESS;
}

long ApiOp_requestCacheable(LTHD* lthd, const char* url, const char* method) {
  if (!lthd || !url || !method) return HTTPD_PARAMETER_ERROR;
  // The engine caches the responses of GET and HEAD, for URLs that the
  // cacheability rules of the request's configuration admit.
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0) return HTTPD_FAILURE;
  return HTAdmit_IsCacheable(url, nullptr, lthd) ? HTTPD_SUCCESS : HTTPD_FAILURE;
}

long ApiOp_cacheInvalidateOwner(LTHD* lthd, const char* url) {
  if (!lthd || !url) return HTTPD_PARAMETER_ERROR;
  // The owner's copy is invalidated there, or here when this member owns
  // the URL; the plug-in's own request keeps its names and owner choice.
  char* cacheName = lthd->HTCacheName;
  char* translated = lthd->HTReqTranslated;
  const size_t translatedLength = lthd->HTReqTranslatedLen;
  HTRCAChoice choice;
  HTRCA_saveChoice(lthd, &choice);
  const int rc = HTRCA_invalidateUrl(url, lthd);
  if (rc != 0 && rc != 1) invalidateLocal(lthd, url);
  HTRCA_restoreChoice(lthd, &choice);
  lthd->HTCacheName = cacheName;
  lthd->HTReqTranslated = translated;
  lthd->HTReqTranslatedLen = translatedLength;
  return rc != 0 ? HTTPD_SUCCESS : HTTPD_FAILURE;
}

long ApiOp_forwardRequest(LTHD* lthd, const char* url, size_t length) {
  HTRqstObj* r = requestOf(lthd);
  if (!r || !url || length == 0) return HTTPD_PARAMETER_ERROR;
  std::string u(url, length);
  if (u.find("://") == std::string::npos || u.find_first_of("\r\n") != std::string::npos) {
    return HTTPD_PARAMETER_ERROR;
  }
  char* copy = HTPool_strdup(u.c_str(), lthd);
  lthd->HTReqTranslated = copy;
  lthd->HTReqTranslatedLen = u.size();
  // The proxy fetches the request's argument path: the URL, not the local
  // path the request came in with.
  lthd->HTReqArgPath = copy;
  lthd->HTReason = 1;
  if (HTAPIdata* d = ApiData_ensure(lthd)) d->flags |= HT_APIDATA_HEADERS_SENT | HT_APIDATA_OUTPUT;
  // The reply (or the error reply of the proxy) is the request's reply.
  int saved = lthd->HTErrorDepth;
  lthd->HTErrorDepth = ApiExecute_outerDepth(lthd);
  HTProxy(r, lthd);
  lthd->HTErrorDepth = saved;
  return HTTPD_SUCCESS;
}

long ApiOp_rewriteUrls(LTHD* lthd, const char* data, size_t length, const char* prefix, char** out,
                       unsigned long* outLength) {
  if (out) *out = nullptr;
  if (outLength) *outLength = 0;
  if (!lthd || !data || !prefix || !out || !outLength || length >= static_cast<size_t>(INT_MAX)) {
    return HTTPD_PARAMETER_ERROR;
  }
  if (length == 0) {
    *out = static_cast<char*>(calloc(1, 1));
    return *out ? HTTPD_SUCCESS : HTTPD_FAILURE;
  }
  // The rewriter stores a NUL behind the data: it works on a copy, so the
  // plug-in's buffer is never written.
  char* copy = static_cast<char*>(malloc(length + 1));
  if (!copy) return HTTPD_FAILURE;
  memcpy(copy, data, length);
  ModRewrite_setContentType(ApiOp_getVariable(lthd, "PROXY_CONTENT_TYPE", 0), lthd);
  unsigned n = 0;
  int rc = rewriteplug_consume(copy, static_cast<int>(length), prefix, out, &n, lthd);
  free(copy);
  if (rc != 0) {
    free(*out);
    *out = nullptr;
    return HTTPD_FAILURE;
  }
  *outLength = n;
  return HTTPD_SUCCESS;
}

long ApiOp_registerRewriteTag(LTHD*, const char* tag, const char* const* attributes, int count) {
  if (!tag || count < 0 || (count > 0 && !attributes)) return HTTPD_PARAMETER_ERROR;
  std::vector<const char*> list;
  list.push_back(tag);
  for (int i = 0; i < count; ++i) list.push_back(attributes[i]);
  list.push_back(nullptr);
  return rwAddTagRule(list.data()) == 1 ? HTTPD_SUCCESS : HTTPD_FAILURE;
}

const char* ApiOp_canonicalUrl(LTHD* lthd, const char* url) { return lthd ? HTCacheName_ofUrl(url, lthd) : nullptr; }

LTHD* ApiOp_currentHandle(void) { return HTThreadCtx_current(); }
