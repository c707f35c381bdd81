// Select threads: per thread a watched list (mutex W), a ready list (the
// thread's own), an in-service list (mutex S), and a loopback TCP pair whose
// read end is watched with the sockets so that other threads can wake a
// blocked pass with one '@' byte.
//
// The select loop's Linux form is an epoll set per thread. A connection's
// socket joins the set once, edge-triggered, when the connection is added,
// and stays until the connection is removed: moving a connection between
// the lists costs no system call, and a pass costs the sockets that became
// ready, not every socket watched. Data that arrives while a connection is
// in service is noted on its entry; when its worker puts it back, a noted
// entry is looked at once more and, if data is waiting, handed straight to
// the pool again. New connections wake a blocked pass, so that their idle
// time is taken into the pass's wait at once. The idle times are checked
// by a walk of the watched list at most once a second, and a pass waits at
// most a second.
//
// An event names its entry by descriptor and entry number; it is matched
// back through the thread's table of entries by descriptor, so an event
// left over from an entry that has gone (removed, or its descriptor closed
// and reused) finds nothing or a different number and is dropped.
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
#include <condition_variable>
#include <mutex>
#include <vector>

#include "corvlib/httime.h"
#include "corvlib/marks.h"
#include "corvlib/trace.h"
#include "server/proxy/connections/conn_settings.h"
#include "server/runtime/socket_objects.h"
#include "server/runtime/thread_registry.h"
#include "server/utils/session.h"
#include "server/utils/session_pool.h"

enum HTConnWhere { kNowhere = 0, kWatched = 1, kReady = 2, kInService = 3 };

struct HTConnEntry {
  uint32_t mark;  // kEntryMark from addConnection until removeConnection frees it
  HTConnEntry* prev;
  HTConnEntry* next;
  HTConnCallback callback;
  SessionInfo* session;
  int descriptor;
  int64_t added;  // HTTime_now seconds
  int timeout;    // seconds
  int expired;
  int thread;              // index of its select thread (fixed)
  std::atomic<int> where;  // HTConnWhere; written under the lock of the list it joins
  uint32_t number;         // the entry's number in its thread's epoll set (fixed)
  bool dataSeen;           // data arrived while it was not watched (W)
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
  std::mutex w;  // watched list, table, blocked and kicked
  EntryList watched;
  bool blocked = false;
  bool kicked = false;
  EntryList ready;  // the thread's own
  std::mutex s;     // in-service list
  EntryList inService;
  SocketObject* writeEnd = nullptr;
  std::atomic<SocketObject*> readEnd{nullptr};
  std::atomic<int> writePort{0};   // local port of the write end (host order)
  int epoll = -1;                  // the thread's epoll set
  std::vector<HTConnEntry*> byFd;  // entries by descriptor / thread count (W)
  uint32_t numbers = 0;            // entry numbers handed out (W)
  int64_t lastWalk = 0;            // second of the last idle-time walk
  std::vector<epoll_event> events;
  std::atomic<long> passes{0};
  std::atomic<long> wakeSent{0};
  std::atomic<long> wakeRead{0};
};

SelectThread* g_threads = nullptr;
std::atomic<int> g_count{0};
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
  ev.events = EPOLLIN | EPOLLPRI | EPOLLET;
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

