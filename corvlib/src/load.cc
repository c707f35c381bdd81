// The local-document branch of the document loader.
#include "corvlib/load.h"
#include "load_private.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "corvlib/accept.h"
#include "corvlib/dirlist.h"
#include "corvlib/errorreply.h"
#include "corvlib/httime.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "corvlib/suffix.h"
#include "corvlib/trace.h"

namespace {

// Answers a request for a local document by sending a regular file or a directory listing.
// corv_loadLocal maps the URL to a path, opens it and hands directories to corv_sendListing. Both
// fill in the reply fields on the thread record first, then let a converter wrap request->head,
// write the body through the resulting stream and free it. A return of 0 means no reply was sent
// from here.
constexpr HTTraceComponent kTrace = HT_TRACE_AUTHENTICATE;

HTConverter converterFor(const HTRqstObj* request, HTToken type) {
  // The best match for the type wins, then the converter for any type, then the first conversion
  // in the list. With NULL the caller writes straight to request->head.
  if (const HTConversion* c = HTAccept_bestConversion(request->conversions, HTToken_text(type))) {
    return c->converter;
  }
  if (request->anyType && request->anyTypeConverter) return request->anyTypeConverter;
  // A client whose Accept list names nothing that fits still gets the
  // document through its first conversion (the server accepts anything).
  if (auto* first = static_cast<const HTConversion*>(HTList_slot(request->conversions, 0))) return first->converter;
  return nullptr;
}

}  // namespace

const char* corv_localPath(const char* url) {
  if (strncmp(url, "file://localhost/", 17) == 0) return url + 16;
  if (strncmp(url, "file:///", 8) == 0) return url + 7;
  if (strncmp(url, "file:", 5) == 0) return url + 5;
  // Text without "://" is taken as a path already and returned unchanged. The result points into
  // url, so it lives only as long as url does.
  return strstr(url, "://") ? nullptr : url;
}

int corv_sendListing(const char* dir, HTRqstObj* request, LTHD* lthd) {
  const HTRuntimeConfig* settings = lthd->runtimeConfig;
  if (!settings || settings->dirListingDisabled) {
    errno = EISDIR;
    return 0;
  }
  std::string page;
  // A failure returns before any reply field is touched, which leaves the caller free to answer in
  // another way.
  if (!HTDirList_page(dir, lthd->HTReqArgPath, settings, &page)) return 0;
  HTTRACE(kTrace, "Load........ listing of \"%s\", %zu bytes.\n", dir, page.size());
  const HTToken type = HTToken_html();
  lthd->HTContentType = type;
  lthd->HTOut.content_length = static_cast<int64_t>(page.size());
  // A reason set earlier is kept; only a missing or empty one becomes "OK".
  if (!lthd->HTReplyReason || !*lthd->HTReplyReason) lthd->HTReplyReason = const_cast<char*>("OK");
  HTRespStream* stream = request->head;
  if (HTConverter converter = converterFor(request, type)) {
    stream = converter(request, nullptr, type, nullptr, request->head, lthd);
  }
  // HEAD gets the same type, length and converter as GET, but no body is written and bytesBody
  // stays as it was.
  const bool head = request->method == HT_METHOD_HEAD;
  const int length = static_cast<int>(page.size());
  int rc = head ? HT_STREAM_OK : HTOutput_write(page.data(), length, stream, &request->bytesTotal, lthd);
  if (rc == HT_STREAM_OK && !head) request->bytesBody += length;
  HTRespStream_free(stream);
  return HT_REPLY_SENT;
}

int corv_loadLocal(const char* url, HTRqstObj* request, LTHD* lthd) {
  if (!url || !request || !lthd) {
    errno = EINVAL;
    return 0;
  }
  const char* path = corv_localPath(url);
  if (!path) {
    HTTRACE(kTrace, "Load........ \"%s\" is not a local document.\n", url);
    errno = ENOTSUP;
    return 0;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  // Only regular files are sent; the type is checked on the open descriptor, so it describes the
  // very file that is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    // errno is saved because close may change it.
    int saved = dir ? EISDIR : errno;
    close(fd);
    // A directory without a welcome page is listed, unless listings are off.
    if (dir) return corv_sendListing(path, request, lthd);
    errno = saved;
    return 0;
  }
  // A content type that is already set takes precedence over the one derived from the file name.
  HTToken type = lthd->HTContentType ? static_cast<HTToken>(lthd->HTContentType)
                                     : HTSuffix_typeOf(path, nullptr, nullptr, nullptr, lthd);
  lthd->HTContentType = type;
  lthd->HTOut.content_length = static_cast<int64_t>(st.st_size);
  // Here -1 means that no modification time is set yet. Seconds and text are filled together, and
  // a time set earlier is kept.
  if (lthd->HTLastModified.seconds == -1) {
    lthd->HTLastModified.seconds = HTTime_clamp32(st.st_mtime);
    HTTime_httpDate(st.st_mtime, lthd->HTLastModified.text);
  }
  if (!lthd->HTReplyReason || !*lthd->HTReplyReason) {
    // The first non-empty reason is used: HTReplyReason, then HTOut.reason, then "OK".
    lthd->HTReplyReason = lthd->HTOut.reason && *lthd->HTOut.reason ? lthd->HTOut.reason : const_cast<char*>("OK");
  }
  HTRespStream* stream = request->head;
  if (HTConverter converter = converterFor(request, type)) {
    stream = converter(request, nullptr, type, nullptr, request->head, lthd);
  }
  HTTRACE(kTrace, "Load........ \"%s\", %lld bytes.\n", path, static_cast<long long>(st.st_size));
  bool head = request->method == HT_METHOD_HEAD;
  // The range covers the size fstat reported, the same value announced as content_length.
  int rc = head ? HT_STREAM_OK : HTOutput_sendFileRange(fd, 0, st.st_size, stream, &request->bytesTotal, lthd);
  if (rc == HT_STREAM_OK && !head) request->bytesBody += st.st_size;
  close(fd);
  HTRespStream_free(stream);
  return HT_REPLY_SENT;
}
