// The internal HTTP client of plug-ins (callback slot 156).
#include "server/proxy/plugins/internal_client.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>
#include <thread>

#include "corvlib/errorreply.h"
#include "corvlib/htfields.h"
#include "corvlib/httime.h"
#include "corvlib/input.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "server/cache/cfs_ops.h"
#include "server/proxy/cache_road/proxy_handler.h"
#include "server/proxy/request/api_data.h"
#include "server/proxy/request/request_parse.h"
#include "server/utils/engine_messages.h"
#include "server/utils/hbuf.h"
#include "server/utils/log.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_PARSE;
constexpr HTTraceComponent kTraceWriter = HT_TRACE_ADMIN;

// What the request thread owns: the copy of the block and of the
// asynchronous handle.
struct ClientJob {
  // A copy by value: the pointers inside still lead to the caller's memory, which must last until
  // the request has ended. Only the handle is kept here in full.
  HTClientRequestBlock block;
  HTClientAsyncHandle handle;
};

// ---- The "bufwriter" stream ------------------------------------------------

struct BufWriter {
  // Must stay the first member, because writerOf casts the stream pointer straight to a BufWriter.
  HTRespStream base;
  char* buffer;
  int size;
  int* failed;
  int* counter;
  char* position;
  int queryValue;
  int frees;
  int errored;  // 1 after HTMSG_ERROR
  int noStore;  // 1 after HTMSG_NOSTORE
  LTHD* lthd;
  int full;  // a piece did not fit: nothing more is stored
};

BufWriter* writerOf(HTRespStream* s) { return reinterpret_cast<BufWriter*>(s); }

// Free bytes from position to the end of the buffer, including the one the closing NUL needs.
int room(const BufWriter* w) { return static_cast<int>(w->buffer + w->size - w->position); }

void overflow(BufWriter* w) {
  // Nothing clears this again for the life of the stream.
  w->full = 1;
  *w->failed = 1;
}

// Releases nothing: the record is pool memory and the buffer is the caller's. This is why
// runRequest can still read position after the stream has been freed.
int writerFree(HTRespStream* s) {
  writerOf(s)->frees += 1;
  return HT_STREAM_OK;
}

// Counts before it tests for space, so the counter gives the full response size even when the
// buffer is too small. With size 10 and 4 bytes stored, room is 6: a block of 5 fits with its NUL,
// while a block of 6 sets the failure flag.
int writerBlock(HTRespStream* s, const char* data, int length) {
  BufWriter* w = writerOf(s);
  if (length <= 0) return HT_STREAM_OK;
  HTTRACE(kTraceWriter, "bufwriter...... %d-byte block arriving\n", length);
  *w->counter += length;
  // After the first piece that does not fit nothing more is stored, so the
  // buffer never holds a response with a hole in it.
  if (w->full || length >= room(w)) {
    overflow(w);
    // An overflow is still reported as OK, so the sender carries on and the counter keeps growing;
    // the caller learns of it through the flag.
    return HT_STREAM_OK;
  }
  HTTRACE(kTraceWriter, "bufwriter.... buffering %d bytes.\n", length);
  memcpy(w->position, data, static_cast<size_t>(length));
  w->position += length;
  *w->position = '\0';
  return HT_STREAM_OK;
}

// A null text has length 0, and writerBlock returns before it would copy from it.
int writerString(HTRespStream* s, const char* text) {
  return writerBlock(s, text, text ? static_cast<int>(strlen(text)) : 0);
}

int writerCharacter(HTRespStream* s, int c) {
  BufWriter* w = writerOf(s);
  *w->counter += 1;
  // One byte for the character and one for the NUL behind it.
  if (w->full || room(w) < 2) {
    overflow(w);
    return HT_STREAM_OK;
  }
  *w->position++ = static_cast<char>(c);
  *w->position = '\0';
  return HT_STREAM_OK;
}

