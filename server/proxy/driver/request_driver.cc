// The request driver: serves the requests of one connection on a worker and
// decides between requests whether to wait for the next one or to park the
// connection on its select thread.
#include "server/proxy/driver/request_driver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "corvlib/chunked_body.h"
#include "corvlib/errorreply.h"
#include "corvlib/httime.h"
#include "corvlib/input.h"
#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/methods.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/ssl.h"
#include "corvlib/stream.h"
#include "corvlib/trace.h"
#include "corvlib/workpool.h"
#include "server/auth/authorize.h"
#include "server/cache/cfs_ops.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/plugin_classes.h"
#include "server/config/static_config.h"
#include "server/pics/filter.h"
#include "server/proxy/cache_road/proxy_handler.h"
#include "server/proxy/connections/conn_settings.h"
#include "server/proxy/connections/head_scan.h"
#include "server/proxy/connections/select_threads.h"
#include "server/proxy/connections/timers.h"
#include "server/proxy/plugins/plugin_execute.h"
#include "server/proxy/request/api_data.h"
#include "server/proxy/request/local_methods.h"
#include "server/proxy/request/precondition.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/request/request_parse.h"
#include "server/rca/rca.h"
#include "server/snmp/snmp_stats.h"
#include "server/streams/builders.h"
#include "server/streams/site_selector.h"
#include "server/utils/api_steps.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/log_record.h"
#include "server/utils/server_stats.h"
#include "server/utils/session.h"
#include "server/utils/session_pool.h"
#include "server/utils/sthd.h"

