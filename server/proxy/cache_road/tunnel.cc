// CONNECT tunnels: connect to the vetted target directly or through an
// outer proxy, confirm to the client, then relay both ways.
#include "server/proxy/cache_road/tunnel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "corvlib/errorreply.h"
#include "corvlib/fetch.h"
#include "corvlib/input.h"
#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "corvlib/trace.h"
#include "server/auth/connect_target.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/plugin_classes.h"
#include "server/proxy/cache_road/origin_route.h"
#include "server/proxy/cache_road/proxy_handler.h"
#include "server/proxy/connections/timers.h"
#include "server/proxy/request/local_methods.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/request/request_headers.h"
#include "server/streams/stream_util.h"
#include "server/utils/engine_messages.h"
#include "server/utils/hbuf.h"
#include "server/utils/proxy_chain.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_PROXY;
constexpr HTTraceComponent kTracePersist = HT_TRACE_STATE;

// Result when the CONNECT could not be sent to the outer proxy.
constexpr int kResultNotSent = -14;

// Bytes one relay direction holds; a read takes at most this much.
constexpr size_t kRelayBuffer = 16384;
// Bytes the outer proxy's response is read in, and the most its head may
// take before the proxy counts as not answering.
constexpr size_t kHeadRead = 1024;
constexpr size_t kHeadLimit = 65536;

socklen_t lengthOf(const sockaddr_storage* address) {
  return address->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// ---- Waiting on one descriptor ----

// poll for one descriptor: > 0 ready, 0 time-out, -1 error (ms < 0: no limit).
int waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = poll(&p, 1, ms);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

int setNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0) return -1;
  return flags;
}

// ---- The relay ----

struct Direction {
  HTSocket* from;
  HTSocket* to;
  const char* side;  // the reading side, for the traces: "client" or "server"
  const char* fromName;
  const char* toName;
  char* buffer;
  size_t start = 0;
  size_t end = 0;
  bool eof = false;   // the sending side has ended its data
  bool done = false;  // ... and the other side was told so
  uint64_t bytes = 0;
};

enum class Pump { kIdle, kMoved, kFailed };

// Moves what it can without waiting: one read when the buffer is empty,
// then writes until the buffer is empty or the receiver is full; at the end
// of the data, once everything is written, the receiver's sending side is
// shut down so the far end sees the end too.
Pump pump(Direction& d, bool trace) {
  Pump result = Pump::kIdle;
  if (d.start == d.end && !d.eof) {
    long n = d.from->io->read(d.from, d.buffer, kRelayBuffer);
    if (n > 0) {
      if (trace) HTTRACE(kTrace, "Tunnel...... got data from %s.\n", d.fromName);
      d.start = 0;
      d.end = static_cast<size_t>(n);
      result = Pump::kMoved;
    } else if (n == 0) {
      if (trace) HTTRACE(kTrace, "Tunnel...... reading %s socket gave %d.\n", d.side, 0);
      d.eof = true;
      result = Pump::kMoved;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      if (trace) HTTRACE(kTrace, "Tunnel...... reading %s socket gave %d.\n", d.side, -1);
      return Pump::kFailed;
    }
  }
  while (d.start < d.end) {
    long n = d.to->io->write(d.to, d.buffer + d.start, d.end - d.start);
    if (n > 0) {
      if (trace) HTTRACE(kTrace, "Tunnel...... forwarding %d bytes to %s.\n", static_cast<int>(n), d.toName);
      d.start += static_cast<size_t>(n);
      d.bytes += static_cast<uint64_t>(n);
      result = Pump::kMoved;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    return Pump::kFailed;  // the receiver went away
  }
  if (d.start == d.end) d.start = d.end = 0;
  if (d.eof && d.start == d.end && !d.done) {
    shutdown(d.to->fd, SHUT_WR);
    d.done = true;
    result = Pump::kMoved;
  }
  return result;
}

// What a side waits for: reading when its outgoing direction has room,
// writing when its incoming direction holds bytes.
short eventsFor(const Direction& out, const Direction& in) {
  short events = 0;
  if (out.start == out.end && !out.eof) events |= POLLIN;
  if (in.start < in.end) events |= POLLOUT;
  return events;
}

bool pendingInLayer(HTSocket* s) { return s->io->pending && s->io->pending(s) > 0; }

}  // namespace

const char* HTTunnel_outerProxy(LTHD* lthd, const char* host, unsigned port) {
  const HTRuntimeConfig* rc = lthd ? lthd->runtimeConfig : nullptr;
  if (!rc || !host) return nullptr;
  return ProxyChain_select(rc->proxyChain, nullptr, HT_PROXY_HTTP, host, static_cast<int>(port));
}