int writerQuery(HTRespStream* s, int* out) {
  if (out) *out = writerOf(s)->queryValue;
  return HT_STREAM_OK;
}

int writerMessage(HTRespStream* s, int code, void* arg) {
  BufWriter* w = writerOf(s);
  switch (code) {
    case HTMSG_IDENTIFY:
      if (arg) *static_cast<int*>(arg) = 1;
      break;
    case HTMSG_ERROR:
      // An error page follows: it replaces what was stored (the counter
      // keeps what came).
      w->errored = 1;
      // Only the position moves back. The old bytes stay in the buffer until the next stored piece
      // overwrites them and ends them with a NUL.
      if (w->position != w->buffer) w->position = w->buffer;
      break;
    case HTMSG_NOSTORE: w->noStore = 1; break;
    case HTMSG_NOSTORE_QUERY:
      if (arg) *static_cast<int*>(arg) = w->noStore;
      break;
    case HTMSG_DONT_BUFFER: HTTRACE(kTraceWriter, "bufwriter.... asked not to buffer.\n"); break;
    case HTMSG_CONTINUE_SENT: break;
    default: HTTRACE(kTraceWriter, "bufwriter.... caught a unknown message: %d.\n", code); break;
  }
  return HT_STREAM_OK;
}

int writerHeaders(HTRespStream* s, HTRespHead* head) {
  BufWriter* w = writerOf(s);
  // A request line without an "HTTP/" protocol is parsed as version 0.9, so its response is stored
  // as a body alone.
  if (w->lthd->HTClientProtocolMajor < 1) {
    HTTRACE(kTraceWriter, "Dont........ send headers to HTTP/0.9 clients.\n");
    return HT_STREAM_OK;
  }
  // The writer passes itself as the target, so the header text shares the buffer, the counter and
  // the size limit with the body.
  HTRespHead_write(s, head);
  return HT_STREAM_OK;
}

const HTRespStreamClass kBufWriterClass = {
    .name = "bufwriter",
    .free = writerFree,
    .abort = writerFree,
    .put_character = writerCharacter,
    .put_string = writerString,
    .put_block = writerBlock,
    .query = writerQuery,
    .message = writerMessage,
    .put_headers = writerHeaders,
};

// ---- The request thread ------------------------------------------------------

bool isBlankChar(char c) { return c == ' ' || c == '\t'; }

// One request from the parse to the proxy handler; a failure sets the
// block's flag.
void runRequest(const HTClientRequestBlock& b, SessionInfo& session, LTHD* l) {
  STHD* sthd = HTSthd(l);
  HTRqstObj* request = util_ParseReq(b.request, l);
  if (!request) {
    HTLog_error("%s", l, HTMsg(HT_MSG_REQUEST_PARSE_FATAL));
    *b.failed = 1;
    return;
  }
  if (sthd) sthd->rq.request = request;
  if (request->contentLength > 0) {
    // The size comes from the Content-Length line and not from the block, so the caller's body
    // must hold at least that many bytes.
    HTBuffer* body = b.body ? HTBuffer_fromBytes(b.body, static_cast<size_t>(request->contentLength)) : nullptr;
    if (!body) {
      // The lengths are cleared so that the request does not announce a body it lacks. A positive
      // length with a null body ends here too.
      request->contentLength = request->bodyLength = 0;
      HTLog_error("%s", l, HTMsg(HT_MSG_OUT_OF_MEMORY));
      *b.failed = 1;
      return;
    }
    request->buffer = body;
  }
  request->secure = session.secure;
  l->HTReqBodyRemaining = request->contentLength;
  // The writer is attached only after the parse and the body copy, so a failure in either leaves
  // the caller's buffer and counter untouched and sets just the flag.
  request->head = bufwriter_new(b.buffer, b.size, b.counter, b.failed, l);
  BufWriter* writer = writerOf(request->head);
  HTClient_translate(l);
  // The counter is never reset here and may start above zero, so only the difference tells whether
  // this request produced output.
  const int before = *b.counter;
  if (request->method == HT_METHOD_CONNECT) {
    // A tunnel needs a client connection to relay.
    *b.failed = 1;
    l->HTOut.status = 501;
    HTErrorReply_send(request, 501, HTMsg(HT_MSG_STATUS_NOT_IMPLEMENTED), l);
    return;
  }
  int rc = HTProxy(request, l);
  // Any one of these signs counts as a failure, even when the handler returned nonzero.
  if (rc == 0 || request->loadError != HT_LOAD_OK || l->HTErrorInfo == HT_ERRINFO_PROXY_FAILED) {
    *b.failed = 1;
    // The proxy road sends its own reply for a failed load; when nothing
    // came, the gateway error goes into the buffer.
    if (*b.counter == before && writer->position == writer->buffer) {
      // The flag stays 1 although the buffer now receives an error page, so a caller can see a
      // failed request together with a readable response.
      l->HTErrorInfo = HT_ERRINFO_PROXY_FAILED;
      l->HTOut.status = 502;
      HTErrorReply_send(request, 502, HTMsg(HT_MSG_PROXY_LOAD_FAILED), l);
    }
  }
}

