// The label supplier step, label-bureau queries and home-page checks.
#include "server/pics/label_lookup.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "corvlib/errorreply.h"
#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "corvlib/url.h"
#include "corvlib/workpool.h"
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/pics/evaluate.h"
#include "server/pics/filter.h"
#include "server/pics/filter_state.h"
#include "server/pics/label_cache.h"
#include "server/pics/labels.h"
#include "server/pics/pics_stream.h"
#include "server/pics/rules.h"
#include "server/utils/api_steps.h"
#include "server/utils/sthd.h"

// Labels for the request's URL are obtained from the supplier step, run on the request's own
// thread, or from a label bureau or the site's home page over one HTTP exchange. For the network,
// paramsFor copies what is needed out of the request, fetch makes the exchange and runLookup turns
// the body into a list of labels. In-line and asynchronous lookups share that path; an
// asynchronous one runs on a pool thread and meets the request in an HTPicsLookup guarded by its
// lock. A started lookup has to be waited for or dropped before the request can start another.
int HTPicsLookup_deadlineMs = 4000;

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_PICS;

// Holds the empty line that ends the request head, so it must be appended last.
const char kRequestTail[] =
    "Accept: application/pics-labels, */*\r\nConnection: close\r\nUser-Agent: Hollowmere(emulation; "
    "Sorvel/1.0)\r\n\r\n";

// ---- One lookup over the network ----

struct Target {
  std::string host;  // to connect to
  int port = 80;
  std::string uri;  // in the request line
};

// host[:port] of an http URL (or of a bare "host:port").
bool hostPort(const std::string& url, std::string* host, int* port) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string hp = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // User information is cut off before the port is looked for: "u@host:8080/x" gives "host" and
  // 8080.
  if (size_t at = hp.rfind('@'); at != std::string::npos) hp = hp.substr(at + 1);
  *port = 80;
  if (size_t colon = hp.rfind(':'); colon != std::string::npos) {
    std::string p = hp.substr(colon + 1);
    hp = hp.substr(0, colon);
    // Five digits at most keep atoi within range, and the bounds are then checked on the number.
    // An empty port, as in "host:", is refused.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    *port = atoi(p.c_str());
    if (*port < 1 || *port > 65535) return false;
  }
  *host = hp;
  return !hp.empty();
}

// The query stays in the result, and a URL without a slash after its host gives "/".
std::string pathOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t slash = url.find('/', start);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// Never negative, because poll takes a negative timeout as a wait without end.
int64_t remaining(int64_t deadline) {
  int64_t left = deadline - HTTime_monotonicMs();
  return left > 0 ? left : 0;
}

