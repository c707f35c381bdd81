// Local methods: GET, HEAD, POST, PUT, DELETE, OPTIONS, TRACE and unknown
// methods on the local files that translation named.
#include "server/proxy/request/local_methods.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "corvlib/errorreply.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/input.h"
#include "corvlib/load.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "corvlib/suffix.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "server/auth/access_state.h"
#include "server/auth/authorize.h"
#include "server/auth/group_file.h"
#include "server/auth/protection.h"
#include "server/cgi/script_run.h"
#include "server/config/config.h"
#include "server/proxy/request/reply_headers.h"
#include "server/streams/range.h"
#include "server/utils/api_steps.h"
#include "server/utils/credentials.h"
#include "server/utils/engine_messages.h"
#include "server/utils/hbuf.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_AUTHENTICATE;

// The method-plug-in bits of the handlers.
constexpr unsigned kGetBit = 2, kPostBit = 4, kPutBit = 8, kDeleteBit = 16, kOptionsBit = 32, kTraceBit = 64;

bool pluginClaims(unsigned bit, HTRqstObj* request, LTHD* l) {
  const HTConfigData* c = HTConfig_current(l);
  return c && (c->methodPlugins & bit) && ApiEnableCheck(request, l) != 0;
}

void setReason(LTHD* l, const char* reason) {
  l->HTOut.reason = const_cast<char*>(reason);
  l->HTReplyReason = const_cast<char*>(reason);
}

// A catalog format with one text and one number, in the request pool.
char* formatted(HTMsgNumber message, const char* text, long number, LTHD* l) {
  const char* format = HTMsg(message);
  int n = snprintf(nullptr, 0, format, text ? text : "", number);
  char* out = static_cast<char*>(HTPool_alloc(static_cast<size_t>(n > 0 ? n : 0) + 1, l));
  snprintf(out, static_cast<size_t>(n > 0 ? n : 0) + 1, format, text ? text : "", number);
  return out;
}

char* formattedText(HTMsgNumber message, const char* text, LTHD* l) {
  const char* format = HTMsg(message);
  int n = snprintf(nullptr, 0, format, text ? text : "");
  char* out = static_cast<char*>(HTPool_alloc(static_cast<size_t>(n > 0 ? n : 0) + 1, l));
  snprintf(out, static_cast<size_t>(n > 0 ? n : 0) + 1, format, text ? text : "");
  return out;
}

int errorReply(HTRqstObj* request, int status, HTErrorNumber errorInfo, const char* message, LTHD* l) {
  l->HTOut.status = status;
  if (errorInfo) l->HTErrorInfo = errorInfo;
  return HTErrorReply_send(request, status, message, l);
}

const char* targetPath(LTHD* l) { return l->HTReqTranslated ? l->HTReqTranslated : l->HTScriptName; }

// If-Unmodified-Since: 412 when the document changed after the date (for
// every method: a client that sends the document's own date may go on).
bool preconditionFails(HTRqstObj* request, LTHD* l) {
  STHD* s = HTSthd(l);
  int64_t date = s ? s->rq.ifUnmodifiedSince : 0;
  if (!date || l->HTLastModified.seconds == -1 || l->HTLastModified.seconds <= date) return false;
  setReason(l, "Precondition Failed");
  errorReply(request, 412, HT_ERRINFO_PRECONDITION_FAILED, formattedText(HT_MSG_PRECONDITION_MODIFIED, l->HTReqArg, l),
             l);
  return true;
}

int writeSection(HTRqstObj* request, const char* section, LTHD* l) {
  if (!section) return 0;
  return HTOutput_write(section, static_cast<int>(strlen(section)), request->head, &request->bytesTotal, l);
}

// ---- Request bodies ----