// ---- The relay ----

int HTTunnel_relay(HTSocket* client, HTSocket* server, int idleMs, const int* timedOut, HTTunnelCounts* counts) {
  if (!client || !server || client->fd < 0 || server->fd < 0) return HT_TUNNEL_ERROR;
  const bool trace = HTTrace_isOn(kTrace) != 0;  // decided once for the whole relay
  std::string upBuffer(kRelayBuffer, '\0'), downBuffer(kRelayBuffer, '\0');
  Direction up{client, server, "client", "the client", "destination host", upBuffer.data()};
  Direction down{server, client, "server", "destination host", "client", downBuffer.data()};
  int clientFlags = setNonBlocking(client->fd, true);
  int serverFlags = setNonBlocking(server->fd, true);
  int end = HT_TUNNEL_CLOSED;
  if (clientFlags < 0 || serverFlags < 0) end = HT_TUNNEL_ERROR;
  // The server's end of data ends the tunnel once the client has all of
  // it; the client's end is passed on and the server's answer still comes.
  while (end == HT_TUNNEL_CLOSED && !down.done) {
    if (timedOut && *timedOut) {
      end = HT_TUNNEL_TIMEOUT;
      break;
    }
    Pump a = pump(up, trace);
    Pump b = pump(down, trace);
    if (a == Pump::kFailed || b == Pump::kFailed) {
      end = HT_TUNNEL_ERROR;
      break;
    }
    if (down.done) break;
    // Bytes the client's I/O layer already holds are read without waiting.
    if (!up.eof && up.start == up.end && pendingInLayer(client)) continue;
    // A side with nothing to wait for stays out of the poll, so that its
    // hang-up cannot wake it again and again.
    short clientEvents = eventsFor(up, down), serverEvents = eventsFor(down, up);
    pollfd p[2] = {{clientEvents ? client->fd : -1, clientEvents, 0},
                   {serverEvents ? server->fd : -1, serverEvents, 0}};
    int rc = poll(p, 2, idleMs > 0 ? idleMs : -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      if (trace) HTTRACE(kTrace, "Tunnel...... timed out on select()\n");
      end = HT_TUNNEL_IDLE;
    } else if (rc < 0 || (p[0].revents & POLLNVAL) || (p[1].revents & POLLNVAL)) {
      if (trace) HTTRACE(kTrace, "Tunnel...... got rc=%d from select.\n", rc);
      end = HT_TUNNEL_ERROR;
    }
    // Ready, hung up or failed: the next pump's read or write tells which.
  }
  if (clientFlags >= 0) fcntl(client->fd, F_SETFL, clientFlags);
  if (serverFlags >= 0) fcntl(server->fd, F_SETFL, serverFlags);
  if (counts) {
    counts->toServer = up.bytes;
    counts->toClient = down.bytes;
  }
  return end;
}

// ---- The tunnel ----