// Resolves a host within the deadline (the resolver runs asynchronously, so
// a slow name server cannot hold the caller past it).
bool resolve(const std::string& host, int port, int64_t deadline, struct sockaddr_in* out) {
  struct in_addr numeric;
  // A numeric address is used directly, without asking the resolver.
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    out->sin_addr = numeric;
    return true;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct gaicb request;
  memset(&request, 0, sizeof request);
  request.ar_name = host.c_str();
  request.ar_request = &hints;
  struct gaicb* list[1] = {&request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return false;
  for (;;) {
    // Taken before the status is read, so an answer that is already there is used even when the
    // deadline has just passed.
    int64_t left = remaining(deadline);
    // 1500 ms, for instance, become 1 second and 500000000 nanoseconds.
    struct timespec wait = {static_cast<time_t>(left / 1000), static_cast<long>((left % 1000) * 1000000)};
    int rc = gai_error(&request);
    if (rc != EAI_INPROGRESS) break;
    if (left == 0) {
      if (gai_cancel(&request) != EAI_CANCELED) {
        // Not cancellable any more: it ends soon; wait for it so that its
        // record on this stack is no longer used.
        while (gai_error(&request) == EAI_INPROGRESS) gai_suspend(list, 1, nullptr);
      }
      // The answer may have arrived while the cancelling failed, and its result still has to be
      // freed.
      if (request.ar_result) freeaddrinfo(request.ar_result);
      return false;
    }
    // May return early, for instance on a signal; the loop then looks at the status and the time
    // left again.
    gai_suspend(list, 1, &wait);
  }
  bool ok = gai_error(&request) == 0 && request.ar_result;
  if (ok) {
    memcpy(out, request.ar_result->ai_addr, sizeof *out);
    // The resolver was given no service name, so the port is filled in here.
    out->sin_port = htons(static_cast<uint16_t>(port));
  }
  if (request.ar_result) freeaddrinfo(request.ar_result);
  return ok;
}

int connectWithin(const struct sockaddr_in& address, int64_t deadline) {
  // Non-blocking, so that connecting can be bounded by poll; the socket stays so, and writeWithin
  // and readWithin count on it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  struct pollfd p = {fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  // A failed connection makes the socket writable as well, so SO_ERROR is what tells success from
  // failure.
  if (poll(&p, 1, static_cast<int>(remaining(deadline))) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeWithin(int fd, const std::string& text, int64_t deadline) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // for the process.
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A full send buffer is no failure: the loop waits for room and goes on from the bytes already
    // sent.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(remaining(deadline))) != 1) return false;
  }
  return true;
}

long long plainLength(std::string_view v);

// Bytes of the reply wanted so far: the head, then its Content-Length (a
// bad one ends the reading), at most `limit` body bytes.
bool replyComplete(const std::string& reply, size_t limit) {
  size_t end = reply.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string::npos) {
    end = reply.find("\n\n");
    skip = 2;
  }
  // Without an end of head the reading goes on up to 16384 bytes; beyond that it stops, and fetch
  // rejects the reply for having no head.
  if (end == std::string::npos) return reply.size() > 16384;
  // With the head ending at 100 and 354 bytes read, 354 - 100 - 4 leaves 250 bytes of body.
  size_t body = reply.size() - end - skip;
  if (body >= limit) return true;
  std::string_view head(reply.data(), end);
  // Starting at the first LF skips the status line.
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    std::string_view line = head.substr(at + 1, head.find('\n', at + 1) - at - 1);
    if (line.size() > 15 && strncasecmp(line.data(), "Content-Length:", 15) == 0) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      long long length = plainLength(line.substr(15));
      // A malformed length counts as complete, so no time is spent on a reply that fetch will
      // reject.
      return length < 0 || body >= static_cast<size_t>(length);
    }
  }
  // Without a Content-Length the body goes on until the peer closes or the limit is reached.
  return false;
}

