// The engine's reply header sections, the framing of reply bodies,
// redirections, the interim 100 reply and the server identity.
#include "server/proxy/request/reply_headers.h"

#include <stdio.h>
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
#include "corvlib/respheader.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/cgi/ssi_context.h"
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/proxy/request/error_reply.h"
#include "server/proxy/request/request_state.h"
#include "server/runtime/nls_format.h"
#include "server/streams/builders.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/session.h"
#include "server/utils/status_text.h"
#include "server/utils/sthd.h"

namespace {

// Builds reply header sections as text and picks the stream a reply body is written through. The
// body converters settle the content type first, then the framing, and only then build the header
// section, because framing may change the content length and the keep-alive state that the section
// reports. State is passed through the LTHD, its session and the request object, while the
// server's identity strings sit in one process-wide object. Redirections and the interim 100 reply
// write straight to the request's head stream and skip the framing choice.
constexpr const char* kServerToken = "QEL-ZKT";
constexpr const char* kReplyProtocol = "HTTP/1.1";
constexpr HTTraceComponent kTraceHeaders = HT_TRACE_DOTDOT;

// The three texts are borrowed from the message catalog, while serverHeader is an owned string.
// The tokens stay null until HTServerIdentity_tokens runs, which HTReplyHeadersEx triggers itself
// when it finds enc7bit unset.
struct Identity {
  const char* title = "";
  const char* version = "";
  const char* fullVersion = "";
  std::string serverHeader;
  HTToken enc7bit = nullptr, enc8bit = nullptr, encBinary = nullptr, encEbcdic = nullptr;
};

// The object is never deleted, so no destructor at exit can pull the strings away from threads
// that still read them.
Identity& identity() {
  static Identity* id = new Identity;  // read by every thread until exit
  return *id;
}

// A value up to its first CR or LF: nothing a header carries can start a
// line of its own.
std::string_view oneLine(const char* text) {
  // Null gives an empty view, and "a\r\nX: b" gives "a". The view points into the caller's text,
  // which has to outlive it.
  if (!text) return {};
  return std::string_view(text, strcspn(text, "\r\n"));
}

// The name brings its own colon and blank and is copied as it stands; only the value is cut to one
// line.
void appendLine(std::string& out, const char* name, const char* value) {
  out += name;
  out += oneLine(value);
  out += "\r\n";
}

// The counter is lowered only on the step away from HT_KA_PERSIST. Framing and header building may
// both call this for one reply, and the second call then leaves the count alone.
void persistentDown(SessionInfo* session) {
  if (!session) return;
  if (session->keepAlive == HT_KA_PERSIST) HTConn_persistentDown();
  session->keepAlive = HT_KA_CLOSE;
}

// Major version 0 marks a request without a protocol version. Such a client gets no header section
// from the streams below, except for proxied requests in HTPresentConverter.
bool hasProtocol(LTHD* lthd) { return lthd->HTClientProtocolMajor != 0; }

// HTTP/1.1 or later.
bool http11(LTHD* lthd) {
  return lthd->HTClientProtocolMajor > 1 || (lthd->HTClientProtocolMajor == 1 && lthd->HTClientProtocolMinor > 0);
}

int keepAlive(LTHD* lthd) { return lthd->session ? lthd->session->keepAlive : HT_KA_UNDECIDED; }

// No framing stream was stacked for a body of unknown length: the body ends
// when the connection closes, and the reply says so.
void closeDelimited(HTRespStream* stream, HTRespStream* sink, LTHD* lthd) {
  // Only a positive length counts as known here. This has to run before the header section is
  // built, since that is where the keep-alive state turns into the Connection line.
  if (stream != sink || lthd->HTOut.content_length > 0) return;
  HTTRACE(kTraceHeaders, "Framing..... body of unknown length ends with the connection.\n");
  persistentDown(lthd->session);
}

// Steps 2 to 5 of the stream choice: the framing stream on the sink.
HTRespStream* framingStream(HTRqstObj* request, HTRespStream* sink, bool proxiedOrRanged, LTHD* lthd) {
  // The order of the tests matters. Includes and transmogrifiers come first because a length
  // already known would be that of the source, not of the produced text. A known length needs no
  // extra stream, and chunking is the choice for the rest when client and connection allow it.
  HTRespStream* stream;
  if (HTSsi_applies(static_cast<HTToken>(lthd->HTContentType), lthd) || (ApiStepMask(lthd) & HT_API_TRANSMOGRIFIER)) {
    // Includes and transmogrifiers change the body: its length is counted anew.
    lthd->HTOut.content_length = -1;
    // The counter sits below the include stream, so it counts the expanded output.
    stream = SSI_new(request, ContentCounter_new(request, sink, lthd), lthd);
  } else if (lthd->HTOut.content_length > 0) {
    HTTRACE(kTraceHeaders, "Already..... know content-length: %d\n", static_cast<int>(lthd->HTOut.content_length));
    stream = sink;
  } else if (http11(lthd) && keepAlive(lthd) != 0 && !proxiedOrRanged) {
    // Chunking needs an HTTP/1.1 client and a keep-alive state other than 0; proxied and ranged
    // replies go to the counter instead.
    stream = ChunkBlower_new(request, sink, lthd);
  } else {
    const char* why = !http11(lthd)          ? "HTTP/1.0 client"
                      : keepAlive(lthd) == 0 ? "not a persistent session"
                                             : "proxied request";
    HTTRACE(kTraceHeaders, "Using....... content-counter: %s.\n", why);
    stream = ContentCounter_new(request, sink, lthd);
  }
  // Has an effect only when the chosen stream is the sink itself and the length is still not
  // positive.
  closeDelimited(stream, sink, lthd);
  return stream;
}

// The header section goes through put_headers, so that the streams that
// work on heads see it the same way whoever made the reply.
void writeSection(const char* section, HTRespStream* stream, HTRqstObj* request, LTHD* lthd) {
  // The section may be null: HTReplyHeaders gives null for a section it has already handed out,
  // and then nothing is written.
  if (section) HTOutput_writeHead(request, section, static_cast<int>(strlen(section)), stream, lthd);
}

// The port of the client's connection wins over the configured one, so links built from it lead
// back to where the client came in.
int ownPort(LTHD* lthd) {
  if (lthd->session && lthd->session->conn.port > 0) return lthd->session->conn.port;
  return HTMyStaticConfig.port;
}

}  // namespace