namespace {

struct Tunnel {
  LTHD* l;
  HTRqstObj* request;
  const HTConfigData* cfg;
  std::string clientTarget;  // the target as the client named it
  std::string vetted;        // the address the access check vetted, with its port
  HTSocket* server = nullptr;
  int registered = -1;  // descriptor known to the request's timer
};

int readTimeoutMs(const Tunnel& t) { return t.cfg && t.cfg->readTimeout > 0 ? t.cfg->readTimeout * 1000 : -1; }

// The limit of a connect: the shorter of the output and read time-outs.
int connectTimeoutMs(const Tunnel& t) {
  int output = t.cfg && t.cfg->outputTimeout > 0 ? t.cfg->outputTimeout : 0;
  int read = t.cfg && t.cfg->readTimeout > 0 ? t.cfg->readTimeout : 0;
  int s = output && read ? (output < read ? output : read) : (output ? output : read);
  return s > 0 ? s * 1000 : -1;
}

void closeServer(Tunnel& t) {
  if (!t.server) return;
  // Off the timer first: once closed, the number may belong to another
  // connection that the timer must not shut down.
  if (t.registered >= 0) HTTimer_setProxySocketFn(nullptr, &t.registered, t.l);
  t.registered = -1;
  HTSocket_release(t.server, t.l, 1);
  t.server = nullptr;
}

// The error page of a gateway failure: the status, the error number and a
// catalog message formatted with an error code.
int failure(Tunnel& t, int status, HTErrorNumber errorInfo, HTMsgNumber message, int code) {
  char text[256];
  snprintf(text, sizeof text, HTMsg(message), code);
  t.l->HTErrorInfo = errorInfo;
  t.l->HTOut.status = status;
  return HTErrorReply_send(t.request, status, text, t.l);
}

// A tunnel leaves from the configured outgoing source address, as the
// origin fetches do, so that what the network allows of this proxy holds
// for tunnels too. The address is IPv4: IPv6 targets keep the system's
// choice. A bind that fails is traced and the system chooses.
void bindSourceAddress(Tunnel& t, const sockaddr_storage* address) {
  const HTRuntimeConfig* rc = t.l->runtimeConfig;
  if (!rc || address->ss_family != AF_INET) return;
  if (HTSocket_bindSource(t.server, rc->outgoingSourceAddress) != 0) {
    HTTRACE(kTrace, "Tunnel...... cannot bind the outgoing source address (errno = %d).\n", errno);
  }
}

// Connects to one address within the connect limit: 0, or an errno value
// (ETIMEDOUT when the limit passed).
int connectTo(Tunnel& t, const sockaddr_storage* address) {
  closeServer(t);
  t.server = HTSocket_create(address->ss_family, SOCK_STREAM, IPPROTO_TCP, __FILE__, __LINE__, t.l);
  if (!t.server) {
    int e = errno;
    HTTRACE(kTrace, "Tunnel...... couldn't create a socket (errno=%d).\n", e);
    return e ? e : EMFILE;
  }
  // A request time-out shuts the socket down, which ends a connect or a
  // relay waiting on it.
  t.registered = t.server->fd;
  HTTimer_setProxySocketFn(&t.registered, nullptr, t.l);
  int on = 1;
  HTSocket_setOption(t.server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on, t.l);
  HTSocket_setOption(t.server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on, t.l);
  bindSourceAddress(t, address);
  int flags = setNonBlocking(t.server->fd, true);
  int rc = connect(t.server->fd, reinterpret_cast<const sockaddr*>(address), lengthOf(address));
  int e = rc == 0 ? 0 : errno;
  if (e == EINPROGRESS || e == EINTR) {
    int ready = waitFor(t.server->fd, POLLOUT, connectTimeoutMs(t));
    if (ready == 0) {
      e = ETIMEDOUT;
    } else if (ready < 0) {
      e = errno;
    } else {
      socklen_t len = sizeof e;
      if (getsockopt(t.server->fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
      // A socket a timer shut down while connecting reports no error but
      // has no peer.
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      if (e == 0 && getpeername(t.server->fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) e = ENOTCONN;
    }
  }
  if (flags >= 0) fcntl(t.server->fd, F_SETFL, flags);
  if (e != 0) {
    HTTRACE(kTrace, "Tunnel...... Unable to connect to remote host for `%s' (errno = %d).\n", t.clientTarget.c_str(),
            e);
    t.server->lastError = e;
    closeServer(t);
    return e;
  }
  HTTRACE(kTrace, "Tunnel...... connected on socket %d.\n", t.server->fd);
  return 0;
}

// The outer proxy's host and port into addresses, tried in order.
int connectToProxy(Tunnel& t, const HTRoute& route, HTErrorNumber* errorInfo) {
  std::string host = route.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int gai = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (gai != 0 || !found) {
    HTTRACE(kTrace, "Tunnel...... outer-level proxy \"%s\" not found.\n", host.c_str());
    *errorInfo = HT_ERRINFO_LOOKUP_HOST_UNKNOWN;
    return gai == EAI_SYSTEM && errno ? errno : EHOSTUNREACH;
  }
  int e = EHOSTUNREACH;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    sockaddr_storage address{};
    memcpy(&address, a->ai_addr, a->ai_addrlen);
    HTTunnel_setPort(&address, static_cast<unsigned>(route.port));
    e = connectTo(t, &address);
    if (e == 0 || e == ETIMEDOUT) break;
  }
  freeaddrinfo(found);
  *errorInfo = HT_ERRINFO_LOOKUP_CONNECT_FAILED;
  return e;
}

bool numeric(const std::string& host) {
  in_addr four{};
  in6_addr six{};
  return inet_pton(AF_INET, host.c_str(), &four) == 1 || inet_pton(AF_INET6, host.c_str(), &six) == 1;
}

long writeClient(Tunnel& t, const char* data, size_t length) {
  long n = HTSocket_writeAll(t.l->HTSoc, data, length);
  HTOutput_countSent(t.l, n);
  return n;
}

// Reads the outer proxy's response head and passes every byte read on to
// the client: the byte count of the last read when the head ended, 0 or
// less when the proxy ended or failed first (*forwarded tells whether the
// client already has part of it).
long forwardProxyHead(Tunnel& t, bool* forwarded) {
  char buffer[kHeadRead + 4];
  int lineEnds = 0;  // carries over from one read to the next
  size_t total = 0;
  *forwarded = false;
  for (;;) {
    if (total > kHeadLimit) {
      HTTRACE(kTrace, "Tunnel...... no end of the outer-level proxy's header section after %d bytes.\n",
              static_cast<int>(total));
      return -1;
    }
    int ready = waitFor(t.server->fd, POLLIN, readTimeoutMs(t));
    long n = ready > 0 ? t.server->io->read(t.server, buffer, kHeadRead) : (ready == 0 ? 0 : -1);
    if (n <= 0) {
      HTTRACE(kTrace, "Tunnel...... read-response returning %d.\n", static_cast<int>(n));
      return n;
    }
    buffer[n] = '\0';
    total += static_cast<size_t>(n);
    HTTRACE(kTrace, "Tunnel...... read %s\n", buffer);
    for (long i = 0; i < n && lineEnds < 2; ++i) {
      if (buffer[i] == '\n') {
        ++lineEnds;
      } else if (buffer[i] != '\r') {
        lineEnds = 0;
      }
    }
    if (writeClient(t, buffer, static_cast<size_t>(n)) <= 0) {
      HTTRACE(kTrace, "Tunnel...... could not forward headers from proxy! Errno=%d.\n", errno);
      return -1;
    }
    *forwarded = true;
    if (lineEnds >= 2) {
      HTTRACE(kTrace, "Read........ end of header section from outer-level proxy.\n");
      HTTRACE(kTrace, "Tunnel...... read-response returning %d.\n", static_cast<int>(n));
      return n;
    }
  }
}

// Asks the outer proxy for the tunnel: 0 when its answer has gone to the
// client and the relay may start; otherwise the request's result (the
// error reply has been sent when nothing had reached the client yet).
int throughProxy(Tunnel& t) {
  HTRqstObj* request = t.request;
  LTHD* l = t.l;
  l->HTProxyHeaders = HTHbuf_buildProxyHeaders(request, 0, l);
  const char* headers = l->HTProxyHeaders ? l->HTProxyHeaders : "";
  char* command = HTPool_concat(l, "CONNECT ", t.vetted.c_str(), " HTTP/1.0\r\n", headers, "\r\n", nullptr);
  HTTRACE(kTrace, "Tunnel...... will send:\n%s", HTTrace_headerText(command, l));
  if (HTSocket_writeAll(t.server, command, strlen(command)) < 0) {
    int e = errno;
    HTTRACE(kTrace, "Tunnel...... unable to send command.\n");
    closeServer(t);
    failure(t, 502, HT_ERRINFO_PROXY_SEND_FAILED, HT_MSG_PROXY_SEND_FAILED, e);
    return kResultNotSent;
  }
  HTTRACE(kTrace, "Tunnel...... sent CONNECT to outer-level proxy OK.\n");
  bool forwarded = false;
  if (forwardProxyHead(t, &forwarded) <= 0) {
    HTTRACE(kTrace, "Tunnel...... reading response from outer-level proxy failed.\n");
    closeServer(t);
    // Part of the proxy's answer already went to the client: no error page
    // can follow it.
    if (forwarded) return HT_REPLY_SENT;
    l->HTErrorInfo = HT_ERRINFO_OUTER_PROXY_FAILED;
    l->HTOut.status = 502;
    return HTErrorReply_send(request, 502, HTMsg(HT_MSG_OUTER_PROXY_FAILED), l);
  }
  HTTRACE(kTrace, "Tunnel...... got OK from outer-level proxy.\n");
  return 0;
}

// The confirmation of a direct tunnel.
void confirm(Tunnel& t) {
  LTHD* l = t.l;
  l->HTOut.status = 200;
  l->HTOut.reason = const_cast<char*>("Connection established");
  l->HTReplyReason = HTPool_strdup("Connection established", l);
  l->HTOut.content_length = -1;
  if (char* section = HTReplyHeaders(l)) {
    HTOutput_write(section, static_cast<int>(strlen(section)), t.request->head, &t.request->bytesTotal, l);
    HTRespStream_free(t.request->head);
  }
}

// Bytes the client sent after its request head (the request reader may
// have read them already) go to the server first.
bool forwardEarlyBytes(Tunnel& t) {
  HTBuffer* buffer = t.l->session ? t.l->session->buffer : nullptr;
  if (!buffer) return true;
  int count = 0;
  while (HTInput_pending(buffer, &count) > 0) {
    int length = 0;
    const char* data = HTInput_read(buffer, &length);
    if (!data || length <= 0) break;
    if (HTSocket_writeAll(t.server, data, static_cast<size_t>(length)) < 0) return false;
  }
  return true;
}

}  // namespace

int HTTunnel(LTHD* lthd) {
  if (!lthd) return -12;
  STHD* sthd = HTSthd(lthd);
  Tunnel t{lthd, sthd ? sthd->rq.request : nullptr, HTConfig_current(lthd), "", ""};
  if (!t.request) return -12;

  // The client connection ends with the tunnel.
  HTTRACE(kTracePersist, "Tunneling: term pers\n");
  HTStream_closeAfter(lthd);
  // Whatever follows the request head belongs to the tunnel.
  lthd->HTReqBodyRemaining = 0;
  t.request->bodyConsumed = 1;

  if (ApiEnableMethodPlugin(lthd, HT_METHOD_CONNECT) && ApiEnableCheck(t.request, lthd)) return HT_REPLY_SENT;

  t.clientTarget = lthd->HTReqArgPath ? lthd->HTReqArgPath : (lthd->HTReqArg ? lthd->HTReqArg : "");
  // The target the access check vetted: a numeric address and its port.
  // Nothing else is connected to, and nothing is looked up again here.
  std::string host;
  unsigned port = 0;
  sockaddr_storage target{};
  if (!HTTunnel_parseTarget(lthd->HTReqTranslated, &host, &port) || !numeric(host) ||
      HTTunnel_resolve(host.c_str(), port, &target) != 0 || HTTunnel_isForbidden(&target)) {
    HTTRACE(kTrace, "Tunnel...... target \"%s\" was not vetted.\n", lthd->HTReqTranslated ? lthd->HTReqTranslated : "");
    return failure(t, 502, HT_ERRINFO_LOOKUP_HOST_UNKNOWN, HT_MSG_HOST_NOT_RESPONDING, EINVAL);
  }
  t.vetted = HTTunnel_addressText(&target, true);

  // The outer proxy, chosen by the host and port the client named.
  std::string namedHost;
  unsigned namedPort = port;
  if (!HTTunnel_parseTarget(t.clientTarget.c_str(), &namedHost, &namedPort)) namedHost = host;
  const char* proxy = HTTunnel_outerProxy(lthd, namedHost.c_str(), namedPort);
  HTRoute route{};
  if (proxy && !HTRoute_proxyAddress(proxy, &route)) {
    HTTRACE(kTrace, "Tunnel...... outer-level proxy \"%s\" has no usable address.\n", proxy);
    return failure(t, 502, HT_ERRINFO_LOOKUP_HOST_UNKNOWN, HT_MSG_HOST_NOT_RESPONDING, EINVAL);
  }
  HTTRACE(kTrace, "Tunneling... to %s %s%s.\n", t.clientTarget.c_str(), proxy ? "through proxy " : "directly",
          proxy ? route.host : "");

  HTErrorNumber errorInfo = HT_ERRINFO_LOOKUP_CONNECT_FAILED;
  int e = proxy ? connectToProxy(t, route, &errorInfo) : connectTo(t, &target);
  if (e != 0) {
    // A gateway failure: 504 when the connect ran out of time, else 502.
    return failure(t, e == ETIMEDOUT ? 504 : 502, errorInfo, HT_MSG_HOST_NOT_RESPONDING, e);
  }

  if (proxy) {
    int rc = throughProxy(t);
    if (rc != 0) return rc;
  } else {
    confirm(t);
  }
  HTTRACE(kTrace, "Tunnel...... sent OK to client.\n");
  HTTunnelCounts counts{};
  if (forwardEarlyBytes(t)) {
    HTTunnel_relay(lthd->HTSoc, t.server, readTimeoutMs(t), &lthd->HTRequestTimeout, &counts);
  }
  t.request->bytesTotal += static_cast<int64_t>(counts.toClient);
  HTOutput_countSent(lthd, static_cast<int64_t>(counts.toClient));
  HTInput_countReceived(lthd, static_cast<int64_t>(counts.toServer));
  HTTRACE(kTrace, "Tunnel...... session over.\n");
  closeServer(t);
  return HT_REPLY_SENT;
}
