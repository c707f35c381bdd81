// Socket objects: pool, remembered options, SOCKS 4 connects, address text
// and the host-name cache.
#include "server/runtime/socket_objects.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "server/runtime/rt_list.h"

namespace {

// Wraps sockets in pooled objects that outlive any single descriptor: sockClose keeps family,
// type, protocol and options, and a later bind or connect reopens the socket from them. Opening
// replays the options and, with a TLS context, attaches a session through the installed
// operations; sends and receives then go through that session. While SOCKS servers are listed,
// IPv4 connects are routed through them. This structure's lock guards the free list, the blocks
// and the SOCKS list, while the SOCKS user and the host-name cache have locks of their own. Errors
// are left in the object's lastError.
struct Pool {
  std::mutex lock;
  std::vector<SocketObject*> free;    // most recently released last
  std::vector<SocketObject*> blocks;  // each SOCK_POOL_BLOCK objects
  std::vector<in_addr> socksServers;  // most recently successful first
};

Pool& pool() {
  static Pool* p = new Pool;  // lives for the process: objects may outlive static destructors
  return *p;
}

// Buffer sizes for datagram sockets opened from now on; 0 keeps the system's default.
std::atomic<int> g_dgramSend{0};
std::atomic<int> g_dgramReceive{0};
// Each user loads the pointer once into a local, so its NULL test and its call see the same table
// even if sockSetTlsOps runs in between.
std::atomic<const SockTlsOps*> g_tls{nullptr};

std::mutex g_userLock;
char g_socksUser[SOCK_SOCKS_USER_MAX + 1] = "";

struct HostCache {
  std::mutex lock;
  std::string name;
  std::string domain;
  in_addr address{};
};

// Never destroyed, like the pool, so it can still be used while static destructors run.
HostCache& hostCache() {
  static HostCache* h = new HostCache;
  return *h;
}

// The loop may take NULL for the end because sockSetOpt stores no NULL elements. One free per
// option is enough, as its value sits in the same allocation.
void freeOptions(SocketObject* obj) {
  if (!obj->options) return;
  while (void* o = listPopFront(obj->options)) free(o);
  listDelete(obj->options);
  obj->options = nullptr;
}

// Applies the remembered options, in the order they were set, to the
// object's new socket.
void replayOptions(SocketObject* obj) {
  if (!obj->options) return;
  // listFirstNode takes no lock of its own, so it is held here for the whole walk.
  listLock(obj->options);
  for (RtListNode* n = listFirstNode(obj->options); n; n = n->next) {
    const auto* o = static_cast<const SocketOption*>(n->element);
    // Results are ignored: an option the new socket refuses neither stops the others nor changes
    // lastError. An option set twice is replayed twice, and the later value wins.
    setsockopt(obj->socket, o->level, o->option, o->value, o->length);
  }
  listUnlock(obj->options);
}

// Clears the pointer as well, so that later sends and receives no longer take the TLS path.
void tlsDrop(SocketObject* obj) {
  const SockTlsOps* tls = g_tls.load();
  if (obj->tlsSession && tls) tls->sessionFree(obj->tlsSession);
  obj->tlsSession = nullptr;
}

// A TLS session for the open socket of obj; false (error kept) when none can
// be made.
bool tlsAttach(SocketObject* obj, void* context) {
  const SockTlsOps* tls = g_tls.load();
  if (!tls) {
    obj->lastError = EPROTONOSUPPORT;
    return false;
  }
  obj->tlsSession = tls->sessionNew(context, obj);
  if (!obj->tlsSession) {
    obj->lastError = EPROTO;
    return false;
  }
  return true;
}

// Handshake of the object's TLS session, if any; false (error kept) on failure.
bool tlsHandshake(SocketObject* obj, int server) {
  // Plain sockets pass as successful, which lets the connect path call this without asking first.
  if (!obj->tlsSession) return true;
  const SockTlsOps* tls = g_tls.load();
  int rc = tls ? tls->handshake(obj->tlsSession, server) : EPROTONOSUPPORT;
  if (rc != 0) {
    obj->lastError = rc;
    return false;
  }
  return true;
}

// Reopens a closed object with the family, type and protocol of its last sockOpen; an open one is
// left as it is.
bool ensureOpen(SocketObject* obj) {
  if (obj->socket >= 0) return true;
  return sockOpen(obj, obj->family, obj->type, obj->protocol) == 1;
}

long plainSend(SocketObject* obj, const void* data, size_t len, int flags) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // would end the process by default. A call interrupted before sending anything is repeated.
    n = send(obj->socket, data, len, flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  obj->lastError = n < 0 ? errno : 0;
  return n;
}

// The flags of a plain send have no counterpart in the TLS operations, so this path takes none.
long sendPiece(SocketObject* obj, const void* data, size_t len) {
  if (obj->tlsSession) {
    const SockTlsOps* tls = g_tls.load();
    long n = tls ? tls->send(obj->tlsSession, data, len) : -1;
    obj->lastError = tls ? tls->lastError(obj->tlsSession) : EPROTONOSUPPORT;
    return n;
  }
  return plainSend(obj, data, len, 0);
}

// Parses up to `limit` decimal digits' worth of a number; the value is kept
// modulo `mod`. Returns the position after the digits, or NULL without any.
const char* number(const char* p, unsigned mod, unsigned* out) {
  unsigned v = 0;
  const char* start = p;
  while (*p >= '0' && *p <= '9') {
    // Reducing at each digit keeps the value from overflowing, however many digits follow: with
    // mod 65536 the intermediate result is at most 655359.
    v = (v * 10 + static_cast<unsigned>(*p - '0')) % mod;
    ++p;
  }
  if (p == start) return nullptr;
  *out = v;
  return p;
}

// The caller holds the cache's lock. If gethostname fails the name stays empty, so the next query
// tries again; if only the lookup fails, the plain host name is used.
void fillHostCache(HostCache& h) {
  char name[512];
  if (gethostname(name, sizeof name) != 0) return;
  // gethostname may leave a truncated name without its NUL.
  name[sizeof name - 1] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  std::string official = name;
  if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
    if (res->ai_canonname && *res->ai_canonname) official = res->ai_canonname;
    // The cast holds because the hints ask for AF_INET results only.
    h.address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }
  h.name = official;
  size_t dot = official.find('.');
  // The domain is what follows the first dot: "db1.example.org" gives "example.org", and a name
  // without a dot gives an empty domain.
  h.domain = dot == std::string::npos ? std::string() : official.substr(dot + 1);
}

