// Origin connections of the fetch: hooks, URL parts, connecting (directly,
// to a proxy or through SOCKS 4), the pool of kept connections, and reads
// and writes bounded by the read time-out.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/program.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "corvlib/trace.h"
#include "fetch_private.h"

namespace corv_fetch {

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_PROXY;

// Serializes the functions that install hooks, so replacing the whole table and changing single
// members cannot interleave.
std::mutex g_hookLock;
HTFetchHooks g_hooks{};

// A kept connection and when it stops being usable (monotonic ms).
struct Idle {
  HTSocket* sock;
  int64_t until;
};

// What a client connection's slot holds: the socket and its pool key.
struct Bound {
  HTSocket* sock;
  std::string key;
};

// The lock guards both maps and the count. Sockets are taken out under it and closed after it is
// dropped, so a slow close holds nobody up. count covers the idle entries of all keys; bound
// connections are not in it.
struct Pool {
  std::mutex lock;
  std::unordered_map<std::string, std::vector<Idle>> idle;
  int count = 0;
  // Keyed by the slot (a client connection's record, reused for the next
  // connection), so the map stays as small as the session pool.
  std::unordered_map<HTSocket**, Bound> bound;
};

// Allocated on first use and not deleted, so a thread still releasing connections at process exit
// does not meet a destroyed pool.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// The timer hook must drop the descriptor before the close, because the system may give the same
// number to another socket right after. The final call balances HTConn_outboundUp in connectTo. A
// null socket is ignored.
void closeSocket(LTHD* lthd, HTSocket* sock) {
  if (!sock) return;
  int fd = sock->fd;
  if (fd >= 0 && hooks().socketTimer) hooks().socketTimer(nullptr, &fd, lthd);
  HTSocket_close(sock, __FILE__, __LINE__, lthd);
  HTConn_outboundDown();
}

// A kept connection the origin has closed (or written to unasked) is no
// longer usable.
bool stillOpen(HTSocket* sock) {
  // The zero time-out only looks. End of stream and stray bytes both show as readable, and a poll
  // error counts as not open too.
  pollfd p{sock->fd, POLLIN, 0};
  int r = poll(&p, 1, 0);
  return r == 0;
}

// Returns 0 on time-out, a negative value on error and a positive one when ready. An interrupted
// wait starts again with the full time-out, so signals can stretch it; -1 waits without limit.
int waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Closes the kept connections whose idle time ran out, of every server, at
// most once a second (a server that is never asked again keeps none).
void sweepExpired(LTHD* lthd) {
  static std::atomic<int64_t> lastSweep{0};
  int64_t now = HTTime_monotonicMs();
  int64_t last = lastSweep.load(std::memory_order_relaxed);
  // The exchange picks one thread per round: of two that read the same last value, the loser finds
  // it changed and returns.
  if (now - last < 1000 || !lastSweep.compare_exchange_strong(last, now)) return;
  std::vector<HTSocket*> expired;
  {
    std::lock_guard<std::mutex> g(pool().lock);
    for (auto it = pool().idle.begin(); it != pool().idle.end();) {
      std::vector<Idle>& list = it->second;
      // Compacts the list in place: of A, B, C with B expired, A stays at 0, C moves to 1 and the
      // resize to 2 drops the tail. Order is kept, so the newest entry stays at the back, where
      // takeKept looks.
      size_t kept = 0;
      for (Idle& e : list) {
        if (e.until < now) {
          expired.push_back(e.sock);
        } else {
          list[kept++] = e;
        }
      }
      list.resize(kept);
      it = list.empty() ? pool().idle.erase(it) : std::next(it);
    }
    pool().count -= static_cast<int>(expired.size());
  }
  for (HTSocket* s : expired) {
    // These sockets left the socket timer when releaseConn kept them, so closeSocket and its hook
    // call are not needed.
    HTSocket_close(s, __FILE__, __LINE__, lthd);
    HTConn_outboundDown();
  }
}

// Seconds to poll milliseconds: 30 gives 30000, 0 or less gives -1 (no limit), and anything above
// 2000000 is held at 2000000000 so the product stays within an int.
int msOf(int seconds) { return seconds > 0 ? (seconds > 2000000 ? 2000000000 : seconds * 1000) : -1; }

}  // namespace

const HTFetchHooks& hooks() { return g_hooks; }

