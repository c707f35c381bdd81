// Select threads: per thread three watched lists (mutex W), a ready list
// (the thread's own), a count of the entries in service, and a loopback TCP pair
// whose read end is watched with the sockets so that other threads can
// wake a blocked pass with one '@' byte.
//
// The select loop's Linux form is an epoll set per thread. A connection's
// socket joins the set once, edge-triggered, when the connection is added,
// and stays until the connection is removed: moving a connection between
// the lists costs no system call, and a pass costs the sockets that became
// ready, not every socket watched. Data that arrives while a connection is
// in service is noted on its entry; when its worker puts it back, a noted
// entry is looked at once more. New connections wake a blocked pass, so
// that their idle time is taken into the pass's wait at once. The idle
// times are checked by a walk of the watched lists at most once a second,
// and a pass waits at most a second.
//
// Gathering a request (entries added with addRequestConnection): a slow
// client holds no worker. When such a connection becomes readable, its
// select thread takes the entry off the watched lists ("reading": the
// thread owns it alone), reads what has arrived without waiting
// (HTInput_fillArrived: recv with MSG_DONTWAIT, the socket stays blocking
// for the worker) into the session's request buffer and scans it
// (server/proxy/connections/head_scan.h). A read that returns less than
// the room it had ends the read: the socket held no more, and what comes
// later is a new edge of the edge-triggered watch (or, while the entry is
// read, a mark that has it read once more), so no recv is spent to meet
// EAGAIN. An end of input that came with the data raises no new edge: the
// watch asks for EPOLLRDHUP, and once an event has told of it, reads go on
// to the end of input. The connection is dispatched to
// the worker pool when the head is whole (and a small body announced by
// Content-Length, without Transfer-Encoding or Expect, has come too), when
// the peer closed or the read failed, or when the buffer reached the
// gathering bound; otherwise the entry goes back to the watched lists. On
// the secure listener the TLS handshake runs the same way first
// (HTSSL_acceptNow). The worker then parses from the buffer as before,
// without waiting on the client.
//
// The three watched lists, each in the order entries joined it (newest at
// the head): parked keep-alive connections with nothing of a next request
// (idle time PersistTimeout, shortened by load), connections waiting for a
// head (nothing sent yet: idle time ClientReadTimeout, shortened by load;
// part of a head: InputTimeout from its first byte, not shortened), and
// heads waiting for their small body (ClientReadTimeout, else ReadTimeout,
// from the end of the head). An input time that runs out ends the wait as
// a tripped input timer ends a request: the error-log line 453 with the
// request line if it came, the SNMP time-out count, the receive side shut
// down, and the connection dispatched, so that the worker's parser meets
// the end of input; the end of a body wait is a tripped client-read timer
// (no line). A stop ends every such wait at the next walk, as the timer
// thread ends every armed timer; a restart ends those that began before it
// (the requests under way), not those of clients that come meanwhile. The
// tails of the lists are the
// longest-waiting entries a full session pool gives up first
// (HTSelect_takeIdlest).
//
// An event names its entry by descriptor and entry number; it is matched
// back through the thread's table of entries by descriptor, so an event
// left over from an entry that has gone (removed, or its descriptor closed
// and reused) finds nothing or a different number and is dropped.
//
// How ready connections reach a worker, and why (measured with 256
// kept-alive clients asking for 100-byte cache hits, 16 workers on 4
// cores): with every worker busy, the park-or-serve bound gives a worker
// that has sent a reply no time to wait for the client's next request,
// and the request has not come yet in about nine cases in ten (a look
// with a recv that does not wait found it in one). So at that bound the
// worker parks the connection without looking, and its select thread
// reads the request when it comes and queues it for the pool; when the
// bound leaves time, the worker reads what has come with one recv and
// serves it in place, and only waits (poll) when nothing has. The pool's
// threads are nearly never idle on this road (fewer than one queued hit
// in thirty wakes a sleeping worker, under one in sixty has a worker go
// to sleep for want of work), so a hand-over to idle workers waiting on
// the epoll sets would serve few hits; what the road costs is the pass
// (epoll_wait and the read) and the queue, not wake-ups. The pieces kept
// cut system calls and locks off it: no look (it was a poll and, when it
// found data, a recv) when the worker may not wait, one recv instead of a
// poll and a recv when it may, a read that ends at a short read instead
// of meeting EAGAIN, and entries in service counted instead of linked
// under a mutex: 5.0 system calls per hit before (1.9 recv, 1.0 poll), 3.2
// after (1.0 recv, no poll).
#include "server/proxy/connections/select_threads.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "corvlib/httime.h"
#include "corvlib/input.h"
#include "corvlib/lthd.h"
#include "corvlib/marks.h"
#include "corvlib/socket.h"
#include "corvlib/ssl.h"
#include "corvlib/trace.h"
#include "server/proxy/connections/conn_settings.h"
#include "server/proxy/connections/head_scan.h"
#include "server/proxy/connections/timers.h"
#include "server/runtime/socket_objects.h"
#include "server/runtime/thread_registry.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/engine_messages.h"
#include "server/utils/session.h"
#include "server/utils/session_pool.h"

enum HTConnWhere { kNowhere = 0, kWatched = 1, kReady = 2, kInService = 3, kReading = 4 };