void toReadyLocked(SelectThread& t, HTConnEntry* e) {
  t.watched.unlink(e);
  e->dataSeen = false;
  e->where = kReady;
  t.ready.pushTail(e);
  HTTRACE(kTrace, "Added socket:%d arg:%p to ready List\n", e->descriptor, static_cast<void*>(e->session));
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

// One pass: wait for events, move the ready entries to the ready list, and
// once a second the expired ones. 0, or -1 when the pass failed (it is
// simply repeated).
int selectOnce(SelectThread& t) {
  const int readFd = sockFd(t.readEnd.load());
  {
    std::lock_guard<std::mutex> g(t.w);
    t.blocked = true;
    HTTRACE(kTrace, "t%d select total %d/%d sockets.\n", t.index, t.watched.count, HT_SELECT_MAX_SOCKETS);
  }
  int rc = epoll_wait(t.epoll, t.events.data(), static_cast<int>(t.events.size()), kPassWaitMs);
  if (rc < 0 && errno != EINTR) {
    fprintf(stderr, "t%d select() failed; maxsock %d, tv.tv_sec %d.  error %d.\n", t.index, t.watched.count,
            kPassWaitMs / 1000, errno);
    std::lock_guard<std::mutex> g(t.w);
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
    if (e->where != kWatched) {
      e->dataSeen = true;  // its worker looks again when it puts it back
      continue;
    }
    const uint32_t events = t.events[static_cast<size_t>(k)].events;
    if (events & (EPOLLERR | EPOLLHUP)) {
      HTTRACE(kTrace, "select indicates exception on socket %d.\n", e->descriptor);
    } else {
      HTTRACE(kTrace, "Select thread:%d - select indicates read on socket %d.\n", t.index, e->descriptor);
    }
    toReadyLocked(t, e);
  }
  const int64_t now = HTTime_now();
  if (now != t.lastWalk) {
    t.lastWalk = now;
    const int shift = loadShift();
    for (HTConnEntry* e = t.watched.head; e;) {
      HTConnEntry* next = e->next;
      if (now - e->added >= (e->timeout >> shift)) {
        HTTRACE(kTrace, "Select thread:%d - timeout on socket %d: %d >= %d.\n", t.index, e->descriptor,
                static_cast<int>(now - e->added), e->timeout >> shift);
        e->expired = 1;
        toReadyLocked(t, e);
      }
      e = next;
    }
  }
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
      // Once on the in-service list the entry belongs to whoever serves the
      // connection, so everything the call needs is read first.
      HTConnCallback callback = e->callback;
      SessionInfo* session = e->session;
      int expired = e->expired;
      int descriptor = e->descriptor;
      {
        std::lock_guard<std::mutex> g(t.s);
        e->where = kInService;
        t.inService.pushHead(e);
      }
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

int addConnection(int descriptor, HTConnCallback callback, SessionInfo* session, int timeout) {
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
  if (session) session->connEntry = e;
  std::unique_lock<std::mutex> g(t.w);
  e->where = kWatched;
  t.watched.pushHead(e);
  enterLocked(t, e);
  HTTRACE(kTrace, "Accept thread:%d Added new connection socket:%d \t argP:%p\n", t.index, descriptor,
          static_cast<void*>(session));
  return wake(t, g);
}

int readdConnection(SessionInfo* session, int timeout) {
  HTConnEntry* e = entryOf(session, "readdConnection");
  const int descriptor = e ? e->descriptor : -1;
  if (!e || g_count.load() == 0) {
    HTTRACE(kTrace, "Can't find socket %d in service queue\n", descriptor);
    return -1;
  }
  SelectThread& t = g_threads[e->thread];
  {
    std::lock_guard<std::mutex> g(t.s);
    if (e->where != kInService) {
      HTTRACE(kTrace, "Can't find socket %d in service queue\n", descriptor);
      return -1;
    }
    t.inService.unlink(e);
    e->where = kNowhere;
  }
  e->expired = 0;
  e->added = HTTime_now();
  e->timeout = timeout;
  // Its socket stays in the epoll set: a blocked pass sees new data on it
  // once it is watched, and its idle time is taken up by the walk of the
  // watched list. Data noted while it was away is looked for once more; if
  // it is there, the connection goes straight back to the pool.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(t.w);
      if (!e->dataSeen) {
        e->where = kWatched;
        t.watched.pushHead(e);
        HTTRACE(kTrace, "Thread %d: Re-adding socket:%d\n", t.index, descriptor);
        return 0;
      }
      e->dataSeen = false;
    }
    pollfd p{descriptor, POLLIN | POLLPRI, 0};
    if (poll(&p, 1, 0) > 0) break;
  }
  {
    std::lock_guard<std::mutex> g(t.s);
    e->where = kInService;
    t.inService.pushHead(e);
  }
  HTTRACE(kTrace, "Calling dispatch function socket=%d seq = %lu\n", descriptor,
          static_cast<unsigned long>(session->sequence));
  if (e->callback) e->callback(session, 0);
  return 0;
}

int removeConnection(SessionInfo* session) {
  HTConnEntry* e = entryOf(session, "removeConnection");
  HTTRACE(kTrace, "> removeConnection %d\n", e ? e->descriptor : -1);
  if (!e || g_count.load() == 0) {
    HTTRACE(kTrace, "< removeConnection -1\n");
    return -1;
  }
  SelectThread& t = g_threads[e->thread];
  bool found = false;
  {
    std::lock_guard<std::mutex> g(t.s);
    if (e->where == kInService) {
      t.inService.unlink(e);
      found = true;
    }
  }
  {
    std::lock_guard<std::mutex> g(t.w);
    if (!found && e->where == kWatched) {
      t.watched.unlink(e);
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

int HTSelect_stats(int thread, HTSelectStats* out) {
  if (!out || thread < 0 || thread >= g_count.load()) return -1;
  SelectThread& t = g_threads[thread];
  out->passes = t.passes.load();
  out->wakeSent = t.wakeSent.load();
  out->wakeRead = t.wakeRead.load();
  {
    std::lock_guard<std::mutex> g(t.w);
    out->watched = t.watched.count;
  }
  {
    std::lock_guard<std::mutex> g(t.s);
    out->inService = t.inService.count;
  }
  return 0;
}