// Thread body that owns the job. It builds a request context with a made-up local session, runs
// the request, takes the context down and sends the done notice last, so the response is complete
// when the plug-in hears of it. The job is deleted after the notice, which reads its handle.
void HTClientThread(ClientJob* job) {
  const HTClientRequestBlock& b = job->block;
  *b.failed = 0;
  LTHD* l = HTThreadCtx_setKind(HT_KIND_REQUEST);
  SessionInfo session{};
  session.mark = HT_SESSION_IN_USE;
  session.keepAlive = HT_KA_PERSIST;
  memcpy(session.clientText, "127.0.0.1", sizeof "127.0.0.1");
  // The session lives on this thread's stack, so the pointer is taken out of the context again
  // before the function returns.
  l->session = &session;
  HTThreadCtx_beginActivity(1, HT_CTX_THREAD, l);
  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, l);
  l->HTRequestTime = HTTime_now();
  memcpy(l->HTLocalAddr, "localhost", sizeof "localhost");
  // Copies the full size of the destination, so clientText must be at least that large; the bytes
  // behind the address text are zero from the initialisation of session.
  memcpy(l->HTClientAddr, session.clientText, sizeof l->HTClientAddr);
  runRequest(b, session, l);
  // Runs while the request activity is still open, and also after a failed parse, when there is no
  // request object left to delete.
  HTClient_cleanup(l);
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, l);
  HTThreadCtx_endActivity(1, HT_CTX_THREAD, l);
  l->session = nullptr;
  // Read before the done notice, since the caller's memory is not touched after it.
  const long rc = *b.failed ? 1 : 0;
  HTThreadCtx_exit(HT_KIND_REQUEST, l);
  if (const ApiLibraryEntries* lib = ApiLibrary_entries(); lib && lib->asyncDone) {
    lib->asyncDone(job->handle.done, job->handle.context, rc);
  }
  delete job;
}

}  // namespace

HTRespStream* bufwriter_new(char* buffer, int size, int* counter, int* failed, LTHD* lthd) {
  // The zeroed memory supplies the start values of the remaining fields: not full, no error and a
  // query value of 0. The buffer itself is not written, so it gets its first NUL with the first
  // stored piece.
  auto* w = static_cast<BufWriter*>(HTPool_calloc(1, sizeof(BufWriter), lthd));
  w->base.cls = &kBufWriterClass;
  w->base.target = nullptr;
  w->buffer = buffer;
  w->size = size;
  w->failed = failed;
  w->counter = counter;
  w->position = buffer;
  w->lthd = lthd;
  return &w->base;
}