int copyOut(const std::string& text, char* out, size_t size) {
  // Text is never truncated: "host" needs a size of 5, and with less the result is 0 and the
  // buffer stays untouched.
  if (!out || size == 0 || text.empty() || text.size() >= size) return 0;
  memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

// One SOCKS 4 CONNECT of obj to target through server.
int socks4Connect(SocketObject* obj, const sockaddr_in* target, in_addr server, const char* user) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(SOCK_SOCKS_PORT);
  to.sin_addr = server;
  // Tells sockConnect to connect directly. Without it the connection to the SOCKS server would
  // itself be routed through the SOCKS list, without end.
  obj->throughSocks = 1;
  int ok = sockConnect(obj, reinterpret_cast<const sockaddr*>(&to));
  obj->throughSocks = 0;
  if (!ok) {
    // Closed so that the next server in the list starts on a fresh socket, which sockConnect opens
    // on demand.
    sockClose(obj);
    return 0;
  }
  unsigned char request[256] = {0};
  request[0] = 4;  // version
  request[1] = 1;  // CONNECT
  // Port and address are already in network order, as the request needs them, and are copied
  // unchanged.
  memcpy(request + 2, &target->sin_port, 2);
  memcpy(request + 4, &target->sin_addr, 4);
  size_t userLen = strlen(user);
  memcpy(request + 8, user, userLen);
  // 8 bytes of header, the user and its NUL, which the zeroed array supplies: "nobody" makes 15
  // bytes. The user must leave room for those 9 bytes in the request.
  long want = static_cast<long>(userLen + 9);
  bool granted = false;
  if (sockSendAll(obj, request, want) == want) {
    // The reply is exactly 8 bytes; anything after it already belongs to
    // the target's conversation, so no more than 8 are read.
    unsigned char reply[8];
    long got = 0;
    // A stream may deliver the reply in parts, so reading goes on until all 8 bytes are there or
    // the peer closes or fails.
    while (got < 8) {
      long n = sockRecv(obj, reply + got, 8 - got);
      if (n <= 0) break;
      got += n;
    }
    // In SOCKS 4 the reply's first byte is 0 and code 90 means the request was granted.
    granted = got == 8 && reply[0] == 0 && reply[1] == 90;
    if (!granted && got == 8) obj->lastError = ECONNREFUSED;
  }
  if (granted) granted = tlsHandshake(obj, 0);
  if (!granted) {
    // Saved because sockClose overwrites lastError. A peer that closes early leaves 0 there, which
    // is turned into ECONNREFUSED so that a failure still carries an error.
    int err = obj->lastError;
    sockClose(obj);
    obj->lastError = err ? err : ECONNREFUSED;
    return 0;
  }
  return 1;
}

