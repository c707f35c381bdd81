// The engine's reply header sections and the server identity.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/respheader.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/config/static_config.h"
#include "server/proxy/reply_headers.h"
#include "server/proxy/session.h"
#include "server/proxy/sthd.h"
#include "server/utils/engine_messages.h"

namespace {

// Builds the header section of a reply as one text out of the thread's request state, the session,
// the request object and a process-wide identity record. The identity comes first: init takes the
// message texts and the Server value, tokens takes the encoding tokens, and publish repeats init
// after the configuration is loaded. HTReplyHeadersEx reads that record and also writes to the
// request state: default status and reason, keep-alive state and header size.
constexpr const char* kServerToken = "QEL-ZKT";

// Until HTServerIdentity_tokens runs the tokens are null, and no encoding is then held back from
// the Content-Encoding line.
struct Identity {
  const char* title = "";
  const char* version = "";
  const char* fullVersion = "";
  std::string serverHeader;
  HTToken enc7bit = nullptr, enc8bit = nullptr, encBinary = nullptr, encEbcdic = nullptr;
};

// Never deleted, so no destructor can take the strings from threads that still run at exit.
Identity& identity() {
  static Identity* id = new Identity;  // read by every thread until exit
  return *id;
}

// The line end goes before the line, so the text between calls has no open line end and the final
// "\r\n\r\n" both ends the last line and adds the empty one.
void appendLine(std::string& out, const char* name, const char* value) {
  out += "\r\n";
  out += name;
  out += value;
}

}  // namespace