namespace {

const HTConfigData* configOf(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? s->currentConfig : nullptr;
}

// Error reply with a message formatted from a catalog text and one argument.
void replyFormatted(HTRqstObj* request, int status, HTErrorNumber errorInfo, HTMsgNumber message, const char* arg,
                    LTHD* lthd) {
  const char* format = HTMsg(message);
  size_t size = strlen(format) + (arg ? strlen(arg) : 0) + 1;
  auto* text = static_cast<char*>(HTPool_alloc(size, lthd));
  snprintf(text, size, format, arg ? arg : "");
  lthd->HTOut.status = status;
  lthd->HTErrorInfo = errorInfo;
  HTErrorReply_send(request, status, text, lthd);
}

void replyMessage(HTRqstObj* request, int status, HTErrorNumber errorInfo, HTMsgNumber message, LTHD* lthd) {
  lthd->HTOut.status = status;
  lthd->HTErrorInfo = errorInfo;
  HTErrorReply_send(request, status, HTMsg(message), lthd);
}

void setNoDelay(HTSocket* socket, LTHD* lthd) {
  int one = 1;
  HTSocket_setOption(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one, lthd);
}

void persistentDown(SessionInfo* session) {
  if (session->keepAlive == HT_KA_PERSIST) HTConn_persistentDown();
  session->keepAlive = HT_KA_CLOSE;
}

// True when a plug-in has written the reply's header section (or writes
// its own).
bool replyStarted(LTHD* lthd) {
  const HTAPIdata* d = ApiData_get(lthd);
  return d && (d->flags & (HT_APIDATA_HEADERS_SENT | HT_APIDATA_NPH));
}

// Milliseconds between two (seconds, microseconds) times, borrowing a second
// into the later time when its microseconds are the smaller.
long elapsedMs(int64_t& laterSec, int32_t& laterUsec, int64_t earlierSec, int32_t earlierUsec) {
  if (laterUsec < earlierUsec) {
    laterUsec += 1000000;
    laterSec -= 1;
  }
  return static_cast<long>((laterUsec - earlierUsec) / 1000 + (laterSec - earlierSec) * 1000);
}

// A heap copy that the session record owns (out of memory is fatal).
char* copyText(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(HT_MALLOC(n));
  memcpy(copy, text, n);
  return copy;
}

// The cipher suite and session id of a new TLS session, kept in the
// session's secure data for the forwarding headers of its requests.
void keepSessionNames(SessionInfo* session, HTSocket* socket) {
  char cipher[128], id[80];
  if (HTSSL_sessionNames(socket, cipher, sizeof cipher, id, sizeof id) != 0) return;
  session->secureData[1] = copyText(cipher);
  free(session->secureData[2]);
  session->secureData[2] = copyText(id);
}

// Whether the buffered bytes hold the whole next head (or as much as the
// select threads gather of one).
bool wholeHeadBuffered(HTBuffer* buffer) {
  size_t length = 0;
  const char* view = HTInput_view(buffer, &length);
  HTHeadScan scan;
  return length > 0 && (HTHead_scan(&scan, view, length) == HT_HEAD_COMPLETE || length >= HTConn_gatherBound());
}

// The look for the next request of a kept-alive connection whose buffer is
// empty. With no time to wait (every worker is busy enough that the
// park-or-serve bound says park) it does not look at all: the connection
// goes back to its select thread, whose edge-triggered watch sees what has
// come and what comes (data noted while the connection was in service is
// looked at when it is re-added). Otherwise it reads what has come without
// waiting, and when nothing has, waits up to `wait` ms and reads again.
// 1: a worker serves it now (a whole head, or an end of input or a read
// error that the parser meets); 2: only part of a head came; 0: nothing
// came (or it was not looked for); -1: the wait failed.
int awaitNextRequest(SessionInfo* session, int wait, LTHD* lthd) {
  HTBuffer* buffer = session->buffer;
  if (wait <= 0) return 0;
  int fill = HTInput_fillArrived(buffer, HTConn_gatherBound());
  if (fill == HT_FILL_WAIT && HTInput_pending(buffer, nullptr) == 0) {
    const int r = HTSocket_waitReadable(lthd->HTSoc, wait, lthd);
    if (r <= 0) return r;
    fill = HTInput_fillArrived(buffer, HTConn_gatherBound());
  }
  return fill == HT_FILL_WAIT && !wholeHeadBuffered(buffer) ? 2 : 1;
}

// The bytes that came from the client through the request buffer since
// they were last counted (whichever thread read them) join the request's.
void countReceived(LTHD* lthd) {
  SessionInfo* session = lthd->session;
  if (!session || !session->buffer) return;
  const uint64_t size = HTBuffer_size(session->buffer);
  if (size > session->receivedCounted) {
    HTInput_countReceived(lthd, static_cast<int64_t>(size - session->receivedCounted));
  }
  session->receivedCounted = size;
}

// Step 3 of the clean-up: the unread rest of the request body is read and
// dropped (a Content-Length's bytes, or a chunked body up to its end), and
// the connection closes. Each wait for data is 100 ms; the budget of waits
// starts at 100, and each burst of data gives back up to 20, never more
// than the allowance of the burst before. The drain also stops at the
// request-body limit, and at a chunked body that breaks its syntax.
void drainBody(HTRqstObj* request, LTHD* lthd) {
  bool chunked = request && request->transferCoded && !request->bodyConsumed;
  if (chunked) {
    HTTRACE(HT_TRACE_DOTDOT, "CleanupMemory. flushing chunked content\n");
  } else {
    HTTRACE(HT_TRACE_DOTDOT, "CleanupMemory. flushing content buffer of %lld bytes\n",
            static_cast<long long>(lthd->HTReqBodyRemaining));
  }
  persistentDown(lthd->session);
  HTTRACE(HT_TRACE_STATE, "Cleanup: Extraneous content from client; term pers\n");
  int budget = 100, cap = 100;
  int64_t remaining = chunked ? 0 : lthd->HTReqBodyRemaining;
  const HTRuntimeConfig* rc = lthd->runtimeConfig;
  int64_t limit = rc ? rc->limitRequestBody : 0;
  HTBuffer* in = lthd->session->buffer;
  HTChunkedReader reader;
  HTChunked_init(&reader);
  while (chunked || remaining > 0) {
    int pending = 0;
    int r = HTInput_pending(in, &pending) > 0 ? 1 : HTSocket_waitReadable(lthd->HTSoc, 100, lthd);
    if (r <= 0) {
      if (budget == 0) break;
      --budget;
      continue;
    }
    long drained;
    if (chunked) {
      int n = 0;
      const char* data = HTInput_peek(in, &n);
      size_t used = 0;
      int result =
          data ? HTChunked_feed(&reader, data, static_cast<size_t>(n), &used, nullptr, nullptr) : HT_CHUNKED_BROKEN;
      HTInput_consume(in, used);
      drained = data ? static_cast<long>(used) : -1;
      if (result != HT_CHUNKED_MORE) {
        HTTRACE(HT_TRACE_DOTDOT, "CleanupMemory. chunked content %s after %llu bytes\n",
                result == HT_CHUNKED_DONE ? "flushed" : "broken off",
                static_cast<unsigned long long>(reader.dataBytes));
        request->bodyConsumed = result == HT_CHUNKED_DONE;
        break;
      }
    } else {
      int n = remaining > (1 << 30) ? (1 << 30) : static_cast<int>(remaining);
      drained = HTInput_drain(in, &n);
    }
    if (drained <= 0) {
      HTTRACE(HT_TRACE_DOTDOT, "CleanupMemory. error flushing content buffer, length %lld, remaining %lld\n",
              static_cast<long long>(lthd->HTReqBodyRemaining), static_cast<long long>(remaining));
      remaining = 0;
      break;
    }
    remaining -= chunked ? 0 : drained;
    budget += 20;
    if (budget < cap) {
      HTTRACE(HT_TRACE_DOTDOT, "Cleanup: timeout reset to %d seconds.\n", cap / 10);
      cap = budget;
    }
    budget = cap;
    if (limit > 0 && (chunked ? reader.dataBytes > static_cast<uint64_t>(limit) : remaining >= limit)) {
      HTTRACE(HT_TRACE_DOTDOT, "Cleanup: Request body limit is reached, stop reading.\n");
      break;
    }
  }
  lthd->HTReqBodyRemaining = remaining;
}

}  // namespace

