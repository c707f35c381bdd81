// ProxyCache and HTTP_Proxy: builders, body copy, the end of the response,
// the stored header block and giving a file up.
#include "server/proxy/cache_road/cache_stream.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "corvlib/errorreply.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/cache/cfs_ops.h"
#include "server/cdist/cdist_mapping.h"
#include "server/config/config_data.h"
#include "server/config/pattern_values.h"
#include "server/config/translate.h"
#include "server/proxy/cache_road/admission.h"
#include "server/proxy/cache_road/cache_lookup.h"
#include "server/proxy/cache_road/cache_serve.h"
#include "server/proxy/cache_road/uri_trans.h"
#include "server/streams/stream_util.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTraceStream = HT_TRACE_HEAD;
constexpr HTTraceComponent kTrace = HT_TRACE_CGI;

// The cast holds because `base` is the first member of HTCacheStream, so both pointers have the
// same address; `base` must stay first.
HTCacheStream* cacheOf(HTRespStream* s) { return reinterpret_cast<HTCacheStream*>(s); }

// Sends an error page through the stream's target (the request's head
// stream points there for the call).
void pageBelow(HTCacheStream* s, int status, HTErrorNumber errorInfo, const char* text) {
  // The page goes straight to the target and so bypasses this stream: it is neither copied into
  // the cache file nor counted in `bodyBytes`. The saved head is put back afterwards because the
  // request outlives the call.
  LTHD* l = s->l;
  HTRqstObj* request = s->request;
  if (!request) return;
  HTRespStream* saved = request->head;
  request->head = s->base.target;
  l->HTErrorInfo = errorInfo;
  l->HTOut.status = status;
  HTErrorReply_send(request, status, text, l);
  request->head = saved;
}

// Whether the block of `length` bytes about to be passed on ends a body of
// announced length whose copy can be closed now, exactly as the end of the
// stream would close it.
bool completesCopy(HTCacheStream* s, int length) {
  LTHD* l = s->l;
  // `bodyBytes` does not yet include this block, since cacheWrite adds it after passing it on.
  // With 1000 bytes announced and 600 passed, a block of 400 completes the copy, while 399 or 401
  // leaves the decision to cacheEnd.
  if (!s->contentLengthSeen || s->bodyBytes + static_cast<uint64_t>(length) != s->contentLength) return false;
  // Each of these conditions makes cacheEnd turn the state to junk, so closing the file here would
  // publish a copy that the end of the stream would have thrown away.
  if (l->HTRequestTimeout || s->originMisbehaved || s->responseTime == 0) return false;
  if (l->HTReqCacheTask == CACHE_NOTCACHEABLE || l->HTReqCacheTask == CACHE_PEER) return false;
  int changed = 0;
  // The same length test as in cacheEnd: a stream below that reports a changed length makes
  // `content_length` unfit for comparison, and otherwise a positive one has to agree with the
  // announced length.
  HTRespStream_message(s->base.target, HTMSG_LENGTH_CHANGED_QUERY, &changed);
  return changed || l->HTOut.content_length <= 0 || static_cast<uint64_t>(l->HTOut.content_length) == s->contentLength;
}

// The put_block of both classes, also reached through cachePutString. The file gets the bytes
// before the target does, and a failing file costs the client nothing: the copy is abandoned and
// the block still goes on.
int cacheWrite(HTRespStream* st, const char* data, int length) {
  HTCacheStream* s = cacheOf(st);
  LTHD* l = s->l;
  if (length <= 0 || !data) return HT_STREAM_OK;
  if (s->state == CW_COPY_BODY && s->file) {
    int error = 0;
    HTCFsOps_WriteData(s->file, data, length, &error);
    if (error) {
      HTTRACE(kTrace, "Cache....... failed to write to '%s' - aborting file save!\n", s->url ? s->url : "");
      // The handle is cleared and the state turned to junk together, so later blocks skip the file
      // branch and cacheEnd finds nothing left to close.
      HTCFsOps_AbortWrite(&s->file, &error);
      s->file = nullptr;
      s->state = CW_JUNK;
    } else if (completesCopy(s, length)) {
      // The copy is whole with this block: it is closed (and so found by
      // the next look-up) before the block reaches the client, so a client
      // that asks again at once gets the stored copy.
      HTCache_finishCreated(s, s->responseTime);
    }
  } else if (s->state == CW_UPDATED) {
    // A body after a 304 is swallowed with a success code: the client gets its body from the
    // stored copy in serveAfterNotModified, and these bytes would be mixed into that answer.
    HTTRACE(kTrace, "cache_write. entering with state CW_UPDATED and %d bytes of data left to read??\n", length);
    return HT_STREAM_OK;
  } else if (s->state != CW_COPY_BODY && s->state != CW_JUNK) {
    // The remaining states mean that the head has not been dealt with, so the block is dropped
    // rather than sent ahead of it.
    HTTRACE(kTrace, "cache_write. state %d??? This is not good.\n", s->state);
    return HT_STREAM_OK;
  }
  // Reached when copying, when passing on without storing, and after a failed file write; the
  // target's result is what the producer sees.
  int rc = HTRespStream_putBlock(st->target, data, length);
  s->bodyBytes += static_cast<uint64_t>(length);
  // The body stays pending until the announced length is reached. Without an announced length it
  // stays pending after every block, as nothing here can tell which one is last.
  l->HTBodyPending = s->contentLengthSeen && s->bodyBytes >= s->contentLength ? 0 : 1;
  return rc;
}