// What a watched entry waits for (the watched list it is on).
enum HTConnPhase {
  kParked = 0,  // a parked keep-alive connection: the next request
  kIdle = 1,    // a connection that has sent nothing yet (or an entry that does not gather)
  kHead = 2,    // part of a head has come
  kBody = 3,    // a whole head, and its small body is coming
};

// The watched lists: parked connections, connections waiting for a head
// (phases kIdle and kHead), heads waiting for their body.
constexpr int kLists = 3;
int listOf(int phase) { return phase == kParked ? 0 : phase == kBody ? 2 : 1; }

struct HTConnEntry {
  uint32_t mark;  // kEntryMark from addConnection until removeConnection frees it
  HTConnEntry* prev;
  HTConnEntry* next;
  HTConnCallback callback;
  SessionInfo* session;
  int descriptor;
  int64_t added;  // HTTime_now seconds: when it joined its watched list
  int timeout;    // seconds
  int expired;
  int thread;              // index of its select thread (fixed)
  std::atomic<int> where;  // HTConnWhere; written under the lock of the list it joins
  uint32_t number;         // the entry's number in its thread's epoll set (fixed)
  bool dataSeen;           // data arrived while it was not watched (W)
  // An event said the peer closed or failed: reads go on to the end. Set
  // under W, read by whichever thread reads the entry (a worker re-adding it
  // reads without W).
  std::atomic<bool> hungUp;
  bool gathers;            // its request is gathered before dispatch
  bool ending;             // its wait is to be ended (reading)
  int phase;               // HTConnPhase
  int list;                // the watched list it is linked into (while watched or reading)
  int64_t headStart;       // phases kHead, kBody: when the head's first byte came
  int64_t headStartMs;     // the same in milliseconds of the steady clock
  int64_t deadline;        // phases kHead, kBody: when the wait ends (seconds)
  size_t want;             // phase kBody: the bytes of head and body
  uint64_t joined;         // when it joined its watched list, in the order of every thread's joins
  HTHeadScan scan;         // the head read so far
};

namespace {

constexpr uint32_t kEntryMark = 0x51434E45u;

constexpr HTTraceComponent kTrace = HT_TRACE_SESSIONPOOL;
constexpr int kLoopbackRetryMs = 6000;
constexpr int kLoopbackBacklog = 256;
constexpr int kKickReadWaitMs = 1000;
// A pass waits at most this long, so idle times are seen within a second.
constexpr int kPassWaitMs = 1000;
// Events taken up by one pass at most (the rest wait for the next pass).
constexpr int kPassEvents = 512;

struct EntryList {
  HTConnEntry* head = nullptr;
  HTConnEntry* tail = nullptr;
  int count = 0;