int HTSession_smoothIdleGap(int average, long measured) {
  return static_cast<int>((static_cast<long>(average) * 7 + measured) >> 3);
}

int HTSession(void* record, LTHD* lthd) {
  SessionInfo* session = *static_cast<SessionInfo**>(record);
  checkSession(session, "HTSession");
  lthd->session = session;
  if (session->keepAlive > 0) HTConn_persistentUp();
  HTThreadCtx_beginActivity(1, 1, lthd);
  lthd->HTSoc = session->conn.socket;
  HTSocket* socket = lthd->HTSoc;
  HTSocket_bindContext(socket ? socket->fd : -1, lthd);
  lthd->HTCacheFile = nullptr;
  const HTConfigData* cfg = configOf(lthd);
  const HTStaticConfig* st = &HTMyStaticConfig;

  // The option stays with the socket: it is set when the connection's
  // first request is served, not again each time the connection comes back.
  int one = 1;
  if (session->requestCount != 0) {
  } else if (HTSocket_setOption(socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one, lthd) != 0) {
    HTTRACE(HT_TRACE_ADMIN, "KEEPALIVE... could not be set!\n");
  } else {
    HTTRACE(HT_TRACE_ADMIN, "KEEPALIVE... set by worker.\n");
  }

  // The client's address text is made once per connection (the record is
  // cleared when the connection ends).
  if (session->clientText[0] == '\0' || memcmp(&session->peer, &session->conn.peer, sizeof session->peer) != 0) {
    session->peer = session->conn.peer;
    HTAddr_toText(&session->peer, session->clientText);
  }
  memcpy(lthd->HTClientAddr, session->clientText, sizeof lthd->HTClientAddr);
  lthd->HTLocalAddr[0] = '\0';
  HTTRACE(HT_TRACE_REQUEST, "HTSession... starting for socket %d.\n", socket ? socket->fd : -1);
  HTStats_connection(lthd, 1);
  CountSNMPConnection(1, lthd);
  HTTRACE(HT_TRACE_DOTDOT, "HTSession... Socket: %d, LTHD: %p, STHD: %p Keep-Alive: %s\n", socket ? socket->fd : -1,
          static_cast<void*>(lthd), static_cast<void*>(HTSthd(lthd)),
          session->keepAlive == HT_KA_PERSIST ? "ON" : "OFF");

  if (cfg && cfg->dnsLookup && !session->clientHost && !session->lookupDone) {
    HTAddr_clientText(lthd);
    session->clientHost = HTAddr_toName(&session->peer);
    session->lookupDone = 1;
  }

  bool leave = false;
  do {
    cfg = configOf(lthd);
    int maxPersist = cfg ? cfg->maxPersistRequest : 5;
    if (!session->idleExpired) {
      session->requestCount += 1;
      HTTRACE(HT_TRACE_DOTDOT, "HTServer: K-A-R is going to reach %d\n", session->requestCount);
      HTTRACE(HT_TRACE_DOTDOT, "HTServer: maxPersistRequest %d\n", maxPersist);
      if (session->requestCount >= maxPersist) persistentDown(session);
      HTHandle(lthd);
    }
    cfg = configOf(lthd);
    maxPersist = cfg ? cfg->maxPersistRequest : 5;
    int fd = lthd->HTSoc ? lthd->HTSoc->fd : -1;
    const int outStatus = session->idleExpired ? 0 : session->lastOutStatus;
    const int timedOut = session->idleExpired ? 0 : session->lastRequestTimeout;
    HTTRACE(HT_TRACE_DOTDOT,
            "HTSession: HTHandle() returned; HTOut.status: %d, HTRequestTimeout %d; socket %d, KeepAlive %d\n",
            outStatus, timedOut, fd, session->keepAlive);
    HTTRACE(HT_TRACE_DOTDOT, "HTSession: K_A_R: %d; maxPersistReq: %d; socket %d\n", session->requestCount, maxPersist,
            fd);

    if (outStatus == -1 || timedOut || session->requestCount >= maxPersist || session->idleExpired || !lthd->HTSoc) {
      persistentDown(session);
      if (outStatus == -1 || !lthd->HTSoc) {
        HTTRACE(HT_TRACE_STATE, "sess:KA-Status(-1) ... socket(%d)\n", fd);
      } else if (timedOut) {
        HTTRACE(HT_TRACE_STATE, "sess:KA-ReqTimeout ... socket(%d)\n", fd);
      } else if (session->idleExpired) {
        HTTRACE(HT_TRACE_STATE, "sess:KA-inactive session ... socket(%d)\n", fd);
      } else {
        HTTRACE(HT_TRACE_STATE, "sess:KA-Keep alive rc exceeded ... socket(%d)\n", fd);
      }
    }
    session->parkedCount = 0;
    leave = false;

    if (session->keepAlive == HT_KA_PERSIST && session->conn.kind != HT_LISTENER_ADMIN) {
      HTTimeOfDay now;
      HTTime_ofDay(&now, 0);
      int pending = 0;
      HTInput_pending(session->buffer, &pending);
      if (pending > 0 && wholeHeadBuffered(session->buffer)) {
        HTTRACE(HT_TRACE_DOTDOT,
                "HTSession: (SERVICE) There's already data waiting on this connection sock %d. So service it.\n", fd);
      } else if (pending > 0) {
        // Part of the next head: its select thread gathers the rest, so
        // that a slow client holds no worker.
        session->parked = 1;
        session->parkedCount = 1;
        leave = true;
        HTTRACE(HT_TRACE_DOTDOT,
                "HTSession: (POLL) Part of the next request on socket %d; its select thread gathers the rest.\n", fd);
      } else {
        int persistTimeout = cfg ? cfg->persistTimeout : 60;
        if (session->lastFinishSec == 0) {
          session->avgIdleGap = 800;
        } else if (session->lastWakeSec != 0 && !session->parked) {
          long measured =
              elapsedMs(session->lastWakeSec, session->lastWakeUsec, session->lastFinishSec, session->lastFinishUsec);
          HTTRACE(HT_TRACE_DOTDOT, "HTSession: parked %d, existing %d, measured %ld msec\n", session->parked,
                  session->avgIdleGap, measured);
          if (static_cast<unsigned long>(measured) < static_cast<unsigned long>(persistTimeout) * 1000u) {
            session->avgIdleGap = HTSession_smoothIdleGap(session->avgIdleGap, measured);
            HTTRACE(HT_TRACE_DOTDOT, "HTSession: smoothing this to %d msec\n", session->avgIdleGap);
          }
        }
        int maxActive = st ? st->maxActiveThreads : 100;
        if (maxActive < 1) maxActive = 1;
        int bound = (maxActive - HTWorkPool_busyThreads()) * 5000 / maxActive;
        HTTRACE(HT_TRACE_DOTDOT, "HTSession: curr %d threads of max %d, bound %d msec, avg %d: \n",
                HTWorkPool_busyThreads(), maxActive, bound, session->avgIdleGap);
        int wait;
        if (bound < session->avgIdleGap) {
          wait = 0;
          HTTRACE(HT_TRACE_DOTDOT,
                  "HTSession: (POLL) We'll poll this connection sock %d rather than waiting for the next request.\n",
                  fd);
        } else {
          wait = session->avgIdleGap;
          HTTRACE(HT_TRACE_DOTDOT,
                  "HTSession: (SERVICE) We'll wait for the next request on this connection sock %d rather polling.\n",
                  fd);
        }
        int r = awaitNextRequest(session, wait, lthd);
        if (r == 0) {
          session->parked = 1;
          session->parkedCount = 1;
          leave = true;
          HTTRACE(HT_TRACE_DOTDOT,
                  "HTSession: (POLL) No data incoming on socket yet. We'll poll this connection sock %d rather than "
                  "waiting for the next request.\n",
                  fd);
        } else if (r < 0) {
          HTTRACE(HT_TRACE_STATE, "Exception while waiting for data on socket(%d); term pers\n", fd);
          persistentDown(session);
        } else if (r == 2) {
          // Only part of the next head came while it waited: its select
          // thread gathers the rest, so that a slow client holds no worker.
          session->parked = 1;
          session->parkedCount = 1;
          leave = true;
          HTTRACE(HT_TRACE_DOTDOT,
                  "HTSession: (POLL) Part of the next request on socket %d; its select thread gathers the rest.\n", fd);
        } else {
          HTTime_ofDay(&now, 0);
          session->lastWakeSec = now.seconds;
          session->lastWakeUsec = now.microseconds;
          HTTRACE(HT_TRACE_DOTDOT,
                  "HTSession: (SERVICE) There's already data waiting on this connection sock %d. So service it.\n", fd);
        }
      }
      session->lastFinishSec = now.seconds;
      session->lastFinishUsec = now.microseconds;
    }
  } while (session->keepAlive > 0 && !leave);

  int fd = lthd->HTSoc ? lthd->HTSoc->fd : -1;
  if (session->keepAlive > 0) {
    HTConn_persistentDown();
    int persistTimeout = cfg ? cfg->persistTimeout : 60;
    HTTRACE(HT_TRACE_DOTDOT, "HTSession: Put socket %d back on the select poll. Keep-Alive: %s\n", fd, "ON");
    HTTRACE(HT_TRACE_STATE, "sess:Park-Socket back in pool ... socket(%d)\n", fd);
    // Clear the thread's view of the connection before it belongs to the
    // select thread again: another worker may take it at once.
    lthd->HTSoc = nullptr;
    lthd->session = nullptr;
    readdConnection(session, persistTimeout);
  } else {
    HTTRACE(HT_TRACE_DOTDOT, "HTSession: Destroy conn on socket %d. We're done.\n", fd);
    HTTRACE(HT_TRACE_STATE, "sess:Socket closed ... socket(%d)\n", fd);
    if (session->conn.kind != HT_LISTENER_ADMIN) removeConnection(session);
    HTSession_closeSocket(lthd);
    if (session->serverSocket) {
      HTTRACE(HT_TRACE_DOTDOT, "HTSession: destroy associated server-side socket %d.\n", session->serverSocket->fd);
      lthd->HTServerSocket = session->serverSocket;
      session->serverSocket = nullptr;
      HTSocket_release(lthd->HTServerSocket, lthd, 1);
      lthd->HTServerSocket = nullptr;
    }
    lthd->session = nullptr;
    putSession(session);
  }
  CountSNMPConnection(0, lthd);
  HTStats_connection(lthd, 0);
  return HTThreadCtx_endActivity(1, 1, lthd);
}