int cachePutCharacter(HTRespStream* st, int c) {
  HTCacheStream* s = cacheOf(st);
  if (s->state != CW_COPY_BODY && s->state != CW_UPDATED && s->state != CW_JUNK) {
    HTTRACE(kTrace, "BUG......... cache_put_character: state = %d.\n", s->state);
    // A character before the head is done gives up storing: with the state at junk, cacheEnd
    // cancels the file and later characters are passed on.
    s->state = CW_JUNK;
    return HT_STREAM_OK;
  }
  if (s->state == CW_UPDATED) return HT_STREAM_OK;
  char b = static_cast<char>(c);
  if (s->state == CW_COPY_BODY && s->file) {
    int error = 0;
    HTCFsOps_WriteData(s->file, &b, 1, &error);
    // HTCache_dropFile clears `s->file`, so the character is still passed on below and the
    // following ones no longer try the file.
    if (error) HTCache_dropFile(s), s->state = CW_JUNK;
  }
  return HTRespStream_passCharacter(st, c);
}

int cachePutString(HTRespStream* st, const char* text) {
  return text ? cacheWrite(st, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}

// Step 6 of the end: the copy that a 304 revalidated is served.
void serveAfterNotModified(HTCacheStream* s, bool* pageSent) {
  LTHD* l = s->l;
  // Without a target there is nobody to serve, but the state is left alone, so cacheEnd still
  // finishes the refreshed copy.
  if (!s->base.target) {
    HTTRACE(kTrace, "No more..... connection to client, I'm thru!\n");
    return;
  }
  if (!s->file) {
    HTTRACE(kTrace, "Cache....... oop ack! Couldn't serve '%s' from cache.\n", s->url);
    char text[256];
    snprintf(text, sizeof text, HTMsg(HT_MSG_CACHE_FILE_ACCESS_FAILED), errno);
    pageBelow(s, 500, HT_ERRINFO_CACHE_FILE_ERROR, text);
    *pageSent = true;
    return;
  }
  // The copy has to be open for reading before it can be sent; `found` being zero means that it is
  // not yet.
  if (!s->found) {
    int error = 0, varyFlag = 0;
    const char** names = nullptr;
    const char** values = nullptr;
    // The request's vary inputs are gathered just for a file that has variants; otherwise the
    // count is 0 and both arrays stay NULL. The reopen reports through `varyFlag` whether a
    // variant was opened, which decides later which header block is read.
    int n = HTCFsOps_HasVariants(s->file) ? HTCache_varyInputs(l, &names, &values) : 0;
    HTCFsOps_ReopenRead(&s->file, n, names, values, &varyFlag, &error);
    if (error) {
      HTTRACE(kTrace, "Cache....... file reopen failed on %s; junking!\n", s->url);
      s->file = nullptr;
      s->state = CW_JUNK;
    } else {
      s->found = 1;
      s->variant = varyFlag;
    }
  }
  if (!s->file) return;
  HTTRACE(kTrace, "Sending..... from cache\n");
  l->HTCacheHit = 1;
  int rc = HTLoadCacheToStream(s->file, s->variant, s->url, s->base.target, s, l);
  if (rc == 0) return;
  HTTRACE(kTrace, "Cache....... oop ack! Couldn't open cache file '%s'.\n", s->url);
  // Result 2 still allows an error page in place of the copy. With any other failure part of the
  // answer may be out already, so a page would land in the middle of it; the connection is closed
  // after this response instead, which shows the client that it ended early.
  if (rc == 2) {
    char text[256];
    snprintf(text, sizeof text, HTMsg(HT_MSG_CACHE_FILE_ACCESS_FAILED), errno);
    pageBelow(s, 500, HT_ERRINFO_CACHE_FILE_ERROR, text);
    *pageSent = true;
  } else {
    HTTRACE(HT_TRACE_STATE, "Cache file problem; Started sending data; Clean up - term pers\n");
    HTStream_closeAfter(l);
  }
  s->state = CW_JUNK;
}

// The end of the response; `aborted` when the producer gave it up (the
// target has had its abort already).
int cacheEnd(HTRespStream* st, bool aborted) {
  // Free and abort both end here. The order matters: the state is settled first, a revalidated
  // copy is served while its file is still open, then the file is closed or given up, and the
  // target is freed last.
  HTCacheStream* s = cacheOf(st);
  LTHD* l = s->l;
  if (s->freeCount) {
    HTTRACE(kTrace, "Cache....... numFrees = %d, skip cache_free()\n", s->freeCount);
    return HT_STREAM_OK;
  }
  // Set before any work, so that a free following an abort, or a second free, neither closes the
  // file nor ends the target twice.
  s->freeCount = 1;
  bool pageSent = false;
  if (l->HTRequestTimeout) {
    HTTRACE(kTrace, "Cache....... junking response (state %d --> %d), as a timeout occurred.\n", s->state, CW_JUNK);
    s->state = CW_JUNK;
  }
  // A 200 still standing in the outgoing status is replaced by what the origin answered: an origin
  // 404 makes it 404. A 304 is taken over just when `clientConditional` is set; otherwise the 200
  // stays, as the client did not ask for a 304. A status of 0 means that none was recorded.
  if (l->HTOut.status == 200 && s->status != 200 && s->status != 0 && !(s->status == 304 && !s->clientConditional)) {
    l->HTOut.status = s->status;
  }
  if (s->state == CW_STATUS_LINE || s->state == CW_HEADERS) {
    // The head never came: the client gets a gateway error (when nothing
    // went out yet) rather than a made-up end of headers.
    HTTRACE(kTrace, "Cache....... cache_free during headers; no response head from the origin.\n");
    s->state = CW_JUNK;
    if (!aborted && st->target) {
      pageBelow(s, 502, HT_ERRINFO_PROXY_FAILED, HTMsg(HT_MSG_PROXY_LOAD_FAILED));
      pageSent = true;
    }
  }
  if (s->originMisbehaved) {
    if (!st->target) {
      HTTRACE(kTrace, "Proxy....... No more connection to client, I'm thru!\n");
    } else if (!aborted) {
      pageBelow(s, 500, HT_ERRINFO_BAD_ORIGIN_RESPONSE, HTMsg(HT_MSG_BAD_ORIGIN_RESPONSE));
      pageSent = true;
    }
    s->state = CW_JUNK;
  }
  // A 304 that revalidated the copy leads here, and the client now gets the stored body. An
  // aborted response is left out because its target has already been told to stop.
  if (!s->originMisbehaved && l->HTReqCacheTask != CACHE_NOTCACHEABLE && l->HTReqCacheTask != CACHE_PEER && s->url &&
      s->serveFromCache && !aborted) {
    serveAfterNotModified(s, &pageSent);
  }
  // `responseTime` is 0 from the zeroed allocation until it is set, and a copy without it would
  // get a meaningless load delay and sent time. A refreshed copy is exempt, as it goes through
  // HTCache_finishNotModified.
  if (s->responseTime == 0 && s->state != CW_UPDATED) s->state = CW_JUNK;
  if (s->state == CW_COPY_BODY) {
    int changed = 0;
    HTRespStream_message(st->target, HTMSG_LENGTH_CHANGED_QUERY, &changed);
    // Guards against storing a truncated body: with a `content_length` of 1000 and 700 bytes
    // relayed, the mismatch is logged and the file abandoned. It is skipped when a stream below
    // changed the length, since the two numbers then describe different bodies.
    if (l->HTOut.content_length > 0 && static_cast<uint64_t>(l->HTOut.content_length) != s->bodyBytes && !changed) {
      HTLog_error(HTMsg(HT_MSG_CONTENT_LENGTH_MISMATCH), l, s->url ? s->url : "");
      HTCache_cancelFile(s);
    } else if (s->file) {
      // Not reached for a copy that cacheWrite already closed with its last block: the state is
      // still copy-body then, but the file is NULL.
      HTCache_finishCreated(s, s->responseTime);
    }
  } else if (s->state == CW_UPDATED) {
    HTCache_finishNotModified(s);
  } else {
    if (s->file) {
      HTTRACE(kTrace, "Cache....... in state %d (%s) on free; cancelling.\n", s->state, HTCache_stateName(s->state));
    }
    HTCache_cancelFile(s);
  }
  if (s->state == CW_COPY_BODY || s->state == CW_JUNK || l->HTOut.content_length == 0) {
    // Replaces the announced or missing length with the number of body bytes this stream relayed.
    l->HTOut.content_length = static_cast<int64_t>(s->bodyBytes);
  }
  // After an error page or an abort the target has already been brought to its end, so it must not
  // be freed here as well.
  if (pageSent || aborted) return HT_STREAM_OK;
  return HTRespStream_free(st->target);
}

int cacheFree(HTRespStream* st) { return cacheEnd(st, false); }

int cacheAbort(HTRespStream* st) {
  HTCacheStream* s = cacheOf(st);
  HTTRACE(kTrace, "Cache abort message received\n");
  // The state is set before cacheEnd runs so that an unfinished file is cancelled, not completed.
  // The target is aborted first, and its result is the one returned.
  s->state = CW_JUNK;
  int rc = HTRespStream_abort(st->target);
  cacheEnd(st, true);
  return rc;
}

int cacheMessage(HTRespStream* st, int code, void* arg) {
  HTCacheStream* s = cacheOf(st);
  if (code == HTMSG_ERROR) {
    HTTRACE(kTrace, "Cache error Message received\n");
    s->state = CW_JUNK;
    // The copy is dropped at once instead of at the end of the stream, and the message travels on
    // so that the streams below learn of the error too.
    HTCache_dropFile(s);
    return HTRespStream_message(st->target, code, arg);
  }
  if (code == HTMSG_IDENTIFY) {
    // Answered here and not forwarded, so the asker gets the identity of the first stream that
    // replies.
    if (arg) *static_cast<int*>(arg) = HT_IDENT_PROXY_CACHE;
    return HT_STREAM_OK;
  }
  // Negative codes and local messages stop at this stream with a success code.
  if (code < 0 || HTStream_isLocalMessage(code)) return HT_STREAM_OK;
  return HTRespStream_message(st->target, code, arg);
}

const HTRespStreamClass kProxyCacheClass = {
    .name = "ProxyCache",
    .free = cacheFree,
    .abort = cacheAbort,
    .put_character = cachePutCharacter,
    .put_string = cachePutString,
    .put_block = cacheWrite,
    .query = HTRespStream_defaultQuery,
    .message = cacheMessage,
    .put_headers = cache_put_headers,
};

// Shares every function with ProxyCache except message: the default handler is enough, because
// HTTP_Proxy_new sets no file that an error would have to drop.
const HTRespStreamClass kHttpProxyClass = {
    .name = "HTTP_Proxy",
    .free = cacheFree,
    .abort = cacheAbort,
    .put_character = cachePutCharacter,
    .put_string = cachePutString,
    .put_block = cacheWrite,
    .query = HTRespStream_defaultQuery,
    .message = HTRespStream_defaultMessage,
    .put_headers = cache_put_headers,
};

HTCacheStream* newStream(const HTRespStreamClass* cls, HTRespStream* target, const char* url, HTRqstObj* request,
                         int publicOnly, LTHD* lthd) {
  // The zeroed block supplies the starting values the code relies on: state CW_STATUS_LINE, no
  // file, no response time, `freeCount` 0. `url` is kept as a pointer, not copied, so the caller's
  // string has to last as long as the stream.
  auto* s = static_cast<HTCacheStream*>(HTPool_calloc(1, sizeof(HTCacheStream), lthd));
  s->base.cls = cls;
  s->base.target = target;
  s->url = url;
  s->request = request;
  s->publicOnly = publicOnly;
  s->l = lthd;
  s->requestTime = HTTime_now();
  // Starts at 1 because no Set-Cookie line has been seen yet that could contradict it.
  s->cookieAllowed = 1;
  return s;
}

}  // namespace