// A configured name is used whole, without a version; otherwise version "1.2" would give
// "QEL-ZKT/1.2".
void HTServerIdentity_init(void) {
  Identity& id = identity();
  id.title = HTMsg(565);
  id.version = HTMsg(568);
  id.fullVersion = HTMsg(569);
  if (HTMyStaticConfig.headerServerName && *HTMyStaticConfig.headerServerName) {
    id.serverHeader = HTMyStaticConfig.headerServerName;
  } else {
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
const char* HTServerIdentity_serverHeader(void) { return identity().serverHeader.c_str(); }
const char* HTServerVersion_get(void) { return identity().version; }
const char* HTServerName_extract(void) { return kServerToken; }

// lthd must not be null; the STHD, request and session may be, which drops their lines or uses
// defaults. extra may be null only when count is 0.
char* HTReplyHeadersEx(const char* const* extra, int count, LTHD* lthd) {
  Identity& id = identity();
  STHD* sthd = HTSthd(lthd);
  HTRqstObj* request = sthd ? sthd->rq.request : nullptr;
  SessionInfo* session = lthd->session;
  std::string out;
  out.reserve(512);

  if (lthd->HTOut.status == 0) lthd->HTOut.status = 500;
  if (!lthd->HTReplyReason) lthd->HTReplyReason = const_cast<char*>("Internal error");
  // A prefix test, so "JDK/1.0.2" matches too. Only the version in the status line changes.
  bool jdk10 = lthd->HTUserAgent && strncasecmp(lthd->HTUserAgent, "JDK/1.0", 7) == 0;
  out += jdk10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(lthd->HTOut.status);
  out += ' ';
  const char* reason = lthd->HTReplyReason;
  // Text after a line feed would become a header line of its own. "Not found\r\nmore" is cut to
  // "Not found\r", and the loop below drops the CR.
  const char* nl = strchr(reason, '\n');
  out.append(reason, nl ? static_cast<size_t>(nl - reason) : strlen(reason));
  // A reason that itself ends in CR keeps the status line well formed.
  while (!out.empty() && out.back() == '\r') out.pop_back();

  appendLine(out, "Server: ", id.serverHeader.c_str());
  char now[HT_HTTP_DATE_LEN];
  HTTime_httpNow(now);
  appendLine(out, "Date: ", now);
  if (lthd->HTLocation) appendLine(out, "Location: ", lthd->HTLocation);

  bool isOptions = request && request->method == HT_METHOD_OPTIONS;
  if ((session && session->keepAlive < 0) || lthd->HTOut.content_length == 0) {
    // The old state must be tested before it is overwritten, or the persistent connection would
    // not be counted down.
    if (session && session->keepAlive == HT_KA_PERSIST) HTConn_persistentDown();
    if (session) session->keepAlive = HT_KA_CLOSE;
    appendLine(out, "Connection: ", "close");
  } else if (request && request->connectionToken) {
    appendLine(out, "Connection: ", request->connectionToken);
  }
  appendLine(out, "Accept-Ranges: ", sthd && sthd->rq.acceptRanges ? sthd->rq.acceptRanges : "bytes");
  if (sthd && sthd->rq.contentBase) appendLine(out, "Content-Base: ", sthd->rq.contentBase);
  if (request && request->vary) {
    // A list built as ",Accept" loses its leading comma in place, so the change stays in the
    // request.
    if (request->vary[0] == ',') request->vary[0] = ' ';
    appendLine(out, "Vary: ", request->vary);
  }
  if (request && request->contentLocation) appendLine(out, "Content-Location: ", request->contentLocation);
  if (request && request->contentLanguage) appendLine(out, "Content-Language: ", HTToken_text(request->contentLanguage));
  // Tokens are compared by pointer; these three stand for a body sent without a real encoding.
  if (request && request->contentEncoding && request->contentEncoding != id.enc7bit &&
      request->contentEncoding != id.enc8bit && request->contentEncoding != id.encBinary) {
    appendLine(out, "Content-Encoding: ", HTToken_text(static_cast<HTToken>(request->contentEncoding)));
  }
  if (lthd->HTContentType) {
    HTToken type = static_cast<HTToken>(lthd->HTContentType);
    // The server-side include type is internal to the server, so the client is told text/html.
    std::string value = type == HTToken_ssi() ? "text/html" : HTToken_text(type);
    if (request && request->charset) {
      value += "; charset=";
      value += HTToken_text(request->charset);
    }
    appendLine(out, "Content-Type: ", value.c_str());
  }
  // A negative length is unknown and gives no line. Zero is stated only for OPTIONS; other empty
  // replies rely on the close chosen above.
  if (lthd->HTOut.content_length > 0 || (lthd->HTOut.content_length == 0 && isOptions)) {
    appendLine(out, "Content-Length: ", std::to_string(lthd->HTOut.content_length).c_str());
  }
  if (lthd->HTNoStoreReply) appendLine(out, "Cache-control: ", "no-store");
  if (!(request && request->method == HT_METHOD_CONNECT)) {
    int64_t nowSec = HTTime_now();
    // Seconds of -1 mean no date. A missing or future date is replaced by the current time, except
    // in a proxied 200 reply, which then has no such line.
    if (lthd->HTLastModified.seconds != -1 && lthd->HTLastModified.seconds <= nowSec) {
      appendLine(out, "Last-Modified: ", lthd->HTLastModified.text);
    } else if (!(lthd->HTProxyAccess && lthd->HTOut.status == 200)) {
      appendLine(out, "Last-Modified: ", now);
    }
  }
  bool extraExpires = false;
  for (int i = 0; i < count; ++i) {
    // An Expires line from the caller wins over HTExpires, so the two are not both sent.
    if (extra[i] && strncasecmp(extra[i], "EXPIRES", 7) == 0) extraExpires = true;
  }
  if (lthd->HTExpires.seconds != -1 && !extraExpires) appendLine(out, "Expires: ", lthd->HTExpires.text);
  bool oldClient = lthd->HTClientProtocolMajor < 1 ||
                   (lthd->HTClientProtocolMajor == 1 && lthd->HTClientProtocolMinor == 0) ||
                   (lthd->HTReqVia && strcasestr(lthd->HTReqVia, "HTTP/1.0"));
  for (int i = 0; i < count; ++i) {
    const char* line = extra[i];
    if (!line || !*line) continue;
    out += "\r\n";
    out += line;
    if (oldClient && strncasecmp(line, "WARNING", 7) == 0) {
      // The quoted warning text accounts for two quotes; a third means a quoted date is already
      // there. A line with 110 host "Stale" has two and gets the Date value added.
      int quotes = 0;
      for (const char* p = line; *p; ++p) quotes += *p == '"';
      if (quotes < 3) {
        out += " \"";
        out += now;
        out += '"';
      }
    }
  }
  for (const HTRespHeaderLine* h = HTRespHeader_first(lthd); h; h = h->next) {
    out += "\r\n";
    out += h->name;
    out += ": ";
    out += h->value ? h->value : "";
  }
  // The text must bring its own header name. Its trailing line ends are removed because they would
  // end the section early.
  if (lthd->HTWWWAuthenticate) {
    out += "\r\n";
    out += lthd->HTWWWAuthenticate;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  }
  out += "\r\n\r\n";
  HTTRACE(64, "............ Header section for client\n%s%s", out.c_str(), "");
  HTTRACE(64, "............ End of headers\n");
  // The size leaves out the closing null: a section of 300 bytes is noted as 300 and takes 301
  // from the pool.
  lthd->HTReplyHeaderBytes = static_cast<int>(out.size());
  char* text = static_cast<char*>(HTPool_alloc(out.size() + 1, lthd));
  memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

char* HTReplyHeaders(LTHD* lthd) { return HTReplyHeadersEx(nullptr, 0, lthd); }