void HTSession_closeSocket(LTHD* lthd) {
  if (!lthd || !lthd->HTSoc) return;
  if (lthd->session && lthd->session->buffer) {
    AddSNMPBytesIn(HTBuffer_size(lthd->session->buffer));
    countReceived(lthd);
    lthd->session->receivedCounted = 0;  // the buffer forgets its count below
  }
  HTTRACE(HT_TRACE_ADMIN, "Disconnected Socket %d.\n", lthd->HTSoc->fd);
  // The session is the one owner of the client socket: it is closed here
  // exactly once, whoever asks first, and forgotten everywhere it was held.
  HTSocket* s = lthd->HTSoc;
  lthd->HTSoc = nullptr;
  if (lthd->session && lthd->session->conn.socket == s) lthd->session->conn.socket = nullptr;
  if (lthd->session && lthd->session->buffer) HTInput_attach(lthd->session->buffer, nullptr);
  HTSocket_close(s, __FILE__, __LINE__, lthd);
}

void HTHandle(LTHD* lthd) {
  int64_t start = HTTime_now();
  HTThreadCtx_beginActivity(1, 2, lthd);
  SessionInfo* session = lthd->session;
  STHD* sthd = HTSthd(lthd);
  const HTConfigData* cfg = configOf(lthd);
  const HTStaticConfig* st = &HTMyStaticConfig;
  lthd->HTRequestTime = start;
  // A head its select thread gave up gathering (over the gathering bound)
  // is read on within what is left of its input time; one whose wait ran
  // out there is a timed-out request.
  if (session->headSince) {
    HTTimer_setInputSince(session->headSince, lthd);
    session->headSince = 0;
  } else {
    HTTimer_setInput(lthd);
  }
  if (session->headTimedOut) {
    lthd->HTRequestTimeout = 1;
    session->headTimedOut = 0;
  }
  bool counted = true;
  HTRqstObj* request = nullptr;

  bool secureReady = true;
  // The option stays with the socket: set for the connection's first
  // request only.
  const bool firstRequest = session->requestCount <= 1;
  if (st && st->sslEnable && session->conn.kind == HT_LISTENER_SECURE) {
    if ((st->enableTcpNoDelay & 2) && firstRequest) setNoDelay(lthd->HTSoc, lthd);
    // The TLS session is set up by the connection's first request; later
    // requests find it in place.
    int r = HTSSL_handshake(lthd->HTSoc, HTSSL_ROLE_SERVER, lthd);
    int fd = lthd->HTSoc ? lthd->HTSoc->fd : -1;
    if (r != 0) {
      HTTRACE(HT_TRACE_CONTROL, "socket...... %d, could not initialize secure data areas, status:  %d\n", fd, r);
      if (r == HTSSL_LABEL_MISSING) HTLog_error(HTMsg(HT_MSG_SSL_LABEL_NOT_FOUND), lthd, HTAddr_localText(lthd));
      HTTimer_clear(lthd);
      secureReady = false;
    } else {
      HTTRACE(HT_TRACE_CONTROL, "socket...... %d, secure data areas initialized, status:  %d\n", fd, r);
      session->secure = 1;
      if (!session->secureData[1]) keepSessionNames(session, lthd->HTSoc);
    }
  } else if ((!st || (st->enableTcpNoDelay & 1)) && firstRequest) {
    setNoDelay(lthd->HTSoc, lthd);
  }

  if (secureReady) {
    request = Rqst(session->buffer, lthd);
    if (sthd) sthd->rq.request = request;
    HTTimer_clear(lthd);
  }

  if (!secureReady) {
    // No secure session: the request ends here and the connection closes.
  } else if (!request) {
    if (session->keepAlive == HT_KA_UNDECIDED) {
      if (!(st && st->ignoreParsingFailedError)) {
        HTLog_error("%s", lthd, HTMsg(HT_MSG_REQUEST_PARSE_FATAL));
      }
      CountSNMPRequest(1, 8);
    } else {
      HTTRACE(HT_TRACE_DOTDOT, "Persistent.. request timeout - not adding to request counters.\n");
      counted = false;
    }
    persistentDown(session);
    session->keepAlive = HT_KA_UNDECIDED;
    HTTRACE(HT_TRACE_STATE, "Req parsing failed; term pers\n");
  } else {
    if (cfg && cfg->log.filters) HTLogFilter_markRequest(request, lthd);
    if (request->method == HT_METHOD_HEAD)
      HTStats_bump(HT_STAT_HEAD);
    else if (request->method == HT_METHOD_GET)
      HTStats_bump(HT_STAT_GET);
    else if (request->method == HT_METHOD_POST)
      HTStats_bump(HT_STAT_POST);

    request->secure = session->secure;
    request->buffer = session->buffer;
    lthd->HTReqBodyRemaining = request->bodyLength;
    if (HTRqstObj_bodyUnread(request, lthd) && !(HTMethodTab_flags(request->methodReceived) & HT_METHOD_WITH_BODY)) {
      // The body of a method that takes none is neither forwarded nor read:
      // the end of the request drains it and the connection ends, so every
      // reply says so from the start.
      HTTRACE(HT_TRACE_STATE, "Request body of a method without one will be drained; term pers\n");
      persistentDown(session);
    }
    request->head = HTRespStream_forSocket(lthd->HTSoc, lthd);
    if (HTSSL_sessionCheck(request->method) == 0) HTRespStream_message(request->head, HTMSG_DONT_BUFFER, nullptr);
    lthd->HTRequestWord = 0;
    unsigned steps = ApiStepMask(lthd);

    if (request->refused) {
      // Refused while it was read: the error reply, then the connection closes.
      int status = lthd->HTOut.status ? lthd->HTOut.status : 400;
      HTMsgNumber message = status == 414   ? HT_MSG_URI_TOO_LONG
                            : status == 431 ? HT_MSG_HEADERS_TOO_LARGE
                                            : HT_MSG_INVALID_REQUEST;
      persistentDown(session);
      // A refusal always carries a status line: the client's protocol may
      // be unknown (an over-long line is not kept, a bad line has none).
      if (lthd->HTClientProtocolMajor == 0) {
        lthd->HTClientProtocolMajor = 1;
        lthd->HTClientProtocolMinor = 0;
      }
      HTErrorReply_send(request, status, HTMsg(message), lthd);
    } else if (lthd->HTForwardToOwner) {
      HTHandle_steps(request, lthd);
    } else if (lthd->HTClientProtocolMajor >= 1 && lthd->HTClientProtocolMinor > 0 && !request->hostPresent) {
      replyMessage(request, 400, HT_ERRINFO_NO_HOST, HT_MSG_HOST_MISSING, lthd);
    } else {
      if (sthd && sthd->rq.ranges) {
        request->head = RangeStream_new(request->head, sthd->rq.ifRangeDate, sthd->rq.ifRangeTags, lthd);
      }
      if (lthd->HTOut.status == 400) {
        replyMessage(request, 400, HT_ERRINFO_BAD_REQUEST, HT_MSG_INVALID_REQUEST, lthd);
      } else if (lthd->HTExpectFailed) {
        replyMessage(request, 417, HT_ERRINFO_EXPECTATION_FAILED, HT_MSG_EXPECT_FAILED, lthd);
      } else {
        if (request->method != HT_METHOD_CONNECT && (steps & HT_API_TRANSMOGRIFIER)) {
          if (lthd->HTClientProtocolMinor > 0 && session->keepAlive != HT_KA_UNDECIDED && !(sthd && sthd->rq.ranges)) {
            request->head = ChunkBlower_new(request, request->head, lthd);
          } else {
            request->head = ContentCounter_new(request, request->head, lthd);
          }
          request->head = ApiTransmogrifiers_add(request->head, lthd);
        }
        if (steps & HT_API_DATAFILTER) request->head = ApiDataFilter_add(request->head, lthd);

        int enabled = HTMethodTab_isEnabled(request->method);
        if (enabled != 0) {
          lthd->HTReqMethodFailed = HTMethodTab_name(request->method);
          const char* name =
              lthd->HTReqMethodFailed ? lthd->HTReqMethodFailed : (lthd->HTReqMethodText ? lthd->HTReqMethodText : "");
          if (enabled == 1) {
            replyFormatted(request, 405, HT_ERRINFO_METHOD_DISABLED, HT_MSG_METHOD_DISABLED, name, lthd);
          } else {
            replyFormatted(request, 501, HT_ERRINFO_NOT_RECOGNIZED, HT_MSG_REQUEST_NOT_RECOGNIZED, name, lthd);
          }
        } else if (!lthd->HTReqArg) {
          replyFormatted(request, 400, HT_ERRINFO_BAD_REQUEST, HT_MSG_INVALID_REQUEST_LINE,
                         lthd->HTReqLine ? lthd->HTReqLine : "-null-", lthd);
        } else {
          if (cfg && cfg->junctionRewrite == 2) HTSiteSelector_request(lthd);
          HTTRACE(HT_TRACE_DOTDOT, "About....... to call preexit for \"%s\".\n", lthd->HTReqArg);
          int r = 0;
          if (steps & HT_API_PREEXIT) {
            if (sthd) sthd->rq.step = HT_STEP_PREEXIT;
            r = ApiStep_run(HT_API_STEP_PREEXIT, lthd);
            if (r == 0 && sthd) sthd->rq.step = HT_STEP_NONE;
          }
          if (r == 200) {
            // The plug-in answered.
          } else if (r != 0) {
            lthd->HTOut.status = r;
            HTErrorReply_send(request, r, HTAA_reasonMessage(request, lthd), lthd);
          } else {
            if (int method = ApiData_methodOverride(lthd)) {
              request->method = method;
              request->methodToSend = method;
            }
            HTHandle_steps(request, lthd);
          }
        }
      }
    }
  }

  if (lthd->HTRCAOwnerIndex >= 0) HTRCA_leaveMember(lthd->HTRCAOwnerIndex);
  HTStats_countStatus(lthd->HTOut.status);
  if (counted) HTStats_request(lthd);
  HTHandle_cleanup(lthd, start);
  // The request fields go with the request; the connection decides on what
  // the request left.
  session->lastOutStatus = lthd->HTOut.status;
  session->lastRequestTimeout = lthd->HTRequestTimeout;
  HTThreadCtx_endActivity(1, 2, lthd);
}