// Tries the servers in order until one grants the connection. The list and the user are copied
// first, so no lock is held while waiting on the network. When all of them fail there is no direct
// attempt.
int connectViaSocks(SocketObject* obj, const sockaddr_in* target) {
  std::vector<in_addr> servers;
  {
    std::lock_guard<std::mutex> g(pool().lock);
    servers = pool().socksServers;
  }
  char user[SOCK_SOCKS_USER_MAX + 1];
  {
    std::lock_guard<std::mutex> g(g_userLock);
    snprintf(user, sizeof user, "%s", g_socksUser[0] ? g_socksUser : "nobody");
  }
  for (const in_addr& server : servers) {
    if (socks4Connect(obj, target, server, user)) {
      std::lock_guard<std::mutex> g(pool().lock);
      auto& list = pool().socksServers;
      // Searched again by address because the list may have changed during the connect. With
      // servers A, B, C and success through C, the order becomes C, A, B; a server removed
      // meanwhile is not put back.
      auto it = std::find_if(list.begin(), list.end(), [&](const in_addr& a) { return a.s_addr == server.s_addr; });
      if (it != list.end()) std::rotate(list.begin(), it, it + 1);
      return 1;
    }
  }
  return 0;
}

}  // namespace

// ---- pool and life cycle ----

void sockInit(void) { (void)pool(); }

// Frees the blocks whole, so every object ever handed out becomes invalid, released or not. The
// containers are emptied as well, and a later sockAlloc starts with a new block.
void sockShutdown(void) {
  Pool& p = pool();
  std::lock_guard<std::mutex> g(p.lock);
  for (SocketObject* block : p.blocks) {
    for (int i = 0; i < SOCK_POOL_BLOCK; ++i) {
      SocketObject* o = block + i;
      if (o->socket >= 0) close(o->socket);
      freeOptions(o);
    }
    free(block);
  }
  p.blocks.clear();
  p.free.clear();
  p.socksServers.clear();
}

SocketObject* sockAlloc(void) {
  Pool& p = pool();
  std::lock_guard<std::mutex> g(p.lock);
  if (p.free.empty()) {
    auto* block = static_cast<SocketObject*>(calloc(SOCK_POOL_BLOCK, sizeof(SocketObject)));
    if (!block) return nullptr;
    p.blocks.push_back(block);
    // Taken from the back, so the block's first object goes out first.
    for (int i = SOCK_POOL_BLOCK - 1; i >= 0; --i) {
      // calloc leaves 0, which is a valid descriptor; -1 marks an object as closed.
      block[i].socket = -1;
      p.free.push_back(block + i);
    }
  }
  SocketObject* obj = p.free.back();
  p.free.pop_back();
  return obj;
}