  void pushHead(HTConnEntry* e) {
    e->prev = nullptr;
    e->next = head;
    if (head)
      head->prev = e;
    else
      tail = e;
    head = e;
    ++count;
  }
  void pushTail(HTConnEntry* e) {
    e->next = nullptr;
    e->prev = tail;
    if (tail)
      tail->next = e;
    else
      head = e;
    tail = e;
    ++count;
  }
  void unlink(HTConnEntry* e) {
    if (e->prev)
      e->prev->next = e->next;
    else
      head = e->next;
    if (e->next)
      e->next->prev = e->prev;
    else
      tail = e->prev;
    e->prev = e->next = nullptr;
    --count;
  }
};

struct SelectThread {
  int index = 0;
  std::mutex w;               // watched lists, table, blocked and kicked
  EntryList watched[kLists];  // by listOf(phase); an entry being read stays linked
  bool blocked = false;
  bool kicked = false;
  EntryList ready;  // the thread's own
  // Entries in service: owned by whoever serves the connection, so they
  // are only counted, not linked (no lock per hand-over).
  std::atomic<int> inService{0};
  SocketObject* writeEnd = nullptr;
  std::atomic<SocketObject*> readEnd{nullptr};
  std::atomic<int> writePort{0};   // local port of the write end (host order)
  int epoll = -1;                  // the thread's epoll set
  std::vector<HTConnEntry*> byFd;  // entries by descriptor / thread count (W)
  uint32_t numbers = 0;            // entry numbers handed out (W)
  int64_t lastWalk = 0;            // second of the last idle-time walk
  std::vector<epoll_event> events;
  std::vector<HTConnEntry*> reading;  // entries the thread reads or ends this pass (its own)
  LTHD* lthd = nullptr;               // made for the first secure handshake it runs
  std::atomic<long> passes{0};
  std::atomic<long> wakeSent{0};
  std::atomic<long> wakeRead{0};
};

SelectThread* g_threads = nullptr;
std::atomic<int> g_count{0};
// Counts the joins of watched lists over every thread: which of two entries
// has waited longer, finer than the seconds of `added`.
std::atomic<uint64_t> g_joins{0};
int g_total = 1;  // the number of select threads, set before any starts
std::once_flag g_once;

// Set-up of the loopback pairs.
std::mutex g_setupLock;
std::condition_variable g_setupCond;
bool g_listenerDone = false;  // ready, or failed
int g_listenPort = 0;
std::atomic<bool> g_loopbackHealthy{true};

sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A TCP socket object with address reuse bound to 127.0.0.1 port 0 (one
// retry after 6 s when the address is in use). NULL with the error kept in
// *error.
SocketObject* boundLoopbackSocket(const char* who, int* error) {
  SocketObject* so = sockCreate(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!so) {
    *error = errno;
    return nullptr;
  }
  int one = 1;
  if (!sockSetOpt(so, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one)) {
    fprintf(stderr, "Error %s sockSetOpt %d\n", who, sockLastError(so));
  }
  sockaddr_in any = loopbackAddress(0);
  if (!sockBind(so, reinterpret_cast<sockaddr*>(&any))) {
    if (sockLastError(so) == EADDRINUSE) {
      usleep(kLoopbackRetryMs * 1000);
      if (sockBind(so, reinterpret_cast<sockaddr*>(&any))) return so;
    }
    *error = sockLastError(so);
    sockRelease(so);
    return nullptr;
  }
  return so;
}

int localPort(SocketObject* so) {
  sockaddr_in a{};
  if (!sockLocalAddr(so, &a)) return -1;
  return ntohs(a.sin_port);
}

void listenerFailed() {
  std::lock_guard<std::mutex> g(g_setupLock);
  g_loopbackHealthy.store(false);
  g_listenerDone = true;
  g_setupCond.notify_all();
}

// The loopback listener: accepts one connection per select thread and
// makes each the read end of the thread whose write end it comes from.
void* listenSocket(void* arg) {
  const int n = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  int error = 0;
  SocketObject* listener = boundLoopbackSocket("listenSocket", &error);
  if (!listener) {
    fprintf(stderr, "Error listenSocket bind %d\n", error);
    listenerFailed();
    return nullptr;
  }
  int port = localPort(listener);
  if (port < 0) {
    fprintf(stderr, "Error get listenSocket addr %d\n", errno);
    sockRelease(listener);
    listenerFailed();
    return nullptr;
  }
  if (!sockListen(listener, kLoopbackBacklog)) {
    fprintf(stderr, "Error listenSocket listen %d\n", sockLastError(listener));
    sockRelease(listener);
    listenerFailed();
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> g(g_setupLock);
    g_listenPort = port;
    g_listenerDone = true;
    g_setupCond.notify_all();
  }
  int matched = 0;
  while (matched < n) {
    sockaddr_in peer{};
    SocketObject* conn = sockAccept(listener, reinterpret_cast<sockaddr*>(&peer));
    if (!conn) {
      if (sockLastError(listener) == EMFILE) {
        usleep(kLoopbackRetryMs * 1000);
        continue;
      }
      fprintf(stderr, "Error listenSocket accept %d\n", sockLastError(listener));
      g_loopbackHealthy.store(false);
      break;
    }
    int remote = ntohs(peer.sin_port);
    SelectThread* owner = nullptr;
    for (int i = 0; i < n; ++i) {
      if (g_threads[i].writePort.load() == remote && !g_threads[i].readEnd.load()) {
        owner = &g_threads[i];
        break;
      }
    }
    if (!owner) {  // not one of ours: some other local program
      sockRelease(conn);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(g_setupLock);
      owner->readEnd.store(conn);
      g_setupCond.notify_all();
    }
    ++matched;
  }
  // Every thread has its pair: nobody else gets to connect.
  sockRelease(listener);
  if (matched == n) g_loopbackHealthy.store(true);
  return nullptr;
}

int connectLoopback(int i) {
  static const char* kWho = "connectLoopback";
  SelectThread& t = g_threads[i];
  int error = 0;
  SocketObject* so = boundLoopbackSocket(kWho, &error);
  if (!so) {
    fprintf(stderr, "Error %s sockBind %d\n", kWho, error);
    return -1;
  }
  int port = localPort(so);
  if (port < 0) {
    fprintf(stderr, "Error get localAddress %d\n", errno);
    sockRelease(so);
    return -1;
  }
  t.writePort.store(port);
  HTTRACE(kTrace, "Loopback.... local port %d, remote port %d\n", port, g_listenPort);
  sockaddr_in to = loopbackAddress(g_listenPort);
  if (!sockConnect(so, reinterpret_cast<sockaddr*>(&to))) {
    fprintf(stderr, "Error %s sockConnect %d\n", kWho, sockLastError(so));
    sockRelease(so);
    return -1;
  }
  t.writeEnd = so;
  {
    std::unique_lock<std::mutex> g(g_setupLock);
    while (g_loopbackHealthy.load() && !t.readEnd.load()) {
      g_setupCond.wait_for(g, std::chrono::milliseconds(100));
    }
  }
  if (!t.readEnd.load()) {
    fprintf(stderr, "Error %s bCool FALSE\n", kWho);
    return -1;
  }
  char c = '#';
  long rc = sockSend(so, &c, 1, 0);
  if (rc != 1) {
    fprintf(stderr, "Error %s write return code %ld error %d\n", kWho, rc, sockLastError(so));
    return -1;
  }
  char back = 0;
  rc = sockRecv(t.readEnd.load(), &back, 1);
  if (rc != 1 || back != '#') {
    fprintf(stderr, "Error %s read return code %ld error %d\n", kWho, rc, sockLastError(t.readEnd.load()));
    return -1;
  }
  return 0;
}

// Shift of the idle time-outs by the session pool's load: 3 (divide by 8)
// when fewer than a quarter of the records are free, 1 (halve) when more
// than half are in use, else 0.
int loadShift() {
  int stats[4];
  getSessionStats(stats);
  const int inUse = stats[0], total = stats[1];
  if (total <= 0) return 0;
  if (static_cast<long>(total - inUse) * 4 < total) return 3;
  if (2L * inUse > total) return 1;
  return 0;
}

// An entry met on a list, in the table or through its session: it must be
// a live entry, and the entry of the session it names.
HTConnEntry* checkedEntry(HTConnEntry* e, const char* where) {
  HT_MARK_CHECK_AT(e->mark == kEntryMark, "HTConnEntry", e, "not a live connection entry", where);
  HT_MARK_CHECK_AT(!e->session || e->session->connEntry == e, "HTConnEntry", e, "its session names another entry",
                   where);
  return e;
}

// The entry of a session handed in by a caller, or null when it has none.
HTConnEntry* entryOf(SessionInfo* session, const char* where) {
  checkSession(session, where);
  HTConnEntry* e = session ? session->connEntry : nullptr;
  if (!e) return nullptr;
  HT_MARK_CHECK_AT(e->mark == kEntryMark && e->session == session, "HTConnEntry", e,
                   "not the live entry of its session", where);
  return e;
}

// Key of an entry in the epoll set: its number and its descriptor.
uint64_t keyOf(const HTConnEntry* e) {
  return (static_cast<uint64_t>(e->number) << 32) | static_cast<uint32_t>(e->descriptor);
}

// The key of the loopback read end (no entry has number 0).
constexpr uint64_t kWakeKey = 0xFFFFFFFFull;

size_t tableIndex(int descriptor) { return static_cast<size_t>(descriptor) / static_cast<size_t>(g_total); }

HTConnEntry* tableEntry(SelectThread& t, int descriptor) {
  size_t i = tableIndex(descriptor);
  return i < t.byFd.size() ? t.byFd[i] : nullptr;
}

// Enters a new entry in t's table and its socket in the epoll set (W held).
void enterLocked(SelectThread& t, HTConnEntry* e) {
  if (++t.numbers == 0) t.numbers = 1;
  e->number = t.numbers;
  size_t i = tableIndex(e->descriptor);
  if (i >= t.byFd.size()) t.byFd.resize(i + 1, nullptr);
  t.byFd[i] = e;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = keyOf(e);
  if (epoll_ctl(t.epoll, EPOLL_CTL_ADD, e->descriptor, &ev) != 0 &&
      (errno != EEXIST || epoll_ctl(t.epoll, EPOLL_CTL_MOD, e->descriptor, &ev) != 0)) {
    // Not watchable (closed under us): the entry waits for its idle time.
    HTTRACE(kTrace, "t%d cannot watch socket %d: error %d.\n", t.index, e->descriptor, errno);
  }
}

// Takes an entry that goes out of t's table and its socket out of the epoll
// set (W held). A descriptor that the table gives to another entry is that
// entry's (the old one was closed and reused) and stays.
void leaveLocked(SelectThread& t, HTConnEntry* e) {
  size_t i = tableIndex(e->descriptor);
  if (i < t.byFd.size() && t.byFd[i] == e) {
    t.byFd[i] = nullptr;
    epoll_event ev{};
    epoll_ctl(t.epoll, EPOLL_CTL_DEL, e->descriptor, &ev);
  }
}

int watchedCount(const SelectThread& t) {
  int n = 0;
  for (const EntryList& l : t.watched) n += l.count;
  return n;
}

// Links an entry into the watched list of its phase (W held).
void watchLocked(SelectThread& t, HTConnEntry* e) {
  e->list = listOf(e->phase);
  e->where = kWatched;
  e->joined = g_joins.fetch_add(1, std::memory_order_relaxed);
  t.watched[e->list].pushHead(e);
}

void unwatchLocked(SelectThread& t, HTConnEntry* e) { t.watched[e->list].unlink(e); }

// A watched or reading entry goes to the tail of the ready list (W held),
// so that the ready list keeps the order in which entries became ready.
void toReadyLocked(SelectThread& t, HTConnEntry* e) {
  unwatchLocked(t, e);
  e->dataSeen = false;
  e->where = kReady;
  t.ready.pushTail(e);
  HTTRACE(kTrace, "Added socket:%d arg:%p to ready List\n", e->descriptor, static_cast<void*>(e->session));
}

// A watched entry is taken up by the thread to be read or ended, outside
// the lock; it stays linked into its list (W held).
void toReadingLocked(SelectThread& t, HTConnEntry* e) {
  e->where = kReading;
  t.reading.push_back(e);
}

// An entry goes into service: handed to whoever serves its connection.
void enterService(SelectThread& t, HTConnEntry* e) {
  e->where = kInService;
  t.inService.fetch_add(1, std::memory_order_relaxed);
}

// An entry in service comes out of it (its connection is re-added or
// removed); false when it was not in service. Only one caller wins.
bool leaveService(SelectThread& t, HTConnEntry* e) {
  int expected = kInService;
  if (!e->where.compare_exchange_strong(expected, kNowhere)) return false;
  t.inService.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

// Milliseconds of the steady clock, as HTTimer_restartBegan counts them.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The next request of a connection starts: nothing of it read yet.
void startRequest(HTConnEntry* e, int phase) {
  e->phase = phase;
  e->scan = HTHeadScan{};
  e->headStart = e->deadline = 0;
  e->want = 0;
  e->ending = false;
}

// The head's first byte came: its input time starts.
void headBegins(HTConnEntry* e, int64_t now) {
  if (e->phase != kParked && e->phase != kIdle) return;
  e->phase = kHead;
  e->headStart = now;
  e->headStartMs = steadyMs();
  e->deadline = now + HTConn_inputTimeout();
}

// The secure listener's handshake on what has arrived. True when the
// session is up (the head can be read); otherwise *dispatch says whether a
// worker takes the connection now (the handshake failed, or must finish
// waiting). `self` is the select thread that runs it (NULL on a worker).
bool handshakeNow(SelectThread* self, HTConnEntry* e, HTSocket* socket, int64_t now, bool* dispatch) {
  if (HTSSL_isSecure(socket)) return true;
  headBegins(e, now);
  // The first step chooses the certificate of the local address from the
  // configuration in force, which the thread picks up for it.
  LTHD* lthd = nullptr;
  if (self && socket->io == HTSocket_plainIo()) {
    if (!self->lthd) self->lthd = HTThreadCtx_setKind(HT_KIND_ACCEPT);
    lthd = self->lthd;
    HTThreadCtx_enterWork(HT_KIND_ACCEPT, lthd);
  }
  int rc = HTSSL_acceptNow(socket, lthd);
  if (lthd) HTThreadCtx_leaveWork(HT_KIND_ACCEPT, lthd);
  if (rc == HTSSL_OK) return true;
  *dispatch = rc != HTSSL_WANT_READ;
  return false;
}

// Reads what has arrived of the connection's request into its buffer; true
// when a worker takes the connection now: the head is whole (with its small
// body), the peer closed or the read failed, or the buffer reached the
// bound. Runs on the thread that owns the entry.
bool gather(SelectThread* self, HTConnEntry* e, int64_t now) {
  SessionInfo* s = e->session;
  HTBuffer* b = s ? s->buffer : nullptr;
  HTSocket* socket = s ? s->conn.socket : nullptr;
  if (!b || !socket) return true;
  if (s->conn.kind == HT_LISTENER_SECURE) {
    bool dispatch = false;
    if (!handshakeNow(self, e, socket, now, &dispatch)) return dispatch;
  }
  const size_t bound = HTConn_gatherBound();
  for (;;) {
    const size_t until = e->phase == kBody ? e->want : bound;
    const int r = e->hungUp.load(std::memory_order_relaxed) ? HTInput_fillNow(b, until) : HTInput_fillArrived(b, until);
    size_t length = 0;
    const char* view = HTInput_view(b, &length);
    if (length > 0) headBegins(e, now);
    if (r == HT_FILL_EOF || r == HT_FILL_ERROR) return true;
    if (e->phase == kBody) {
      if (length >= e->want) return true;
    } else if (length > 0 && HTHead_scan(&e->scan, view, length) == HT_HEAD_COMPLETE) {
      const long long body = HTHead_bodyToGather(&e->scan, bound);
      if (body == 0) return true;
      e->phase = kBody;
      e->want = e->scan.headLength + static_cast<size_t>(body);
      e->deadline = now + HTConn_clientReadTimeout();
      if (length >= e->want) return true;
    } else if (length >= bound) {
      // Over the bound: the parser refuses the head or reads the rest of
      // it, within what is left of its input time.
      s->headSince = e->headStart;
      return true;
    }
    if (r == HT_FILL_WAIT) return false;
  }
}

// Whether the wait for a head or a body is over: its time ran out, the
// engine stops, or a restart began after it did (as a restart ends the
// requests under way; a client that comes during the restart is waited
// for, its TLS handshake included).
bool waitOver(const HTConnEntry* e, int64_t now) {
  if (e->phase != kHead && e->phase != kBody) return false;
  if (now >= e->deadline || HTTimer_engineStopping()) return true;
  const int64_t restart = HTTimer_restartBegan();
  return restart && e->headStartMs < restart;
}

// Ends the wait of a gathering entry (its time ran out, or the engine stops
// or restarts) as a tripped input timer ends the reading of a head, or a
// tripped client-read timer that of a body: the receive side is shut down,
// so that the worker's parser meets the end of input.
void endWait(SelectThread& t, HTConnEntry* e) {
  SessionInfo* s = e->session;
  HTSocket* socket = s ? s->conn.socket : nullptr;
  HTTRACE(kTrace, "Select thread:%d - %s time of socket %d ran out.\n", t.index,
          e->phase == kBody ? "client-read" : "input", e->descriptor);
  if (!socket) {
    CountSNMPTimeout(nullptr);
    return;
  }
  HTSocket_shutdown(socket, 0);
  if (e->phase == kHead) {
    HTConn_inputTimedOut(s);
  } else {
    CountSNMPTimeout(socket);
  }
  s->headTimedOut = 1;
}

// Reads or ends the entries taken up by this pass; those a worker takes go
// to the ready list, the others back to their watched lists. A wait that
// is over is ended even when bytes keep coming: they do not extend it.
void serveReading(SelectThread& t, int64_t now) {
  for (size_t i = 0; i < t.reading.size(); ++i) {
    HTConnEntry* e = t.reading[i];
    bool dispatch = true;
    if (!e->ending) {
      dispatch = gather(&t, e, now);
      if (!dispatch && waitOver(e, now)) e->ending = true;
    }
    if (e->ending) {
      endWait(t, e);
      dispatch = true;
    }
    std::lock_guard<std::mutex> g(t.w);
    if (!dispatch && e->dataSeen) {
      // More came while it was read: once more.
      e->dataSeen = false;
      t.reading.push_back(e);
      continue;
    }
    if (dispatch) {
      toReadyLocked(t, e);
    } else if (listOf(e->phase) != e->list) {
      unwatchLocked(t, e);
      watchLocked(t, e);
    } else {
      e->where = kWatched;
    }
  }
  t.reading.clear();
}

// Whether data is waiting on a descriptor.
bool poll1(int descriptor) {
  pollfd p{descriptor, POLLIN | POLLPRI, 0};
  return poll(&p, 1, 0) > 0;
}

// After a new entry went on t's watched list (W held by `g`): wakes the
// thread when it is blocked in its pass (one '@' byte; none while one is
// still unread), so that the entry's idle time counts from this pass.
int wake(SelectThread& t, std::unique_lock<std::mutex>& g) {
  HTTRACE(kTrace, "pollThreadBlocked:%d\tPollThreadKicked:%d\n", t.blocked, t.kicked);
  if (!t.blocked || t.kicked) {
    g.unlock();
    return 0;
  }
  t.kicked = true;
  g.unlock();
  HTTRACE(kTrace, "Sending char on loopback socket\n");
  t.wakeSent.fetch_add(1, std::memory_order_relaxed);
  char c = '@';
  if (sockSend(t.writeEnd, &c, 1, 0) != 1) {
    t.wakeSent.fetch_sub(1, std::memory_order_relaxed);
    fprintf(stderr, "Error sending on TCP loopback connection\n");
    return -1;
  }
  return 0;
}

// The walk of the watched lists, once a second (W held): idle times that
// ran out (shortened by the pool's load) dispatch their entries as expired;
// the waits of heads and bodies that ran out, or that a stop or a restart
// ends, are ended.
void walkLocked(SelectThread& t, int64_t now) {
  const int shift = loadShift();
  for (EntryList& list : t.watched) {
    for (HTConnEntry* e = list.head; e;) {
      HTConnEntry* next = e->next;
      if (e->where != kWatched) {
      } else if (e->phase == kHead || e->phase == kBody) {
        if (waitOver(e, now)) {
          e->ending = true;
          toReadingLocked(t, e);
        }
      } else if (now - e->added >= (e->timeout >> shift)) {
        HTTRACE(kTrace, "Select thread:%d - timeout on socket %d: %d >= %d.\n", t.index, e->descriptor,
                static_cast<int>(now - e->added), e->timeout >> shift);
        e->expired = 1;
        toReadyLocked(t, e);
      }
      e = next;
    }
  }
}

// One pass: wait for events, take the ready entries up (to the ready list,
// or to be read), and once a second walk the watched lists. 0, or -1 when
// the pass failed (it is simply repeated).
int selectOnce(SelectThread& t) {
  const int readFd = sockFd(t.readEnd.load());
  {
    std::lock_guard<std::mutex> g(t.w);
    t.blocked = true;
    HTTRACE(kTrace, "t%d select total %d/%d sockets.\n", t.index, watchedCount(t), HT_SELECT_MAX_SOCKETS);
  }
  int rc = epoll_wait(t.epoll, t.events.data(), static_cast<int>(t.events.size()), kPassWaitMs);
  if (rc < 0 && errno != EINTR) {
    std::lock_guard<std::mutex> g(t.w);
    fprintf(stderr, "t%d select() failed; maxsock %d, tv.tv_sec %d.  error %d.\n", t.index, watchedCount(t),
            kPassWaitMs / 1000, errno);
    t.blocked = false;
    return -1;
  }

  std::unique_lock<std::mutex> g(t.w);
  t.blocked = false;
  if (t.kicked) {
    t.kicked = false;
    g.unlock();
    // The sender set the mark before sending, so the byte is on its way.
    pollfd p{readFd, POLLIN, 0};
    char c = 0;
    long n = poll(&p, 1, kKickReadWaitMs) == 1 ? sockRecv(t.readEnd.load(), &c, 1) : 0;
    if (n != 1 || c != '@') {
      fprintf(stderr, "Socket error, return code %ld, error %d\n", n, sockLastError(t.readEnd.load()));
      return -1;
    }
    t.wakeRead.fetch_add(1, std::memory_order_relaxed);
    g.lock();
  }
  for (int k = 0; k < rc; ++k) {
    const uint64_t key = t.events[static_cast<size_t>(k)].data.u64;
    if (key == kWakeKey) continue;
    const int descriptor = static_cast<int>(key & 0xFFFFFFFFu);
    const uint32_t number = static_cast<uint32_t>(key >> 32);
    HTConnEntry* e = tableEntry(t, descriptor);
    if (!e || checkedEntry(e, "selectOnce")->descriptor != descriptor || e->number != number) continue;
    const uint32_t events = t.events[static_cast<size_t>(k)].events;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) e->hungUp.store(true, std::memory_order_relaxed);
    if (e->where != kWatched) {
      e->dataSeen = true;  // its worker, or this thread's reading, looks again
      continue;
    }
    if (events & (EPOLLERR | EPOLLHUP)) {
      HTTRACE(kTrace, "select indicates exception on socket %d.\n", e->descriptor);
    } else {
      HTTRACE(kTrace, "Select thread:%d - select indicates read on socket %d.\n", t.index, e->descriptor);
    }
    if (e->gathers) {
      toReadingLocked(t, e);
    } else {
      toReadyLocked(t, e);
    }
  }
  const int64_t now = HTTime_now();
  if (now != t.lastWalk) {
    t.lastWalk = now;
    walkLocked(t, now);
  }
  g.unlock();
  serveReading(t, now);
  return 0;
}

void* selectThread(void* arg) {
  SelectThread& t = *static_cast<SelectThread*>(arg);
  for (;;) {
    if (selectOnce(t) != 0) continue;
    t.passes.fetch_add(1, std::memory_order_relaxed);
    while (HTConnEntry* e = t.ready.head) {
      checkedEntry(e, "selectThread");
      t.ready.unlink(e);
      // Once in service the entry belongs to whoever serves the
      // connection, so everything the call needs is read first.
      HTConnCallback callback = e->callback;
      SessionInfo* session = e->session;
      int expired = e->expired;
      int descriptor = e->descriptor;
      enterService(t, e);
      HTTRACE(kTrace, "Calling dispatch function socket=%d seq = %lu\n", descriptor,
              session ? static_cast<unsigned long>(session->sequence) : 0UL);
      if (callback) callback(session, expired);
    }
  }
  return nullptr;
}

void startThreads() {
  int n = HTSelect_threadCountFor(HTConn_settings()->connThreads);
  if (n != HTConn_settings()->connThreads && HTConn_settings()->connThreads < HT_SELECT_MIN_THREADS) {
    HTTRACE(kTrace, "Connection thread number is set to 10.\n");
  }
  g_threads = new SelectThread[n];
  g_total = n;
  for (int i = 0; i < n; ++i) {
    SelectThread& t = g_threads[i];
    t.index = i;
    t.events.resize(kPassEvents);
    t.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (t.epoll < 0) {
      fprintf(stderr, "Error creating the epoll set of select thread %d: error %d\n", i, errno);
      exit(1);
    }
  }
  sockInit();

  if (threadStartDefault(listenSocket, reinterpret_cast<void*>(static_cast<intptr_t>(n))) == THREAD_START_FAILED) {
    fprintf(stderr, "Error spawn listen thread failed errno %d\n", errno);
    exit(1);
  }
  {
    std::unique_lock<std::mutex> g(g_setupLock);
    g_setupCond.wait(g, [] { return g_listenerDone; });
  }
  if (!g_loopbackHealthy.load()) {
    fprintf(stderr, "commInit failed\n");
    exit(1);
  }
  for (int i = 0; i < n; ++i) {
    if (connectLoopback(i) != 0) {
      fprintf(stderr, "commInit failed\n");
      exit(1);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (epoll_ctl(g_threads[i].epoll, EPOLL_CTL_ADD, sockFd(g_threads[i].readEnd.load()), &ev) != 0) {
      fprintf(stderr, "commInit failed\n");
      exit(1);
    }
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) fprintf(stderr, "Error initializing select thread attribute error:%d\n", rc);
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) fprintf(stderr, "Error settting detachstate attribute for select thread error:%d\n", rc);
  for (int i = 0; i < n; ++i) {
    pthread_t th;
    rc = pthread_create(&th, &attr, selectThread, &g_threads[i]);
    if (rc != 0) {
      fprintf(stderr, "Error starting select thread rc:%d\n", rc);
      exit(1);
    }
  }
  pthread_attr_destroy(&attr);
  g_count.store(n);
}

}  // namespace

int HTSelect_threadCountFor(int connThreads) {
  return std::clamp(connThreads, HT_SELECT_MIN_THREADS, HT_SELECT_MAX_THREADS);
}

int HTSelect_threadCount(void) { return g_count.load(); }

int commInit(void) {
  std::call_once(g_once, startThreads);
  return 0;
}

namespace {

int add(int descriptor, HTConnCallback callback, SessionInfo* session, int timeout, bool gathers) {
  commInit();
  checkSession(session, "addConnection");
  if (descriptor < 0) return -1;
  const int n = g_count.load();
  SelectThread& t = g_threads[descriptor % n];
  HTTRACE(kTrace, "Adding socket %d -> thread %d, seq = %lu\n", descriptor, t.index,
          session ? static_cast<unsigned long>(session->sequence) : 0UL);
  auto* e = new HTConnEntry{};
  e->mark = kEntryMark;
  e->callback = callback;
  e->session = session;
  e->descriptor = descriptor;
  e->added = HTTime_now();
  e->timeout = timeout;
  e->thread = t.index;
  e->gathers = gathers && session;
  startRequest(e, kIdle);
  if (session) session->connEntry = e;
  std::unique_lock<std::mutex> g(t.w);
  watchLocked(t, e);
  enterLocked(t, e);
  HTTRACE(kTrace, "Accept thread:%d Added new connection socket:%d \t argP:%p\n", t.index, descriptor,
          static_cast<void*>(session));
  return wake(t, g);
}

// Dispatches an entry from the thread that re-adds it (it is in service
// again at once).
void redispatch(SelectThread& t, HTConnEntry* e) {
  enterService(t, e);
  HTTRACE(kTrace, "Calling dispatch function socket=%d seq = %lu\n", e->descriptor,
          static_cast<unsigned long>(e->session->sequence));
  if (e->callback) e->callback(e->session, 0);
}

}  // namespace

int addConnection(int descriptor, HTConnCallback callback, SessionInfo* session, int timeout) {
  return add(descriptor, callback, session, timeout, false);
}

int addRequestConnection(int descriptor, HTConnCallback callback, SessionInfo* session, int timeout) {
  return add(descriptor, callback, session, timeout, true);
}

int readdConnection(SessionInfo* session, int timeout) {
  HTConnEntry* e = entryOf(session, "readdConnection");
  const int descriptor = e ? e->descriptor : -1;
  if (!e || g_count.load() == 0) {
    HTTRACE(kTrace, "Can't find socket %d in service queue\n", descriptor);
    return -1;
  }
  SelectThread& t = g_threads[e->thread];
  if (!leaveService(t, e)) {
    HTTRACE(kTrace, "Can't find socket %d in service queue\n", descriptor);
    return -1;
  }
  e->expired = 0;
  e->added = HTTime_now();
  e->timeout = timeout;
  startRequest(e, kParked);
  // Its socket stays in the epoll set: a blocked pass sees new data on it
  // once it is watched, and its idle time is taken up by the walk of the
  // watched lists. What has come already (bytes of the next request in the
  // buffer or the TLS layer, data noted while it was away) is read here,
  // by the thread that still owns the connection: a whole request goes
  // straight back to the pool, part of one waits on the select thread.
  bool look = HTInput_pending(session->buffer, nullptr) > 0;
  for (;;) {
    if (look && (!e->gathers ? poll1(descriptor) : gather(nullptr, e, HTTime_now()))) {
      redispatch(t, e);
      return 0;
    }
    std::lock_guard<std::mutex> g(t.w);
    if (!e->dataSeen) {
      watchLocked(t, e);
      HTTRACE(kTrace, "Thread %d: Re-adding socket:%d\n", t.index, descriptor);
      return 0;
    }
    e->dataSeen = false;
    look = true;
  }
}

int removeConnection(SessionInfo* session) {
  HTConnEntry* e = entryOf(session, "removeConnection");
  HTTRACE(kTrace, "> removeConnection %d\n", e ? e->descriptor : -1);
  if (!e || g_count.load() == 0) {
    HTTRACE(kTrace, "< removeConnection -1\n");
    return -1;
  }
  SelectThread& t = g_threads[e->thread];
  bool found = leaveService(t, e);
  {
    std::lock_guard<std::mutex> g(t.w);
    if (!found && e->where == kWatched) {
      unwatchLocked(t, e);
      found = true;
    }
    if (found) leaveLocked(t, e);
  }
  if (!found) {
    HTTRACE(kTrace, "< removeConnection -1\n");
    return -1;
  }
  session->connEntry = nullptr;
  e->mark = 0;
  delete e;
  HTTRACE(kTrace, "< removeConnection 0\n");
  return 0;
}

SessionInfo* HTSelect_takeIdlest(int* what) {
  const int n = g_count.load();
  // Parked keep-alive connections first, then those waiting for a head.
  for (int list = 0; list < 2; ++list) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The oldest watched entry at the tail end of the list, over every
      // thread; then taken from its thread if it is still there.
      int best = -1;
      uint64_t oldest = 0;
      for (int i = 0; i < n; ++i) {
        std::lock_guard<std::mutex> g(g_threads[i].w);
        HTConnEntry* e = g_threads[i].watched[list].tail;
        while (e && e->where != kWatched) e = e->prev;
        if (e && (best < 0 || e->joined < oldest)) {
          best = i;
          oldest = e->joined;
        }
      }
      if (best < 0) break;
      SelectThread& t = g_threads[best];
      std::lock_guard<std::mutex> g(t.w);
      HTConnEntry* e = t.watched[list].tail;
      while (e && e->where != kWatched) e = e->prev;
      if (!e) continue;
      checkedEntry(e, "HTSelect_takeIdlest");
      unwatchLocked(t, e);
      leaveLocked(t, e);
      SessionInfo* session = e->session;
      if (what)
        *what = e->phase == kParked ? HT_IDLEST_PARKED : e->phase == kHead ? HT_IDLEST_PART_HEAD : HT_IDLEST_NEW;
      HTTRACE(kTrace, "Select thread:%d - gives up socket %d, waiting since %ld.\n", t.index, e->descriptor,
              static_cast<long>(e->added));
      if (session) session->connEntry = nullptr;
      e->mark = 0;
      delete e;
      return session;
    }
  }
  return nullptr;
}

void HTConn_inputTimedOut(SessionInfo* session) {
  HTSocket* socket = session ? session->conn.socket : nullptr;
  CountSNMPTimeout(socket);
  if (!socket) return;
  char line[HT_TIMER_REQLINE_MAX + 1];
  size_t length = 0;
  const char* view = HTInput_view(session->buffer, &length);
  HTHead_requestLine(view, length, line, sizeof line);
  char peer[16];
  HTAddr_toText(&session->conn.peer, peer);
  HTTimer_errorLine(HT_MSG_INPUT_TIMEOUT, peer, line);
}

int HTSelect_stats(int thread, HTSelectStats* out) {
  if (!out || thread < 0 || thread >= g_count.load()) return -1;
  SelectThread& t = g_threads[thread];
  out->passes = t.passes.load();
  out->wakeSent = t.wakeSent.load();
  out->wakeRead = t.wakeRead.load();
  {
    std::lock_guard<std::mutex> g(t.w);
    out->watched = watchedCount(t);
  }
  out->inService = t.inService.load(std::memory_order_relaxed);
  return 0;
}