void HTHandle_steps(HTRqstObj* request, LTHD* lthd) {
  STHD* sthd = HTSthd(lthd);
  if (lthd->HTForwardToOwner) {
    HTProxy(request, lthd);
    return;
  }
  lthd->HTOut.status = HTAA_checkAuth(request, lthd);
  int verdict = 0;
  HTPics_filterRequest(lthd, &verdict);
  if (verdict == 403) return;
  if (verdict != 0 && verdict != 200) lthd->HTOut.status = verdict;
  if (lthd->HTOut.status == -1 || lthd->HTOut.status == -2) return;
  HTTRACE(HT_TRACE_PROTECT, "AA.......... check returned %d\n", lthd->HTOut.status);
  HTTRACE(HT_TRACE_REQUEST, "Translated.. \"%s\"\n", lthd->HTReqTranslated ? lthd->HTReqTranslated : "-null-");
  if (lthd->HTOut.status != 200 && lthd->HTOut.status != 302) {
    HTErrorReply_send(request, lthd->HTOut.status, HTAA_reasonMessage(request, lthd), lthd);
    return;
  }
  unsigned steps = ApiStepMask(lthd);
  HTTRACE(HT_TRACE_DOTDOT, "About....... to call postauth for \"%s\".\n", lthd->HTReqArg);
  if (steps & HT_API_POSTAUTH) {
    if (sthd) sthd->rq.step = HT_STEP_POSTAUTH;
    int r = ApiStep_run(HT_API_STEP_POSTAUTH, lthd);
    if (r == 200) return;
    if (r != 0) {
      lthd->HTOut.status = r;
      HTErrorReply_send(request, r, HTAA_reasonMessage(request, lthd), lthd);
      return;
    }
    if (sthd) sthd->rq.step = HT_STEP_NONE;
  }
  if (sthd && sthd->rq.step != HT_STEP_PREEXIT && sthd->rq.step != HT_STEP_POSTAUTH) sthd->rq.step = HT_STEP_SERVICE;

  if (ApiServiceRuleMatched(lthd)) {
    if (!(steps & HT_API_SERVICE)) return;
    if (request->method == HT_METHOD_HEAD) {
      HTTRACE(HT_TRACE_HEAD, "API......... output will go through the HEAD stream.\n");
      request->head = HeadStream_new(request->head, lthd);
    }
    HTTimer_setOutput(lthd);
    int r = ApiStep_run(HT_API_STEP_SERVICE, lthd);
    HTStats_bump(HT_STAT_SERVICE);
    if (r == -1) {
      lthd->HTOut.status = -1;
    } else if (r == 0) {
      replyMessage(request, 500, static_cast<HTErrorNumber>(lthd->HTErrorInfo), HT_MSG_SERVICE_NO_ACTION, lthd);
    } else if (r == 204 || r == 304 || (r >= 200 && r <= 299)) {
      // The plug-in sent the reply.
    } else if ((r == 301 || r == 302) && lthd->HTLocation) {
      HTSendRedirect(request, lthd);
    } else if (replyStarted(lthd)) {
      // The plug-in's reply is under way: the status is the request's (for
      // the log), and the connection ends the reply, as no error page can
      // follow it.
      lthd->HTOut.status = r;
      if (lthd->session) persistentDown(lthd->session);
    } else {
      lthd->HTOut.status = r;
      HTErrorReply_send(request, r, HTAA_reasonMessage(request, lthd), lthd);
    }
    HTTimer_clear(lthd);
    return;
  }

  if (lthd->HTReason == 1) {
    HTProxy(request, lthd);
    return;
  }
  if (lthd->HTReason == 2) {
    HTTRACE(HT_TRACE_REQUEST, "Redirection.\n");
    HTTimer_setOutput(lthd);
    lthd->HTLocation = lthd->HTReqTranslated;
    HTSendRedirect(request, lthd);
    HTTimer_clear(lthd);
    return;
  }

  HTTRACE(HT_TRACE_AUTHENTICATE, "HTHandle.... method %s\n", HTMethodTab_name(request->method));
  HTTimer_setOutput(lthd);
  if (sthd && (sthd->rq.ifMatch || sthd->rq.ifNoneMatch)) {
    lthd->HTOut.status = HTPrecond_check(request, lthd);
    if (lthd->HTOut.status == 412) {
      replyMessage(request, 412, HT_ERRINFO_PRECONDITION_FAILED, HT_MSG_ETAG_MISMATCH, lthd);
      HTTimer_clear(lthd);
      return;
    }
    if (lthd->HTOut.status == 304) {
      lthd->HTOut.content_length = 0;
      lthd->HTOut.reason = const_cast<char*>("Not modified");
      HTSendHeadersOnly(request, lthd);
      HTTimer_clear(lthd);
      return;
    }
  }
  switch (request->method) {
    case HT_METHOD_HEAD:
      if (ApiEnableMethodPlugin(lthd, HT_METHOD_HEAD) && ApiEnableCheck(request, lthd)) break;
      if (lthd->HTReqTranslated) {
        HTSendHeadersOnly(request, lthd);
      } else {
        request->head = HeadStream_new(request->head, lthd);
        HTMethod_get(request, lthd);
      }
      break;
    case HT_METHOD_GET: HTMethod_get(request, lthd); break;
    case HT_METHOD_POST: HTMethod_post(request, lthd); break;
    case HT_METHOD_PUT: HTMethod_put(request, lthd); break;
    case HT_METHOD_DELETE: HTMethod_delete(request, lthd); break;
    case HT_METHOD_OPTIONS: HTMethod_options(request, lthd); break;
    case HT_METHOD_TRACE: HTMethod_trace(request, lthd); break;
    case HT_METHOD_CONNECT: HTTunnel(lthd); break;
    default: HTMethod_unknown(request, lthd); break;
  }
  HTTimer_clear(lthd);
}

