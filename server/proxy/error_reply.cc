// Error replies: logging, the persistence decision, the Error plug-in step
// and the built-in error page.
#include "server/proxy/error_reply.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "corvlib/errorreply.h"
#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/respheader.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/config/static_config.h"
#include "server/proxy/api_steps.h"
#include "server/proxy/reply_headers.h"
#include "server/proxy/session.h"
#include "server/proxy/sthd.h"
#include "server/runtime/nls_format.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/server_stats.h"
#include "server/utils/status_text.h"

namespace {

// A null request and a request without a stream both give null, so callers need just one test for
// "nowhere to write".
HTRespStream* streamOf(HTRqstObj* request) { return request ? request->head : nullptr; }

// Works in two passes: the first adds up the growth, the second writes into a pool block of
// exactly that size. For "a<b" the growth is 3, so 3 + 3 + 1 = 7 bytes hold "a&lt;b" and its
// terminator. Each count in the first switch must stay one less than the length of its replacement
// in the second, or the write overruns the block.
char* escape(const char* text, bool full, LTHD* lthd) {
  if (!text) return nullptr;
  size_t extra = 0;
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '\n': case '\r': extra += 7; break;
      case '"': extra += 5; break;
      case '<': case '>': extra += 3; break;
      case '&': if (full) extra += 4; break;
      case '\'': if (full) extra += 4; break;
      default: break;
    }
  }
  // Text that needs no escaping comes back as the caller's own pointer, not a copy, so the result
  // must not be written to and lives only as long as the input.
  if (extra == 0) return const_cast<char*>(text);
  size_t n = strlen(text);
  char* out = static_cast<char*>(HTPool_alloc(n + extra + 1, lthd));
  char* w = out;
  for (const char* p = text; *p; ++p) {
    const char* rep = nullptr;
    switch (*p) {
      case '\n': rep = "&#x000A;"; break;
      case '\r': rep = "&#x000D;"; break;
      case '"': rep = "&quot;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '&': if (full) rep = "&amp;"; break;
      case '\'': if (full) rep = "&#39;"; break;
      default: break;
    }
    if (rep) {
      size_t r = strlen(rep);
      memcpy(w, rep, r);
      w += r;
    } else {
      *w++ = *p;
    }
  }
  *w = '\0';
  return out;
}

// The text the built-in page shows: a URL named in the message, else the
// message itself.
std::string shownText(const char* message) {
  if (!message) return "";
  const char* url = strstr(message, "URL ");
  // More than five characters must follow from "URL " onwards, so that the start five characters
  // in still lies on text and not on the terminator.
  if (url && strlen(url) > 5) {
    const char* start = url + 5;
    // strcspn takes a set of characters, so the name ends at the first comma or space, or at the
    // end of the message.
    size_t n = strcspn(start, ", ");
    return std::string(start, n);
  }
  return message;
}

}  // namespace

// Leaves '&' and the apostrophe as they are, so entities already in the text are not escaped
// twice. An unchanged pointer means nothing was replaced, and then nothing is traced.
char* HTEscapeHTML(const char* text, LTHD* lthd) {
  char* out = escape(text, false, lthd);
  if (out != text) HTTRACE(12, "XSS will HTML encode the URL-->%s<--.\n", text);
  return out;
}

// Also escapes '&' and the apostrophe, so text already holding "&lt;" becomes "&amp;lt;" and shows
// literally.
char* HTEscapeHTMLText(const char* text, LTHD* lthd) { return escape(text, true, lthd); }

void HTErrorLog_message(const char* message, LTHD* lthd) {
  if (!message || !*message) return;
  // The text goes through "%s", so it can never be read as a format.
  HTLog_error("%s", lthd, message);
}

