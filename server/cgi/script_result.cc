// A script's output turned into the reply: the CGI header section read and
// acted on, then the body; or a non-parsed-header script's output copied.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "corvlib/errorreply.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/cgi/script_run.h"
#include "server/proxy/request/local_methods.h"
#include "server/proxy/request/precondition.h"
#include "server/proxy/request/reply_headers.h"
#include "server/streams/stream_util.h"
#include "server/utils/engine_messages.h"
#include "server/utils/status_text.h"
#include "server/utils/sthd.h"
#include "server/utils/time_parsers.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_SCRIPT;
// The header section is read 1024 bytes at a time into a buffer of 1026;
// a longer line goes through in 1024-byte pieces.
constexpr int kHeadRead = 1024;
constexpr size_t kHeadBuffer = 1026;
// Header lines passed on to the client.
constexpr int kMaxLines = 100;
// Body reads.
constexpr size_t kBodyRead = 16384;

// What the header section leaves for the reply.
struct Head {
  HTRqstObj* request;
  LTHD* l;
  char** lines;  // pass-through lines (request pool)
  int count = 0;
  bool statusGiven = false;
};

enum class Verdict { Go, NotModified, Failed };

void setReason(LTHD* l, const char* reason) {
  l->HTReplyReason = const_cast<char*>(reason);
  l->HTOut.reason = const_cast<char*>(reason);
}