void HTHandle_cleanup(LTHD* lthd, int64_t start) {
  STHD* sthd = HTSthd(lthd);
  HTRqstObj* request = sthd ? sthd->rq.request : nullptr;
  if (sthd && sthd->rq.step != HT_STEP_PREEXIT && sthd->rq.step != HT_STEP_POSTAUTH) sthd->rq.step = HT_STEP_LOG;
  unsigned steps = ApiStepMask(lthd);
  // The bytes that went to and came from the client, counted whatever the
  // log step makes of the request.
  countReceived(lthd);
  HTStats_addTraffic(static_cast<uint64_t>(lthd->HTClientBytesSent),
                     static_cast<uint64_t>(lthd->HTClientBytesReceived));
  if (request) {
    if (steps & HT_API_LOG) {
      HTRespStream_message(request->head, HTMSG_BYTES_BODY, &request->bytesBody);
      HTRespStream_message(request->head, HTMSG_BYTES_TOTAL, &request->bytesTotal);
      if (ApiStep_run(HT_API_STEP_LOG, lthd) == 0 && sthd && sthd->rq.request) HTLogRecord(request, lthd, start);
    } else {
      HTLogRecord(request, lthd, start);
    }
  }

  if (HTRqstObj_bodyUnread(request, lthd) && lthd->session && lthd->HTSoc) drainBody(request, lthd);

  if (request) {
    if (sthd) sthd->rq.step = HT_STEP_POSTEXIT;
    if (steps & HT_API_POSTEXIT) ApiStep_run(HT_API_STEP_POSTEXIT, lthd);
    // The reply is complete: the client writer's buffered bytes go out now.
    HTRespStream* bottom = request->head;
    (void)bottom;
    HTRqstObj_delete(request, lthd);
    if (sthd) sthd->rq.request = nullptr;
  }
  if (lthd->HTCacheFile && !lthd->HTCacheFileOwned) {
    int error = 0;
    HTCFsOps_Close(&lthd->HTCacheFile, &error);
    lthd->HTCacheFile = nullptr;
  }
}