// The status argument decides only whether Retry-After is added. The reply's own status, reason
// and length are stored in lthd by HTErrorReply_page before it calls here.
int HTErrorReply_headers(HTRqstObj* request, int status, HTRespStream* stream, LTHD* lthd) {
  const char* extra[4];
  int count = 0;
  extra[count++] = "Pragma: no-cache";
  extra[count++] = "Cache-Control: no-cache";
  // Expiry is set to the present moment, so the error page counts as stale at once, in line with
  // the no-cache headers.
  lthd->HTExpires.seconds = static_cast<int32_t>(HTTime_now());
  HTTime_httpDate(lthd->HTExpires.seconds, lthd->HTExpires.text);
  // extra keeps a pointer to this buffer, so it has to stay in scope until HTReplyHeadersEx has
  // built the section.
  char retry[48];
  STHD* sthd = HTSthd(lthd);
  if (status == 503 && sthd && sthd->rq.retryAfter > 0) {
    snprintf(retry, sizeof retry, "Retry-After: %lu", static_cast<unsigned long>(sthd->rq.retryAfter));
    extra[count++] = retry;
  }
  char* section = HTReplyHeadersEx(extra, count, lthd);
  int64_t* counter = request ? &request->bytesTotal : nullptr;
  return HTOutput_write(section, static_cast<int>(strlen(section)), stream, counter, lthd);
}

int HTErrorReply_page(HTRqstObj* request, int status, const char* message, LTHD* lthd) {
  HTTRACE(21, "Returning... ERROR %d:\n ** %s\n", status, message ? message : "-no-message-");
  CountSNMPRequest(1, request && request->method == HT_METHOD_UNKNOWN ? 16 : 4);
  HTRespStream* stream = streamOf(request);
  if (!stream) return HT_REPLY_SENT;
  char home[320];
  snprintf(home, sizeof home, "http://%s:%d/", HTHostName(), HTMyStaticConfig.port);
  // The escaped text may be this string's own storage when nothing needed escaping, so shown must
  // live until the page is formatted.
  std::string shown = shownText(message);
  // Everything shown comes from the request or from stored texts: escaped.
  const char* shownEscaped = HTEscapeHTMLText(shown.c_str(), lthd);
  const char* format = HTMsg(768);
  // A first call with no buffer measures the page and the second fills it, so both must pass the
  // same arguments. A negative result counts as length 0.
  int len = nlsSnprintf(nullptr, 0, format, status, shownEscaped, home, HTServerIdentity_title(),
                        HTServerVersion_get());
  if (len < 0) len = 0;
  char* page = static_cast<char*>(HTPool_alloc(static_cast<size_t>(len) + 1, lthd));
  nlsSnprintf(page, static_cast<size_t>(len) + 1, format, status, shownEscaped, home, HTServerIdentity_title(),
              HTServerVersion_get());
  lthd->HTContentType = HTToken_html();
  lthd->HTReplyReason = const_cast<char*>(message ? message : "");
  lthd->HTOut.content_length = len;
  lthd->HTOut.status = status;
  if (request) {
    // The built-in page replaces whatever the request was about to send, so that content's
    // encoding and language must not describe it.
    request->contentEncoding = nullptr;
    request->contentLanguage = nullptr;
  }
  // Major version 0 means an HTTP/0.9 client, which expects a bare body with no status line or
  // headers.
  if (lthd->HTClientProtocolMajor != 0) HTErrorReply_headers(request, status, stream, lthd);
  // A HEAD reply carries the header section only, so the connection's
  // framing stays right.
  if (!request || request->method != HT_METHOD_HEAD) {
    HTOutput_write(page, len, stream, request ? &request->bytesTotal : nullptr, lthd);
  }
  HTRespStream_free(stream);
  CountSNMPResponse(1, 0);
  return HT_REPLY_SENT;
}