// Copies up to `length` body bytes to the file; 0 done, else errno.
// Writes all `length` bytes to fd, at offset `at` or, when `at` is
// negative, at the file's position: 0, or the error.
int writeFully(int fd, const char* p, int64_t length, int64_t at) {
  while (length > 0) {
    const size_t want = static_cast<size_t>(length);
    ssize_t n = at < 0 ? write(fd, p, want) : pwrite(fd, p, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    p += n;
    length -= n;
    if (at >= 0) at += n;
  }
  return 0;
}

int copyBody(HTRqstObj* request, int fd, int64_t length, LTHD* l) {
  while (length > 0) {
    int want = length > (1 << 20) ? (1 << 20) : static_cast<int>(length);
    const char* block = HTInput_readBody(request->buffer, &want, l);
    if (!block || want <= 0) return EIO;
    if (l->HTReqBodyRemaining > 0) l->HTReqBodyRemaining -= want;
    if (int err = writeFully(fd, block, want, -1)) return err;
    length -= want;
  }
  return 0;
}

char* readLine(HTRqstObj* request, LTHD* l) {
  char* line = nullptr;
  size_t length = 0;
  if (HTInput_readBodyLine(request->buffer, 8192, &line, &length, l) != HT_INPUT_OK) return nullptr;
  return line;
}

// A temporary file in the directory of `path` (so that a rename can put it
// in place); its name goes to *name. -1 with errno on failure.
int tempFileBeside(const char* path, std::string* name) {
  std::string p = path;
  size_t slash = p.rfind('/');
  *name = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + ".put" + std::to_string(getpid()) +
          "XXXXXX";
  return mkostemp(name->data(), O_CLOEXEC);
}

// A request body copied whole, exactly Content-Length bytes, into an
// unlinked temporary file beside the target and mapped, so that it can be
// parsed and checked before anything is written, and never read past.
class StagedBody {
 public:
  StagedBody() = default;
  StagedBody(const StagedBody&) = delete;
  StagedBody& operator=(const StagedBody&) = delete;
  ~StagedBody() {
    if (data_) munmap(data_, static_cast<size_t>(size_));
  }

  // 0, or 500 with errno set when the body cannot be read or kept.
  int read(HTRqstObj* request, LTHD* l) {
    if (request->contentLength <= 0) return 0;
    std::string name;
    // Beside the target first (its file system holds documents of this
    // size); a directory the server may not write to leaves the temporary
    // directory.
    int fd = tempFileBeside(targetPath(l), &name);
    if (fd < 0) fd = tempFileBeside((std::string(P_tmpdir) + "/body").c_str(), &name);
    if (fd < 0) return 500;
    unlink(name.c_str());
    int err = copyBody(request, fd, request->contentLength, l);
    if (!err) {
      void* map = mmap(nullptr, static_cast<size_t>(request->contentLength), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map == MAP_FAILED) {
        err = errno;
      } else {
        data_ = static_cast<char*>(map);
        size_ = request->contentLength;
      }
    }
    close(fd);
    errno = err;
    return err ? 500 : 0;
  }

  // The next line (ending in LF, CR LF accepted) without its line end, as
  // HTInput_readLine gives it; false at the end of the body, for an
  // unterminated last line and for a line over the request-line limit.
  bool line(std::string_view* out) {
    std::string_view rest(data_ + pos_, static_cast<size_t>(size_ - pos_));
    size_t lf = rest.find('\n');
    if (lf == rest.npos) return false;
    pos_ += static_cast<int64_t>(lf) + 1;
    if (lf > 0 && rest[lf - 1] == '\r') --lf;
    if (lf > kLineLimit) return false;
    *out = rest.substr(0, lf);
    return true;
  }
  int64_t left() const { return size_ - pos_; }
  int64_t offset() const { return pos_; }
  void skip(int64_t n) { pos_ += n; }
  const char* at(int64_t offset) const { return data_ + offset; }

 private:
  static constexpr size_t kLineLimit = 8192;
  char* data_ = nullptr;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

}  // namespace

int HTMethod_putChunked(HTRqstObj* request, LTHD* l, int fd) {
  l->HTReqBodyRemaining = 0;  // the chunks say how long the body is
  request->bodyConsumed = 1;  // this handler reads it, or the connection ends
  char* line = readLine(request, l);
  while (true) {
    if (!line) return 500;
    errno = 0;
    char* end = nullptr;
    unsigned long long size = strtoull(line, &end, 16);
    if (errno == ERANGE || end == line) return 500;
    if (size == 0) {
      while ((line = readLine(request, l)) && *line) {
      }
      return 0;
    }
    while (size > 0) {
      int64_t part = size > 2147483647ull ? 2147483647 : static_cast<int64_t>(size);
      if (copyBody(request, fd, part, l) != 0) return 500;
      size -= static_cast<unsigned long long>(part);
    }
    if (!readLine(request, l)) return 500;  // the line end after the chunk
    line = readLine(request, l);
  }
}

int HTMethod_putByteRanges(HTRqstObj* request, LTHD* l, int fd) {
  const char* params = request->contentTypeParams;
  const char* eq = params ? strchr(params, '=') : nullptr;
  if (!eq) return 500;
  std::string boundary = eq + 1;
  while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '"')) boundary.pop_back();
  if (!boundary.empty() && boundary[0] == '"') boundary.erase(0, 1);
  std::string start = "--" + boundary, end = start + "--";
  // The body is read whole, exactly Content-Length bytes, before the file
  // is touched: a part that claims more bytes than the body holds would
  // otherwise copy the next request on the connection into the file (or
  // wait for bytes that never come), and a refused body leaves the file as
  // it was.
  StagedBody body;
  if (int rc = body.read(request, l)) return rc;
  struct Part {
    int64_t first, length, at;
  };
  std::vector<Part> parts;
  std::string_view line;
  if (!body.line(&line)) return 400;
  while (true) {
    if (line.substr(0, end.size()) == end) break;
    if (line.substr(0, start.size()) == start) {
      HTContentRange* range = nullptr;
      bool anyLine = false;
      std::string_view h;
      while (body.line(&h)) {
        anyLine = true;
        if (h.empty()) break;
        if (h.size() >= 13 && strncasecomp(h.data(), "Content-Range", 13) == 0 && h.find(':') != h.npos) {
          std::string value(h.substr(h.find(':') + 1));
          range = HTRange_parseContentRange(value.c_str(), l);
        }
      }
      if (!anyLine || !range || range->invalid) return 501;
      if (range->last - range->first >= body.left()) return 400;  // the part runs past the body
      parts.push_back({range->first, range->last - range->first + 1, body.offset()});
      body.skip(parts.back().length);
    }
    if (!body.line(&line)) return 400;  // the body ends before its closing boundary
  }
  for (const Part& part : parts) {
    if (int err = writeFully(fd, body.at(part.at), part.length, part.first)) {
      errno = err;
      return 500;
    }
  }
  return 0;
}