// The object is closed and reset before it enters the free list, because another thread may take
// it as soon as the lock is released. The caller must not use or release it again.
void sockRelease(SocketObject* obj) {
  if (!obj) return;
  sockClose(obj);
  freeOptions(obj);
  *obj = SocketObject{};
  obj->socket = -1;
  Pool& p = pool();
  std::lock_guard<std::mutex> g(p.lock);
  p.free.push_back(obj);
}

void sockDestroy(SocketObject* obj) { sockRelease(obj); }

int sockOpen(SocketObject* obj, int family, int type, int protocol) {
  if (!obj) return 0;
  if (obj->socket >= 0) sockClose(obj);
  // Stored before the socket is created, so that even after a failure ensureOpen can try again
  // with the same values.
  obj->family = family;
  obj->type = type;
  obj->protocol = protocol;
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    obj->lastError = errno;
    return 0;
  }
  obj->socket = fd;
  if (type == SOCK_DGRAM) {
    // Applied before the remembered options, so a buffer size set on this object overrides the
    // general one.
    int s = g_dgramSend.load(), r = g_dgramReceive.load();
    if (s) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s, sizeof s);
    if (r) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &r, sizeof r);
  }
  replayOptions(obj);
  if (obj->tlsContext && !tlsAttach(obj, obj->tlsContext)) {
    // sockClose stores its own result in lastError, so the TLS error is carried around it.
    int err = obj->lastError;
    sockClose(obj);
    obj->lastError = err;
    return 0;
  }
  return 1;
}

SocketObject* sockCreateSecure(void* context, int family, int type, int protocol) {
  SocketObject* obj = sockAlloc();
  if (!obj) return nullptr;
  // Must be set before sockOpen, which attaches the session from it. It survives there because a
  // new object is closed, so sockOpen does not call sockClose, which clears the context.
  obj->tlsContext = context;
  if (!sockOpen(obj, family, type, protocol)) {
    // The reason for the failure is lost with the object; callers only get NULL.
    sockRelease(obj);
    return nullptr;
  }
  return obj;
}

SocketObject* sockCreate(int family, int type, int protocol) {
  return sockCreateSecure(nullptr, family, type, protocol);
}

// Remembered options stay for the next open; only sockRelease drops them. lastError is overwritten
// with the result of close, so callers that need an earlier error save it first. A second call
// does nothing.
void sockClose(SocketObject* obj) {
  if (!obj || obj->socket < 0) return;
  // Ends the session while its descriptor is still open.
  tlsDrop(obj);
  obj->tlsContext = nullptr;
  obj->lastError = close(obj->socket) == 0 ? 0 : errno;
  obj->socket = -1;
}

int sockObjectSize(void) { return static_cast<int>(sizeof(SocketObject)); }

int sockPoolBlocks(void) {
  std::lock_guard<std::mutex> g(pool().lock);
  return static_cast<int>(pool().blocks.size());
}

int sockPoolFree(void) {
  std::lock_guard<std::mutex> g(pool().lock);
  return static_cast<int>(pool().free.size());
}

// Only the pointer is kept, so the table must stay valid for as long as sessions use it.
void sockSetTlsOps(const SockTlsOps* ops) { g_tls.store(ops); }

// ---- connection ----

int sockBind(SocketObject* obj, const struct sockaddr* addr) {
  if (!obj || !addr || !ensureOpen(obj)) return 0;
  // The length is fixed to that of an IPv4 address; addr must point to a full sockaddr_in.
  if (bind(obj->socket, addr, sizeof(sockaddr_in)) != 0) {
    obj->lastError = errno;
    return 0;
  }
  return 1;
}