// Logs the message, settles whether the connection persists, offers the error to the plug-in step
// and falls back on the built-in page. Persistence is settled first, so it holds whichever of the
// two replies.
int DetailedErr(HTRqstObj* request, int status, const char* message, LTHD* lthd) {
  HTErrorLog_message(message, lthd);
  // An error raised while another is being handled, for instance from within the Error step, is
  // logged but gets no second reply, which also stops endless recursion.
  if (lthd->HTErrorDepth++ >= 1) {
    HTRespStream_free(streamOf(request));
    return HT_REPLY_SENT;
  }
  SessionInfo* session = lthd->session;
  if (status != 100 && status != 101 && session) {
    // A challenge keeps the connection, unless it answers a POST or PUT
    // whose unread body cannot be skipped (chunked or multipart).
    bool keep = false;
    if ((status == 401 || status == 407) && session->keepAlive == HT_KA_PERSIST) {
      keep = true;
      if (request && (request->method == HT_METHOD_POST || request->method == HT_METHOD_PUT)) {
        bool chunked = request->transferEncoding && strcasecmp(request->transferEncoding, "chunked") == 0;
        const char* type = request->contentType ? HTToken_text(static_cast<HTToken>(request->contentType)) : nullptr;
        // Compares only the first nine characters, so "multipart/form-data" with any boundary
        // matches.
        bool multipart = !chunked && type && strncasecmp(type, "multipart", 9) == 0;
        keep = !chunked && !multipart;
      }
    }
    // The persistent count drops only when the state leaves HT_KA_PERSIST; an undecided connection
    // just becomes closing. A 404 on a persistent connection takes this branch, while a 401 to a
    // GET does not.
    if (!keep && session->keepAlive == HT_KA_PERSIST) {
      HTConn_persistentDown();
      session->keepAlive = HT_KA_CLOSE;
    } else if (!keep && session->keepAlive == HT_KA_UNDECIDED) {
      session->keepAlive = HT_KA_CLOSE;
    }
  }
  HTRespStream_message(streamOf(request), HTMSG_ERROR, nullptr);
  HTRespHeader_clear(lthd);
  STHD* sthd = HTSthd(lthd);
  if (sthd && sthd->rq.step != HT_STEP_PREEXIT && sthd->rq.step != HT_STEP_POSTAUTH) sthd->rq.step = HT_STEP_ERROR;
  // A result of 200 means the plug-in step has dealt with the error, so no built-in page follows.
  if ((ApiStepMask(lthd) & HT_API_ERROR) && ApiClassExecute("error", lthd) == 200) {
    HTStats_countStatus(200);
    return HT_REPLY_SENT;
  }
  // Status 405 came with HTTP/1.1, so a 1.0 client gets the general 400 instead.
  if (status == 405 && lthd->HTClientProtocolMajor <= 1 && lthd->HTClientProtocolMinor < 1) status = 400;
  lthd->HTReplyReason = const_cast<char*>(message ? message : "");
  lthd->HTOut.status = status;
  // Only the trace uses this reason; the same page follows in each case.
  const char* why = lthd->HTErrorInfo == 0 ? "HTErrorInfo == OK"
                    : !request          ? "Request was NULL"
                    : !streamOf(request) ? "No output stream"
                                         : "No error page defined";
  HTTRACE(21, "DetailedErr. bailing out on error %d because %s.\n", status, why);
  return HTErrorReply_page(request, status, message, lthd);
}

int Gen304Reply(HTRqstObj* request, int64_t lastModified, LTHD* lthd) {
  HTRespStream* stream = streamOf(request);
  if (!stream) {
    HTTRACE(21, "Gen304Reply. no output stream.\n");
    return HT_REPLY_SENT;
  }
  // The status is 304 only while the header section is built, and goes back to 200 straight after,
  // so code that later reads lthd finds 200. No body is written, as a 304 has none.
  lthd->HTOut.status = 304;
  lthd->HTReplyReason = const_cast<char*>(status_text(304));
  // Zero means no date is known, and HTLastModified then keeps what it held.
  if (lastModified) {
    lthd->HTLastModified.seconds = static_cast<int32_t>(lastModified);
    HTTime_httpDate(lastModified, lthd->HTLastModified.text);
  }
  char* section = HTReplyHeaders(lthd);
  lthd->HTOut.status = 200;
  if (section) HTOutput_write(section, static_cast<int>(strlen(section)), stream, &request->bytesTotal, lthd);
  HTRespStream_free(stream);
  return HT_REPLY_SENT;
}

// Installs both functions as callbacks, so code that raises an error or a 304 through the
// registered builders ends up here.
void HTErrorBuilders_register(void) {
  HTErrorReply_setBuilder(DetailedErr);
  HTErrorReply_set304Builder(Gen304Reply);
}