void keep(Head& h, std::string_view line) {
  if (h.count >= kMaxLines) {
    HTTRACE(kTrace, "Script...... header line dropped: more than %d.\n", kMaxLines);
    return;
  }
  h.lines[h.count++] = HTPool_strndup(line.data(), line.size(), h.l);
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

char* poolText(std::string_view v, LTHD* l) { return HTPool_strndup(v.data(), v.size(), l); }

// A Content-Length value: digits only, else unknown (-1).
int64_t length(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

void setDate(HTDateStamp& stamp, int64_t seconds) {
  stamp.seconds = HTTime_clamp32(seconds);
  HTTime_httpDate(seconds, stamp.text);
}

// Acts on one complete header line; a line this does not recognise (or a
// piece of an over-long line) is passed on.
Verdict takeLine(Head& h, std::string_view line, bool continuation) {
  LTHD* l = h.l;
  size_t colon = continuation ? std::string_view::npos : line.find(':');
  if (colon == std::string_view::npos) {
    keep(h, line);
    return Verdict::Go;
  }
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && static_cast<unsigned char>(value.front()) >= 1 &&
         static_cast<unsigned char>(value.front()) <= 32) {
    value.remove_prefix(1);
  }
  auto is = [&](const char* known) { return strcasecomp(name.c_str(), known) == 0; };
  if (is("Location")) {
    l->HTLocation = poolText(value, l);
  } else if (is("Content-Type")) {
    l->HTContentType = HTToken_for(poolText(trimmed(value), l));
  } else if (is("Content-Length")) {
    l->HTOut.content_length = length(trimmed(value));
  } else if (is("Content-Encoding")) {
    h.request->contentEncoding = HTToken_for(poolText(trimmed(value), l));
  } else if (is("Last-Modified")) {
    time_t t = parse_http_time(poolText(trimmed(value), l));
    if (t > 0) setDate(l->HTLastModified, t);
  } else if (is("Expires")) {
    // A value that is not a date counts as time 0: already expired.
    time_t t = parse_http_time(poolText(trimmed(value), l));
    if (t >= 0) setDate(l->HTExpires, t);
  } else if (is("Status")) {
    char* text = poolText(value, l);
    l->HTOut.status = atoi(text);
    const char* reason = strchr(text, ' ');
    while (reason && *reason == ' ') ++reason;
    setReason(l, reason && *reason ? reason : status_text(l->HTOut.status));
    h.statusGiven = true;
  } else if (is("ETag")) {
    if (HTPrecond_etagMatches(poolText(trimmed(value), l), l) == 0) {
      STHD* sthd = HTSthd(l);
      bool get = h.request->method == HT_METHOD_GET || h.request->method == HT_METHOD_HEAD;
      return sthd && sthd->rq.ifNoneMatch && !sthd->rq.ifMatch && get ? Verdict::NotModified : Verdict::Failed;
    }
    keep(h, line);
  } else {
    keep(h, line);
  }
  return Verdict::Go;
}

// The reply of a failed ETag precondition (the rest of the output unread).
int preconditionReply(Verdict v, Head& h) {
  LTHD* l = h.l;
  if (v == Verdict::NotModified) {
    l->HTOut.status = 304;
    l->HTOut.content_length = 0;
    setReason(l, "Not modified");
    return HTSendHeadersOnly(h.request, l);
  }
  l->HTErrorInfo = HT_ERRINFO_PRECONDITION_FAILED;
  l->HTOut.status = 412;
  setReason(l, "Precondition Failed");
  return HTErrorReply_send(h.request, 412, HTMsg(HT_MSG_ETAG_MISMATCH), l);
}

void writeSection(const char* section, HTRespStream* stream, HTRqstObj* request, LTHD* l) {
  if (section) HTOutput_writeHead(request, section, static_cast<int>(strlen(section)), stream, l);
}

// The script's redirection: its own 201 or 3xx status stays, any other
// becomes 302.
int redirect(Head& h, HTRespStream* head) {
  LTHD* l = h.l;
  if (l->HTLocation[0] == '/') {
    if (char* absolute = HTUrl_self(l->HTLocation, l)) l->HTLocation = absolute;
  }
  HTLocation_clean(l);
  int status = l->HTOut.status;
  if (!h.statusGiven || !(status == 201 || (status >= 300 && status <= 399))) {
    l->HTOut.status = 302;
    setReason(l, "Found");
  }
  char* body = HTRedirectionMsg(l->HTLocation);
  l->HTContentType = HTToken_html();
  l->HTOut.content_length = static_cast<int64_t>(strlen(body));
  if (l->HTClientProtocol[0]) writeSection(HTReplyHeadersEx(h.lines, h.count, l), head, h.request, l);
  if (h.request->method != HT_METHOD_HEAD) {
    HTOutput_write(body, static_cast<int>(strlen(body)), head, &l->HTBodyBytesSent, l);
  }
  free(body);
  HTRespStream_free(head);
  return HT_REPLY_SENT;
}

// The connection ends after this reply (its body is not what it declared).
void closeAfter(HTRespStream* stream, LTHD* l) {
  HTStream_closeAfter(l);
  HTRespStream_message(stream, HTMSG_CLOSE_CONNECTION, nullptr);
}

// The body: what the header read left in the buffer, then the rest of the
// output; a declared Content-Length bounds it.
int sendBody(Head& h, FILE* output, HTRespStream* head, const char* first, int firstLength) {
  LTHD* l = h.l;
  HTRespStream* stream = HTScriptResultStream(h.request, h.lines, h.count, head, l);
  const int64_t declared = l->HTOut.content_length;
  int64_t left = declared >= 0 ? declared : INT64_MAX;
  bool ok = true;
  auto put = [&](const char* data, int64_t n) {
    if (n > left) {
      HTTRACE(kTrace, "Script...... wrote more than its Content-Length of %lld; the rest is dropped.\n",
              static_cast<long long>(declared));
      n = left;
      closeAfter(stream, l);
      ok = false;
    }
    if (n > 0 && HTOutput_write(data, static_cast<int>(n), stream, &l->HTBodyBytesSent, l) < 0) ok = false;
    left -= n;
    if (left == 0) ok = false;  // all that was declared has gone
  };
  put(first, firstLength);
  char* buffer = static_cast<char*>(HTPool_alloc(kBodyRead, l));
  if (!buffer) HTMemory_outOfMemory("QTRWSCRP", "server/cgi/HTScript", __LINE__, kBodyRead);
  while (ok) {
    long n = HTScript_read(output, buffer, kBodyRead, l);
    if (n < 0) HTTRACE(kTrace, "HTLoadScriptResult: Read error, read returns %ld\n", n);
    if (n <= 0) break;
    put(buffer, n);
  }
  if (declared >= 0 && left > 0 && h.request->method != HT_METHOD_HEAD) {
    HTTRACE(kTrace, "Script...... ended %lld bytes short of its Content-Length.\n", static_cast<long long>(left));
    closeAfter(stream, l);
  }
  HTRespStream_free(stream);
  return HT_REPLY_SENT;
}

}  // namespace