// The defaults go in first, so the settings hook sees a filled structure and can leave alone what
// it does not want to change.
HTFetchSettings settingsOf(LTHD* lthd) {
  HTFetchSettings s{};
  s.readTimeout = HTLib_timerDefault();
  s.persistent = HTLib_isServer();
  s.idleTimeout = 10;
  if (hooks().settings) hooks().settings(lthd, &s);
  return s;
}

// Expects a lower-case scheme. 0 means unknown, which parseUrl accepts only if the URL names a
// port itself.
int defaultPort(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "gopher") return 70;
  return 0;
}

bool parseUrl(const char* url, FetchUrl* out) {
  if (!url) return false;
  const char* colon = strstr(url, "://");
  if (!colon || colon == url) return false;
  FetchUrl u;
  u.scheme.assign(url, static_cast<size_t>(colon - url));
  for (char& c : u.scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const char* auth = colon + 3;
  size_t authLen = strcspn(auth, "/?#");
  std::string authority(auth, authLen);
  const char* rest = auth + authLen;
  // The last '@' separates the user part, so a password may hold an '@' itself.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    authority.erase(0, at + 1);
    size_t c = userinfo.find(':');
    u.user = userinfo.substr(0, c);
    if (c != std::string::npos) u.password = userinfo.substr(c + 1);
    HTUnEscape(u.user.data());
    // The unescaping works in place, so the string is cut back to its new terminator.
    u.user.resize(strlen(u.user.c_str()));
    HTUnEscape(u.password.data());
    u.password.resize(strlen(u.password.c_str()));
  }
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    // A bracketed host may contain colons: "[::1]:8080" gives host "::1" and port 8080. Only ':'
    // may follow the bracket.
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portText = authority.substr(close + 2);
    }
  } else {
    size_t c = authority.rfind(':');
    u.host = authority.substr(0, c);
    if (c != std::string::npos) portText = authority.substr(c + 1);
  }
  if (u.host.empty()) return false;
  for (char& c : u.host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  u.port = defaultPort(u.scheme);
  if (!portText.empty()) {
    long p = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return false;
      p = p * 10 + (c - '0');
      // Checked after each digit, so a long run of digits fails before it can overflow. Port 0 is
      // refused below, while "host:" with nothing after the colon takes the default port.
      if (p > 65535) return false;
    }
    if (p == 0) return false;
    u.port = static_cast<int>(p);
  }
  if (u.port == 0) return false;
  // The path is made to start with '/', which the ftp client relies on when it strips the first
  // character: "" and "#top" become "/", and "?q=1" becomes "/?q=1".
  u.path = *rest == '#' ? "/" : rest;
  size_t hash = u.path.find('#');
  if (hash != std::string::npos) u.path.resize(hash);
  if (u.path.empty() || u.path[0] != '/') u.path.insert(0, "/");
  *out = std::move(u);
  return true;
}

// Two requests may share a connection only if their keys are equal. A proxy connection can carry
// requests for different destinations, so its key leaves the destination out; a SOCKS tunnel leads
// to one destination and names it, as in "socks gate:1080 tls shop:443". The tls mark keeps
// encrypted and plain connections apart.
std::string connKey(const HTRoute& route, const FetchUrl& url) {
  std::string dest = url.host + ":" + std::to_string(url.port);
  switch (route.kind) {
    case HT_ROUTE_PROXY: return "proxy " + std::string(route.host) + ":" + std::to_string(route.port);
    case HT_ROUTE_SOCKS:
      return "socks " + std::string(route.host) + ":" + std::to_string(route.port) +
             (url.scheme == "https" ? " tls " : " ") + dest;
    default: return (url.scheme == "https" ? "tls " : "direct ") + dest;
  }
}