// ---- Server identity ----

void HTServerIdentity_init(void) {
  // Runs again from HTServerIdentity_publish and then replaces serverHeader, so a pointer obtained
  // earlier from HTServerIdentity_serverHeader must not be kept across the call.
  Identity& id = identity();
  id.title = HTMsg(HT_MSG_SERVER_EDITION);
  id.version = HTMsg(HT_MSG_SERVER_VERSION);
  id.fullVersion = HTMsg(HT_MSG_SERVER_BUILD);
  if (HTMyStaticConfig.headerServerName && *HTMyStaticConfig.headerServerName) {
    id.serverHeader = std::string(oneLine(HTMyStaticConfig.headerServerName));
  } else {
    // Without a configured name the header is the token, a slash and the version: version "1.2"
    // would give "QEL-ZKT/1.2".
    id.serverHeader = std::string(kServerToken) + "/" + id.version;
  }
}

void HTServerIdentity_tokens(void) {
  Identity& id = identity();
  id.enc7bit = HTToken_for("7bit");
  id.enc8bit = HTToken_for("8bit");
  id.encEbcdic = HTToken_for("ebcdic");
  id.encBinary = HTToken_for("binary");
}

void HTServerIdentity_publish(void) {
  // The Server header may name the configured HeaderServerName, known only
  // once the configuration is loaded.
  HTServerIdentity_init();
}

const char* HTServerIdentity_title(void) { return identity().title; }
const char* HTServerIdentity_fullVersion(void) { return identity().fullVersion; }
const char* HTServerIdentity_serverHeader(void) { return identity().serverHeader.c_str(); }
const char* HTServerVersion_get(void) { return identity().version; }
const char* HTServerName_extract(void) { return kServerToken; }

// ---- Header sections ----

