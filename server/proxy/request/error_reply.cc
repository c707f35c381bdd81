// Error replies: logging, the persistence decision, the Error plug-in step,
// configured error pages and the built-in error page; the 304 builder.
#include "server/proxy/request/error_reply.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "corvlib/errorreply.h"
#include "corvlib/file.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/respheader.h"
#include "corvlib/stream.h"
#include "corvlib/suffix.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/auth/access_state.h"
#include "server/auth/authorize.h"
#include "server/cgi/script_state.h"
#include "server/config/config.h"
#include "server/config/error_pages.h"
#include "server/config/translate.h"
#include "server/proxy/request/local_methods.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/request/request_state.h"
#include "server/runtime/locale_info.h"
#include "server/runtime/nls_format.h"
#include "server/snmp/snmp_stats.h"
#include "server/streams/builders.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/server_stats.h"
#include "server/utils/session.h"
#include "server/utils/status_text.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_REPLY;

HTRespStream* streamOf(HTRqstObj* request) { return request ? request->head : nullptr; }

// The replacement of a byte, or NULL when it stays. `full` escapes every
// character that has a meaning in HTML text or attributes.
const char* replacement(char c, bool full) {
  switch (c) {
    case '\n': return "&#x000A;";
    case '\r': return "&#x000D;";
    case '"': return "&quot;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return full ? "&amp;" : nullptr;
    case '\'': return full ? "&#39;" : nullptr;
    default: return nullptr;
  }
}

void escapeInto(std::string& out, const char* text, bool full) {
  for (const char* p = text; p && *p; ++p) {
    if (const char* r = replacement(*p, full)) {
      out += r;
    } else {
      out += *p;
    }
  }
}

char* escape(const char* text, bool full, LTHD* lthd) {
  if (!text) return nullptr;
  bool needed = false;
  for (const char* p = text; *p && !needed; ++p) needed = replacement(*p, full) != nullptr;
  if (!needed) return const_cast<char*>(text);
  std::string out;
  escapeInto(out, text, full);
  return HTPool_strndup(out.data(), out.size(), lthd);
}

// The text the built-in page shows: a URL named in the message, else the
// message itself.
std::string shownText(const char* message) {
  if (!message) return "";
  const char* url = strstr(message, "URL ");
  if (url && strlen(url) > 5) {
    const char* start = url + 5;
    return std::string(start, strcspn(start, ", "));
  }
  return message;
}

void persistentDown(SessionInfo* session) {
  if (!session) return;
  if (session->keepAlive == HT_KA_PERSIST) HTConn_persistentDown();
  session->keepAlive = HT_KA_CLOSE;
}

// The charset of the built-in page: the locale's code page.
HTToken pageCharset() {
  static HTToken charset = [] {
    char codePage[LOCALE_CODEPAGE_LEN];
    localeCodePage(nullptr, codePage);
    return HTToken_for(codePage);
  }();
  return charset;
}

int snmpKind(HTRqstObj* request) { return request && request->method == HT_METHOD_UNKNOWN ? 16 : 4; }

// Step 3 of DetailedErr: whether the connection can carry another request.
void decidePersistence(HTRqstObj* request, int status, LTHD* lthd) {
  SessionInfo* session = lthd->session;
  if (!session || status == 100 || status == 101) return;
  if ((status == 401 || status == 407) && session->keepAlive == HT_KA_PERSIST && !HTRqstObj_bodyUnread(request, lthd)) {
    // A challenge keeps the connection, unless it answers a POST or PUT
    // whose body cannot be skipped (chunked or multipart). A body still
    // unread is drained at the end of the request, which then closes the
    // connection: the reply says so.
    if (!request || (request->method != HT_METHOD_POST && request->method != HT_METHOD_PUT)) return;
    bool chunked = request->transferEncoding && strcasecomp(request->transferEncoding, "chunked") == 0;
    const char* type = request->contentType ? HTToken_text(request->contentType) : nullptr;
    bool multipart = !chunked && type && strncasecomp(type, "multipart", 9) == 0;
    if (!chunked && !multipart) return;
  }
  persistentDown(session);
}