HTRespStream* ProxyCache_new(HTRespStream* target, HTCFileDesc* file, int found, int variant, int created,
                             const char* url, HTRqstObj* request, int64_t revalidationDate, int publicOnly,
                             LTHD* lthd) {
  HTCacheStream* s = newStream(&kProxyCacheClass, target, url, request, publicOnly, lthd);
  // From here on the stream is responsible for the file: finishing, cancelling or dropping it ends
  // the handle and sets this field to NULL.
  s->file = file;
  s->found = found;
  s->variant = variant;
  s->created = created;
  s->revalidationDate = revalidationDate;
  s->admission = HTAdmit_ORUPrecheck(url);
  HTTRACE(kTraceStream, "Proxy....... cache stream created.\n");
  return &s->base;
}

int HTCache_clientConditional(LTHD* lthd) {
  if (lthd->HTIfModifiedSince) return 1;
  // If-Modified-Since is kept in the LTHD, the other three conditions in the STHD; a thread
  // without an STHD counts as having none of those three.
  STHD* sthd = HTSthd(lthd);
  return sthd && (sthd->rq.ifMatch || sthd->rq.ifNoneMatch || sthd->rq.ifUnmodifiedSince) ? 1 : 0;
}

HTRespStream* HTTP_Proxy_new(HTRespStream* target, const char* url, HTRqstObj* request, int publicOnly, LTHD* lthd) {
  HTCacheStream* s = newStream(&kHttpProxyClass, target, url, request, publicOnly, lthd);
  s->admission = 1;
  s->clientConditional = HTCache_clientConditional(lthd);
  HTTRACE(kTraceStream, "Proxy....... 11-compliance stream created.\n");
  return &s->base;
}