char* HTReplyHeadersEx(const char* const* extra, int count, LTHD* lthd) {
  // Besides returning the text, this call corrects the status and reason in the LTHD, may end the
  // session's persistence and records the size of the section. Length, content type and framing
  // must therefore be final before it runs.
  Identity& id = identity();
  if (!id.enc7bit) HTServerIdentity_tokens();
  STHD* sthd = HTSthd(lthd);
  HTRqstObj* request = sthd ? sthd->rq.request : nullptr;
  SessionInfo* session = lthd->session;
  std::string out;
  out.reserve(512);

  // 1. Status line. A status no status line can carry is an internal error.
  int status = lthd->HTOut.status;
  // Statuses 100 to 599 pass; 99 or 600 becomes 500, and the change is stored so that later
  // readers of HTOut see what was sent. A reason already set is kept.
  if (status < 100 || status > 599) {
    lthd->HTOut.status = status = 500;
    if (!lthd->HTReplyReason || !*lthd->HTReplyReason) lthd->HTReplyReason = const_cast<char*>("Internal error");
  }
  if (!lthd->HTReplyReason) lthd->HTReplyReason = const_cast<char*>("Internal error");
  // Compares seven characters without regard to case, so "JDK/1.0.2" matches too. Only the
  // protocol name in the status line differs for these clients, and that literal already ends in a
  // blank.
  bool jdk10 = lthd->HTUserAgent && strncasecomp(lthd->HTUserAgent, "JDK/1.0", 7) == 0;
  out += jdk10 ? "HTTP/1.0 " : kReplyProtocol;
  if (!jdk10) out += ' ';
  out += std::to_string(status);
  out += ' ';
  out += oneLine(lthd->HTReplyReason);
  out += "\r\n";

  // 2-4.
  appendLine(out, "Server: ", id.serverHeader.c_str());
  // One reading of the clock serves the Date line, a substituted Last-Modified and a Warning date,
  // so they agree within a reply.
  char now[HT_HTTP_DATE_LEN];
  HTTime_httpNow(now);
  appendLine(out, "Date: ", now);
  if (lthd->HTLocation) appendLine(out, "Location: ", lthd->HTLocation);

  // 5. Connection. A connection that will not carry another request says
  // so, persistent or not, so that no client waits for one; one whose
  // request body is still unread ends once the body is drained.
  bool isOptions = request && request->method == HT_METHOD_OPTIONS;
  // A length of exactly 0 closes as well, as in the 204 reply of HTMethod_delete, whereas -1, an
  // unknown length, does not by itself. The session is taken down together with the header line,
  // so what the client is told matches what the server does.
  if ((session && session->keepAlive <= 0) || lthd->HTOut.content_length == 0 || HTRqstObj_bodyUnread(request, lthd)) {
    persistentDown(session);
    appendLine(out, "Connection: ", "close");
  } else if (request && request->connectionToken) {
    appendLine(out, "Connection: ", request->connectionToken);
  }

  // 6-12.
  const HTRequestCoreState* core = HTRequestCore_state(lthd);
  appendLine(out, "Accept-Ranges: ", core && core->acceptRanges ? core->acceptRanges : "bytes");
  if (core && core->contentBase) appendLine(out, "Content-Base: ", core->contentBase);
  if (request && request->vary) {
    // A leading comma, as in ",Accept", is overwritten with a blank in the request's own string,
    // so building the section a second time does no harm.
    if (request->vary[0] == ',') request->vary[0] = ' ';
    appendLine(out, "Vary: ", request->vary);
  }
  if (request && request->contentLocation) appendLine(out, "Content-Location: ", request->contentLocation);
  if (request && request->contentLanguage) {
    appendLine(out, "Content-Language: ", HTToken_text(request->contentLanguage));
  }
  // Tokens are compared by pointer, not by text. The three excluded names describe no compression
  // to undo, so they get no line, while a token such as gzip does.
  if (request && request->contentEncoding && request->contentEncoding != id.enc7bit &&
      request->contentEncoding != id.enc8bit && request->contentEncoding != id.encBinary) {
    appendLine(out, "Content-Encoding: ", HTToken_text(request->contentEncoding));
  }
  if (lthd->HTContentType) {
    HTToken type = static_cast<HTToken>(lthd->HTContentType);
    // The internal include type is shown to the client as text/html. A charset is appended to the
    // value, giving for example "text/html; charset=utf-8".
    std::string value = type == HTToken_ssi() ? "text/html" : HTToken_text(type);
    if (request && request->charset) {
      value += "; charset=";
      value += HTToken_text(request->charset);
    }
    appendLine(out, "Content-Type: ", value.c_str());
  }

  // 13-16.
  if (lthd->HTOut.content_length > 0 || (lthd->HTOut.content_length == 0 && isOptions)) {
    appendLine(out, "Content-Length: ", std::to_string(lthd->HTOut.content_length).c_str());
  }
  if (lthd->HTNoStoreReply) appendLine(out, "Cache-control: ", "no-store");
  if (!(request && request->method == HT_METHOD_CONNECT)) {
    // Seconds of -1 mean no date is known. A date in the future is not passed on, and the current
    // time stands in for it. A proxied 200 reply without a usable date gets no line at all.
    if (lthd->HTLastModified.seconds != -1 && lthd->HTLastModified.seconds <= HTTime_now()) {
      appendLine(out, "Last-Modified: ", lthd->HTLastModified.text);
    } else if (!(lthd->HTProxyAccess && status == 200)) {
      appendLine(out, "Last-Modified: ", now);
    }
  }
  bool extraExpires = false;
  // An Expires line among the extra lines takes the place of the one from HTExpires, so the
  // section does not carry both. Entries may be null.
  for (int i = 0; i < count; ++i) {
    if (extra[i] && strncasecomp(extra[i], "EXPIRES", 7) == 0) extraExpires = true;
  }
  if (lthd->HTExpires.seconds != -1 && !extraExpires) appendLine(out, "Expires: ", lthd->HTExpires.text);

  // 17. Extra lines; a Warning to an older client gets the date.
  bool oldClient = lthd->HTClientProtocolMajor < 1 ||
                   (lthd->HTClientProtocolMajor == 1 && lthd->HTClientProtocolMinor == 0) ||
                   (lthd->HTReqVia && HTStr_caseFind(lthd->HTReqVia, "HTTP/1.0"));
  for (int i = 0; i < count; ++i) {
    std::string_view line = oneLine(extra[i]);
    if (line.empty()) continue;
    out += line;
    // The quotes show whether a date is already there. A line such as Warning: 199 host:80 "text"
    // has two and gets the date added as a second quoted string; one that already has both strings
    // has four and stays as it is.
    if (oldClient && strncasecomp(line.data(), "WARNING", 7) == 0) {
      int quotes = 0;
      for (char c : line) quotes += c == '"';
      if (quotes < 3) {
        out += " \"";
        out += now;
        out += '"';
      }
    }
    out += "\r\n";
  }
  // The reply header lines request processing asked for.
  for (const HTRespHeaderLine* h = HTRespHeader_first(lthd); h; h = h->next) {
    // Only the value is cut at a line end; the name is written as stored.
    out += h->name;
    out += ": ";
    out += oneLine(h->value);
    out += "\r\n";
  }
  // 18. The challenge: each of its lines as a line of the section.
  if (const char* auth = lthd->HTWWWAuthenticate) {
    // No header name is added here, so the challenge text has to bring its own. Runs of CR and LF
    // are skipped as one, because an empty line would end the header section early and push the
    // rest into the body.
    while (*auth) {
      size_t n = strcspn(auth, "\r\n");
      if (n) {
        out.append(auth, n);
        out += "\r\n";
      }
      auth += n;
      while (*auth == '\r' || *auth == '\n') ++auth;
    }
  }
  // 19.
  out += "\r\n";

  HTTRACE(kTraceHeaders, "............ Header section for client\n%s%s", HTTrace_headerText(out.c_str(), lthd), "");
  HTTRACE(kTraceHeaders, "............ End of headers\n");
  // The count includes the status line and the closing empty line.
  lthd->HTReplyHeaderBytes = static_cast<int>(out.size());
  return HTPool_strndup(out.data(), out.size(), lthd);
}

