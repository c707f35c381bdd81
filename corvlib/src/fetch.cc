// The origin fetch over HTTP: request line and headers, the request body,
// the response head (with interim 100 heads), the framing of the response
// body, and the origin connection's reuse.
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/chunked_body.h"
#include "corvlib/errorreply.h"
#include "corvlib/fetch.h"
#include "corvlib/htstring.h"
#include "corvlib/input.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "fetch_private.h"
#include "load_private.h"

using namespace corv_fetch;

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_PROXY;
// The response buffer of a fetch (request pool, one per fetch) and the
// longest response head it takes.
constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kHeadMax = 48 * 1024;
// Interim (1xx) heads read before the final head at most.
constexpr int kInterimMax = 16;
// A chunked request body that must go out with a Content-Length (HTTP/1.0
// outbound) is collected in memory up to this size.
constexpr int64_t kCollectMax = 16 * 1024 * 1024;

enum Framing { kNoBody, kLength, kChunked, kToClose };

struct Exchange {
  HTRqstObj* req;
  LTHD* l;
  HTRespStream* chain;
  FetchUrl url;
  std::string target;  // the URL as composed
  HTRoute route{};
  HTFetchSettings st{};
  OriginConn conn;
  char* buf = nullptr;
  size_t have = 0;  // bytes in buf
  size_t off = 0;   // bytes of buf already used
  bool headPassed = false;
  int framing = kToClose;
  int64_t length = 0;
  bool originClose = false;  // the origin's head says the connection ends
  bool junk = false;         // bytes came that belong to no response
  bool bind = false;         // keep the connection for this client alone
  bool sentHead = false;     // the request went out as HEAD
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The request-target as one word of the request line.
std::string encodeTarget(const std::string& text) {
  std::string out(text.size() * 3 + 1, '\0');
  out.resize(HTUrl_encodeTarget(text.c_str(), out.data()));
  return out;
}

const char* methodName(HTRqstObj* req, LTHD* l) {
  int m = req->methodToSend != HT_METHOD_UNKNOWN ? req->methodToSend : req->method;
  const char* name = HTMethodTab_name(m);
  if (!name || !*name) name = l->HTReqMethodText;
  return name && *name ? name : "GET";
}

bool bodyChunked(const HTRqstObj* req) {
  return req->transferCoded && req->transferEncoding && HTStr_caseFind(req->transferEncoding, "chunked");
}

bool sendsBody(const HTRqstObj* req) {
  if (!(HTMethodTab_flags(req->methodReceived) & HT_METHOD_WITH_BODY)) return false;
  return bodyChunked(req) || (req->hasContentLength && req->contentLength > 0);
}

// ---- Request ----

std::string requestHead(Exchange& x, const char* extraLine) {
  std::string out;
  out.reserve(512 + x.l->HTProxyHeadersLen);
  out += methodName(x.req, x.l);
  out += ' ';
  out += encodeTarget(x.route.kind == HT_ROUTE_PROXY ? x.target : x.url.path);
  out += ' ';
  if (x.req->http10Outbound) {
    out += "HTTP/1.0";
  } else {
    out += x.req->outProtocol && *x.req->outProtocol ? x.req->outProtocol : "HTTP/1.1";
  }
  out += "\r\n";
  if (x.l->HTProxyHeaders) out.append(x.l->HTProxyHeaders, x.l->HTProxyHeadersLen);
  if (extraLine) out += extraLine;
  out += "\r\n";
  return out;
}

// Reads a chunked request body from the client, calling put(data, n) for
// every piece of chunk data: 0, HT_LOAD_BAD_BODY for a malformed body,
// HT_LOAD_CLIENT when it breaks off, or `stopped` when put said no.
template <typename Put>
int readChunkedBody(Exchange& x, Put put, int stopped) {
  if (!x.req->buffer) return HT_LOAD_CLIENT;
  auto sink = [](const char* data, size_t n, void* context) { return (*static_cast<Put*>(context))(data, n) ? 1 : 0; };
  switch (HTInput_readChunkedBody(x.req->buffer, sink, &put, x.l)) {
    case HT_CHUNKED_DONE: return 0;
    case HT_CHUNKED_BAD:
      HTTRACE(kTrace, "Origin...... the client's chunked body is malformed.\n");
      // Past a framing error nothing of the body can be found again: the
      // rest is left unread and the connection ends after the reply.
      x.req->bodyConsumed = 1;
      return HT_LOAD_BAD_BODY;
    case HT_CHUNKED_STOPPED: return stopped;
    default: return HT_LOAD_CLIENT;
  }
}

// The transfer codings of the client's body, as its Transfer-Encoding
// lines named them (chunked last), trimmed.
std::string codings(const HTRqstObj* req) {
  std::string v = req->transferEncoding ? req->transferEncoding : "chunked";
  size_t start = v.find_first_not_of(" \t");
  size_t end = v.find_last_not_of(" \t");
  return start == std::string::npos ? "chunked" : v.substr(start, end - start + 1);
}

// Sends the request line, the headers and the body; 0 or HT_LOAD_*.
int sendRequest(Exchange& x) {
  HTRqstObj* req = x.req;
  LTHD* l = x.l;
  bool body = sendsBody(req);
  bool chunked = body && bodyChunked(req);
  if (chunked && req->http10Outbound) {
    // An HTTP/1.0 server takes no chunked body: it goes out with its length.
    // A body with other transfer codings before chunked cannot go at all.
    if (strcasecomp(codings(req).c_str(), "chunked") != 0) {
      HTTRACE(kTrace, "Origin...... transfer codings \"%s\" cannot go to an HTTP/1.0 server.\n", codings(req).c_str());
      return HT_LOAD_CODING;
    }
    std::string collected;
    int rc = readChunkedBody(
        x,
        [&](const char* data, size_t n) {
          if (collected.size() + n > static_cast<size_t>(kCollectMax)) return false;
          collected.append(data, n);
          return true;
        },
        HT_LOAD_CLIENT);
    if (rc != 0) return rc;
    req->bodyConsumed = 1;
    std::string extra = "Content-Length: " + std::to_string(collected.size()) + "\r\n";
    std::string head = requestHead(x, extra.c_str());
    if (!writeAll(l, &x.conn, head.data(), head.size())) return HT_LOAD_SEND;
    if (!collected.empty() && !writeAll(l, &x.conn, collected.data(), collected.size())) return HT_LOAD_SEND;
    return 0;
  }
  // The body goes with the client's transfer codings (chunked again, since
  // it is decoded and coded anew), in one Transfer-Encoding line.
  std::string codingLine = chunked ? "Transfer-Encoding: " + codings(req) + "\r\n" : "";
  std::string head = requestHead(x, chunked ? codingLine.c_str() : nullptr);
  HTTRACE(kTrace, "Origin...... sending to %s:\n%s", req->loadTarget ? req->loadTarget : "",
          HTTrace_headerText(head.c_str(), l));
  if (!writeAll(l, &x.conn, head.data(), head.size())) return HT_LOAD_SEND;
  if (!body) return 0;
  if (chunked) {
    int rc = readChunkedBody(
        x,
        [&](const char* data, size_t n) {
          char size[24];
          int len = snprintf(size, sizeof size, "%zx\r\n", n);
          return writeAll(l, &x.conn, size, static_cast<size_t>(len)) && writeAll(l, &x.conn, data, n) &&
                 writeAll(l, &x.conn, "\r\n", 2);
        },
        HT_LOAD_SEND);
    if (rc != 0) return rc;
    req->bodyConsumed = 1;
    return writeAll(l, &x.conn, "0\r\n\r\n", 5) ? 0 : HT_LOAD_SEND;
  }
  int64_t left = l->HTReqBodyRemaining > 0 ? l->HTReqBodyRemaining : 0;
  while (left > 0) {
    int want = left > 65536 ? 65536 : static_cast<int>(left);
    const char* data = req->buffer ? HTInput_readBody(req->buffer, &want, l) : nullptr;
    if (!data || want <= 0) return HT_LOAD_CLIENT;
    left -= want;
    l->HTReqBodyRemaining = left;
    l->HTBodyBytesSent += want;
    if (!writeAll(l, &x.conn, data, static_cast<size_t>(want))) return HT_LOAD_SEND;
  }
  req->bodyConsumed = 1;
  return 0;
}

// ---- Response ----

// Reads more into the buffer (moving unused bytes to its start first).
long fill(Exchange& x) {
  if (x.off > 0) {
    memmove(x.buf, x.buf + x.off, x.have - x.off);
    x.have -= x.off;
    x.off = 0;
  }
  if (x.have >= kBufferSize) return kFailed;
  return readSome(x.l, &x.conn, x.buf + x.have, kBufferSize - x.have, x.st, x.headPassed ? x.chain : nullptr);
}

// Offset just past the empty line that ends a head starting at x.off, or 0.
size_t headEnd(const Exchange& x) {
  for (size_t i = x.off; i < x.have; ++i) {
    if (x.buf[i] != '\n') continue;
    size_t j = i + 1;
    if (j < x.have && x.buf[j] == '\r') ++j;
    if (j < x.have && x.buf[j] == '\n') return j + 1;
  }
  return 0;
}

bool strictNumber(const char* v, int64_t* out) {
  while (isBlank(*v)) ++v;
  if (!isdigit(static_cast<unsigned char>(*v))) return false;
  int64_t n = 0;
  for (; isdigit(static_cast<unsigned char>(*v)); ++v) {
    if (n > (INT64_MAX - 9) / 10) return false;
    n = n * 10 + (*v - '0');
  }
  while (isBlank(*v) || *v == '\r' || *v == '\n') ++v;
  if (*v) return false;
  *out = n;
  return true;
}

// The framing of the response body from the head, made unambiguous: with a
// Transfer-Encoding the Content-Length lines go; several Content-Length
// lines must agree (one is kept). false when the framing cannot be told.
bool decideFraming(Exchange& x, HTRespHead* head) {
  LTHD* l = x.l;
  int status = head->status;
  std::string codings;
  int lengths = 0;
  int64_t length = -1;
  bool badLength = false;
  HTList* cur = head->lines;
  while (void* o = HTList_nextObject(&cur)) {
    const char* line = static_cast<const char*>(o);
    if (strncasecomp(line, "Transfer-Encoding:", 18) == 0) {
      if (!codings.empty()) codings += ',';
      codings.append(line + 18, strcspn(line + 18, "\r\n"));
    } else if (strncasecomp(line, "Content-Length:", 15) == 0) {
      // A list value ("5, 5") counts as that many lines.
      std::string value(line + 15, strcspn(line + 15, "\r\n"));
      size_t pos = 0;
      while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        std::string item = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        int64_t n;
        if (!strictNumber(item.c_str(), &n)) {
          badLength = true;
        } else if (length >= 0 && n != length) {
          badLength = true;
        } else {
          length = n;
        }
        ++lengths;
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else if (strncasecomp(line, "Connection:", 11) == 0 || strncasecomp(line, "Proxy-Connection:", 17) == 0) {
      if (HTStr_caseFind(line, "close")) x.originClose = true;
    }
  }
  bool http11 = strncmp(head->statusLine, "HTTP/1.1", 8) == 0;
  if (!http11) {
    char* conn = HTRespHead_value(head, "Connection", l);
    if (!conn || !HTStr_caseFind(conn, "keep-alive")) x.originClose = true;
  }
  bool bodiless = x.sentHead || (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!codings.empty()) {
    // The last coding decides: chunked ends the body itself; a chunked that
    // is not last leaves the body without a usable end.
    std::string last = codings.substr(codings.rfind(',') == std::string::npos ? 0 : codings.rfind(',') + 1);
    std::string lastTrim;
    for (char c : last) {
      if (!isBlank(c)) lastTrim += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    size_t semi = lastTrim.find(';');
    if (semi != std::string::npos) lastTrim.resize(semi);
    bool chunkedLast = lastTrim == "chunked";
    if (!chunkedLast && HTStr_caseFind(codings.c_str(), "chunked")) {
      HTTRACE(kTrace, "Origin...... chunked is not the last transfer coding (%s); refused.\n", codings.c_str());
      return false;
    }
    if (lengths) {
      HTTRACE(kTrace, "Origin...... Transfer-Encoding with Content-Length: the length is dropped.\n");
      HTRespHead_remove(head, "Content-Length");
    }
    x.framing = bodiless ? kNoBody : chunkedLast ? kChunked : kToClose;
    return true;
  }
  if (badLength) {
    HTTRACE(kTrace, "Origin...... conflicting or invalid Content-Length; refused.\n");
    return false;
  }
  if (lengths > 1) {
    char text[24];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(length));
    HTRespHead_set(head, "Content-Length", text, l);
  }
  if (bodiless) {
    x.framing = kNoBody;
  } else if (lengths) {
    x.framing = length == 0 ? kNoBody : kLength;
    x.length = length;
  } else {
    x.framing = kToClose;
  }
  return true;
}

// A head for an answer without a status line (HTTP/0.9): all of it is body.
HTRespHead* headOf09(Exchange& x) {
  HTRespHead* head = HTRespHead_new(x.req, x.l);
  head->statusLine = HTPool_strdup("HTTP/0.9 200 OK\r\n", x.l);
  head->status = -1;
  x.originClose = true;
  x.framing = kToClose;
  return head;
}

bool looksLikeStatus(const Exchange& x) {
  size_t n = x.have - x.off < 5 ? x.have - x.off : 5;
  return strncmp(x.buf + x.off, "HTTP/", n) == 0;
}

// Reads the next head; nullptr with *error set when none can be had.
HTRespHead* readHead(Exchange& x, int* error) {
  for (;;) {
    bool first = !x.headPassed;
    if (first && x.have > x.off && !looksLikeStatus(x)) return headOf09(x);
    size_t end = headEnd(x);
    if (end) {
      HTRespHead* head = HTRespHead_parse(x.req, x.buf + x.off, end - x.off, x.l);
      x.off = end;
      if (!head || head->status < 100 || head->status > 999) {
        *error = HT_LOAD_BAD_HEAD;
        return nullptr;
      }
      return head;
    }
    if (x.have - x.off > kHeadMax) {
      HTTRACE(kTrace, "Origin...... response head longer than %u bytes.\n", static_cast<unsigned>(kHeadMax));
      *error = HT_LOAD_BAD_HEAD;
      return nullptr;
    }
    long n = fill(x);
    if (n == kTimedOut) {
      *error = HT_LOAD_TIMEOUT;
      return nullptr;
    }
    if (n <= 0) {
      HTTRACE(kTrace, "Origin...... connection ended in the response head.\n");
      *error = HT_LOAD_BAD_HEAD;
      return nullptr;
    }
    x.have += static_cast<size_t>(n);
  }
}

// Passes body bytes on; false when the client side has failed.
bool deliver(Exchange& x, const char* data, size_t n) {
  if (n == 0) return true;
  x.req->originBodyBytes += static_cast<int64_t>(n);
  int rc = HTRespStream_putBlock(x.chain, data, static_cast<int>(n));
  if (rc < 0) {
    int answer = 0;
    HTRespStream_message(x.chain, HTMSG_ERROR_QUERY, &answer);
    if (answer < 0) return false;
  }
  return true;
}

// The body after the final head; 0 at a clean end, else HT_LOAD_*.
int readBody(Exchange& x) {
  LTHD* l = x.l;
  if (x.framing == kNoBody || l->HTBodyPending == 0) {
    if (x.framing != kNoBody) x.junk = true;  // a body came that nobody reads
    if (x.have > x.off) x.junk = true;
    return 0;
  }
  if (x.framing == kLength) {
    int64_t left = x.length;
    for (;;) {
      size_t avail = x.have - x.off;
      size_t take = static_cast<int64_t>(avail) > left ? static_cast<size_t>(left) : avail;
      if (!deliver(x, x.buf + x.off, take)) return HT_LOAD_CLIENT;
      x.off += take;
      left -= static_cast<int64_t>(take);
      if (left == 0) {
        if (x.have > x.off) x.junk = true;
        return 0;
      }
      x.off = x.have = 0;
      long n = readSome(l, &x.conn, x.buf, kBufferSize, x.st, x.chain);
      if (n == kTimedOut) return HT_LOAD_TIMEOUT;
      if (n <= 0) {
        HTTRACE(kTrace, "Origin...... body ended %lld bytes short.\n", static_cast<long long>(left));
        return HT_LOAD_BODY;
      }
      x.have = static_cast<size_t>(n);
    }
  }
  // Chunked (the chunked-receive stream tells the end through HTBodyPending)
  // or delimited by the end of the connection.
  bool chunked = x.framing == kChunked && !x.req->http10Outbound;
  for (;;) {
    if (x.have > x.off) {
      if (!deliver(x, x.buf + x.off, x.have - x.off)) return HT_LOAD_CLIENT;
    }
    x.off = x.have = 0;
    if (chunked && !x.req->originUnchunked && l->HTBodyPending == 0) return 0;
    long n = readSome(l, &x.conn, x.buf, kBufferSize, x.st, x.chain);
    if (n == kTimedOut) return HT_LOAD_TIMEOUT;
    if (n < 0) return HT_LOAD_BODY;
    if (n == 0) {
      if (chunked && !x.req->originUnchunked) {
        HTTRACE(kTrace, "Origin...... connection ended inside the chunked body.\n");
        return HT_LOAD_BODY;
      }
      x.originClose = true;
      return 0;
    }
    x.have = static_cast<size_t>(n);
  }
}

bool ntlmChallenge(const HTRespHead* head) {
  if (head->status != 401 && head->status != 407) return false;
  HTList* cur = head->lines;
  while (void* o = HTList_nextObject(&cur)) {
    const char* line = static_cast<const char*>(o);
    if (strncasecomp(line, "WWW-Authenticate:", 17) != 0 && strncasecomp(line, "Proxy-Authenticate:", 19) != 0) {
      continue;
    }
    if (HTStr_caseFind(line, "NTLM") || HTStr_caseFind(line, "Negotiate")) return true;
  }
  return false;
}

// One exchange over x.conn; *retry is set when a kept connection failed
// before anything came back, so a fresh one may be tried.
int exchange(Exchange& x, bool* retry) {
  *retry = false;
  int rc = sendRequest(x);
  if (rc != 0) {
    *retry = x.conn.reused && rc == HT_LOAD_SEND && !sendsBody(x.req);
    return rc;
  }
  int interim = 0;
  for (;;) {
    int error = 0;
    HTRespHead* head = readHead(x, &error);
    if (!head) {
      *retry = x.conn.reused && !x.headPassed && x.have == 0 && error == HT_LOAD_BAD_HEAD && !sendsBody(x.req);
      return error;
    }
    int status = head->status;
    if (!decideFraming(x, head)) return HT_LOAD_FRAMING;
    if (ntlmChallenge(head)) x.bind = true;
    x.l->HTBodyPending = x.framing == kNoBody ? 0 : 1;
    HTTRACE(kTrace, "Origin...... %s", head->statusLine);
    int result = HTLib_streamStep(x.chain, head, x.l);
    x.headPassed = true;
    if (status >= 100 && status < 200 && status != 101) {
      // An interim head: the final head follows.
      if (++interim > kInterimMax) return HT_LOAD_BAD_HEAD;
      continue;
    }
    if (status == 101) x.originClose = true;  // no protocol switch is relayed
    if (result < 0) {
      int answer = 0;
      HTRespStream_message(x.chain, HTMSG_ERROR_QUERY, &answer);
      if (answer < 0) return HT_LOAD_CLIENT;
    }
    return readBody(x);
  }
}

int httpLoad(Exchange& x) {
  HTRqstObj* req = x.req;
  LTHD* l = x.l;
  const char* host = x.url.host.c_str();
  int port = x.url.port;
  if (l->HTOwnerAddress && *l->HTOwnerAddress) {
    // The array member that owns the URL is asked like a proxy.
    std::string owner = l->HTOwnerAddress;
    size_t colon = owner.rfind(':');
    x.route.kind = HT_ROUTE_PROXY;
    snprintf(x.route.host, sizeof x.route.host, "%s", owner.substr(0, colon).c_str());
    x.route.port = colon == std::string::npos ? 80 : atoi(owner.c_str() + colon + 1);
  }
  if (x.route.kind == HT_ROUTE_PROXY) {
    host = x.route.host;
    port = x.route.port;
  }
  std::string key = connKey(x.route, x.url);
  req->loadTarget = HTPool_strdup((std::string(host) + ":" + std::to_string(port)).c_str(), l);
  x.buf = static_cast<char*>(HTPool_alloc(kBufferSize, l));
  bool shared = !sendsBody(req);
  for (int attempt = 0;; ++attempt) {
    x.conn = OriginConn{};
    x.conn.key = key;
    if (attempt > 0 || !takeKept(l, key, shared, x.st, &x.conn)) {
      x.conn.key = key;
      int rc;
      if (x.route.kind == HT_ROUTE_SOCKS) {
        rc = connectTo(l, x.route.host, x.route.port, x.st, &x.conn);
        if (rc == 0) rc = socks4Handshake(l, &x.conn, x.url.host.c_str(), x.url.port, x.route.user, x.st);
      } else {
        rc = connectTo(l, host, port, x.st, &x.conn);
      }
      if (rc == 0 && x.url.scheme == "https" && x.route.kind != HT_ROUTE_PROXY) {
        // The TLS client sets the connection up for the origin's name (also
        // through a SOCKS server, which only carries the bytes).
        rc = hooks().tlsConnect(x.conn.sock, x.url.host.c_str(), l) == 0 ? 0 : HT_LOAD_CONNECT;
      }
      if (rc != 0) {
        releaseConn(l, &x.conn, false, false, x.st);
        return rc;
      }
    }
    x.have = x.off = 0;
    x.originClose = x.junk = x.bind = false;
    bool retry = false;
    int rc = exchange(x, &retry);
    if (rc != 0 && retry && attempt == 0) {
      HTTRACE(kTrace, "Origin...... kept connection failed; trying a new one.\n");
      releaseConn(l, &x.conn, false, false, x.st);
      continue;
    }
    bool keep = rc == 0 && x.framing != kToClose && !x.originClose && !x.junk && !l->HTOriginClose && x.st.persistent &&
                x.route.kind != HT_ROUTE_SOCKS;
    releaseConn(l, &x.conn, keep, x.bind || x.conn.bound, x.st);
    return rc;
  }
}

}  // namespace

int HTRqstObj_load(const char* url, int, HTRqstObj* request, LTHD* lthd) {
  if (!request || !lthd) return 0;
  if (url && corv_localPath(url)) return corv_loadLocal(url, request, lthd);
  request->loadError = HT_LOAD_OK;
  request->originBodyBytes = 0;
  request->originUnchunked = 0;
  request->bodyConsumed = 0;
  Exchange x;
  x.req = request;
  x.l = lthd;
  x.chain = request->head;
  x.target = lthd->HTRequestUrl && *lthd->HTRequestUrl ? lthd->HTRequestUrl : (url ? url : "");
  if (!parseUrl(x.target.c_str(), &x.url) || !x.chain) {
    HTTRACE(kTrace, "Origin...... cannot fetch \"%s\".\n", x.target.c_str());
    request->loadError = HT_LOAD_BAD_URL;
    return 0;
  }
  x.st = settingsOf(lthd);
  int m = request->methodToSend != HT_METHOD_UNKNOWN ? request->methodToSend : request->method;
  x.sentHead = m == HT_METHOD_HEAD;
  HTFetchTarget t{x.url.scheme.c_str(), x.url.host.c_str(), x.url.port, request->cacheable};
  x.route.kind = HT_ROUTE_DIRECT;
  if (hooks().route && !hooks().route(lthd, &t, &x.route)) x.route.kind = HT_ROUTE_DIRECT;
  if (x.route.kind == HT_ROUTE_DENY) {
    request->loadError = HT_LOAD_DENIED;
    return 0;
  }
  int rc;
  bool viaProxy = x.route.kind == HT_ROUTE_PROXY || (lthd->HTOwnerAddress && *lthd->HTOwnerAddress);
  bool tls = x.url.scheme == "https" && hooks().tlsConnect && !viaProxy;
  if (x.url.scheme == "http" || tls || (viaProxy && x.url.scheme != "https")) {
    rc = httpLoad(x);
  } else if (x.url.scheme == "ftp") {
    return ftpLoad(x.url, request, lthd);
  } else if (x.url.scheme == "gopher") {
    return gopherLoad(x.url, request, lthd);
  } else {
    request->loadError = x.url.scheme == "https" ? HT_LOAD_NO_TLS : HT_LOAD_BAD_URL;
    return 0;
  }
  request->loadError = rc;
  if (!x.headPassed) return 0;
  if (rc == 0) {
    HTRespStream_free(x.chain);
  } else {
    HTTRACE(kTrace, "Origin...... response from %s broke off (%d); abandoned.\n",
            request->loadTarget ? request->loadTarget : "", rc);
    HTRespStream_abort(x.chain);
  }
  return HT_REPLY_SENT;
}