int HTMethod_get(HTRqstObj* request, LTHD* l) {
  if (!request || !l) return -1;
  const void* type = l->HTContentType;
  int64_t length = l->HTOut.content_length;
  const HTConfigData* c = HTConfig_current(l);
  if (c && (c->methodPlugins & kGetBit)) {
    l->HTContentType = nullptr;
    l->HTOut.content_length = 0;
    if (ApiEnableCheck(request, l) != 0) return 0;
    l->HTContentType = type;
    l->HTOut.content_length = length;
  }
  if (!l->HTReqTranslated) {
    if (l->HTScriptName) return HTLoadScript(request, l);
    return errorReply(request, 500, HT_ERRINFO_MAPPING_ERROR, HTMsg(HT_MSG_SERVER_MAPPING_ERROR), l);
  }
  // A document with server-side includes has no date of its own until it
  // is produced, so its dates are not compared here.
  bool ssi = HTSsi_applies(static_cast<HTToken>(l->HTContentType), l) != 0;
  if (ssi) return HTHandle_loadDocument(request, l);
  if (l->HTIfModifiedSinceSet && l->HTIfModifiedSince && l->HTLastModified.seconds != -1 &&
      l->HTLastModified.seconds <= l->HTIfModifiedSince) {
    l->HTOut.status = 304;
    l->HTOut.content_length = 0;
    setReason(l, "Not modified");
    return HTSendHeadersOnly(request, l);
  }
  if (preconditionFails(request, l)) return 0;
  return HTHandle_loadDocument(request, l);
}

int HTHandle_loadDocument(HTRqstObj* request, LTHD* l) {
  l->HTCurrentUrl = HTUrl_partOf(l->HTReqTranslated, HT_URL_PATH, l);
  int rc = HTRqstObj_load(l->HTReqTranslated, 0, request, l);
  if (rc) return rc;
  HTTRACE(kTrace, "Load........ \"%s\" failed: %s\n", l->HTReqTranslated, strerror(errno));
  return errorReply(request, 404, HT_ERRINFO_NOT_FOUND, HTMsg(HT_MSG_NOT_FOUND), l);
}

int HTMethod_post(HTRqstObj* request, LTHD* l) {
  if (pluginClaims(kPostBit, request, l)) return 0;
  if (l->HTScriptName) return HTLoadScript(request, l);
  return errorReply(request, 500, HT_ERRINFO_MAPPING_ERROR, HTMsg(HT_MSG_SERVER_MAPPING_ERROR), l);
}