int HTCache_blockValid(const char* block, int length) {
  // 13 is the empty block, for example "200", CR LF, "0013", CR LF, CR LF: 3 + 2 + 4 + 2 + 2. Its
  // last four bytes are the CR LF at offset 9 and the empty line, so the end marker test below
  // holds for it as well.
  if (!block || length < 13 || length > HT_CACHE_BLOCK_MAX) return 0;
  if (block[3] != '\r' || block[4] != '\n' || block[9] != '\r' || block[10] != '\n') return 0;
  char digits[5];
  memcpy(digits, block + 5, 4);
  digits[4] = '\0';
  char* end = nullptr;
  long n = strtol(digits, &end, 10);
  // The block has to state exactly the length the caller gives; HTCache_readHeaderBlock is more
  // lenient and accepts a stated length below the number of bytes read.
  if (n != length) return 0;
  return memcmp(block + length - 4, "\r\n\r\n", 4) == 0;
}

int HTCache_readHeaderBlock(HTCFileDesc* file, int variant, char* buffer, int* clFlag, HTList** lines, LTHD* lthd) {
  if (!buffer) buffer = static_cast<char*>(HTPool_calloc(1, HT_CACHE_BLOCK_MAX, lthd));
  int length = 0, flag = 0, error = 0;
  if (variant) {
    HTCFsOps_ReadVariantHeaders(file, buffer, HT_CACHE_BLOCK_MAX, &length, &flag, &error);
  } else {
    HTCFsOps_ReadHeaders(file, buffer, HT_CACHE_BLOCK_MAX, &length, &flag, &error);
  }
  if (clFlag) *clFlag = flag;
  if (error) {
    HTTRACE(kTrace, "Proxy....... could not read headers from cache, error = %d.\n", error);
    return -2;
  }
  char digits[5];
  memcpy(digits, buffer + 5, 4);
  digits[4] = '\0';
  // Fewer than 9 bytes read means that the length field is incomplete; 0 then fails the range test
  // below.
  long n = length >= 9 ? strtol(digits, nullptr, 10) : 0;
  // The length comes from the stored bytes, so it is bounded before it serves as an offset: below
  // 13 the end marker would overlap the fixed prefix, and above `length` the tests would look at
  // bytes the store did not deliver.
  if (n < 13 || n > HT_CACHE_BLOCK_MAX || n > length) {
    HTTRACE(kTrace, "Proxy....... header size in cache buffer corrupted, cannot merge headers\n");
    return -1;
  }
  if (memcmp(buffer + n - 4, "\r\n\r\n", 4) != 0) {
    HTTRACE(kTrace, "Cache....... file contains no end-of-headers!\n");
    return -1;
  }
  if (buffer[3] != '\r' || buffer[4] != '\n' || buffer[9] != '\r' || buffer[10] != '\n') {
    HTTRACE(kTrace, "Cache....... file does not have CRLF at offset 4/5 or 10/11\n");
    return -1;
  }
  if (lines) {
    *lines = HTList_new();
    HTList* last = *lines;
    int pos = HT_CACHE_BLOCK_PREFIX;
    // Stops before the empty line. With one stored line of 8 bytes the block is 11 + 8 + 2 = 21
    // long: the line runs from 11 to 18, `pos` becomes 19, which equals n - 2, and the loop ends.
    while (pos < n - 2) {
      const char* eol = static_cast<const char*>(memchr(buffer + pos, '\n', static_cast<size_t>(n - pos)));
      if (!eol) break;
      int end = static_cast<int>(eol - buffer) + 1;
      last = HTList_addObject(last, HTPool_strndup(buffer + pos, static_cast<size_t>(end - pos), lthd));
      pos = end;
    }
  }
  return static_cast<int>(n);
}