// Step 9 of DetailedErr: the configured page of the request's error number.
int configuredPage(HTRqstObj* request, int status, const char* message, const char* webPath, LTHD* lthd) {
  HTAARequestState* access = HTAA_requestState(lthd);
  HTErrorPage_env(status, lthd);
  char* arg = lthd->HTReqArg;
  char* argPath = lthd->HTReqArgPath;
  char* paramPath = lthd->HTReqParamPath;
  HTAAProt* currentProt = access ? access->currentProt : nullptr;
  HTAAProt* defaultProt = access ? access->defaultProt : nullptr;
  lthd->HTReqParamPath = nullptr;
  lthd->HTReqArg = HTPool_strdup(webPath, lthd);
  lthd->HTReqArgPath = HTPool_strdup(webPath, lthd);
  lthd->HTReqTranslated = nullptr;
  HTTranslateReq(request, 0, lthd);
  // The translation may set the request's protection setups: those of the
  // request are put back.
  if (access) {
    access->currentProt = currentProt;
    access->defaultProt = defaultProt;
  }
  int result;
  if (lthd->HTReqTranslated) {
    result = SendDetailedError(request, status, message, lthd);
  } else {
    HTTRACE(kTrace, "DetailedErr. Web path \"%s\" couldn't be translated to a filesystem path.\n", webPath);
    result = HTErrorReply_page(request, status, message, lthd);
  }
  lthd->HTReqArg = arg;
  lthd->HTReqArgPath = argPath;
  lthd->HTReqParamPath = paramPath;
  return result;
}

// Opens a regular file for reading without blocking on a FIFO or a device;
// NULL (traced) when it is not one or cannot be opened.
FILE* openPage(const char* path) {
  struct stat st;
  if (HTFile_stat(path, &st) != 0) {
    HTTRACE(kTrace, "DetailedErr. can't open \"%s\".\n", path);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    HTTRACE(kTrace, "DetailedErr. \"%s\" is not a file!.\n", path);
    return nullptr;
  }
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int error = fd < 0 ? errno : EINVAL;
    HTTRACE(kTrace, "DetailedErr. fopen of \"%s\" failed, errno %d: %s.\n", path, error, strerror(error));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

}  // namespace

// ---- Escaping ----

char* HTEscapeHTML(const char* text, LTHD* lthd) {
  char* out = escape(text, false, lthd);
  if (out != text) HTTRACE(HT_TRACE_CONFREAD, "XSS will HTML encode the URL-->%s<--.\n", text);
  return out;
}

char* HTEscapeHTMLText(const char* text, LTHD* lthd) { return escape(text, true, lthd); }

void HTEscapeHTMLText_append(std::string& out, const char* text) { escapeInto(out, text, true); }

// ---- The error log ----

void HTErrorLog_message(const char* message, LTHD* lthd) {
  if (!message || !*message) return;
  // The text goes through "%s", so a "%" in it is never read as a format.
  HTLog_error("%s", lthd, message);
}

void HTErrorPage_env(int status, LTHD* lthd) {
  HTScriptState* script = HTScript_state(lthd);
  if (!script) return;
  HTScriptEnvState& env = script->env;
  if (env.extra) HTList_delete(env.extra);
  env.extra = HTList_new();
  const char* arg = lthd->HTReqArg ? HTEscapeHTML(lthd->HTReqArg, lthd) : "";
  HTList_append(env.extra, HTPool_concat(lthd, "REDIRECT_URL=", arg, nullptr));
  HTList_append(env.extra, HTPool_concat(lthd, "REDIRECT_STATUS=", std::to_string(status).c_str(), nullptr));
  for (char** e = env.array; e && *e; ++e) HTList_append(env.extra, HTPool_concat(lthd, "REDIRECT_", *e, nullptr));
  // The error page's own script gets an environment of its own.
  env.array = env.cursor = env.base = env.limit = nullptr;
  env.count = 0;
}

// ---- Pages ----