int HTMethod_put(HTRqstObj* request, LTHD* l) {
  if (pluginClaims(kPutBit, request, l)) return 0;
  const HTContentRange& cr = request->contentRange;
  bool rangeGiven = cr.invalid == 0 || HTHbuf_findNth("Content-Range", 0, l) != nullptr;
  if (rangeGiven && cr.invalid) {
    setReason(l, "Content-Range Error");
    return errorReply(request, 501, HT_ERRINFO_BAD_CONTENT_RANGE, HTMsg(HT_MSG_BAD_CONTENT_RANGE), l);
  }
  if (preconditionFails(request, l)) return 0;
  const char* path = targetPath(l);
  if (!path) return errorReply(request, 500, HT_ERRINFO_MAPPING_ERROR, HTMsg(HT_MSG_SERVER_MAPPING_ERROR), l);
  const char* ctype = request->contentType ? HTToken_text(request->contentType) : nullptr;
  bool multipart = ctype && strcasecomp(ctype, "multipart/byteranges") == 0;
  bool partial = rangeGiven || multipart;

  struct stat st;
  bool exists = stat(path, &st) == 0;
  if (!exists && partial) {
    l->HTOut.status = 416;
    setReason(l, "Content-Range error");
    return errorReply(request, 416, HT_ERRINFO_BAD_CONTENT_RANGE, HTMsg(HT_MSG_BAD_CONTENT_RANGE), l);
  }
  // A partial update changes the file in place; a whole body goes to a
  // temporary file beside it that replaces the file only once complete, so
  // a failed upload leaves the old document as it was.
  std::string temp;
  int fd;
  if (partial) {
    fd = open(path, O_RDWR | O_CLOEXEC);
  } else {
    fd = tempFileBeside(path, &temp);
  }
  l->HTOut.status = exists ? 204 : 201;
  setReason(l, exists ? "No Content" : "Created");
  if (fd < 0) {
    int err = errno;
    return errorReply(request, 500, HT_ERRINFO_PUT_FAILED, formatted(HT_MSG_PUT_FAILED, strerror(err), err, l), l);
  }
  if (l->HTExpectContinue) HTReply100Continue(request, l);

  const char* errorText = nullptr;
  int err = 0;
  int status = l->HTOut.status;
  auto rangeError = [&](int code) {
    errorText = HTMsg(HT_MSG_BAD_CONTENT_RANGE);
    status = code;
    l->HTErrorInfo = HT_ERRINFO_BAD_CONTENT_RANGE;
    setReason(l, "Content-Range error");
  };
  if (request->transferEncoding && *request->transferEncoding) {
    if (strcasecomp(request->transferEncoding, "chunked") == 0) {
      int rc = HTMethod_putChunked(request, l, fd);
      if (rc) {
        status = rc;
        err = errno;
      }
    } else {
      errorText = formattedText(HT_MSG_TRANSFER_ENCODING_NOT_IMPLEMENTED, request->transferEncoding, l);
      status = 501;
      setReason(l, "Not Implemented");
    }
  } else if (!request->hasContentLength || request->contentLength <= 0) {
    // Without a length a multipart body could not be told from the next
    // request on the connection either.
    errorText = HTMsg(HT_MSG_LENGTH_REQUIRED);
    status = 411;
    setReason(l, "Length Required");
  } else if (multipart) {
    int rc = HTMethod_putByteRanges(request, l, fd);
    if (rc == 501 || rc == 400) {
      rangeError(rc);
    } else if (rc) {
      status = rc;
      err = errno;
    }
  } else {
    int64_t remaining = request->contentLength;
    bool copy = true;
    if (rangeGiven) {
      int64_t span = cr.last - cr.first + 1;
      if (cr.first > st.st_size) {
        rangeError(416);
        copy = false;
      } else if (span != request->contentLength) {
        // The range and the body must agree, or the copy would run into the
        // next request on the connection (or stop short of the body).
        rangeError(400);
        copy = false;
      } else if (lseek(fd, static_cast<off_t>(cr.first), SEEK_SET) < 0) {
        status = 500;
        err = errno;
        setReason(l, "Seek failure");
        copy = false;
      }
      remaining = span;
    }
    if (copy) {
      int rc = copyBody(request, fd, remaining, l);
      if (rc) {
        status = 500;
        err = rc;
      }
    }
  }
  if (!partial && status < 400) {
    // The new file keeps the old one's mode; a new file gets the usual one.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask));
    if (fsync(fd) != 0 || rename(temp.c_str(), path) != 0) {
      status = 500;
      err = errno;
    }
  }
  close(fd);
  if (!partial && status >= 400) unlink(temp.c_str());
  l->HTOut.status = status;
  if (status < 400) {
    const char* page = HTMsg(HT_MSG_PUT_SUCCESS_PAGE);
    l->HTOut.content_length = status == 201 ? static_cast<int64_t>(strlen(page)) : 0;
    request->contentEncoding = nullptr;
    request->contentLanguage = nullptr;
    if (status == 201) l->HTContentType = HTToken_html();
    int rc = writeSection(request, HTReplyHeaders(l), l);
    if (status == 201)
      rc |= HTOutput_write(page, static_cast<int>(strlen(page)), request->head, &request->bytesTotal, l);
    return rc | HTRespStream_free(request->head);
  }
  const char* text = errorText ? errorText : (err ? strerror(err) : "");
  return errorReply(request, status, HT_ERRINFO_PUT_FAILED, formatted(HT_MSG_PUT_FAILED, text, err, l), l);
}