int sockListen(SocketObject* obj, int backlog) {
  // Unlike sockBind and sockConnect, this does not open a closed object.
  if (!obj || obj->socket < 0) return 0;
  if (listen(obj->socket, backlog) != 0) {
    obj->lastError = errno;
    return 0;
  }
  return 1;
}

int sockConnect(SocketObject* obj, const struct sockaddr* addr) {
  if (!obj || !addr || !ensureOpen(obj)) return 0;
  bool viaSocks;
  {
    std::lock_guard<std::mutex> g(pool().lock);
    viaSocks = !pool().socksServers.empty();
  }
  // Only IPv4 targets go through SOCKS, since a SOCKS 4 request has room for just a 4-byte
  // address.
  if (viaSocks && !obj->throughSocks && addr->sa_family == AF_INET) {
    return connectViaSocks(obj, reinterpret_cast<const sockaddr_in*>(addr));
  }
  obj->lastError = 0;
  int rc;
  do {
    rc = connect(obj->socket, addr, sizeof(sockaddr_in));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The socket stays open here. On a non-blocking socket a connect under way also ends here,
    // returning 0 with EINPROGRESS in lastError and no handshake done.
    obj->lastError = errno;
    return 0;
  }
  if (!tlsHandshake(obj, 0)) {
    int err = obj->lastError;
    sockClose(obj);
    obj->lastError = err;
    return 0;
  }
  return 1;
}

