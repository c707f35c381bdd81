// Listen sockets, accept loops and the dispatch of ready connections to
// the worker pool.
#include "server/proxy/connections/listeners.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "corvlib/httime.h"
#include "corvlib/input.h"
#include "corvlib/lthd.h"
#include "corvlib/socket.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "corvlib/workpool.h"
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/proxy/connections/head_scan.h"
#include "server/proxy/connections/select_threads.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/engine_messages.h"
#include "server/utils/gui.h"
#include "server/utils/log.h"
#include "server/utils/session.h"
#include "server/utils/session_pool.h"

namespace {

constexpr HTTraceComponent kTraceIp = HT_TRACE_HOSTNAME;
constexpr HTTraceComponent kTraceDaemon = HT_TRACE_ARGUMENTS;
constexpr HTTraceComponent kTraceOpened = HT_TRACE_CONTROL;
constexpr HTTraceComponent kTraceListen = HT_TRACE_ADMIN;
constexpr HTTraceComponent kTraceStart = HT_TRACE_STARTUP;
constexpr HTTraceComponent kTraceLoop = HT_TRACE_HEALTH;
constexpr HTTraceComponent kTraceDrop = HT_TRACE_STATE;

constexpr int kAcceptSlowlyMs = 500;
constexpr int kAcceptRetryMs = 1000;
constexpr const char* kListenInUse = "BIND........ Listen socket in use, will retry for up to 5 minutes.\n";

HTListenSockets g_sockets;

std::mutex g_bindLock;
bool g_bindResolved = false;
in_addr g_bindAddress{};
char g_bindText[16] = "0.0.0.0";

std::atomic<int> g_bindAttempts{HT_BIND_ATTEMPTS};
std::atomic<int> g_bindWaitMs{-1};  // -1: not decided yet

std::atomic<int> g_acceptSlowly{0};
std::atomic<int> g_selectiveShutdown{0};
std::atomic<long> g_discarded{0};
std::atomic<long> g_evicted{0};
std::once_flag g_connInit;

// The drivers by listener kind, and the stop query, set at start-up.
constexpr int kListenerKinds = HT_LISTENER_FORWARD_SECURE + 1;
std::atomic<const HTSessionDriver*> g_drivers[kListenerKinds];
std::atomic<int (*)(void)> g_stopBegun{nullptr};

const HTSessionDriver* driverOf(int kind) {
  return kind >= 0 && kind < kListenerKinds ? g_drivers[kind].load(std::memory_order_acquire) : nullptr;
}

HTWorkFn serveOf(int kind) {
  const HTSessionDriver* d = driverOf(kind);
  return d ? d->serve : nullptr;
}

bool stopBegun() {
  int (*query)(void) = g_stopBegun.load(std::memory_order_acquire);
  return query && query() != 0;
}

// Administration requests are served on the administration listener's own
// thread, outside the worker pool: the stop counts them here so that it
// can wait for them, and once it has begun no new one is taken.
std::mutex g_adminLock;
std::condition_variable g_adminIdle;
int g_adminServing = 0;
thread_local bool t_adminServing = false;

// One administration connection while it is served: admitted() says
// whether the stop still lets it in; the count drops when it ends.
class AdminService {
 public:
  AdminService() {
    std::lock_guard<std::mutex> g(g_adminLock);
    admitted_ = !stopBegun();
    if (admitted_) ++g_adminServing;
    t_adminServing = admitted_;
  }
  ~AdminService() {
    if (!admitted_) return;
    std::lock_guard<std::mutex> g(g_adminLock);
    t_adminServing = false;
    if (--g_adminServing == 0) g_adminIdle.notify_all();
  }
  AdminService(const AdminService&) = delete;
  AdminService& operator=(const AdminService&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_ = false;
};

int bindWaitMs() {
  int ms = g_bindWaitMs.load();
  if (ms >= 0) return ms;
  ms = HT_BIND_RETRY_MS;
  if (const char* env = getenv("QELPROXY_BIND_RETRY_MS")) {
    char* end = nullptr;
    long v = strtol(env, &end, 10);
    if (end != env && *end == '\0' && v >= 0 && v <= 600000) ms = static_cast<int>(v);
  }
  int unset = -1;
  g_bindWaitMs.compare_exchange_strong(unset, ms);
  return g_bindWaitMs.load();
}

bool isDottedAddress(const char* name) {
  return name[0] >= '0' && name[0] <= '9' && strspn(name, "0123456789.") == strlen(name);
}

// The address record of a listener on port (host order) at the bind
// address, which is resolved first when it is not yet.
int listenAddress(int port, sockaddr_in* out) {
  int rc = HTDaemon_resolveBindAddress();
  if (rc < 0) return rc;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  out->sin_addr = HTDaemon_bindAddress();
  return 0;
}

// Address reuse. On Linux it only lets a restart bind while old connections
// of the port are in TIME_WAIT (it never lets another program take the
// port), so it is always set; a failure is reported when -B asked for it.
bool setReuse(HTSocket* s, LTHD* lthd) {
  int one = 1;
  if (HTSocket_setOption(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one, lthd) == 0) return true;
  if (HTConn_settings()->reuseAddr) HTGui_errorMessage(HTMsg(HT_MSG_SOCKET_OPTION_FAILED), lthd);
  return false;
}

// Binds, retrying while the port is in use (the in-use line is printed on
// standard error once, before the first retry). 0, or the "bind" error.
int bindWithRetry(HTSocket* s, const sockaddr_in* address, const char* inUseText) {
  const int attempts = g_bindAttempts.load();
  for (int attempt = 1;; ++attempt) {
    if (HTSocket_bind(s, reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0) return 0;
    if (errno != EADDRINUSE || attempt >= attempts || stopBegun()) return HTSocket_errorText("bind");
    if (attempt == 1) {
      fputs(inUseText, stderr);
      fflush(stderr);
    }
    // The wait is cut short when a stop begins meanwhile: nothing runs yet
    // that the stop would have to drain.
    for (int waited = 0, ms = bindWaitMs(); waited < ms && !stopBegun(); waited += 50) {
      HTThreadLib_sleep(ms - waited < 50 ? ms - waited : 50);
    }
    if (stopBegun()) return HTSocket_errorText("bind");
  }
}

// Creates, binds and listens one listen socket on port; the socket record
// goes into *out. traceFailures adds the additional-port traces.
int makeListenSocket(int port, const char* inUseText, bool traceFailures, HTSocket** out, LTHD* lthd) {
  sockaddr_in address{};
  int rc = listenAddress(port, &address);
  if (rc < 0) return rc;
  HTSocket* s = HTSocket_create(AF_INET, SOCK_STREAM, IPPROTO_TCP, __FILE__, __LINE__, lthd);
  if (!s) {
    rc = HTSocket_errorText("socket");
    HTGui_errorMessage(HTMsg(HT_MSG_SOCKET_CREATE_FAILED), lthd);
    if (traceFailures) HTTRACE(kTraceListen, "Daemon...... Couldn't create socket for port %d.\n", port);
    return rc;
  }
  HTTRACE(kTraceOpened, "IP.......... Opened socket number %d\n", s->fd);
  if (!setReuse(s, lthd) && traceFailures) {
    HTTRACE(kTraceListen, "Daemon...... Couldn't set SO_REUSEADDR for port %d.\n", port);
  }
  rc = bindWithRetry(s, &address, inUseText);
  if (rc == 0 && HTSocket_listen(s, HTConn_settings()->listenBacklog) < 0) rc = HTSocket_errorText("listen");
  if (rc < 0) {
    HTSocket_close(s, __FILE__, __LINE__, lthd);
    return rc;
  }
  // A listener made again replaces the old socket. Sockets are created
  // close-on-exec, so child processes never inherit them.
  if (*out) HTSocket_close(*out, __FILE__, __LINE__, lthd);
  *out = s;
  return 0;
}

// Closes a connection that is served no more (its select-thread entry is
// gone) and returns its session: the bytes it sent are counted, its client
// and origin sockets closed.
void closeSession(SessionInfo* session, LTHD* lthd) {
  HTSocket* socket = session->conn.socket;
  if (socket) {
    if (session->buffer) AddSNMPBytesIn(HTBuffer_size(session->buffer));
    HTTRACE(kTraceListen, "Disconnected Socket %d.\n", socket->fd);
  }
  HTSocket_close(socket, __FILE__, __LINE__, lthd);
  session->conn.socket = nullptr;
  if (session->serverSocket) {
    HTSocket_release(session->serverSocket, lthd, 1);
    session->serverSocket = nullptr;
  }
  putSession(session);
}

constexpr int kIdlestAttempts = 5;
constexpr int kIdlestRetryMs = 10;

// Every session is in use: the longest-idle parked keep-alive connection
// is closed as its idle time-out would close it, else the connection
// waiting longest for its head as its idle time-out (nothing sent yet) or
// its input time-out (part of a head) would end it, and its record is
// taken for the new connection. NULL when no connection waits so (or
// another accept thread took the record first, twice).
SessionInfo* sessionOfIdlest(LTHD* lthd) {
  // A connection that its select thread is reading, or that another accept
  // thread is adding, is given up by none at that instant: a few short
  // waits before the new connection is dropped.
  for (int attempt = 0; attempt < kIdlestAttempts; ++attempt) {
    if (attempt > 0) {
      HTThreadLib_sleep(kIdlestRetryMs);
      if (SessionInfo* s = getSession()) return s;
    }
    int what = HT_IDLEST_PARKED;
    SessionInfo* idlest = HTSelect_takeIdlest(&what);
    if (!idlest) continue;
    HTTRACE(kTraceDrop, "sloop...out of sessions; closing the %s connection (%d).\n",
            what == HT_IDLEST_PARKED ? "longest-idle" : "longest-waiting",
            idlest->conn.socket ? idlest->conn.socket->fd : -1);
    if (what == HT_IDLEST_PART_HEAD) HTSession_headTimedOut(idlest, lthd);
    g_evicted.fetch_add(1, std::memory_order_relaxed);
    closeSession(idlest, lthd);
    if (SessionInfo* s = getSession()) return s;
  }
  return nullptr;
}

void acceptTrace(const char* prefix, int index, const char* what) {
  HTTRACE(kTraceLoop, "%s[%d]....... %s", prefix, index, what);
}

// The loop every plain and secure accept thread runs.
void acceptLoop(HTListener* l, int kind, const char* prefix, bool lockAndSlow, HTConnCallback dispatch) {
  HTConn_init();
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_ACCEPT);
  HTThreadCtx_enterWork(HT_KIND_ACCEPT, lthd);
  // The loop reads no configuration, so it holds none: a thread that
  // waits here for good must not keep a replaced configuration alive.
  releaseCurrentConfig(lthd);
  int index = 0;
  if (l->threads > 1) {
    pthread_mutex_lock(&l->acceptLock);
    index = l->nextIndex++;
    pthread_mutex_unlock(&l->acceptLock);
  }
  for (;;) {
    const bool locked = lockAndSlow && HTConn_settings()->needAcceptLock && l->threads > 1;
    if (locked) pthread_mutex_lock(&l->acceptLock);
    if (lockAndSlow && g_acceptSlowly.load(std::memory_order_relaxed)) {
      acceptTrace(prefix, index, "accept slowly = TRUE, sleep for 0.5 seconds.\n");
      HTThreadLib_sleep(kAcceptSlowlyMs);
    }
    HTConnRecord record{};
    HTSocket* s = HTSocket_accept(l->socket, &record, lthd);
    if (locked) pthread_mutex_unlock(&l->acceptLock);
    if (!s) {
      acceptTrace(prefix, index, "got a NULL socket; will retry in a second.\n");
      HTThreadLib_sleep(kAcceptRetryMs);
      continue;
    }
    HTTRACE(kTraceLoop, "%s[%d]....... got a new sock %d.\n", prefix, index, s->fd);
    record.kind = kind;
    record.port = l->port;
    SessionInfo* session = getSession();
    if (!session) session = sessionOfIdlest(lthd);
    if (!session) {
      if (kind == HT_LISTENER_RTSP)
        HTTRACE(kTraceLoop, "rtsp_loop....... out of sessions; Dropping connection.\n");
      else
        HTTRACE(kTraceLoop, "sloop....... out of sessions; Dropping connection.\n");
      HTTRACE(kTraceDrop, "sloop...out of sessions; Dropping connection (%d).\n", s->fd);
      HTSocket_close(s, __FILE__, __LINE__, lthd);
      continue;
    }
    session->conn = record;
    record = HTConnRecord{};
    HTInput_attach(session->buffer, session->conn.socket);
    // The requests of the HTTP listeners are gathered by the select
    // threads, so that a slow client holds no worker.
    if (kind == HT_LISTENER_RTSP) {
      addConnection(session->conn.socket->fd, dispatch, session, HTConn_clientReadTimeout());
    } else {
      addRequestConnection(session->conn.socket->fd, dispatch, session, HTConn_clientReadTimeout());
    }
  }
}

// The wake time of a session handed to a worker; a parked session's wake
// time is also its last-wake time.
void markWake(SessionInfo* s) {
  HTTimeOfDay now;
  HTTime_ofDay(&now, 0);
  s->wakeSec = now.seconds;
  s->wakeUsec = now.microseconds;
  if (s->parked) {
    s->parked = 0;
    s->lastWakeSec = now.seconds;
    s->lastWakeUsec = now.microseconds;
  }
}

int queueSession(SessionInfo* s, HTWorkFn fn) {
  HTSessionRecord record{s};
  if (!fn || HTWorkPool_queue(fn, &record, sizeof record, HT_WORK_CLIENT) != 0) {
    HTSession_dispose(s);
    return -1;
  }
  return 0;
}

void discardQueued(int, HTWorkFn, void* record) {
  if (record) HTSession_dispose(static_cast<HTSessionRecord*>(record)->session);
}

}  // namespace

HTListenSockets* HTDaemon_listenSockets(void) { return &g_sockets; }

void HTDaemon_setBindRetry(int attempts, int waitMs) {
  g_bindAttempts.store(attempts > 0 ? attempts : 1);
  g_bindWaitMs.store(waitMs >= 0 ? waitMs : 0);
}

int HTDaemon_resolveBindAddress(void) {
  std::lock_guard<std::mutex> g(g_bindLock);
  if (g_bindResolved) return 0;
  HTConnSettings* cfg = HTConn_settings();
  // The state is lowered by 3 once resolved, so that later HostName and
  // BindSpecific directives know the sockets are bound; a state lowered
  // before (the address was forgotten since) still tells the choice.
  int state = cfg->bindState <= -2 ? cfg->bindState + 3 : cfg->bindState;
  std::string name = state != 0 ? cfg->hostName : "";
  cfg->bindState = state - 3;
  in_addr address{};
  if (name.empty()) {
    address.s_addr = htonl(INADDR_ANY);
  } else if (!(isDottedAddress(name.c_str()) && inet_pton(AF_INET, name.c_str(), &address) == 1) &&
             HTHost_lookup(name.c_str(), &address) != 0) {
    HTTRACE(kTraceIp, "IP.......... Can't find internet node name \"%s\"\n", name.c_str());
    errno = errno ? errno : EHOSTUNREACH;
    return HTSocket_errorText("gethostbyname");
  }
  g_bindAddress = address;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  snprintf(g_bindText, sizeof g_bindText, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  HTTRACE(kTraceDaemon, "Daemon...... Parsed address as port %d, inet %s\n", cfg->ports[0].port, g_bindText);
  g_bindResolved = true;
  return 0;
}

struct in_addr HTDaemon_bindAddress(void) {
  std::lock_guard<std::mutex> g(g_bindLock);
  return g_bindAddress;
}

const char* HTDaemon_bindAddressText(void) { return g_bindText; }

void HTDaemon_forgetBindAddress(void) {
  std::lock_guard<std::mutex> g(g_bindLock);
  g_bindResolved = false;
  g_bindAddress = in_addr{};
  snprintf(g_bindText, sizeof g_bindText, "0.0.0.0");
}

int HTDaemon_listenMain(int* port, LTHD* lthd) {
  HTConnSettings* cfg = HTConn_settings();
  if (cfg->sslOnly) return 0;
  *port = cfg->ports[0].port;
  if (cfg->ports[0].port > 65535) return -4;
  int rc = makeListenSocket(cfg->ports[0].port, HTMsg(HT_MSG_BIND_RETRYING), false, &g_sockets.main, lthd);
  if (rc < 0) return rc;
  g_sockets.additionalCount = 0;
  for (int i = 1; i < cfg->portCount && i < HT_CONN_MAX_PORTS; ++i) {
    const int p = cfg->ports[i].port;
    if (p == cfg->ports[0].port) continue;
    *port = p;
    rc = makeListenSocket(p, kListenInUse, true, &g_sockets.additional[g_sockets.additionalCount], lthd);
    if (rc < 0) return rc;
    g_sockets.additionalPort[g_sockets.additionalCount++] = p;
    HTTRACE(kTraceListen, "Daemon..... Additional socket created to listen on port %d.\n", p);
  }
  return 0;
}

int HTDaemon_listenSecure(int* port, LTHD* lthd) {
  HTConnSettings* cfg = HTConn_settings();
  if (!cfg->sslEnable || !cfg->tlsAvailable) return 0;
  *port = cfg->sslPort.port;
  int rc = makeListenSocket(*port, kListenInUse, false, &g_sockets.secure, lthd);
  if (rc == 0) HTTRACE(kTraceListen, "Daemon..... Listening on for secure requests on port %d\n", *port);
  return rc;
}

int HTDaemon_listenForwardSecure(int* port, LTHD* lthd) {
  HTConnSettings* cfg = HTConn_settings();
  if (cfg->forwardSslPort <= 0 || !cfg->tlsAvailable) return 0;
  *port = cfg->forwardSslPort;
  int rc = makeListenSocket(*port, kListenInUse, false, &g_sockets.forwardSecure, lthd);
  if (rc == 0) HTTRACE(kTraceListen, "Daemon..... Listening for secure requests on port %d\n", *port);
  return rc;
}

int HTDaemon_listenRtsp(int* port, LTHD* lthd) {
  HTConnSettings* cfg = HTConn_settings();
  int rc = 0;
  if (cfg->rtspEnable) {
    *port = cfg->rtspPort;
    rc = makeListenSocket(*port, kListenInUse, false, &g_sockets.rtsp, lthd);
    char text[16];
    snprintf(text, sizeof text, "%d", *port);
    if (rc == 0) HTTRACE(kTraceListen, "Daemon..... Listening on for rtsp requests on port %s\n", text);
  }
  if (rc == 0) HTTRACE(kTraceStart, "Daemon...... Master socket(), bind() and listen() all OK\n");
  return rc;
}

int HTDaemon_listenRca(int* port, LTHD* lthd) {
  HTConnSettings* cfg = HTConn_settings();
  if (cfg->rcaPort <= 0) return 0;
  *port = cfg->rcaPort;
  int rc = makeListenSocket(*port, kListenInUse, false, &g_sockets.rca, lthd);
  if (rc == 0) HTTRACE(kTraceListen, "Daemon..... Listening on for secure requests on port %d\n", *port);
  return rc;
}

HTListener* HTListener_new(HTSocket* socket, int port, int threads) {
  auto* l = static_cast<HTListener*>(calloc(1, sizeof(HTListener)));
  if (!l) return nullptr;
  l->socket = socket;
  l->port = port;
  l->threads = threads > 0 ? threads : 1;
  pthread_mutex_init(&l->acceptLock, nullptr);
  return l;
}

int HTListener_start(HTListener* l, HTAcceptLoopFn loop) {
  for (int i = 0; i < l->threads; ++i) {
    pthread_t th;
    if (pthread_create(&th, nullptr, reinterpret_cast<void* (*)(void*)>(loop), l) != 0) return -1;
    pthread_detach(th);
  }
  return 0;
}

void* sloop(HTListener* l) {
  acceptLoop(l, HT_LISTENER_PLAIN, "sloop", true, HTSession_dispatch);
  return nullptr;
}

void* ssl_sloop(HTListener* l) {
  acceptLoop(l, HT_LISTENER_SECURE, "s-sloop", true, HTSession_dispatch);
  return nullptr;
}

void* fwdssl_sloop(HTListener* l) {
  acceptLoop(l, HT_LISTENER_FORWARD_SECURE, "s-sloop", false, HTSession_dispatch);
  return nullptr;
}

void* rtsp_loop(HTListener* l) {
  acceptLoop(l, HT_LISTENER_RTSP, "rtsp_loop", false, RT_SessionDispatch);
  return nullptr;
}

void admin_sloop(HTListener* l, LTHD*) {
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_REQUEST);
  for (;;) {
    HTThreadCtx_enterWork(HT_KIND_REQUEST, lthd);
    HTConnRecord record{};
    HTSocket* s = HTSocket_accept(l->socket, &record, lthd);
    if (!s) {
      HTTRACE(kTraceLoop, "a-sloop..... got a NULL socket; will retry in a second.\n");
      HTThreadCtx_leaveWork(HT_KIND_REQUEST, lthd);
      HTThreadLib_sleep(kAcceptRetryMs);
      continue;
    }
    // Once the stop has begun, a new connection is closed unanswered.
    AdminService service;
    if (!service.admitted()) {
      HTSocket_close(s, __FILE__, __LINE__, lthd);
      HTThreadCtx_leaveWork(HT_KIND_REQUEST, lthd);
      continue;
    }
    record.kind = HT_LISTENER_ADMIN;
    record.port = l->port;
    SessionInfo* session = getSession();
    if (!session) {
      HTTRACE(kTraceLoop, "a-sloop..... out of sessions; Dropping connection.\n");
      HTSocket_close(s, __FILE__, __LINE__, lthd);
      HTThreadCtx_leaveWork(HT_KIND_REQUEST, lthd);
      continue;
    }
    session->conn = record;
    HTInput_attach(session->buffer, session->conn.socket);
    HTTimeOfDay now;
    HTTime_ofDay(&now, 0);
    session->wakeSec = now.seconds;
    session->wakeUsec = now.microseconds;
    HTSessionRecord run{session};
    if (HTWorkFn serve = serveOf(HT_LISTENER_ADMIN)) {
      serve(&run, lthd);
    } else {
      HTSocket_close(session->conn.socket, __FILE__, __LINE__, lthd);
      session->conn.socket = nullptr;
      putSession(session);
    }
    HTThreadCtx_leaveWork(HT_KIND_REQUEST, lthd);
  }
}

void* HTDaemon_adminListener(void*) {
  LTHD* lthd = HTThreadCtx_setKind(HT_KIND_ACCEPT);
  HTConnSettings* cfg = HTConn_settings();
  const int port = cfg->adminPort;
  if (port <= 0) {
    HTThreadCtx_exit(HT_KIND_ACCEPT, lthd);
    return nullptr;
  }
  sockaddr_in address{};
  HTSocket* s = nullptr;
  // Bound like the other listeners: to the bind address when BindSpecific
  // asks for one.
  if (listenAddress(port, &address) < 0 ||
      !(s = HTSocket_create(AF_INET, SOCK_STREAM, IPPROTO_TCP, __FILE__, __LINE__, lthd))) {
    HTGui_errorMessage(HTMsg(HT_MSG_SOCKET_CREATE_FAILED), lthd);
    exit(-1);
  }
  if (!setReuse(s, lthd)) HTTRACE(kTraceListen, "Daemon...... Couldn't set SO_REUSEADDR for port %d.\n", port);
  if (HTSocket_bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      HTSocket_listen(s, cfg->listenBacklog) < 0) {
    HTGui_errorMessage(HTMsg(HT_MSG_BIND_LISTEN_FAILED), lthd, port);
    exit(-1);
  }
  HTListener* l = HTListener_new(s, port, 1);
  admin_sloop(l, lthd);
  return nullptr;
}

int HTDaemon_stopAdmin(int waitMs) {
  // The stop has begun, so no new request is admitted from here on.
  std::unique_lock<std::mutex> lk(g_adminLock);
  // A stop run from an administration request does not wait for itself.
  const int self = t_adminServing ? 1 : 0;
  auto done = [self] { return g_adminServing <= self; };
  if (waitMs < 0) {
    g_adminIdle.wait(lk, done);
  } else if (waitMs > 0) {
    g_adminIdle.wait_for(lk, std::chrono::milliseconds(waitMs), done);
  }
  return g_adminServing - self;
}

int HTSession_dispatch(SessionInfo* session, int expired) {
  checkSession(session, "HTSession_dispatch");
  session->servedByWorker = 1;
  if (expired) session->idleExpired = 1;
  markWake(session);
  return queueSession(session, serveOf(session->conn.kind));
}

int RT_SessionDispatch(SessionInfo* session, int expired) {
  checkSession(session, "RT_SessionDispatch");
  if (expired) session->idleExpired = 1;
  markWake(session);
  return queueSession(session, serveOf(HT_LISTENER_RTSP));
}

void HTDaemon_setDriver(int kind, const HTSessionDriver* driver) {
  if (kind >= 0 && kind < kListenerKinds) g_drivers[kind].store(driver, std::memory_order_release);
}

void HTDaemon_closeClientSocket(LTHD* lthd) {
  const SessionInfo* s = lthd ? lthd->session : nullptr;
  const HTSessionDriver* d = driverOf(s ? s->conn.kind : HT_LISTENER_PLAIN);
  if (d && d->closeSocket) d->closeSocket(lthd);
}

void HTDaemon_setStopQuery(int (*query)(void)) { g_stopBegun.store(query, std::memory_order_release); }

void HTSession_dispose(SessionInfo* session) {
  if (!session) return;
  checkSession(session, "HTSession_dispose");
  removeConnection(session);
  g_discarded.fetch_add(1, std::memory_order_relaxed);
  closeSession(session, nullptr);
}

long HTSession_discardCount(void) { return g_discarded.load(); }
long HTSession_evictedCount(void) { return g_evicted.load(); }

void HTSession_headTimedOut(SessionInfo* session, LTHD* lthd) {
  HTConn_inputTimedOut(session);
  size_t length = 0;
  const char* view = HTInput_view(session->buffer, &length);
  char line[2];
  HTHead_requestLine(view, length, line, sizeof line);
  // Without a request line the request parsing failed, as the worker's
  // parser would find it: on a connection not yet persistent that is
  // logged and counted.
  if (line[0] || session->keepAlive != HT_KA_UNDECIDED) return;
  if (!HTMyStaticConfig.ignoreParsingFailedError) HTLog_error("%s", lthd, HTMsg(HT_MSG_REQUEST_PARSE_FATAL));
  CountSNMPRequest(1, 8);
}

void HTConn_init(void) {
  std::call_once(g_connInit, [] { HTWorkPool_setDiscard(HT_WORK_CLIENT, discardQueued); });
}

int HTDaemon_acceptSlowly(void) { return g_acceptSlowly.load(std::memory_order_relaxed); }
void HTDaemon_setAcceptSlowly(int on) { g_acceptSlowly.store(on ? 1 : 0, std::memory_order_relaxed); }
int HTDaemon_takeSelectiveShutdown(void) { return g_selectiveShutdown.exchange(0); }
void HTDaemon_requestSelectiveShutdown(void) { g_selectiveShutdown.store(1); }