int HTMethod_delete(HTRqstObj* request, LTHD* l) {
  if (pluginClaims(kDeleteBit, request, l)) return 0;
  if (preconditionFails(request, l)) return 0;
  const char* path = targetPath(l);
  if (path && unlink(path) == 0) {
    l->HTOut.status = 204;
    l->HTOut.content_length = 0;
    setReason(l, "No Content");
    request->contentEncoding = nullptr;
    request->contentLanguage = nullptr;
    int rc = writeSection(request, HTReplyHeaders(l), l);
    return rc | HTRespStream_free(request->head);
  }
  int err = path ? errno : ENOENT;
  const char* text = strerror(err);
  setReason(l, HTPool_strdup(text, l));
  return errorReply(request, 500, HT_ERRINFO_DELETE_FAILED, formatted(HT_MSG_DELETE_FAILED, text, err, l), l);
}

int HTMethod_options(HTRqstObj* request, LTHD* l) {
  if (pluginClaims(kOptionsBit, request, l)) return 0;
  l->HTOut.content_length = 0;
  l->HTOut.status = 200;
  setReason(l, "chocolate");
  request->contentEncoding = nullptr;
  request->contentLanguage = nullptr;
  bool star = l->HTReqArg && strcmp(l->HTReqArg, "*") == 0;
  const char* line = HTPool_concat(l, star ? "Public:" : "Allow:", HTMethod_allowList(request, l), nullptr);
  int rc = writeSection(request, HTReplyHeadersEx(&line, 1, l), l);
  return rc | HTRespStream_free(request->head);
}

int HTMethod_trace(HTRqstObj* request, LTHD* l) {
  if (pluginClaims(kTraceBit, request, l)) return 0;
  // The header lines shown to plug-ins, without credentials: a trace must
  // not hand a password or a session cookie to whatever reads the echo.
  std::string headers;
  for (const HTHbufLine* h = l->HTHbuf.head; h; h = h->next) {
    if (!(h->marks & HTHBUF_PLUGIN) || !h->text) continue;
    if (strncasecomp(h->text, "Authorization:", 14) == 0 || strncasecomp(h->text, "Proxy-Authorization:", 20) == 0 ||
        strncasecomp(h->text, "Cookie:", 7) == 0) {
      continue;
    }
    headers += h->text;
    headers += "\r\n";
  }
  const char* method = HTMethodTab_name(request->method);
  if (!method) method = l->HTReqMethodText ? l->HTReqMethodText : "TRACE";
  const char* protocol = l->HTClientProtocol;
  const char* arg = l->HTReqArg ? l->HTReqArg : "";
  std::string body = std::string(method) + " " + arg + " " + protocol + "\r\n" + headers;
  l->HTContentType = HTToken_for("message/http");
  l->HTOut.status = 200;
  setReason(l, "vanilla");
  l->HTOut.content_length = static_cast<int64_t>(body.size());
  request->contentEncoding = nullptr;
  request->contentLanguage = nullptr;
  l->HTExpires.seconds = HTTime_clamp32(HTTime_now());
  HTTime_httpDate(l->HTExpires.seconds, l->HTExpires.text);
  const char* extra[] = {"Cache-Control: no-cache", "Pragma: no-cache"};
  int rc = writeSection(request, HTReplyHeadersEx(extra, 2, l), l);
  rc |= HTOutput_write(body.data(), static_cast<int>(body.size()), request->head, &request->bytesTotal, l);
  return rc | HTRespStream_free(request->head);
}