int HTErrorReply_headers(HTRqstObj* request, int status, HTRespStream* stream, LTHD* lthd) {
  std::string allow;
  char retry[48];
  const char* extra[4];
  int count = 0;
  extra[count++] = "Pragma: no-cache";
  extra[count++] = "Cache-Control: no-cache";
  int64_t now = HTTime_now();
  lthd->HTExpires.seconds = HTTime_clamp32(now);
  HTTime_httpDate(now, lthd->HTExpires.text);
  if ((status == 401 || status == 407) && !lthd->HTWWWAuthenticate) {
    lthd->HTWWWAuthenticate = HTAA_composeAuthHeaders(request, lthd);
  }
  if (status == 405) {
    allow = std::string("Allow:") + HTMethod_allowList(request, lthd);
    extra[count++] = allow.c_str();
  }
  const HTRequestCoreState* core = HTRequestCore_state(lthd);
  if (status == 503) {
    snprintf(retry, sizeof retry, "Retry-After: %lu", static_cast<unsigned long>(core ? core->retryAfter : 0));
    extra[count++] = retry;
  }
  char* section = HTReplyHeadersEx(extra, count, lthd);
  // The head goes through put_headers, so that every stream of the chain
  // sees the reply's head as it sees an origin's.
  return HTOutput_writeHead(request, section, static_cast<int>(strlen(section)), stream, lthd);
}

int HTErrorReply_page(HTRqstObj* request, int status, const char* message, LTHD* lthd) {
  HTTRACE(kTrace, "Returning... ERROR %d:\n ** %s\n", status, message ? message : "-no-message-");
  CountSNMPRequest(1, snmpKind(request));
  HTRespStream* stream = streamOf(request);
  if (!stream) return HT_REPLY_SENT;
  const char* home = HTUrl_self("/", lthd);
  // Everything shown comes from the request or from stored texts: escaped.
  std::string shown = shownText(message);
  const char* shownEscaped = HTEscapeHTMLText(shown.c_str(), lthd);
  const char* format = HTMsg(HT_MSG_ERROR_PAGE);
  int len =
      nlsSnprintf(nullptr, 0, format, status, shownEscaped, home, HTServerIdentity_title(), HTServerVersion_get());
  if (len < 0) len = 0;
  char* page = static_cast<char*>(HTPool_alloc(static_cast<size_t>(len) + 1, lthd));
  nlsSnprintf(page, static_cast<size_t>(len) + 1, format, status, shownEscaped, home, HTServerIdentity_title(),
              HTServerVersion_get());
  lthd->HTContentType = HTToken_html();
  lthd->HTReplyReason = const_cast<char*>(message ? message : "");
  lthd->HTOut.content_length = len;
  lthd->HTOut.status = status;
  request->contentEncoding = nullptr;
  request->contentLanguage = nullptr;
  request->charset = pageCharset();
  if (lthd->HTClientProtocolMajor != 0) HTErrorReply_headers(request, status, stream, lthd);
  // A HEAD reply carries the header section only, so that the connection's
  // framing stays right.
  if (request->method != HT_METHOD_HEAD) HTOutput_write(page, len, stream, &request->bytesTotal, lthd);
  HTRespStream_free(stream);
  CountSNMPResponse(1, 0);
  return HT_REPLY_SENT;
}

int SendDetailedError(HTRqstObj* request, int status, const char* message, LTHD* lthd) {
  HTRespStream* stream = streamOf(request);
  const char* path = lthd->HTReqTranslated;
  FILE* file = stream ? openPage(path) : nullptr;
  if (!file) return HTErrorReply_page(request, status, message, lthd);
  struct stat st;
  fstat(fileno(file), &st);
  lthd->HTOut.content_length = st.st_size;
  CountSNMPRequest(1, snmpKind(request));
  CountSNMPResponse(1, 0);
  if (lthd->HTClientProtocolMajor != 0) {
    HTToken encoding = nullptr, language = nullptr, charset = nullptr;
    lthd->HTContentType = HTSuffix_typeOf(path, &encoding, &language, &charset, lthd);
    request->contentEncoding = encoding;
    request->contentLanguage = language;
    request->charset = charset;
    if (HTSsi_applies(static_cast<HTToken>(lthd->HTContentType), lthd)) {
      lthd->HTOut.content_length = 0;
      stream = SSI_new(request, ContentCounter_new(request, stream, lthd), lthd);
      persistentDown(lthd->session);
      HTTRACE(HT_TRACE_STATE, "SSI err; term pers\n");
    }
    HTErrorReply_headers(request, status, stream, lthd);
  }
  if (request->method == HT_METHOD_HEAD) {
    HTTRACE(kTrace, "SendDetailedError.. Bypassing body on error response because we received a HEAD request\n");
  } else {
    HTOutput_sendFile(request, file, stream, lthd);
  }
  HTRespStream_free(stream);
  fclose(file);
  return -status;
}