void HTCache_finishCreated(HTCacheStream* s, int64_t responseTime) {
  LTHD* l = s->l;
  HTTRACE(kTrace, "Cache....... created file \"%s\"\n", s->url ? s->url : "");
  // Seconds from the creation of the stream to the response, kept within one byte: 0 becomes 1,
  // and 300 becomes 255.
  int64_t delay = responseTime - s->requestTime;
  if (delay < 1) delay = 1;
  if (delay > 255) delay = 255;  // the field holds 1 to 255: a slower load saturates
  if (!s->file) return;
  int error = 0;
  if (s->state == CW_JUNK) {
    HTCFsOps_AbortWrite(&s->file, &error);
    s->file = nullptr;
    return;
  }
  // The revalidation marks are left out when the response names an external cache manager. Of the
  // two marks, forced revalidation wins when both are set.
  if (!s->externalManager) {
    if (l->HTForceRevalidate) {
      HTCFsOps_ForceRevalidate(s->file, &error);
    } else if (l->HTMustRevalidate) {
      HTCFsOps_MustRevalidate(s->file, &error);
    }
    if (error) {
      // A copy that could not be marked is abandoned, since it might otherwise be served later
      // without the revalidation it needs.
      HTCFsOps_AbortWrite(&s->file, &error);
      s->file = nullptr;
      return;
    }
  }
  HTCAttr attr{};
  attr.expires = static_cast<uint32_t>(s->expires);
  attr.last_modified = static_cast<uint32_t>(s->lastModified);
  attr.max_unused = static_cast<uint32_t>(get_unused_expiry(s->url ? s->url : "", l));
  // The time the response left its origin: received at 1000 with an age of 30, it counts as sent
  // at 970.
  attr.sent_time = static_cast<uint32_t>(s->responseTime - s->age);
  attr.load_delay = static_cast<uint8_t>(delay);
  // Attributes have to be set before the close, which ends the handle. The mask decides which
  // fields of `attr` count, so a published copy's `load_delay` is filled in but not applied.
  HTCFsOps_SetAttr(s->file, static_cast<int>(HTCache_storeAttrMask(s)), &attr);
  HTCFsOps_Close(&s->file, &error);
  s->file = nullptr;
  // Registered after a close without error, so that the table does not list an instance whose file
  // was not stored.
  if (error == 0 && l->HTCacheName) HTUriTransTable_registerInstance(l->HTCacheName, l);
  // A file that replaces an older copy (kept expired meanwhile) deletes it
  // at this close, and that copy's delete notice ended the pair this
  // response announced: the new copy announces it again.
  if (error == 0 && s->announcedCdn && l->HTCacheName) {
    insertFileUrlMapping(s->announcedCdn, s->announcedFile, l->HTCacheName);
  }
}