int HTMethod_unknown(HTRqstObj* request, LTHD* l) {
  if (ApiEnableCheck(request, l) != 0) return 0;
  if (l->HTReqLine) {
    l->HTReqMethodFailed = HTPool_strdup(l->HTReqLine, l);
    // A method this server knows but has no handler for is not implemented.
    return errorReply(request, 501, HT_ERRINFO_NOT_RECOGNIZED,
                      formattedText(HT_MSG_REQUEST_NOT_RECOGNIZED, l->HTReqLine, l), l);
  }
  return errorReply(request, 400, HT_ERRINFO_BAD_REQUEST, HTMsg(HT_MSG_INVALID_REQUEST), l);
}

// ---- The enable step ----

int ApiEnableCheck(HTRqstObj* request, LTHD* lthd) {
  int r = ApiStep_run(HT_API_STEP_ENABLE, lthd);
  if (r == 0) return 0;
  if ((r == 301 || r == 302) && lthd->HTLocation) return HTSendRedirect(request, lthd);
  if (r >= 200 && r <= 299) return HT_REPLY_SENT;
  lthd->HTOut.status = r;
  return HTErrorReply_send(request, r, HTAA_reasonMessage(request, lthd), lthd);
}

char* HTMethod_allowList(HTRqstObj* request, LTHD* l) {
  STHD* s = HTSthd(l);
  std::string user;
  if (s && s->rq.credentials && s->rq.credentials->user) {
    user = s->rq.credentials->user;
  } else {
    bool proxy = l->HTProxyAccess && !l->HTHiddenProxy;
    HTAuthCredentials* c = proxy ? decompose_auth_string(l->HTProxyAuthParams, l->HTProxyAuthScheme)
                                 : decompose_auth_string(l->HTAuthParams, request ? request->authScheme : -1);
    if (c) {
      if (c->user) user = c->user;
      HTAuthCredentials_free(c);
    }
  }
  const HTAARequestState* access = HTAA_requestState(l);
  HTAAProt* setup = access ? access->currentProt : nullptr;
  std::string list;
  int count = HTMethodTab_count();
  for (int n = 1; n < count; ++n) {
    if (HTMethodTab_isEnabled(n) != HT_METHOD_IS_ENABLED) continue;
    const char* name = n == HT_METHOD_GET      ? "GET"
                       : n == HT_METHOD_POST   ? "POST"
                       : n == HT_METHOD_PUT    ? "PUT"
                       : n == HT_METHOD_DELETE ? "DELETE"
                                               : HTMethodTab_name(n);
    if (!name) continue;
    bool listed;
    if (!setup) {
      listed = (strcmp(name, "PUT") != 0 && strcmp(name, "DELETE") != 0) || l->HTProxyAccess;
    } else {
      GroupDef* mask =
          n >= HT_METHOD_GET && n <= HT_METHOD_DELETE ? HTAAProt_maskForMethod(setup, n) : setup->masks[HT_PROT_MASK];
      listed = mask && HTAA_userAndInetInGroup(mask, user.c_str(), HTAddr_clientText(l),
                                               l->session ? l->session->clientHost : nullptr, request, l) == 0;
    }
    if (listed) {
      list += ", ";
      list += name;
    }
  }
  if (list.empty()) return HTPool_strdup(" ", l);
  list[0] = ' ';
  return HTPool_strdup(list.c_str(), l);
}

int HTSendHeadersOnly(HTRqstObj* request, LTHD* l) {
  if (!request || !request->head) return -12;
  if (l->HTOut.status == 200) {
    HTToken encoding = nullptr, language = nullptr, charset = nullptr;
    l->HTContentType = HTSuffix_typeOf(l->HTReqTranslated, &encoding, &language, &charset, l);
    request->contentEncoding = encoding;
    request->contentLanguage = language;
    request->charset = charset;
    if (!l->HTReplyReason || !*l->HTReplyReason) setReason(l, l->HTOut.reason ? l->HTOut.reason : "OK");
  }
  if (char* section = HTReplyHeaders(l)) writeSection(request, section, l);
  HTRespStream_free(request->head);
  return HT_REPLY_SENT;
}