char* HTClient_nextLine(char** cursor) {
  if (!cursor || !*cursor) return nullptr;
  char* line = *cursor;
  char* end = strstr(line, "\r\n");
  // The cursor does not move in this case, so a caller's loop stops at the blank line that ends
  // the headers. "a", CR LF, "b", CR LF, CR LF gives "a", "b", then NULL.
  if (!end || end == line) return nullptr;
  *end = '\0';
  *cursor = end + 2;
  return line;
}

void HTClient_parseVersion(const char* protocol, LTHD* lthd) { HTRqst_parseProtocol(protocol, lthd); }

void HTClient_translate(LTHD* lthd) {
  lthd->HTReason = 1;
  // No mapping takes place: the translated form is a copy of the absolute URL that util_ParseReq
  // left in HTReqArgPath. The length below must be renewed whenever this text is.
  lthd->HTReqTranslated = HTPool_strdup(lthd->HTReqArgPath ? lthd->HTReqArgPath : "", lthd);
  lthd->HTReqTranslatedLen = strlen(lthd->HTReqTranslated);
}

void HTClient_cleanup(LTHD* lthd) {
  STHD* sthd = HTSthd(lthd);
  HTRqstObj* request = sthd ? sthd->rq.request : nullptr;
  if (request) {
    // The body buffer is given back and its pointer cleared first, so the request object no longer
    // refers to it when it is deleted.
    HTBuffer_put(request->buffer);
    request->buffer = nullptr;
    HTRqstObj_delete(request, lthd);
    sthd->rq.request = nullptr;
  }
  if (lthd->HTCacheFile && !lthd->HTCacheFileOwned) {
    int error = 0;
    HTCFsOps_Close(&lthd->HTCacheFile, &error);
    lthd->HTCacheFile = nullptr;
  }
}