unsigned HTCache_storeAttrMask(const HTCacheStream* s) {
  const unsigned all =
      HTC_ATTR_EXPIRES | HTC_ATTR_LAST_MODIFIED | HTC_ATTR_MAX_UNUSED | HTC_ATTR_SENT_TIME | HTC_ATTR_LOAD_DELAY;
  return s->published ? all & ~HTC_ATTR_LOAD_DELAY : all;
}

void HTCache_cancelFile(HTCacheStream* s) {
  if (!s->file) return;
  HTTRACE(kTrace, "Cache....... Canceling \"%s\"\n", s->url ? s->url : "");
  int error = 0;
  if (s->created) {
    HTCFsOps_AbortWrite(&s->file, &error);
  } else {
    int waited = 0;
    // A copy that a reader waited for is just closed, not deleted, so that reader can still use
    // it. HTCache_dropFile omits this check and deletes in any case.
    HTCFsOps_GetReadWaitFlag(s->file, &waited);
    if (!waited) HTCFsOps_DeleteFile(s->file, &error);
    HTCFsOps_Close(&s->file, &error);
  }
  s->file = nullptr;
}

void HTCache_dropFile(HTCacheStream* s) {
  if (!s->file) return;
  int error = 0;
  if (s->created) {
    HTCFsOps_AbortWrite(&s->file, &error);
  } else {
    HTCFsOps_DeleteFile(s->file, &error);
    HTCFsOps_Close(&s->file, &error);
  }
  s->file = nullptr;
}