int DetailedErr(HTRqstObj* request, int status, const char* message, LTHD* lthd) {
  HTErrorLog_message(message, lthd);
  if (lthd->HTErrorDepth++ >= 1) {
    HTRespStream_free(streamOf(request));
    return HT_REPLY_SENT;
  }
  if (status == -1 || status == -2) {
    // A plug-in asked to end the request without a reply of the server's:
    // nothing is sent, and the connection carries no further request.
    HTTRACE(kTrace, "DetailedErr. no reply for plug-in result %d.\n", status);
    persistentDown(lthd->session);
    lthd->HTOut.status = status;
    HTRespStream_free(streamOf(request));
    return HT_REPLY_SENT;
  }
  if (status < 100 || status > 599) {
    HTTRACE(kTrace, "DetailedErr. status %d is no reply status; sending 500.\n", status);
    status = 500;
  }
  decidePersistence(request, status, lthd);
  HTRespStream_message(streamOf(request), HTMSG_ERROR, nullptr);
  HTRespHeader_clear(lthd);
  STHD* sthd = HTSthd(lthd);
  if (sthd && sthd->rq.step != HT_STEP_PREEXIT && sthd->rq.step != HT_STEP_POSTAUTH) sthd->rq.step = HT_STEP_ERROR;
  if ((ApiStepMask(lthd) & HT_API_ERROR) && ApiStep_run(HT_API_STEP_ERROR, lthd) == 200) {
    HTStats_countStatus(200);
    return HT_REPLY_SENT;
  }
  if (status == 405 && lthd->HTClientProtocolMajor <= 1 && lthd->HTClientProtocolMinor < 1) status = 400;
  lthd->HTReplyReason = const_cast<char*>(message ? message : "");
  lthd->HTOut.status = status;

  const char* webPath = HTErrorPage_path(HTConfig_current(lthd), lthd->HTErrorInfo);
  const char* why = lthd->HTErrorInfo == 0 ? "HTErrorInfo == OK"
                    : !webPath             ? "No error page defined"
                    : !request             ? "Request was NULL"
                    : !streamOf(request)   ? "No output stream"
                                           : nullptr;
  if (why) {
    HTTRACE(kTrace, "DetailedErr. bailing out on error %d because %s.\n", status, why);
    return HTErrorReply_page(request, status, message, lthd);
  }
  return configuredPage(request, status, message, webPath, lthd);
}

int Gen304Reply(HTRqstObj* request, int64_t lastModified, LTHD* lthd) {
  HTRespStream* stream = streamOf(request);
  if (!stream) {
    HTTRACE(kTrace, "Gen304Reply. no output stream.\n");
    return HT_REPLY_SENT;
  }
  lthd->HTOut.status = 304;
  lthd->HTReplyReason = const_cast<char*>(status_text(304));
  if (lastModified) {
    lthd->HTLastModified.seconds = HTTime_clamp32(lastModified);
    HTTime_httpDate(lastModified, lthd->HTLastModified.text);
  }
  char* section = HTReplyHeaders(lthd);
  lthd->HTOut.status = 200;
  if (section) HTOutput_writeHead(request, section, static_cast<int>(strlen(section)), stream, lthd);
  HTRespStream_free(stream);
  return HT_REPLY_SENT;
}

void HTErrorBuilders_register(void) {
  HTErrorReply_setBuilder(DetailedErr);
  HTErrorReply_set304Builder(Gen304Reply);
}