SocketObject* sockAccept(SocketObject* listener, struct sockaddr* addr) {
  if (!listener || listener->socket < 0) return nullptr;
  // Allocated before accepting, so running out of memory leaves the connection in the listener's
  // queue.
  SocketObject* obj = sockAlloc();
  if (!obj) {
    listener->lastError = ENOMEM;
    return nullptr;
  }
  obj->family = listener->family;
  obj->type = listener->type;
  obj->protocol = listener->protocol;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd;
  do {
    fd = accept4(listener->socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    listener->lastError = errno;
    sockRelease(obj);
    return nullptr;
  }
  obj->socket = fd;
  // A full sockaddr_in is written, so addr must have room for one.
  if (addr) memcpy(addr, &peer, sizeof peer);
  if (listener->tlsContext) {
    obj->tlsContext = listener->tlsContext;
    if (!tlsAttach(obj, listener->tlsContext) || !tlsHandshake(obj, 1)) {
      // The new object goes back to the pool, so the listener is the only place where the caller
      // can find the error.
      listener->lastError = obj->lastError;
      sockRelease(obj);
      return nullptr;
    }
  }
  return obj;
}

// ---- data ----

long sockSendAll(SocketObject* obj, const void* data, long len) {
  if (!obj || obj->socket < 0 || len <= 0) return 0;
  const char* p = static_cast<const char*>(data);
  long total = 0;
  // Each piece may be sent only in part, and the next one starts where it stopped. A result below
  // len means a send failed or made no progress; lastError then tells about the last attempt.
  while (total < len) {
    long piece = std::min<long>(len - total, SOCK_SEND_PIECE);
    long n = sendPiece(obj, p + total, static_cast<size_t>(piece));
    if (n <= 0) break;
    total += n;
  }
  return total;
}

// One attempt that may send less than len. With a TLS session the flags are ignored.
long sockSend(SocketObject* obj, const void* data, long len, int flags) {
  if (!obj || obj->socket < 0 || len < 0) return -1;
  if (obj->tlsSession) return sendPiece(obj, data, static_cast<size_t>(len));
  return plainSend(obj, data, static_cast<size_t>(len), flags);
}

long sockSendTo(SocketObject* obj, const void* data, long len, int flags, const struct sockaddr* to) {
  if (!obj || obj->socket < 0 || len < 0) return -1;
  ssize_t n =
      sendto(obj->socket, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL, to, to ? sizeof(sockaddr_in) : 0);
  obj->lastError = n < 0 ? errno : 0;
  return n;
}

long sockRecv(SocketObject* obj, void* buf, long size) {
  if (!obj || obj->socket < 0 || size < 0) return -1;
  if (obj->tlsSession) {
    const SockTlsOps* tls = g_tls.load();
    long n = tls ? tls->recv(obj->tlsSession, buf, static_cast<size_t>(size)) : -1;
    obj->lastError = tls ? tls->lastError(obj->tlsSession) : EPROTONOSUPPORT;
    return n;
  }
  return sockRecvRaw(obj, buf, size, 0);
}

// Reads the descriptor itself even when the object has a TLS session; sockRecv is the call that
// chooses. 0 means the peer closed the stream.
long sockRecvRaw(SocketObject* obj, void* buf, long size, int flags) {
  if (!obj || obj->socket < 0 || size < 0) return -1;
  ssize_t n;
  do {
    n = recv(obj->socket, buf, static_cast<size_t>(size), flags);
  } while (n < 0 && errno == EINTR);
  obj->lastError = n < 0 ? errno : 0;
  return n;
}

long sockRecvFrom(SocketObject* obj, void* buf, long size, int flags, struct sockaddr* from) {
  if (!obj || obj->socket < 0 || size < 0) return -1;
  // Zeroed because the kernel may report no address, as for a connected stream; the caller then
  // gets zeroes and not stack contents.
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ssize_t n = recvfrom(obj->socket, buf, static_cast<size_t>(size), flags, reinterpret_cast<sockaddr*>(&peer), &len);
  obj->lastError = n < 0 ? errno : 0;
  if (n >= 0 && from) memcpy(from, &peer, sizeof peer);
  return n;
}

// ---- inspection and modes ----

int sockLastError(const SocketObject* obj) { return obj ? obj->lastError : EINVAL; }
// Needs an object; sockFdOf is the variant that accepts NULL and answers -1.
int sockFd(const SocketObject* obj) { return obj->socket; }
int sockFdOf(const SocketObject* obj) { return obj ? obj->socket : -1; }

// After a bind to port 0 this is the way to learn the port the system chose. The object is const,
// so a failure returns 0 without setting lastError.
int sockLocalAddr(const SocketObject* obj, struct sockaddr_in* out) {
  if (!obj || obj->socket < 0 || !out) return 0;
  socklen_t len = sizeof *out;
  return getsockname(obj->socket, reinterpret_cast<sockaddr*>(out), &len) == 0 ? 1 : 0;
}

int sockPeerAddr(const SocketObject* obj, struct sockaddr_in* out) {
  if (!obj || obj->socket < 0 || !out) return 0;
  socklen_t len = sizeof *out;
  return getpeername(obj->socket, reinterpret_cast<sockaddr*>(out), &len) == 0 ? 1 : 0;
}

namespace {
int setBlocking(SocketObject* obj, bool blocking) {
  if (!obj || obj->socket < 0) return 0;
  int flags = fcntl(obj->socket, F_GETFL);
  if (flags < 0) {
    obj->lastError = errno;
    return 0;
  }
  // Changes one bit of the flags just read, as F_SETFL replaces the whole set.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(obj->socket, F_SETFL, flags) != 0) {
    obj->lastError = errno;
    return 0;
  }
  return 1;
}
}  // namespace

int sockSetBlocking(SocketObject* obj) { return setBlocking(obj, true); }
int sockSetNonBlocking(SocketObject* obj) { return setBlocking(obj, false); }

int sockGetOpt(SocketObject* obj, int level, int option, void* value, socklen_t* len) {
  if (!obj || obj->socket < 0) return 0;
  if (getsockopt(obj->socket, level, option, value, len) != 0) {
    obj->lastError = errno;
    return 0;
  }
  return 1;
}