const char* HTCache_stateName(int state) {
  static const char* const kNames[] = {"status line", "headers", "skip",        "copy-body",
                                       "updated",     "junk",    "junk-pending"};
  // The names follow the order of HTCacheStreamState, 0 to 6; a new state needs its name here and
  // a higher bound.
  return state >= 0 && state <= 6 ? kNames[state] : "unknown";
}

char* HTCache_lineValue(const char* line, LTHD* l) {
  const char* v = strchr(line, ':');
  // A line without a colon is taken whole as the value. "Age: 10 " with its line end gives "10".
  v = v ? v + 1 : line;
  while (*v == ' ' || *v == '\t') ++v;
  size_t n = strcspn(v, "\r\n");
  while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) --n;
  return HTPool_strndup(v, n, l);
}

int HTCache_aggressiveMatch(const HTConfigData* cfg, LTHD* l) {
  if (!cfg || !l->HTReqTranslated) return 0;
  // HTList_nextObject moves the cursor, so the walk uses a local copy and leaves the
  // configuration's list pointer as it is.
  HTList* cur = cfg->noRevalidate;
  while (void* t = HTList_nextObject(&cur)) {
    if (HTTemplate_matchUrl(static_cast<HTTemplate*>(t), nullptr, l->HTReqTranslated, l)) return 1;
  }
  return 0;
}

int HTCache_ageDirectiveGiven(const HTCacheStream* s) { return s && (s->maxAgeGiven || s->sMaxAgeGiven) ? 1 : 0; }

int HTCache_varyMakesVariants(const char* line) {
  // The name is compared in any case, but the exception has to match exactly, line end included:
  // "vary: negotiate" still counts as making variants.
  return line && strncasecomp(line, "Vary:", 5) == 0 && strcmp(line, "Vary: negotiate\r\n") != 0 ? 1 : 0;
}

int HTCache_varyHasStar(const char* line) {
  const char* v = line ? strchr(line, ':') : nullptr;
  if (!v) return 0;
  ++v;
  while (*v == ' ' || *v == '\t') ++v;
  if (*v == '*') return 1;
  // Walks the members between commas and trims their blanks. "Vary: Accept, *" gives "Accept",
  // then "*", and returns 1; a star inside a longer later member, as in "a*b", does not count.
  while (*v && *v != '\r' && *v != '\n') {
    while (*v == ' ' || *v == '\t' || *v == ',') ++v;
    const char* start = v;
    while (*v && *v != ',' && *v != '\r' && *v != '\n') ++v;
    const char* end = v;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (end - start == 1 && *start == '*') return 1;
  }
  return 0;
}

int HTCache_directiveNumber(const char* directive) {
  const char* eq = strchr(directive, '=');
  if (!eq) return 0;
  long v = strtol(eq + 1, nullptr, 10);
  // Clamped so that the value fits an int: "max-age=60" gives 60, and "max-age=9999999999" gives
  // 2147483647 instead of wrapping round to a wrong age.
  return v > 2147483647L ? 2147483647 : v < -2147483647L ? -2147483647 : static_cast<int>(v);
}
