// The gopher: client of the fetch, and the heads of generated replies that
// the ftp: and gopher: clients write into the stream chain.
#include <stdio.h>
#include <string.h>

#include <string>

#include "corvlib/errorreply.h"
#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/trace.h"
#include "fetch_private.h"

namespace corv_fetch {

namespace {

// Sends a gopher selector to an origin and turns the raw answer into an HTTP reply on the
// request's stream chain; it also builds reply heads for answers that come without one. gopherLoad
// takes the item type and selector from the URL path, connects, writes one line and reads until
// the connection ends. Up to the first read a failure is reported through loadError with result 0.
// Once the head has gone down the chain the result is HT_REPLY_SENT, and the chain must be freed
// or aborted.
constexpr HTTraceComponent kTrace = HT_TRACE_PROXY;

// The content type of a gopher item type.
const char* gopherType(char type) {
  switch (type) {
    case '0': return "text/plain";
    case '1':
    case '7': return "text/plain";
    case 'h': return "text/html";
    case 'g': return "image/gif";
    case 'I': return "image/jpeg";
    case 's': return "audio/basic";
    default: return "application/octet-stream";
  }
}

}  // namespace

HTRespHead* generatedHead(HTRqstObj* request, int status, const char* reason, const char* type, int64_t length,
                          LTHD* lthd) {
  HTRespHead* head = HTRespHead_new(request, lthd);
  char line[128];
  snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", status, reason);
  // The buffer is used again for the length, so the status line needs its own copy in the pool.
  head->statusLine = HTPool_strdup(line, lthd);
  head->status = status;
  if (type) HTRespHead_add(head, "Content-Type", type, lthd);
  if (length >= 0) {
    snprintf(line, sizeof line, "%lld", static_cast<long long>(length));
    HTRespHead_add(head, "Content-Length", line, lthd);
  }
  HTRespHead_add(head, "Connection", "close", lthd);
  return head;
}

int deliverGenerated(HTRqstObj* request, int status, const char* reason, const char* type, const std::string& body,
                     LTHD* lthd) {
  HTRespStream* chain = request->head;
  HTRespHead* head = generatedHead(request, status, reason, type, static_cast<int64_t>(body.size()), lthd);
  lthd->HTBodyPending = body.empty() ? 0 : 1;
  HTLib_streamStep(chain, head, lthd);
  // HTBodyPending is read again after the head step, so a body no longer pending by then is not
  // written.
  if (!body.empty() && lthd->HTBodyPending) {
    HTRespStream_putBlock(chain, body.data(), static_cast<int>(body.size()));
  }
  HTRespStream_free(chain);
  return HT_REPLY_SENT;
}

int gopherLoad(const FetchUrl& url, HTRqstObj* request, LTHD* lthd) {
  HTFetchSettings st = settingsOf(lthd);
  // "/Tselector": the first character after the slash is the item type.
  std::string path = url.path;
  // Split before decoding, so that an encoded %3F stays in the selector. "/7/find?cats" gives type
  // '7' and a line of "/find", a tab and "cats".
  size_t q = path.find('?');
  std::string search;
  if (q != std::string::npos) {
    search = path.substr(q + 1);
    path.resize(q);
  }
  char type = path.size() > 1 ? path[1] : '1';
  std::string selector = path.size() > 2 ? path.substr(2) : "";
  HTUnEscape(selector.data());
  // Decoding shortens the text but not the string's size; the resize drops the leftover bytes.
  selector.resize(strlen(selector.c_str()));
  if (!search.empty()) {
    HTUnEscape(search.data());
    search.resize(strlen(search.c_str()));
    selector += "\t" + search;
  }
  // Checked after decoding, since a decoded %0D or %0A would end the selector line early.
  if (selector.find_first_of("\r\n") != std::string::npos) {
    request->loadError = HT_LOAD_BAD_URL;
    return 0;
  }
  request->loadTarget = HTPool_strdup((url.host + ":" + std::to_string(url.port)).c_str(), lthd);
  OriginConn conn;
  int rc = connectTo(lthd, url.host.c_str(), url.port, st, &conn);
  if (rc != 0) {
    request->loadError = rc;
    return 0;
  }
  std::string line = selector + "\r\n";
  HTTRACE(kTrace, "Gopher...... selector \"%s\" of type %c.\n", selector.c_str(), type);
  if (!writeAll(lthd, &conn, line.data(), line.size())) {
    releaseConn(lthd, &conn, false, false, st);
    request->loadError = HT_LOAD_SEND;
    return 0;
  }
  // The answer runs to the end of the connection.
  HTRespStream* chain = request->head;
  char* buf = static_cast<char*>(HTPool_alloc(32 * 1024, lthd));
  // The first read comes before the head, so a failure here can still be returned as a load error.
  // No chain is passed, as nothing has been written to it that could be flushed.
  long n = readSome(lthd, &conn, buf, 32 * 1024, st, nullptr);
  if (n < 0) {
    releaseConn(lthd, &conn, false, false, st);
    request->loadError = n == kTimedOut ? HT_LOAD_TIMEOUT : HT_LOAD_BAD_HEAD;
    return 0;
  }
  HTRespHead* head = generatedHead(request, 200, "OK", gopherType(type), -1, lthd);
  lthd->HTBodyPending = 1;
  HTLib_streamStep(chain, head, lthd);
  while (n > 0) {
    request->originBodyBytes += n;
    HTRespStream_putBlock(chain, buf, static_cast<int>(n));
    n = readSome(lthd, &conn, buf, 32 * 1024, st, chain);
  }
  releaseConn(lthd, &conn, false, false, st);
  // The head is already out, so a broken answer ends in an abort of the chain instead of a result
  // of 0.
  if (n < 0) {
    request->loadError = n == kTimedOut ? HT_LOAD_TIMEOUT : HT_LOAD_BODY;
    HTRespStream_abort(chain);
  } else {
    HTRespStream_free(chain);
  }
  return HT_REPLY_SENT;
}

}  // namespace corv_fetch