int sockSetOpt(SocketObject* obj, int level, int option, const void* value, socklen_t len) {
  if (!obj || obj->socket < 0) return 0;
  // Set first and remembered only when the socket accepts it, so refused options are never
  // replayed.
  if (setsockopt(obj->socket, level, option, value, len) != 0) {
    obj->lastError = errno;
    return 0;
  }
  // Remembered for the next open; out of memory leaves it set but forgotten.
  auto* o = static_cast<SocketOption*>(malloc(sizeof(SocketOption) + len));
  if (!o) return 1;
  o->level = level;
  o->option = option;
  o->length = len;
  o->value = reinterpret_cast<unsigned char*>(o + 1);
  if (len) memcpy(o->value, value, len);
  if (!obj->options) obj->options = listNewLocked();
  if (!listPushBack(obj->options, o)) free(o);
  return 1;
}

int sockWaitReadable(SocketObject* obj, int ms) {
  if (!obj || obj->socket < 0) return 0;
  pollfd p{obj->socket, POLLIN | POLLPRI, 0};
  int rc;
  do {
    rc = poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  obj->lastError = rc < 0 ? errno : 0;
  // A timeout also returns 1; only a failed poll gives 0.
  return rc < 0 ? 0 : 1;
}

int sockPoll(SockPollEntry* entries, int n, int ms) {
  if (n > SOCK_POLL_MAX || n < 0 || (n > 0 && !entries)) return -1;
  pollfd fds[SOCK_POLL_MAX];
  for (int i = 0; i < n; ++i) {
    // poll skips negative descriptors, so an entry without an object, or with a closed one, keeps
    // its place in the array and reports 0.
    fds[i].fd = entries[i].object ? entries[i].object->socket : -1;
    fds[i].events = 0;
    // Interest bits 1 and 2 both ask for readability, and both are answered with result bit 1; bit
    // 4 stands for writability in both fields.
    if (entries[i].interest & 3) fds[i].events |= POLLIN | POLLPRI;
    if (entries[i].interest & 4) fds[i].events |= POLLOUT;
    fds[i].revents = 0;
    // Cleared before waiting, so that a timeout or an error leaves no results of an earlier call.
    entries[i].result = 0;
  }
  int rc;
  do {
    rc = poll(fds, static_cast<nfds_t>(n), ms);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return rc;
  for (int i = 0; i < n; ++i) {
    short r = 0;
    if (fds[i].revents & (POLLIN | POLLPRI)) r |= 1;
    if (fds[i].revents & POLLOUT) r |= 4;
    // poll reports these conditions without being asked, so bit 8 can appear whatever the interest
    // was.
    if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) r |= 8;
    entries[i].result = r;
  }
  return rc;
}

// ---- addresses ----

char* sockAddrToText(char* out, const unsigned char address[4], uint16_t port) {
  if (!out) return out;
  int n = snprintf(out, 16, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  if (port != 0) snprintf(out + n, 7, ":%u", static_cast<unsigned>(ntohs(port)));
  return out;
}

char* sockAddrText(char* out, const struct in_addr* address) {
  // s_addr is in network order, so its bytes in memory are the four numbers from left to right on
  // any host.
  return sockAddrToText(out, reinterpret_cast<const unsigned char*>(&address->s_addr), 0);
}

char* sockInetToText(char* out, const struct sockaddr_in* address) {
  return sockAddrToText(out, reinterpret_cast<const unsigned char*>(&address->sin_addr.s_addr), address->sin_port);
}

// Everything is parsed before anything is stored, so a failure leaves address and port untouched.
// A ':' without digits still succeeds and leaves the port as it was.
int sockTextToAddr(unsigned char address[4], uint16_t* port, const char* text) {
  if (!text) return 0;
  unsigned parts[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return 0;
      ++p;
    }
    p = number(p, 65536, &parts[i]);
    if (!p) return 0;
  }
  unsigned portValue = 0;
  bool havePort = false;
  if (port && *p == ':') {
    if (number(p + 1, 65536, &portValue)) havePort = true;
  }
  // Reducing by 65536 first does not change this result, as it is a multiple of 256: a part of 300
  // is stored as 44.
  for (int i = 0; i < 4; ++i) address[i] = static_cast<unsigned char>(parts[i] % 256);
  if (havePort) *port = htons(static_cast<uint16_t>(portValue));
  return 1;
}

int sockParseAddr(struct in_addr* address, const char* text) {
  unsigned char bytes[4];
  // With a NULL port, a suffix such as ":80" is accepted and ignored.
  if (!address || !sockTextToAddr(bytes, nullptr, text)) return 0;
  memcpy(&address->s_addr, bytes, 4);
  return 1;
}

int sockTextToInet(struct sockaddr_in* out, const char* text) {
  unsigned char bytes[4];
  // Stays 0 when the text names no port.
  uint16_t port = 0;
  if (!out || !sockTextToAddr(bytes, &port, text)) return 0;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  memcpy(&out->sin_addr.s_addr, bytes, 4);
  out->sin_port = port;
  return 1;
}

// ---- SOCKS and host ----

int sockSetSocksUser(const char* name) {
  std::lock_guard<std::mutex> g(g_userLock);
  if (!name) {
    g_socksUser[0] = '\0';
    return 1;
  }
  // A name that is too long is refused whole and the previous one stays. After a NULL name,
  // connects use "nobody".
  if (strlen(name) > SOCK_SOCKS_USER_MAX) return 0;
  snprintf(g_socksUser, sizeof g_socksUser, "%s", name);
  return 1;
}

void sockAddSocksServer(const struct in_addr* addr) {
  if (!addr) return;
  std::lock_guard<std::mutex> g(pool().lock);
  // Goes to the end, so it is tried after the servers already listed. The first one added switches
  // later IPv4 connects over to SOCKS.
  pool().socksServers.push_back(*addr);
}

void sockRemoveSocksServer(const struct in_addr* addr) {
  if (!addr) return;
  std::lock_guard<std::mutex> g(pool().lock);
  auto& list = pool().socksServers;
  // Removes every entry with this address, since adding does not check for duplicates.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const in_addr& a) { return a.s_addr == addr->s_addr; }),
             list.end());
}