int HTLoadScriptResult(FILE* output, HTRespStream* head, HTRqstObj* request, LTHD* l) {
  if (!output || !request || !l) return HT_REPLY_SENT;
  // 1. The reply starts as a 200 of unknown length.
  l->HTLocation = nullptr;
  l->HTContentType = nullptr;
  request->contentEncoding = nullptr;
  l->HTOut.status = 200;
  setReason(l, status_text(200));
  l->HTOut.content_length = -1;
  char* buffer = static_cast<char*>(HTPool_alloc(kHeadBuffer, l));
  if (!buffer) HTMemory_outOfMemory("QTRWSCRP", "server/cgi/HTScript", __LINE__, kHeadBuffer);
  Head h{request, l, static_cast<char**>(HTPool_calloc(kMaxLines, sizeof(char*), l))};
  if (!h.lines) HTMemory_outOfMemory("QTRWSCRP", "server/cgi/HTScript", __LINE__, kMaxLines * sizeof(char*));

  // 2-4. The header section.
  int carried = 0;
  bool continuation = false;
  for (;;) {
    long n = HTScript_read(output, buffer + carried, static_cast<size_t>(kHeadRead - carried), l);
    if (n <= 0) {
      if (n < 0) HTTRACE(kTrace, "HTLoadScriptResult: Read error, read returns %ld\n", n);
      // No header section: an error reply, not silence.
      HTTRACE(kTrace, "Script...... output ended before its header section did.\n");
      l->HTErrorInfo = HT_ERRINFO_SCRIPT_OUTPUT_ERROR;
      l->HTOut.status = 500;
      return HTErrorReply_send(request, 500, HTMsg(HT_MSG_SCRIPT_HEADERS_INCOMPLETE), l);
    }
    const int total = carried + static_cast<int>(n);
    buffer[total] = '\0';
    int start = 0;
    for (char* lf = static_cast<char*>(memchr(buffer + carried, '\n', static_cast<size_t>(total - carried))); lf;
         lf = static_cast<char*>(memchr(lf + 1, '\n', static_cast<size_t>(buffer + total - lf - 1)))) {
      int end = static_cast<int>(lf - buffer);
      int lineEnd = end > start && buffer[end - 1] == '\r' ? end - 1 : end;
      std::string_view line(buffer + start, static_cast<size_t>(lineEnd - start));
      start = end + 1;
      if (line.empty() && !continuation) {
        // 5. The body starts behind the empty line.
        if (l->HTLocation) return redirect(h, head);
        return sendBody(h, output, head, buffer + start, total - start);
      }
      if (!line.empty()) {
        Verdict v = takeLine(h, line, continuation);
        if (v != Verdict::Go) return preconditionReply(v, h);
      }
      continuation = false;
    }
    const int rest = total - start;
    if (rest >= kHeadRead) {
      // A line longer than the buffer: this piece goes on as it is, and so
      // does the rest up to its line feed.
      keep(h, std::string_view(buffer + start, static_cast<size_t>(rest)));
      carried = 0;
      continuation = true;
    } else {
      memmove(buffer, buffer + start, static_cast<size_t>(rest));
      carried = rest;
    }
  }
}

void HTLoadNphScriptResult(FILE* output, HTRespStream* head, HTRqstObj* request, LTHD* l) {
  if (!output || !head) return;
  // The script frames its own reply: every block goes out as it comes, and
  // the connection ends with the output.
  HTRespStream_message(head, HTMSG_DONT_BUFFER, nullptr);
  char* buffer = static_cast<char*>(HTPool_alloc(kBodyRead, l));
  if (!buffer) HTMemory_outOfMemory("QTRWSCRP", "server/cgi/HTScript", __LINE__, kBodyRead);
  int64_t* counter = request ? &request->bytesTotal : nullptr;
  for (;;) {
    long n = HTScript_read(output, buffer, kBodyRead, l);
    if (n < 0) HTTRACE(kTrace, "HTLoadNphScriptResult: Read error, read returns %ld\n", n);
    if (n <= 0) break;
    if (HTOutput_write(buffer, static_cast<int>(n), head, counter, l) < 0) break;
  }
  closeAfter(head, l);
  HTRespStream_free(head);
}