char* HTReplyHeaders(LTHD* lthd) {
  if (!lthd) return nullptr;
  HTRequestCoreState* core = HTRequestCore_state(lthd);
  // With a pre-exit step in place the section is handed out once per request, and later calls
  // return null. Callers of HTReplyHeadersEx bypass this check and do not set the mark.
  if (core && (ApiStepMask(lthd) & HT_API_PREEXIT)) {
    if (core->replyHeadersGiven) return nullptr;
    core->replyHeadersGiven = 1;
  }
  return HTReplyHeadersEx(nullptr, 0, lthd);
}

// ---- Body streams ----

HTRespStream* HTPresentConverter(HTRqstObj* request, void*, HTToken type, void*, HTRespStream* sink, LTHD* lthd) {
  // The type is stored first because framingStream tests it for includes, and the section is built
  // after framing for the same kind of reason. It is written to the outermost stream, not directly
  // to the sink.
  if (!request || !lthd) return sink;
  lthd->HTContentType = type;
  STHD* sthd = HTSthd(lthd);
  bool proxiedOrRanged = lthd->HTProxyAccess || (sthd && sthd->rq.ranges);
  HTRespStream* stream = framingStream(request, sink, proxiedOrRanged, lthd);
  if (hasProtocol(lthd) || lthd->HTProxyAccess) writeSection(HTReplyHeaders(lthd), stream, request, lthd);
  return stream;
}