// Reads until the reply is complete, the input ends or the deadline; false
// only at the deadline or on a read error.
bool readWithin(int fd, std::string* out, size_t limit, int64_t deadline) {
  char buf[4096];
  while (!replyComplete(*out, limit)) {
    struct pollfd p = {fd, POLLIN, 0};
    int64_t left = remaining(deadline);
    if (left == 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // An early end of input counts as success here; fetch compares the body with the announced
    // length where that matters.
    if (n == 0) return true;
    if (n < 0) {
      // The socket may have nothing to read even after poll reported input, so the loop waits
      // again.
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A plain decimal Content-Length, or -1.
long long plainLength(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Twelve digits at most keep the value well within a long long.
  if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return atoll(std::string(v).c_str());
}

// What a lookup needs, copied from the request so that it touches nothing of
// the request while it runs.
struct LookupParams {
  int mode = 0;
  std::string url;             // whose labels are wanted
  std::string service;         // the entry's service URL
  std::string bureau;          // its bureau URL
  std::string proxy;           // the configured HTTP proxy, or empty
  // Copying this struct copies the pointer without a further hold, so one of two copies must be
  // set to null before both are released.
  HTPicsRule* rule = nullptr;  // held while the lookup lives
  // Stays 0 otherwise. It is carried here because the worker must not write to the request's
  // thread data; the request copies it into HTErrorInfo later.
  int errorInfo = 0;           // 46 or 47 when the lookup failed so
};

// The reply body of a lookup, or false.
bool fetch(LookupParams& q, std::string* body) {
  // One deadline covers resolving, connecting, writing and reading: if the name takes 1500 of the
  // 4000 ms, 2500 are left for the rest.
  const int64_t deadline = HTTime_monotonicMs() + HTPicsLookup_deadlineMs;
  Target t;
  const bool bureau = q.mode == HT_PICS_LOOKUP_BUREAU;
  const std::string& site = bureau ? q.bureau : q.url;
  if (!q.proxy.empty()) {
    if (!hostPort(q.proxy, &t.host, &t.port)) return false;
    if (bureau) {
      t.uri = q.bureau;
    } else {
      size_t start = q.url.find("://");
      size_t end = start == std::string::npos ? std::string::npos : q.url.find('/', start + 3);
      t.uri = q.url.substr(0, end) + "/";
    }
  } else {
    if (!hostPort(site, &t.host, &t.port)) return false;
    t.uri = bureau ? pathOf(q.bureau) : "/";
  }
  struct sockaddr_in address;
  if (!resolve(t.host, t.port, deadline, &address)) {
    q.errorInfo = HT_ERRINFO_LOOKUP_HOST_UNKNOWN;
    HTTRACE(kTrace, "PICS........ lookup host %s not found.\n", t.host.c_str());
    return false;
  }
  int fd = connectWithin(address, deadline);
  if (fd < 0) {
    q.errorInfo = HT_ERRINFO_LOOKUP_CONNECT_FAILED;
    HTTRACE(kTrace, "PICS........ could not connect to %s:%d.\n", t.host.c_str(), t.port);
    return false;
  }
  std::string request;
  if (bureau) {
    // The bureau's URL may already hold a query, so the parameters are joined with "&" in that
    // case and with "?" otherwise. Both values stand in quotes, sent as %22.
    request = "GET " + t.uri + (t.uri.find('?') == std::string::npos ? "?" : "&") + "format=full&u=%22" +
              HTPics_encodeQueryValue(q.url.c_str()) + "%22&s=%22" + HTPics_encodeQueryValue(q.service.c_str()) +
              "%22 HTTP/1.0\r\n";
  } else {
    // Encoding can turn a byte into three, as in "%20", and the end mark needs one more: 10
    // characters need up to 31 bytes.
    char* target = static_cast<char*>(malloc(3 * t.uri.size() + 1));
    HTUrl_encodeTarget(t.uri.c_str(), target);
    // Asks for the first 8000 bytes, which is why a 206 reply is accepted below. A server that
    // ignores the range answers 200, and then the reading limit bounds the body.
    request = std::string("GET ") + target + " HTTP/1.0\r\nRange: bytes=0-7999\r\n";
    free(target);
  }
  request += kRequestTail;
  std::string reply;
  const size_t limit = bureau ? HT_PICS_BUREAU_REPLY_MAX : HT_PICS_HOMEPAGE_MAX;
  bool ok = writeWithin(fd, request, deadline);
  // The head and at most the body's bound are read.
  if (ok) ok = readWithin(fd, &reply, limit, deadline);
  close(fd);
  if (!ok) {
    HTTRACE(kTrace, "PICS........ no reply within the deadline.\n");
    return false;
  }
  size_t headEnd = reply.find("\r\n\r\n");
  size_t skip = 4;
  if (headEnd == std::string::npos) {
    headEnd = reply.find("\n\n");
    skip = 2;
  }
  if (headEnd == std::string::npos) return false;
  std::string_view head(reply.data(), headEnd);
  size_t lineEnd = head.find('\n');
  std::string_view status = head.substr(0, lineEnd);
  if (status.substr(0, 6) != "HTTP/1") return false;
  size_t sp = status.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view code = status.substr(sp + 1, 3);
  if (code != "200" && code != "206") return false;
  // Kept apart from the -1 of a malformed value. A home page may come without a length, but a
  // bureau reply may not, as the test for a positive length below refuses it.
  long long length = -2;  // none given
  std::string type;
  while (lineEnd != std::string_view::npos) {
    // Each position is relative to the text it was searched in, so head is replaced by rest before
    // the next turn uses lineEnd.
    std::string_view rest = head.substr(lineEnd + 1);
    lineEnd = rest.find('\n');
    std::string_view line = rest.substr(0, lineEnd);
    head = rest;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    // A line without a colon ends the scan, and the fields found so far are used.
    if (colon == std::string_view::npos) break;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    if (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) {
      length = plainLength(value);
      if (length < 0) return false;
    } else if (name.size() == 12 && strncasecmp(name.data(), "Content-Type", 12) == 0) {
      type = HTPics_mediaType(value);
    }
  }
  std::string_view data(reply.data() + headEnd + skip, reply.size() - headEnd - skip);
  if (bureau) {
    if (length <= 0 || length > HT_PICS_BUREAU_REPLY_MAX) return false;
    if (type != "application/pics-labels" && type != "application/pics-label") return false;
    // The peer may have closed early, which readWithin lets pass. A cut label list is refused as a
    // whole.
    if (data.size() < static_cast<size_t>(length)) {
      HTTRACE(kTrace, "PICS........ could not read entire label-bureau response.\n");
      return false;
    }
    // Bytes beyond the announced length are dropped before parsing.
    data = data.substr(0, static_cast<size_t>(length));
  } else {
    if (type != "text/html") return false;
    // A truncated page is acceptable here: the meta tags in the part received are still scanned.
    data = data.substr(0, HT_PICS_HOMEPAGE_MAX);
  }
  body->assign(data);
  return true;
}

// The labels of a lookup: a new list of heap labels with a known service.
HTList* runLookup(LookupParams& q, LTHD* lthd) {
  std::string body;
  HTList* out = HTList_new();
  // A failed fetch gives an empty list, not null, so the caller has a list to delete in either
  // case.
  if (!fetch(q, &body)) return out;
  HTList* parsed;
  if (q.mode == HT_PICS_LOOKUP_BUREAU) {
    // The rule comes from the parameters, since a pool thread has no chosen rule of this request
    // in its own state.
    parsed = HTPicsLabel_parseFor(q.rule, body.c_str(), lthd);
  } else {
    parsed = HTPics_scanMetaFor(q.rule, body.c_str(), lthd);
  }
  while (void* o = HTList_pop(parsed)) {
    auto* label = static_cast<HTPicsLabel*>(o);
    if (label->service) {
      HTList_addObject(out, label);
    } else {
      // Labels whose service is not known are of no use to the caller and are deleted here; the
      // others pass to the new list.
      HTPicsLabel_delete(label, lthd);
    }
  }
  HTList_delete(parsed);
  HTTRACE(kTrace, "PICS........ lookup of %s gave %d label(s).\n", q.url.c_str(), HTList_length(out));
  return out;
}

// The parameters of a lookup for the request; false for mode 1 without a
// bureau URL.
bool paramsFor(const HTPicsBureauEntry* entry, int mode, bool rewriteConnect, LTHD* lthd, LookupParams* q) {
  // An entry is needed for a home-page lookup too, although that mode can do without a bureau URL.
  if (!entry || (mode == HT_PICS_LOOKUP_BUREAU && !entry->bureau)) return false;
  HTPicsState* s = HTPics_state(lthd);
  STHD* sthd = HTSthd(lthd);
  q->mode = mode;
  q->service = entry->service ? entry->service : "";
  q->bureau = entry->bureau ? entry->bureau : "";
  const char* url = lthd->HTReqArg ? lthd->HTReqArg : "";
  if (sthd && sthd->rq.request && sthd->rq.request->method == HT_METHOD_CONNECT) {
    // A CONNECT request names a host instead of a page, so the URL made from it is used when there
    // is one.
    if (const char* site = HTPics_connectUrl(url, lthd)) url = site;
  } else if (!rewriteConnect && strcmp(url, "/") == 0) {
    std::string root = std::string("http://") + HTHostName();
    if (HTMyStaticConfig.port != 80) root += ":" + std::to_string(HTMyStaticConfig.port);
    q->url = root + "/";
  }
  if (q->url.empty()) q->url = url;
  // A hold of its own, given back by releaseParams, keeps the rule whole when the request ends
  // before the worker does.
  q->rule = s && s->ruleOfRequest ? HTPicsRule_hold(s->ruleOfRequest) : nullptr;
  return true;
}

// Clearing the pointer keeps the same hold from being given back twice.
void releaseParams(LookupParams& q) {
  HTPicsRule_delete(q.rule, nullptr);
  q.rule = nullptr;
}

}  // namespace

// ---- The label supplier step ----

void HTPics_lookupSite(const char* url, char** site, char** path, LTHD*) {
  *site = nullptr;
  *path = nullptr;
  std::string u = url ? url : "";
  size_t sep = u.find("://");
  // Without a scheme the whole text is the path and the site stays null.
  if (sep == std::string::npos) {
    *path = strdup(u.c_str());
    return;
  }
  std::string scheme = u.substr(0, sep);
  size_t end = u.find_first_of("/?#", sep + 3);
  std::string host = u.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
  *path = strdup(end == std::string::npos ? "/" : u.c_str() + end);
  std::string name = host, port;
  if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    // The colon stays with the port, so the two parts can simply be joined again below.
    port = host.substr(colon);
  }
  if (name.empty()) return;
  if (name.find('.') == std::string::npos) {
    if (const char* domain = HTHost_defaultDomain(); domain && *domain) {
      name += std::string(*domain == '.' ? "" : ".") + domain;
    }
  } else if (name[0] > '0' && name[0] <= '9') {
    // A numeric host is named by its reverse name only when that name
    // resolves back to the address.
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // A name that merely begins with a digit is not a valid address and stays unchanged.
    if (inet_pton(AF_INET, name.c_str(), &a.sin_addr) == 1) {
      if (char* reverse = HTAddr_toName(&a)) {
        struct in_addr back;
        if (HTHost_lookup(reverse, &back) == 0 && back.s_addr == a.sin_addr.s_addr) name = reverse;
        free(reverse);
      }
    }
  }
  std::string self = HTHostName() ? HTHostName() : "";
  if (HTMyStaticConfig.port != 80) self += ":" + std::to_string(HTMyStaticConfig.port);
  // A null site tells the supplier that the page is this server's own. The comparison comes after
  // the name was completed, so a short name for this host is recognised too.
  if (scheme == "http" && strcasecmp((name + port).c_str(), self.c_str()) == 0) return;
  *site = strdup((scheme + "://" + name + port).c_str());
}

void HTPicsDBLabel_supply(const char* text, LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  if (!s) return;
  size_t n = text ? strlen(text) : 0;
  // The result goes into a variable of its own, because a failed realloc leaves the old buffer
  // valid and still owned by the state.
  char* buffer = static_cast<char*>(realloc(s->suppliedLabel, n + 2));
  if (!buffer) return;
  s->suppliedLabel = buffer;
  memcpy(buffer, text ? text : "", n + 1);
}

// The pointers are stored without copying, so the texts have to outlive the step that reads them.
void HTPicsDBLookup_setParameters(void* service, void* site, void* path, LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  if (!s) return;
  s->supplierParams[0] = service;
  s->supplierParams[1] = site;
  s->supplierParams[2] = path;
}

void* HTPicsDBLabel_extract(LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  // An empty text counts as no label. The pointer returned is the state's own buffer: callers must
  // not free it, and the next supply may move it.
  return s && s->suppliedLabel && *s->suppliedLabel ? s->suppliedLabel : nullptr;
}

int HTPicsDBLookup_parameters(LTHD* lthd, const char** service, const char** site, const char** path) {
  HTPicsState* s = HTPics_state(lthd);
  // Without a service no supplier step is in progress. The output arguments may be null, and a
  // site or path that was not set comes back as null.
  if (!s || !s->supplierParams[0]) return -1;
  if (service) *service = static_cast<const char*>(s->supplierParams[0]);
  if (site) *site = static_cast<const char*>(s->supplierParams[1]);
  if (path) *path = static_cast<const char*>(s->supplierParams[2]);
  return 0;
}

HTList* HTPics_askSupplier(const char* url, HTToken service, LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  STHD* sthd = HTSthd(lthd);
  const HTPicsBureauEntry* entry = s ? HTPicsRule_bureauByShortName(s->ruleOfRequest, service) : nullptr;
  if (!entry || !sthd) return nullptr;
  // The request's step is replaced while the supplier runs and has to be restored on each way out.
  const int step = sthd->rq.step;
  sthd->rq.step = HT_STEP_PICSDBLOOKUP;
  if (!(ApiStepMask(lthd) & HT_API_PICSDBLOOKUP)) {
    sthd->rq.step = step;
    return nullptr;
  }
  char *site, *path;
  HTPics_lookupSite(url, &site, &path, lthd);
  // Emptied first, so a label from an earlier call cannot pass for this one's answer.
  if (s->suppliedLabel) *s->suppliedLabel = 0;
  HTPicsDBLookup_setParameters(entry->service, site, path, lthd);
  int r = ApiStep_run(HT_API_STEP_PICSDBLOOKUP, lthd);
  // Cleared before site and path are freed, as the state would otherwise point to freed memory.
  HTPicsDBLookup_setParameters(nullptr, nullptr, nullptr, lthd);
  free(site);
  free(path);
  sthd->rq.step = step;
  const char* text = static_cast<const char*>(HTPicsDBLabel_extract(lthd));
  if (r != 200 || !text || !*text) return nullptr;
  // The 18 characters include the "#" from which the ratings are read: "PVX-PREPARSED1.0 #n 0:4#"
  // gives category n with the range 0 to 4.
  if (strncmp(text, "PVX-PREPARSED1.0 #", 18) == 0) {
    int64_t now = HTTime_now();
    // The short form has no dates or URL of its own, so the label becomes a specific one for this
    // URL, obtained now and valid for 3600 seconds.
    HTPicsLabel* label = HTPicsCache_lineToLabel(text, url, now + 3600, 0, now, entry, lthd);
    if (!label) return nullptr;
    HTList* out = HTList_new();
    HTList_append(out, label);
    return out;
  }
  return HTPicsLabel_parse(text, lthd);
}

// ---- Asynchronous lookups ----

// Shared by the request and the worker that runs it; the last of the two
// to let go frees it.
struct HTPicsLookup {
  std::mutex lock;
  std::condition_variable done;
  // Goes from queued to running to done, or from queued to withdrawn. Taking it out of kQueued
  // under the lock decides who does the work, so a lookup is not run by both the worker and the
  // request.
  enum { kQueued, kRunning, kDone, kWithdrawn } state = kQueued;
  // Counts the request and the pool from the start, before the lookup is queued. Each gives up its
  // part exactly once through release.
  int holders = 2;
  // Used without the lock while the state is kRunning, when they belong to the worker; the request
  // touches them while still queued or once done.
  LookupParams params;
  HTList* labels = nullptr;

  void release(LTHD* lthd) {
    bool last;
    {
      std::lock_guard<std::mutex> g(lock);
      // Decided under the lock but acted on after it is let go, since a mutex must not be
      // destroyed while held.
      last = --holders == 0;
    }
    if (!last) return;
    // Labels are still here when the request stopped waiting before the worker delivered them.
    HTPicsLabel_deleteList(labels, lthd);
    releaseParams(params);
    delete this;
  }
};

namespace {

struct WorkRecord {
  void* session;  // the pool's records begin with a session word
  HTPicsLookup* lookup;
};

int asyncLookupThread(void* record, LTHD* lthd) {
  HTPicsLookup* lookup = static_cast<WorkRecord*>(record)->lookup;
  bool run;
  {
    std::lock_guard<std::mutex> g(lookup->lock);
    // A lookup withdrawn in the meantime is not run; the worker then just lets go of it.
    run = lookup->state == HTPicsLookup::kQueued;
    if (run) lookup->state = HTPicsLookup::kRunning;
  }
  if (run) {
    // Runs without the lock, as the network may take seconds. The labels and kDone are then set
    // together under it, so a request that sees kDone also finds the labels.
    HTList* labels = runLookup(lookup->params, lthd);
    std::lock_guard<std::mutex> g(lookup->lock);
    lookup->labels = labels;
    lookup->state = HTPicsLookup::kDone;
    lookup->done.notify_all();
  }
  lookup->release(lthd);
  return 0;
}

// Takes the worker's place for a record that is discarded, including the release of the pool's
// part. The request then finds the lookup no longer queued and gets no labels from it.
void discardLookup(int, HTWorkFn, void* record) {
  HTPicsLookup* lookup = static_cast<WorkRecord*>(record)->lookup;
  {
    std::lock_guard<std::mutex> g(lookup->lock);
    if (lookup->state == HTPicsLookup::kQueued) lookup->state = HTPicsLookup::kWithdrawn;
    lookup->done.notify_all();
  }
  lookup->release(nullptr);
}

// Ends the request's part in its lookup: one still queued is withdrawn, a
// running one is waited for up to its deadline. The labels found, when the
// lookup finished, are handed over (a list the caller owns); *withdrawn
// tells that it never ran, and then *params (when given) takes its
// parameters.
HTList* finish(HTPicsState* s, bool* withdrawn, LookupParams* params, LTHD* lthd) {
  HTPicsLookup* lookup = s->lookup;
  // Detached first, because the lookup may be freed by the release at the end.
  s->lookup = nullptr;
  *withdrawn = false;
  if (!lookup) return nullptr;
  HTList* labels = nullptr;
  {
    std::unique_lock<std::mutex> g(lookup->lock);
    if (lookup->state == HTPicsLookup::kQueued) {
      lookup->state = HTPicsLookup::kWithdrawn;
      *withdrawn = true;
      if (params) {
        *params = lookup->params;
        // The hold on the rule moves to the caller with the copy; without this line the release
        // below would give it back too early. When no params are given, it stays and goes with the
        // lookup.
        lookup->params.rule = nullptr;
      }
    } else {
      // One second more than the lookup's own deadline, 5000 ms by default. If the worker is still
      // running then, null is returned and the worker's release frees what it finds later.
      lookup->done.wait_for(g, std::chrono::milliseconds(HTPicsLookup_deadlineMs + 1000),
                            [&] { return lookup->state != HTPicsLookup::kRunning; });
      if (lookup->state == HTPicsLookup::kDone) {
        labels = lookup->labels;
        // Ownership passes to the caller, so release must not find the list here.
        lookup->labels = nullptr;
        if (lookup->params.errorInfo) lthd->HTErrorInfo = lookup->params.errorInfo;
      }
    }
  }
  lookup->release(lthd);
  return labels;
}

}  // namespace

int HTPics_startAsyncLookup(const HTPicsBureauEntry* entry, int mode, LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  if (!s) return 0;
  if (mode == HT_PICS_LOOKUP_BUREAU && (!entry || !entry->bureau)) {
    HTTRACE(kTrace, "ASYNC....... impossible - no label bureau URL!\n");
    return 0;
  }
  if (s->lookupPending) {
    HTTRACE(kTrace, "ASYNC....... work already in progress\n");
    return 0;
  }
  auto* lookup = new HTPicsLookup;
  if (!paramsFor(entry, mode, true, lthd, &lookup->params)) {
    // Deleted directly, not released: no worker shares it yet, and paramsFor takes its hold on the
    // rule just before succeeding.
    delete lookup;
    return 0;
  }
  static std::once_flag discardSet;
  // Set once per process, and before the first lookup is queued, so that no queued lookup lacks
  // its discard function.
  std::call_once(discardSet, [] { HTWorkPool_setDiscard(HT_WORK_LABEL, discardLookup); });
  WorkRecord record = {lthd->session, lookup};
  if (HTWorkPool_queue(asyncLookupThread, &record, sizeof record, HT_WORK_LABEL) != 0) {
    HTTRACE(kTrace, "ASYNC....... lookup could not be started (no threads available)\n");
    // The pool did not take the record, so both parts are still held here and the hold on the rule
    // is returned by hand.
    releaseParams(lookup->params);
    delete lookup;
    return 0;
  }
  // Recorded after the queueing succeeded. The worker may already be running, but it does not use
  // the request's state.
  s->lookup = lookup;
  s->lookupPending = 1;
  s->lookupMode = mode;
  return 1;
}

HTList* HTPics_waitAsyncLookup(LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  if (!s || !s->lookupPending || !s->lookup) return nullptr;
  bool withdrawn = false;
  LookupParams q;
  // q is filled when the lookup turns out to be withdrawn, and then carries the hold on the rule.
  HTList* labels = finish(s, &withdrawn, &q, lthd);
  s->lookupWaited = 1;
  s->lookupPending = 0;
  if (withdrawn) {
    // No worker had taken it: asked here instead, so that waiting requests
    // never wait on a pool they occupy.
    labels = runLookup(q, lthd);
    if (q.errorInfo) lthd->HTErrorInfo = q.errorInfo;
    releaseParams(q);
  }
  return labels;
}

void HTPics_dropAsyncLookup(LTHD* lthd) {
  HTPicsState* s = HTPics_state(lthd);
  if (!s || !s->lookup) return;
  bool withdrawn = false;
  // Labels that arrived in time are deleted unused. A running lookup is waited for here too, so
  // dropping one can take as long as waiting for it.
  HTPicsLabel_deleteList(finish(s, &withdrawn, nullptr, lthd), lthd);
  s->lookupPending = 0;
}

// Blocks the calling thread for the whole exchange. Null means that no lookup could be formed; a
// lookup that failed gives an empty list.
HTList* HTPics_lookupInline(const HTPicsBureauEntry* entry, int mode, LTHD* lthd) {
  LookupParams q;
  if (!paramsFor(entry, mode, false, lthd, &q)) return nullptr;
  HTList* labels = runLookup(q, lthd);
  if (q.errorInfo) lthd->HTErrorInfo = q.errorInfo;
  releaseParams(q);
  return labels;
}

std::string HTPics_encodeQueryValue(const char* text) {
  // Sized for the worst case of three bytes per character and the end mark, so "abc" gets 10
  // bytes, and then cut to the length the encoder returns.
  std::string out(3 * strlen(text ? text : "") + 1, '\0');
  out.resize(HTUrl_encodeQueryValue(text, out.data()));
  return out;
}