HTRqstObj* util_ParseReq(char* text, LTHD* l) {
  STHD* sthd = HTSthd(l);
  HTRqstObj* request = HTRqstObj_create(l);
  // Registered before parsing starts, so code that looks up the current request finds it. Every
  // refusal goes through the helper below, which deletes the object and clears this pointer, so
  // that HTClient_cleanup does not delete it twice.
  if (sthd) sthd->rq.request = request;
  l->HTReason = 0;
  auto refuse = [&]() -> HTRqstObj* {
    HTRqstObj_delete(request, l);
    if (sthd) sthd->rq.request = nullptr;
    return nullptr;
  };
  char* cursor = text;
  char* line = HTClient_nextLine(&cursor);
  if (!line) return refuse();
  l->HTReqLine = HTPool_strdup(line, l);
  // A second copy, because taking fields cuts the text while HTReqLine must stay whole.
  char* fields = HTPool_strdup(line, l);
  char* method = HTStr_nextField(&fields);
  char* url = HTStr_nextField(&fields);
  char* protocol = HTStr_nextField(&fields);
  if (!method || !url) return refuse();
  request->method = request->methodReceived = request->methodToSend = HTMethodTab_number(method);
  l->HTReqMethodText = HTPool_strdup(method, l);
  l->HTReqArg = HTPool_strdup(url, l);
  l->HTReqArgAsSent = HTPool_strdup(url, l);
  // A host in the URL wins for HTReqHost; the Host line fills it only when the URL has none.
  // request->host comes from the Host line in either case.
  l->HTReqHost = HTUrl_partOf(url, HT_URL_HOST, l);
  if (protocol) {
    strncpy(l->HTClientProtocol, protocol, sizeof l->HTClientProtocol - 1);
    l->HTClientProtocol[sizeof l->HTClientProtocol - 1] = '\0';
  } else {
    l->HTClientProtocol[0] = '\0';
  }
  // A third field that does not start with "HTTP/" is treated like a missing one for the version,
  // though its text stays in HTClientProtocol.
  HTClient_parseVersion(protocol && strncasecmp(protocol, "HTTP/", 5) == 0 ? protocol : nullptr, l);

  while ((line = HTClient_nextLine(&cursor))) {
    char* colon = strchr(line, ':');
    if (!colon) {
      // A line without a colon has no name to examine, so it is kept as it came, without marking.
      HTHbuf_addLine(line, l);
      continue;
    }
    *colon = '\0';
    // The colon is a NUL at this point, so line reads as the bare name until the colon is put back
    // before the line is stored.
    char* value = colon + 1;
    while (isBlankChar(*value)) ++value;
    if (!*value) HTTRACE(kTrace, "Client..... sent a bad %s header.\n", line);
    if (strncasecmp(line, "CONTENT-LENGTH", 14) == 0) {
      char* copy = HTPool_strdup(value, l);
      const char* first = HTStr_nextField(&copy);
      // Digits are read up to the first other character, so "12abc" gives 12. Text without a
      // number and negative values give length 0, yet the header still counts as present.
      long long n = first ? strtoll(first, nullptr, 10) : 0;
      request->hasContentLength = 1;
      request->contentLength = request->bodyLength = n > 0 ? n : 0;
    } else if (strncasecmp(line, "HOST", 4) == 0) {
      // The port goes with the request object; an IPv6 literal's own
      // colons are not a port.
      char* port = strrchr(value, ':');
      // "[::1]:8080" gives the port ":8080", colon included, while in "[::1]" the last colon has a
      // bracket behind it and no port is taken.
      if (port && !strchr(port, ']')) {
        request->hostPort = HTPool_strdup(port, l);
        *port = '\0';
      }
      if (!l->HTReqHost || !*l->HTReqHost) l->HTReqHost = HTPool_strdup(value, l);
      request->host = HTPool_strdup(value, l);
      request->hostPresent = 1;
    }
    // Copied while the name is still cut off, because it is needed after the colon is back and the
    // line has been added.
    std::string name(line);
    *colon = ':';
    // Adding comes before marking, since the header buffer's mark functions change only the last
    // line.
    HTHbuf_addLine(line, l);
    // The lines the engine writes itself (Host, Connection, ...) are not
    // forwarded twice.
    HTRqst_markHeader(name.c_str(), l);
  }

  // Required even when the URL is absolute and names a host itself.
  if (!request->host) return refuse();
  // A path gets the scheme, host and port in front; an absolute URL stays.
  if (!strstr(l->HTReqArg, "://")) {
    l->HTReqArg = HTPool_concat(l, "http://", request->host, request->hostPort ? request->hostPort : "",
                                l->HTReqArg[0] == '/' ? "" : "/", l->HTReqArg, nullptr);
  }
  // Both names share the one string, so a change in place would show in all of them.
  l->HTReqArgPath = l->HTReqArg;
  l->HTIncomingUrl = l->HTReqArg;
  HTTRACE(kTrace, "Request..... Now using URL:  %s\n", l->HTReqArg);
  return request;
}

int HTClientStart(const HTClientRequestBlock* block, LTHD*) {
  // The body and the asynchronous handle may be null; everything else is needed to deliver a
  // response or report a failure.
  if (!block || !block->request || !block->buffer || block->size <= 0 || !block->counter || !block->failed) return 0;
  auto* job = new (std::nothrow) ClientJob{*block, {}};
  if (!job) {
    HTTRACE(kTraceWriter, "HTClientStart: Out of memory\n");
    return 0;
  }
  // Without a handle the job keeps an empty one, and the done notice is given those empty values.
  if (block->asyncHandle) job->handle = *block->asyncHandle;
  // Pointed at the job's own copy, so the caller's handle need not outlive this call.
  job->block.asyncHandle = &job->handle;
  try {
    // Once the thread has started it owns the job and may already have deleted it, so nothing
    // after this line may use job on the success path.
    std::thread(HTClientThread, job).detach();
  } catch (...) {
    // No thread: no done notice will come, so the caller learns it now.
    HTTRACE(kTraceWriter, "HTClientStart: could not start the request thread\n");
    delete job;
    return 0;
  }
  return 1;
}