// On true the caller holds conn->sock until releaseConn; on false it has to connect. With shared
// false only the client connection's own slot is tried.
bool takeKept(LTHD* lthd, const std::string& key, bool shared, const HTFetchSettings&, OriginConn* conn) {
  // The client connection's own origin connection comes first: an
  // authentication bound to it must go on over it.
  if (HTSocket** slot = hooks().boundSlot ? hooks().boundSlot(lthd) : nullptr) {
    HTSocket* sock = *slot;
    bool match = false;
    if (sock) {
      std::lock_guard<std::mutex> g(pool().lock);
      auto it = pool().bound.find(slot);
      // Both socket and key must agree, since a map entry stays behind after its connection has
      // left the slot, and the slot's connection may lead to another destination.
      match = it != pool().bound.end() && it->second.sock == sock && it->second.key == key;
    }
    if (match) {
      *slot = nullptr;
      if (stillOpen(sock)) {
        conn->sock = sock;
        conn->key = key;
        conn->reused = conn->bound = true;
        int fd = sock->fd;
        if (hooks().socketTimer) hooks().socketTimer(&fd, nullptr, lthd);
        HTTRACE(kTrace, "Origin...... reusing the client connection's own connection %d to %s.\n", fd, key.c_str());
        return true;
      }
      closeSocket(lthd, sock);
    }
  }
  if (!shared) return false;
  sweepExpired(lthd);
  int64_t now = HTTime_monotonicMs();
  Pool& p = pool();
  for (;;) {
    Idle e{nullptr, 0};
    {
      std::lock_guard<std::mutex> g(p.lock);
      auto it = p.idle.find(key);
      if (it == p.idle.end() || it->second.empty()) return false;
      // Popped under the lock, so no other thread can pick the same socket; the checks and a
      // possible close then run unlocked.
      e = it->second.back();
      it->second.pop_back();
      p.count -= 1;
    }
    // The most recently kept connection first; one the origin closed or
    // that idled too long is dropped and the next one tried.
    if (e.until >= now && stillOpen(e.sock)) {
      conn->sock = e.sock;
      conn->key = key;
      conn->reused = true;
      int fd = e.sock->fd;
      if (hooks().socketTimer) hooks().socketTimer(&fd, nullptr, lthd);
      HTTRACE(kTrace, "Origin...... reusing kept connection %d to %s.\n", fd, key.c_str());
      return true;
    }
    HTTRACE(kTrace, "Origin...... kept connection to %s expired or closed.\n", key.c_str());
    HTSocket_close(e.sock, __FILE__, __LINE__, lthd);
    HTConn_outboundDown();
  }
}