void sockDeleteSocksList(void) {
  std::lock_guard<std::mutex> g(pool().lock);
  pool().socksServers.clear();
}

int sockSocksServers(struct in_addr* out, int max) {
  std::lock_guard<std::mutex> g(pool().lock);
  int n = 0;
  for (const in_addr& a : pool().socksServers) {
    if (n >= max) break;
    out[n++] = a;
  }
  return n;
}

void sockSetDgramBuffers(int sendSize, int receiveSize) {
  g_dgramSend.store(sendSize);
  g_dgramReceive.store(receiveSize);
}

int sockGetHostName(char* out, size_t size) {
  HostCache& h = hostCache();
  std::lock_guard<std::mutex> g(h.lock);
  // Looked up on first use and kept. The lookup runs under the lock, so other callers wait for it
  // and do not repeat it.
  if (h.name.empty()) fillHostCache(h);
  return copyOut(h.name, out, size);
}

int sockGetDomain(char* out, size_t size) {
  HostCache& h = hostCache();
  std::lock_guard<std::mutex> g(h.lock);
  if (h.name.empty()) fillHostCache(h);
  return copyOut(h.domain, out, size);
}

int sockSetHostName(const char* name) {
  HostCache& h = hostCache();
  std::lock_guard<std::mutex> g(h.lock);
  if (!name) {
    // An empty name marks the cache as unfilled, so the next query asks the system again and
    // replaces the domain too.
    h.name.clear();
    return 1;
  }
  if (!*name) return 0;
  const char* dot = strchr(name, '.');
  if (dot) {
    h.name = name;
    h.domain = dot + 1;
  } else {
    h.name = name;
    // A name without a dot takes on the known domain: "db2" with "example.org" becomes
    // "db2.example.org". If none is known yet, it stays bare.
    if (!h.domain.empty()) h.name += "." + h.domain;
  }
  return 1;
}
