// The log record of a finished request and its line.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <string_view>

#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/token.h"
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/utils/credentials.h"
#include "server/utils/log_config.h"
#include "server/utils/log_format.h"
#include "server/utils/log_queue.h"
#include "server/utils/log_record.h"
#include "server/utils/server_stats.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

// LogVirtualHostName modes (HTMyStaticConfig.logVirtualHostName).
constexpr int kVhostMerged = 1;
// These are bits of one mask, so modes combine: 0x42 puts the host at the beginning of the line
// and also suppresses the cookie field.
constexpr int kVhostBeginning = 2;
constexpr int kVhostEnd = 4;
constexpr int kVhostNoCookie = 0x40;
// LogFormat combined withcookie.
constexpr int kCombinedWithCookie = 2;

bool present(const char* s) { return s && *s; }

const char* userOf(LTHD* lthd) {
  if (STHD* sthd = HTSthd(lthd)) {
    const HTAuthCredentials* cred = sthd->rq.credentials;
    if (cred && present(cred->user)) return cred->user;
  }
  return "-";
}

// An ident of "unknown" is logged like a missing one, as "-".
const char* identOf(LTHD* lthd) {
  const char* ident = lthd->HTRemoteIdent;
  return present(ident) && strcmp(ident, "unknown") != 0 ? ident : "-";
}

// The host recorded in the session wins, and the client's address text stands in when there is
// none. The result is raw client data: the filter gets it as it is, the line gets an escaped copy.
const char* hostOf(LTHD* lthd) {
  if (lthd->session && present(lthd->session->clientHost)) return lthd->session->clientHost;
  const char* address = HTAddr_clientText(lthd);
  return present(address) ? address : "-";
}

// Does no escaping itself, so the text must already have passed through HTLog_escaped, or a quote
// inside it would end the field early.
void quoted(std::string& line, const char* text) {
  line += " \"";
  line += present(text) ? text : "-";
  line += '"';
}

// A pool-free copy of client text for a log record; NULL stays NULL.
const char* escapedOrNull(const char* text, std::string& store) {
  if (!text) return nullptr;
  store = HTLog_escaped(text);
  return store.c_str();
}

}  // namespace

std::string HTLog_escaped(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as 0xE9 would be negative and index outside kHex; the cast
    // keeps both digits in 0 to 15.
    const auto c = static_cast<unsigned char>(ch);
    // A quote becomes \x22 and a line feed \x0A, so text cannot end its field or start a new line.
    // The backslash is escaped too, so a literal \x22 from the client comes out as \x5Cx22 and
    // stays distinguishable.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

void HTLog_hideFtpPassword(char* line, LTHD*) {
  if (!line) return;
  char* blank = strchr(line, ' ');
  if (!blank) return;
  char* url = blank + 1;
  if (strncasecmp(url, "ftp://", 6) != 0) return;
  char* authority = url + 6;
  if (*authority == '/') return;
  // The search stops at the first slash or blank, so an "@" in the path or later is not taken for
  // the end of user information.
  size_t end = strcspn(authority, "/ ");
  // The user information ends at the last "@" of the authority; the password
  // is everything after the first ":" in it (a user name has no ":").
  char* at = nullptr;
  for (size_t i = 0; i < end; ++i) {
    if (authority[i] == '@') at = authority + i;
  }
  if (!at) return;
  char* colon = static_cast<char*>(memchr(authority, ':', static_cast<size_t>(at - authority)));
  if (!colon) return;
  for (char* c = colon + 1; c < at; ++c) *c = '*';
}

std::string HTLog_mergedRequest(const char* requestLine, const char* virtualHost, const char* hostPort, int secure) {
  std::string_view line = requestLine ? requestLine : "";
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  // Without a host, or with fewer than two blanks as in "GET /", there is nothing to merge and the
  // line is returned unchanged.
  if (!present(virtualHost) || first == std::string_view::npos || last == first) return std::string(line);
  std::string_view method = line.substr(0, first);
  std::string_view url = line.substr(first + 1, last - first - 1);
  std::string_view protocol = line.substr(last + 1);
  // A URL that is already absolute, or "*", does not begin with a slash and must not get a second
  // host in front.
  if (url.empty() || url[0] != '/') return std::string(line);
  std::string_view path = url.substr(1);
  std::string_view fragment;
  bool hasFragment = false;
  if (size_t hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash + 1);
    path = path.substr(0, hash);
    hasFragment = true;
  }
  std::string out(method);
  out += ' ';
  out += secure ? "https" : "http";
  out += "://";
  out += virtualHost;
  // The port text must bring its own colon, because it is appended as it stands.
  if (hostPort && strcmp(hostPort, ":80") != 0) out += hostPort;
  out += '/';
  out += path;
  if (hasFragment) {
    out += '#';
    out += fragment;
  }
  out += ' ';
  out += protocol;
  return out;
}