HTRespStream* HTScriptResultStream(HTRqstObj* request, const char* const* lines, int count, HTRespStream* sink,
                                   LTHD* lthd) {
  // Unlike HTPresentConverter, this passes false for a proxied or ranged reply, so script output
  // can be chunked, and it adds the given lines to the section.
  if (!request || !lthd) return sink;
  if (!lthd->HTContentType) {
    HTTRACE(kTraceHeaders, "Default..... content-type text/plain\n");
    lthd->HTContentType = HTToken_plain();
  }
  HTToken type = static_cast<HTToken>(lthd->HTContentType);
  // A client without a protocol version gets the body alone. Includes are still expanded, but no
  // counter is stacked, as there is no header to carry a length.
  if (!hasProtocol(lthd)) {
    if (HTSsi_applies(type, lthd)) return SSI_new(request, sink, lthd);
    // With no Content-Type to send, the tag tells the client to show what follows as plain text;
    // 13 is its length with CR LF.
    if (type == HTToken_plain()) HTOutput_write("<PLAINTEXT>\r\n", 13, sink, &request->bytesTotal, lthd);
    return sink;
  }
  HTRespStream* stream = framingStream(request, sink, false, lthd);
  writeSection(HTReplyHeadersEx(lines, count, lthd), stream, request, lthd);
  return stream;
}

HTRespStream* HTAcceptHackConverter(HTRqstObj* request, void*, HTToken type, void*, HTRespStream* sink, LTHD* lthd) {
  if (!request || !lthd) return sink;
  lthd->HTContentType = type;
  HTTRACE(kTraceHeaders, "AcceptHack.. content-type %s\n", HTToken_text(type) ? HTToken_text(type) : "-none-");
  if (hasProtocol(lthd)) {
    // No counting or chunking stream: a body of unknown length is
    // close-delimited.
    closeDelimited(sink, sink, lthd);
    int port = HTMyStaticConfig.port > 0 ? HTMyStaticConfig.port : 80;
    char warning[512];
    snprintf(warning, sizeof warning, "Warning: 199 %s:%u \"%s\"", HTHostName() ? HTHostName() : "",
             static_cast<unsigned>(port), "Your browser did not send the Accept header line for this");
    // The text has two quotes, so HTReplyHeadersEx adds a date to it for older clients.
    const char* extra[] = {warning};
    writeSection(HTReplyHeadersEx(extra, 1, lthd), sink, request, lthd);
  } else if (type == HTToken_plain()) {
    HTOutput_write("<PLAINTEXT>\r\n", 13, sink, &request->bytesTotal, lthd);
  }
  return sink;
}

int HTSsi_applies(HTToken type, LTHD* lthd) {
  const HTConfigData* cfg = HTConfig_current(lthd);
  // The settings 0 and 5 turn includes off for both types. HTMethod_get asks the same question to
  // decide whether a document's date may be compared.
  if (!cfg || !type || cfg->imbeds == 0 || cfg->imbeds == 5) return 0;
  if (type == HTToken_ssi()) return 1;
  // Ordinary HTML counts only when imbedsHtmlOnly is set.
  return cfg->imbedsHtmlOnly && type == HTToken_html() ? 1 : 0;
}

int HTReply100Continue(HTRqstObj* request, LTHD* lthd) {
  if (!lthd) return 0;
  // Clearing the flag makes the test below fail, so an HTTP/1.0 client, which knows no interim
  // replies, is never sent one.
  if (lthd->HTClientProtocolMajor <= 0 || (lthd->HTClientProtocolMajor == 1 && lthd->HTClientProtocolMinor == 0)) {
    lthd->HTExpectContinue = 0;
    HTTRACE(kTraceHeaders, "Reply100.... Not supported for client below 1.1\n");
  }
  HTRespStream* stream = request ? request->head : nullptr;
  if (stream && lthd->HTExpectContinue) {
    HTRespStream_message(stream, HTMSG_CONTINUE, const_cast<char*>(kReplyProtocol));
    // Cleared once sent, so a second call for the same request returns 0 instead of sending
    // another 100.
    lthd->HTExpectContinue = 0;
    HTTRACE(kTraceHeaders, "Reply100.... Sent to client\n");
    return 1;
  }
  HTTRACE(kTraceHeaders, "Reply100.... Send 100 continue bypassed \n");
  return 0;
}