// Returns 0 with an open, blocking socket in conn, or an HT_LOAD_ code with nothing left open. It
// does not set conn->key, which releaseConn needs if the connection is to be kept.
int connectTo(LTHD* lthd, const char* host, int port, const HTFetchSettings& settings, OriginConn* conn) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // A dotted IPv4 address skips the resolver. For a name, the first IPv4 address found is the only
  // one tried.
  if (inet_pton(AF_INET, host, &to.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
      HTTRACE(kTrace, "Origin...... cannot resolve \"%s\".\n", host);
      return HT_LOAD_UNRESOLVED;
    }
    to.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  HTSocket* sock = HTSocket_create(AF_INET, SOCK_STREAM, IPPROTO_TCP, __FILE__, __LINE__, lthd);
  if (!sock) return HT_LOAD_CONNECT;
  HTConn_outboundUp();
  int fd = sock->fd;
  // A failed bind is only traced; the connect goes on with the address the system picks.
  if (HTSocket_bindSource(sock, settings.sourceAddress) != 0) {
    HTTRACE(kTrace, "Origin...... cannot bind the outgoing source address: %s.\n", strerror(errno));
  }
  // Non-blocking just for the connect, so that poll can bound the wait; the saved flags are
  // restored below with blocking mode on.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err == EINPROGRESS) {
    // Without a connect time-out the read time-out applies, and if that is not positive either,
    // the wait has no limit.
    int timeout = settings.connectTimeout > 0 ? settings.connectTimeout : settings.readTimeout;
    int r = waitFor(fd, POLLOUT, msOf(timeout));
    if (r == 0) {
      err = ETIMEDOUT;
    } else {
      // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  if (err != 0) {
    HTTRACE(kTrace, "Origin...... connect to %s:%d failed: %s.\n", host, port, strerror(err));
    HTSocket_close(sock, __FILE__, __LINE__, lthd);
    HTConn_outboundDown();
    return err == ETIMEDOUT ? HT_LOAD_TIMEOUT : HT_LOAD_CONNECT;
  }
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (settings.readTimeout > 0) {
    // A write to an origin that stops reading fails after the read time-out,
    // and so does a read inside a TLS record that stops coming (plain reads
    // wait in poll and never block).
    timeval tv{settings.readTimeout, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sock->peer = to;
  conn->sock = sock;
  conn->peer = to;
  conn->reused = false;
  if (hooks().socketTimer) hooks().socketTimer(&fd, nullptr, lthd);
  touch(lthd);
  HTTRACE(kTrace, "Origin...... connected to %s:%d (socket %d).\n", host, port, fd);
  return 0;
}

// Asks the SOCKS server already connected in conn for a tunnel to host:port. The destination is
// looked up here because this request form carries an IPv4 address, not a name.
int socks4Handshake(LTHD* lthd, OriginConn* conn, const char* host, int port, const char* user,
                    const HTFetchSettings& settings) {
  in_addr dest{};
  if (HTHost_lookup(host, &dest) != 0) return HT_LOAD_UNRESOLVED;
  // Version 4, command 1 (connect), port at offset 2, address at 4, then the user id with its
  // terminator at 8. An id of at most 63 bytes makes 72 bytes, which fits the 73.
  unsigned char request[9 + 64] = {4, 1};
  uint16_t p = htons(static_cast<uint16_t>(port));
  memcpy(request + 2, &p, 2);
  memcpy(request + 4, &dest, 4);
  const char* id = user && *user ? user : "nobody";
  size_t idLen = strnlen(id, 63);
  memcpy(request + 8, id, idLen);
  request[8 + idLen] = 0;
  if (!writeAll(lthd, conn, reinterpret_cast<const char*>(request), 9 + idLen)) return HT_LOAD_CONNECT;
  // The reply is exactly 8 bytes; what follows belongs to the destination.
  unsigned char reply[8];
  size_t got = 0;
  while (got < sizeof reply) {
    // Asks for no more than the missing bytes, as the reply may arrive in pieces: after 3 bytes it
    // reads up to 5. Bytes read beyond it would be lost to the later reader.
    long n = readSome(lthd, conn, reinterpret_cast<char*>(reply) + got, sizeof reply - got, settings, nullptr);
    if (n == kTimedOut) return HT_LOAD_TIMEOUT;
    if (n <= 0) return HT_LOAD_CONNECT;
    got += static_cast<size_t>(n);
  }
  // A granted request is answered with a zero byte and then code 90.
  if (reply[0] != 0 || reply[1] != 90) {
    HTTRACE(kTrace, "SOCKS....... server refused %s:%d (code %d).\n", host, port, reply[1]);
    return HT_LOAD_CONNECT;
  }
  return 0;
}

// Takes the socket out of conn at once, so a second call on the same conn does nothing. The socket
// then goes to the client's slot, to the shared pool, or is closed.
void releaseConn(LTHD* lthd, OriginConn* conn, bool keep, bool bind, const HTFetchSettings& settings) {
  HTSocket* sock = conn->sock;
  conn->sock = nullptr;
  if (!sock) return;
  int fd = sock->fd;
  HTSocket** slot = bind && hooks().boundSlot ? hooks().boundSlot(lthd) : nullptr;
  if (keep && slot) {
    // Kept for this client connection only: its authentication is bound to
    // the connection, so no other client may ride on it.
    if (hooks().socketTimer) hooks().socketTimer(nullptr, &fd, lthd);
    // The slot holds one connection, so a different one still in it is closed before being
    // replaced.
    if (*slot && *slot != sock) closeSocket(lthd, *slot);
    *slot = sock;
    {
      std::lock_guard<std::mutex> g(pool().lock);
      pool().bound[slot] = Bound{sock, conn->key};
    }
    HTTRACE(kTrace, "Origin...... connection %d kept for this client connection.\n", fd);
    return;
  }
  if (slot && *slot == sock) *slot = nullptr;
  if (!keep || !settings.persistent) {
    closeSocket(lthd, sock);
    return;
  }
  if (hooks().socketTimer) hooks().socketTimer(nullptr, &fd, lthd);
  sweepExpired(lthd);
  Pool& p = pool();
  // An idle time of 0 or less counts as 10 seconds. The widening comes before the multiplication,
  // so large settings do not overflow.
  int64_t until =
      HTTime_monotonicMs() + static_cast<int64_t>(settings.idleTimeout > 0 ? settings.idleTimeout : 10) * 1000;
  {
    std::lock_guard<std::mutex> g(p.lock);
    std::vector<Idle>& list = p.idle[conn->key];
    // A limit of 0 or less means no limit. When the list is full, sock stays set and is closed
    // after the lock is released.
    if (settings.maxIdlePerServer <= 0 || static_cast<int>(list.size()) < settings.maxIdlePerServer) {
      list.push_back(Idle{sock, until});
      p.count += 1;
      sock = nullptr;
    }
  }
  if (sock) {
    HTSocket_close(sock, __FILE__, __LINE__, lthd);
    HTConn_outboundDown();
  }
}

// Returns the bytes read, 0 at end of stream, kTimedOut or kFailed. What is already there is taken
// without waiting; otherwise the chain is flushed and one bounded wait follows.
long readSome(LTHD* lthd, OriginConn* conn, char* buf, size_t len, const HTFetchSettings& settings,
              HTRespStream* chain) {
  HTSocket* s = conn->sock;
  if (!s || s->fd < 0) return kFailed;
  bool plain = s->io == HTSocket_plainIo();
  if (plain) {
    for (;;) {
      ssize_t n = recv(s->fd, buf, len, MSG_DONTWAIT);
      if (n >= 0) {
        if (n > 0) touch(lthd);
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        s->lastError = errno;
        return kFailed;
      }
      break;
    }
  } else if (s->io->pending(s) > 0) {
    // Bytes the transport has already taken off the socket would not wake poll, so they are read
    // before any wait.
    long n = HTSocket_read(s, buf, len);
    if (n > 0) touch(lthd);
    return n < 0 ? kFailed : n;
  }
  // Nothing there yet: the client gets what the chain holds, then wait.
  if (chain) HTRespStream_message(chain, HTMSG_FLUSH, nullptr);
  // The two hooks bracket the wait alone, not the read after it.
  if (hooks().serverReadStart) hooks().serverReadStart(lthd);
  int r = waitFor(s->fd, POLLIN, msOf(settings.readTimeout));
  if (hooks().serverReadStop) hooks().serverReadStop(lthd);
  if (r == 0) return kTimedOut;
  // The request's own time-out may have struck during the wait; it wins even if data has arrived.
  if (lthd && lthd->HTRequestTimeout) return kTimedOut;
  long n = HTSocket_read(s, buf, len);
  if (n > 0) touch(lthd);
  if (n < 0) {
    // On a non-plain socket the receive time-out set in connectTo shows up as EAGAIN, which is
    // reported as a time-out, not as a failure.
    bool late = (lthd && lthd->HTRequestTimeout) || (!plain && (errno == EAGAIN || errno == EWOULDBLOCK));
    return late ? kTimedOut : kFailed;
  }
  return n;
}

bool writeAll(LTHD* lthd, OriginConn* conn, const char* data, size_t len) {
  if (!conn->sock) return false;
  long n = HTSocket_writeAll(conn->sock, data, len);
  if (n < 0) return false;
  touch(lthd);
  return true;
}

// Called after a connect and after bytes have moved, so HTLastActivity stands still while a peer
// is silent.
void touch(LTHD* lthd) {
  if (lthd) lthd->HTLastActivity = HTTime_now();
}

}  // namespace corv_fetch

using namespace corv_fetch;

// Replaces the whole table, so hooks set earlier through the two functions below are lost unless h
// carries them. Null clears all hooks.
void HTFetch_setHooks(const HTFetchHooks* h) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_hooks = h ? *h : HTFetchHooks{};
}

void HTSocket_setTimerHook(void (*hook)(int* add, int* remove, LTHD* lthd)) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_hooks.socketTimer = hook;
}

void HTLib_setServerReadTimer(void (*start)(LTHD*), void (*stop)(LTHD*)) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_hooks.serverReadStart = start;
  g_hooks.serverReadStop = stop;
}

int HTFetch_idleConnections(void) {
  std::lock_guard<std::mutex> g(pool().lock);
  return pool().count;
}

// Empties the shared pool only; connections bound to a client connection stay. The sockets are
// collected first and closed outside the lock.
void HTFetch_closeIdle(void) {
  std::vector<HTSocket*> all;
  {
    std::lock_guard<std::mutex> g(pool().lock);
    for (auto& entry : pool().idle) {
      for (Idle& e : entry.second) all.push_back(e.sock);
    }
    pool().idle.clear();
    pool().count = 0;
  }
  for (HTSocket* s : all) {
    HTSocket_close(s, __FILE__, __LINE__, nullptr);
    HTConn_outboundDown();
  }
}