// Expects the host, ident, user, request and time fields to be set already. It leaves r->line null
// when memory runs out, which the caller must check.
void HTLog_formatLine(HTRqstObj* request, struct HTLogRecord* r, LTHD* lthd) {
  const HTStaticConfig& s = HTMyStaticConfig;
  std::string line;
  if (!s.logFormat) {
    char when[32];
    asctime_r(&r->time, when);
    // asctime_r ends its text with a line feed after 24 characters; the limit cuts it off.
    line.append(when, strnlen(when, 24));
    line += ' ';
    line += r->host;
    line += ' ';
    line += r->request;
  } else {
    const int vhostMode = s.logVirtualHostName;
    const std::string vhost = HTLog_escaped(present(lthd->HTReqHost) ? lthd->HTReqHost : "-");
    if (vhostMode & kVhostBeginning) {
      line += vhost;
      line += ' ';
    }
    line += r->host;
    line += ' ';
    line += r->ident;
    line += ' ';
    line += r->user;
    line += " [";
    line += r->stamp;
    line += "] \"";
    line += r->request;
    line += "\" ";
    const int status = lthd->HTOut.status;
    const bool head = request && request->method == HT_METHOD_HEAD;
    // Without a status, both the status and the byte field are "-".
    if (status <= 0) {
      line += "- -";
    } else {
      line += std::to_string(status);
      line += ' ';
      // Such responses carry no body, so 0 is logged even if a content length is set.
      if (head || status == 304) {
        line += '0';
      } else if (r->bytes <= 0) {
        line += '-';
      } else {
        line += std::to_string(r->bytes);
      }
    }
    if (s.logFormatCombined) {
      quoted(line, r->referer);
      quoted(line, r->userAgent);
      // A null cookie adds no field at all, whereas a missing referer or user agent still prints
      // "-" to keep its column.
      if (r->cookie && s.logFormatCombined == kCombinedWithCookie && !(vhostMode & kVhostNoCookie)) {
        quoted(line, r->cookie);
      }
    }
    if (vhostMode & kVhostEnd) {
      line += ' ';
      line += vhost;
    }
  }
  // HTLogRecord_free releases the line with free, so it has to come from malloc, as strdup's copy
  // does.
  r->line = strdup(line.c_str());
}

void HTLog_request(HTRqstObj* request, LTHD* lthd, int64_t start) {
  if (!lthd) return;
  const HTConfigData* c = HTConfig_current(lthd);
  const int status = lthd->HTOut.status;
  // Bytes sent: what was written to the client, whatever wrote it.
  const int64_t sent = lthd->HTClientBytesSent;
  const int64_t received = request && request->bodyLength > 0 ? request->bodyLength : 0;

  // Under the wait policy this call can block the request's thread until the writer has written a
  // record.
  if (!HTLogQueue_admit()) return;
  const int cacheHit = lthd->HTCacheHit ? 1 : 0;
  // A cache hit takes precedence over proxy access.
  const int kind = cacheHit ? HT_LOG_CACHE : lthd->HTProxyAccess ? HT_LOG_PROXY : HT_LOG_ACCESS;
  const int64_t now = HTTime_now();
  // Counting comes before the filters, so a request they exclude from the log still appears in the
  // statistics.
  if (c && c->performanceCounters) HTLog_countRequest(status, sent, received, kind, cacheHit, now, start);

  // No output is configured: no filter says yes, nothing goes to the console
  // or syslog and no access log is named. The record is still made for an
  // agent log.
  if (c && c->log.fastPath && !present(HTMyStaticConfig.agentLog)) return;

  // Every field below that the client (or its name server or ident
  // service) chose is escaped before it goes into a line.
  const std::string user = HTLog_escaped(userOf(lthd));
  const std::string ident = HTLog_escaped(identOf(lthd));
  const std::string host = HTLog_escaped(hostOf(lthd));
  const char* requestLine = lthd->HTReqLine ? lthd->HTReqLine : "";

  // Without a configuration the request is logged, but not to the console or syslog.
  HTLogVerdict verdict{1, 0, 0};
  if (c) {
    HTLogFilterInput in{};
    in.status = status;
    in.method = request ? request->method : 0;
    in.contentType = HTToken_text(static_cast<HTToken>(lthd->HTContentType));
    in.path = lthd->HTReqArgPath;
    in.host = hostOf(lthd);
    in.userAgent = lthd->HTUserAgent;
    in.request = requestLine;
    verdict = HTLogFilter_decide(c, &in, lthd);
  }
  if (!verdict.log) return;

  std::string referer, agent, cookie;
  // The record copies these three texts into its own allocation, so the local strings need not
  // outlive it.
  struct HTLogRecord* r =
      HTLogRecord_new(escapedOrNull(lthd->HTReferer, referer), escapedOrNull(lthd->HTUserAgent, agent),
                      escapedOrNull(lthd->HTCookie, cookie));
  if (!r) return;
  std::string shown = (HTMyStaticConfig.logVirtualHostName & kVhostMerged)
                          ? HTLog_mergedRequest(requestLine, lthd->HTReqHost, request ? request->hostPort : nullptr,
                                                request ? request->secure : 0)
                          : std::string(requestLine);
  // Masking comes before escaping and after merging, on the raw text; it changes no length, so the
  // string's size stays right.
  HTLog_hideFtpPassword(shown.data(), lthd);
  shown = HTLog_escaped(shown);
  // These four pointers borrow local strings that end with this function, so they must be cleared
  // before the writer thread can see the record.
  r->user = user.c_str();
  r->ident = ident.c_str();
  r->host = host.c_str();
  r->request = shown.c_str();
  r->toConsole = verdict.console;
  r->toSyslog = verdict.syslog;
  r->kind = kind;
  // Has to precede formatting, which reads the time and stamp. The day number set here also
  // decides which day's files the writer uses around midnight.
  HTLogRecord_stamp(r, lthd);
  r->startTime = start;
  r->cacheHit = cacheHit;
  r->bytes = lthd->HTOut.content_length;
  HTLog_formatLine(request, r, lthd);
  // The line fields point into the request; only the line is kept.
  r->user = r->ident = r->host = r->request = nullptr;
  if (!r->line) {
    HTLogRecord_free(r);
    return;
  }
  // The queue owns the record from here and frees it itself when it refuses, so r must not be
  // touched afterwards.
  HTLogQueue_append(r);
}

void HTLogRecord(HTRqstObj* request, LTHD* lthd, int64_t start) { HTLog_request(request, lthd, start); }