// ---- Redirections ----

char* HTUrl_self(const char* path, LTHD* lthd) {
  if (!path) return nullptr;
  if (strstr(path, "://")) return HTPool_strdup(path, lthd);
  if (path[0] != '/') return nullptr;
  const char* host = HTHostName() ? HTHostName() : "localhost";
  int port = ownPort(lthd);
  std::string url = std::string("http://") + host;
  if (port > 0 && port != 80) url += ":" + std::to_string(port);
  url += path;
  return HTPool_strdup(url.c_str(), lthd);
}

char* HTRedirectionMsg(const char* url) {
  const char* title = HTMsg(HT_MSG_REDIRECTION_TITLE);
  std::string shown;
  // The address is escaped before it goes into the page, so markup characters in it show as text.
  HTEscapeHTMLText_append(shown, url);
  const char* format = HTMsg(HT_MSG_REDIRECTION_PAGE);
  const char* head = "<html>\n<head>\n<title>\n";
  const char* middle = "</title>\n</head>\n<body>\n";
  const char* end = "</body>\n</html>\n";
  // The first pass only measures. Both calls must pass the same arguments in the same order, or
  // the buffer would not fit the text.
  int length = nlsSnprintf(nullptr, 0, format, head, title, middle, title, shown.c_str(), "Back to", "home", end);
  if (length < 0) length = 0;
  size_t size = static_cast<size_t>(length) + 1;
  auto* body = static_cast<char*>(malloc(size));
  if (!body) HTMemory_outOfMemory("proxy/htrsp", "HTRedirectionMsg", __LINE__, size);
  nlsSnprintf(body, size, format, head, title, middle, title, shown.c_str(), "Back to", "home", end);
  // The page comes from malloc, not from the request pool, so the caller frees it.
  return body;
}

void HTLocation_clean(LTHD* lthd) {
  if (!lthd || !lthd->HTLocation) return;
  std::string location(lthd->HTLocation);
  size_t cr = location.find('\r');
  if (cr != std::string::npos) {
    HTTRACE(kTraceHeaders, "Location.... cut at carriage return\n");
    location.resize(cr);
  }
  size_t lf = location.find('\n');
  if (lf != std::string::npos) {
    HTTRACE(kTraceHeaders, "Location.... cut at line feed\n");
    location.resize(lf);
  }
  // A header value carries no blanks or control characters; in a URL they
  // are percent-encoded.
  std::string clean;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would compare below a blank
  // and be encoded too. "/a b" becomes "/a%20b", and an existing percent sign is left alone, so an
  // encoded URL is not encoded twice.
  for (unsigned char c : location) {
    if (c <= ' ' || c == 0x7F) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      clean += hex;
    } else {
      clean += static_cast<char>(c);
    }
  }
  lthd->HTLocation = HTPool_strdup(clean.c_str(), lthd);
}

int HTSendRedirect(HTRqstObj* request, LTHD* lthd) {
  if (!request || !lthd || !lthd->HTLocation || !request->head) return -12;
  // Cleaning comes before the URL is made absolute, so the header line and the page link both use
  // the cleaned form.
  HTLocation_clean(lthd);
  if (char* absolute = HTUrl_self(lthd->HTLocation, lthd)) lthd->HTLocation = absolute;
  // A status of 301 stays, while 200 becomes 302. The reason is looked up afterwards, so a missing
  // one matches the final status.
  if (lthd->HTOut.status < 300 || lthd->HTOut.status > 399) lthd->HTOut.status = 302;
  if (!lthd->HTReplyReason || !*lthd->HTReplyReason) {
    lthd->HTReplyReason = const_cast<char*>(status_text(lthd->HTOut.status));
  }
  char* body = HTRedirectionMsg(lthd->HTLocation);
  lthd->HTContentType = HTToken_html();
  // The length is set before the section is built, so a HEAD reply states the size of the page it
  // leaves out.
  lthd->HTOut.content_length = static_cast<int64_t>(strlen(body));
  if (hasProtocol(lthd)) writeSection(HTReplyHeaders(lthd), request->head, request, lthd);
  if (request->method != HT_METHOD_HEAD) {
    HTOutput_write(body, static_cast<int>(strlen(body)), request->head, &request->bytesTotal, lthd);
  }
  HTRespStream_free(request->head);
  free(body);
  return HT_REPLY_SENT;
}
