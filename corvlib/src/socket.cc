// Socket records, addresses and host names.
#include "corvlib/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "corvlib/lthd.h"
#include "corvlib/memory.h"

namespace {

// Returns the byte count, 0 when the peer has closed, or -1 with errno set. A signal does not
// count as a failure; the call is repeated.
long plainRead(HTSocket* s, void* buf, size_t len) {
  for (;;) {
    ssize_t n = recv(s->fd, buf, len, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Does not wait even on a blocking socket: with nothing there it returns -1 and errno EAGAIN.
long plainReadNow(HTSocket* s, void* buf, size_t len) {
  for (;;) {
    ssize_t n = recv(s->fd, buf, len, MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// May send less than asked. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
// SIGPIPE that would end the process.
long plainWrite(HTSocket* s, const void* buf, size_t len) {
  for (;;) {
    ssize_t n = send(s->fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Plain sockets hold back no data of their own, so polling the descriptor tells everything.
int plainPending(HTSocket*) { return 0; }
// Nothing to undo here; HTSocket_close closes the descriptor itself.
void plainClose(HTSocket*) {}

const HTSocketIo kPlainIo = {plainRead, plainReadNow, plainWrite, plainPending, plainClose};

// Kept for each thread by HTSocket_errorText, so one thread's failure does not overwrite
// another's.
thread_local int t_lastError = 0;
thread_local char t_lastCall[32];

std::atomic<int> g_persistent{0};
std::atomic<int> g_outbound{0};

// Guards g_hostName, which is filled on first use.
std::mutex g_hostLock;
std::string g_hostName;

// Wraps an open descriptor in a zeroed record with plain I/O. The record owns the descriptor from
// here on, and HTSocket_close ends both.
HTSocket* newRecord(int fd) {
  auto* s = static_cast<HTSocket*>(HT_CALLOC(1, sizeof(HTSocket)));
  s->fd = fd;
  s->io = &kPlainIo;
  return s;
}

}  // namespace

const HTSocketIo* HTSocket_plainIo(void) { return &kPlainIo; }

HTSocket* HTSocket_create(int family, int type, int protocol, const char*, int, LTHD*) {
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs started by other threads, with no
  // gap between opening and marking it.
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return nullptr;
  return newRecord(fd);
}

// Opens a socket in a record the caller already has. The record must not hold an open descriptor,
// as `fd` is overwritten. An I/O table already set is kept.
int HTSocket_createInto(HTSocket* s, int family, int type, int protocol, LTHD*) {
  if (!s) return -1;
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    s->lastError = errno;
    return -1;
  }
  s->fd = fd;
  if (!s->io) s->io = &kPlainIo;
  return 0;
}

HTSocket* HTSocket_fromFd(int fd) { return fd < 0 ? nullptr : newRecord(fd); }

int HTSocket_setOption(HTSocket* s, int level, int name, const void* value, int length, LTHD*) {
  if (!s || s->fd < 0) return -1;
  if (setsockopt(s->fd, level, name, value, static_cast<socklen_t>(length)) != 0) {
    s->lastError = errno;
    return -1;
  }
  return 0;
}

int HTSocket_bind(HTSocket* s, const struct sockaddr* address, int length) {
  if (!s || s->fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (bind(s->fd, address, static_cast<socklen_t>(length)) != 0) {
    s->lastError = errno;
    return -1;
  }
  // Read back because the system fills in what was left open, such as the port when 0 was asked
  // for.
  socklen_t len = sizeof s->local;
  getsockname(s->fd, reinterpret_cast<sockaddr*>(&s->local), &len);
  return 0;
}

// Chooses the source address for an outgoing connection. The address is in network byte order and
// the port stays 0, so the system picks one; address 0 means no preference and succeeds without
// binding.
int HTSocket_bindSource(HTSocket* s, uint32_t address) {
  if (address == 0) return 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = address;
  return HTSocket_bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

int HTSocket_listen(HTSocket* s, int backlog) {
  if (!s || s->fd < 0) return -1;
  if (listen(s->fd, backlog) != 0) {
    s->lastError = errno;
    return -1;
  }
  return 0;
}

// Returns a new record that the caller must close, with both ends' addresses filled in. A
// `record`, when given, points to the same socket and does not own a second one.
HTSocket* HTSocket_accept(HTSocket* listener, HTConnRecord* record, LTHD*) {
  if (!listener || listener->fd < 0) return nullptr;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd;
  do {
    fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    listener->lastError = errno;
    return nullptr;
  }
  HTSocket* s = newRecord(fd);
  s->peer = peer;
  len = sizeof s->local;
  // A listener bound to the wildcard address does not tell which local address the client reached;
  // the accepted socket does.
  getsockname(fd, reinterpret_cast<sockaddr*>(&s->local), &len);
  if (record) {
    record->socket = s;
    record->peer = peer;
  }
  return s;
}

int HTSocket_connect(HTSocket* s, const struct sockaddr* address, int length, LTHD*) {
  if (!s || s->fd < 0) {
    errno = EBADF;
    return -1;
  }
  int rc;
  do {
    rc = connect(s->fd, address, static_cast<socklen_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    s->lastError = errno;
    return -1;
  }
  // `peer` holds an IPv4 address, so other families leave it unchanged. For AF_INET the caller's
  // address must be a full sockaddr_in.
  if (address->sa_family == AF_INET) memcpy(&s->peer, address, sizeof s->peer);
  socklen_t len = sizeof s->local;
  getsockname(s->fd, reinterpret_cast<sockaddr*>(&s->local), &len);
  return 0;
}

// Ends the record as well as the connection, so the pointer must not be used afterwards. The I/O
// layer closes first, while the descriptor is still open for what it may have to send.
void HTSocket_close(HTSocket* s, const char*, int, LTHD*) {
  if (!s) return;
  if (s->io) s->io->close(s);
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  free(s);
}

void HTSocket_release(HTSocket* s, LTHD* lthd, int) { HTSocket_close(s, __FILE__, __LINE__, lthd); }

// 0 ends reading, 1 ends writing, and other values end both. The descriptor stays open until
// HTSocket_close.
int HTSocket_shutdown(HTSocket* s, int how) {
  if (!s || s->fd < 0) return -1;
  int mode = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  return shutdown(s->fd, mode);
}

// Call it straight after the failed call, before something else changes errno. It keeps the error
// for HTSocket_lastErrorText and returns it negated, so errno 13 gives -13; when errno is 0 it
// returns -1, so the result is negative in either case.
int HTSocket_errorText(const char* call) {
  t_lastError = errno;
  snprintf(t_lastCall, sizeof t_lastCall, "%s", call ? call : "");
  return t_lastError > 0 ? -t_lastError : -1;
}

// The text lies in a buffer of the calling thread and is overwritten by its next call.
const char* HTSocket_lastErrorText(void) {
  static thread_local char text[160];
  snprintf(text, sizeof text, "%s: %s", t_lastCall, strerror(t_lastError));
  return text;
}

// Returns 1 when a read will not block, 0 when `ms` ran out and -1 on failure. A negative `ms`
// waits without limit.
int HTSocket_waitReadable(HTSocket* s, int ms, LTHD*) {
  if (!s || s->fd < 0) return -1;
  // Data the I/O layer has already taken from the descriptor would not show up in poll, and the
  // wait could hang with input at hand.
  if (s->io->pending(s) > 0) return 1;
  pollfd p{s->fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  if (p.revents & POLLIN) return 1;  // data, or an orderly close that a read will see
  return -1;                         // error or hang-up without data
}

void HTSocket_bindContext(int, LTHD*) {}

long HTSocket_read(HTSocket* s, void* buf, size_t len) {
  if (!s || s->fd < 0) {
    errno = EBADF;
    return -1;
  }
  long n = s->io->read(s, buf, len);
  if (n < 0) s->lastError = errno;
  return n;
}

long HTSocket_readNow(HTSocket* s, void* buf, size_t len) {
  if (!s || s->fd < 0) {
    errno = EBADF;
    return -1;
  }
  long n = s->io->readNow(s, buf, len);
  // EAGAIN just means that nothing has arrived yet, so it does not replace the last real error.
  if (n < 0 && errno != EAGAIN) s->lastError = errno;
  return n;
}

// Repeats short writes until the whole buffer is out and returns its length, 0 for an empty one.
// On -1 part of the data may have gone out already, so the caller cannot simply send it again.
long HTSocket_writeAll(HTSocket* s, const void* buf, size_t len) {
  if (!s || s->fd < 0) {
    errno = EBADF;
    return -1;
  }
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < len) {
    long n = s->io->write(s, p + done, len - done);
    // A write of 0 bytes counts as a failure too, since repeating it could loop without progress.
    if (n <= 0) {
      s->lastError = errno;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

// Sends two pieces, such as a header and a body, in one system call where possible. Returns the
// total or -1; `sent`, when given, also tells after a failure how much is known to be out.
long HTSocket_writeAll2(HTSocket* s, const void* first, size_t firstLen, const void* second, size_t secondLen,
                        size_t* sent) {
  size_t ignored = 0;
  size_t& out = sent ? *sent : ignored;
  out = 0;
  if (!s || s->fd < 0) {
    errno = EBADF;
    return -1;
  }
  // Another I/O layer must see the bytes through its own write function, so the pieces go one
  // after the other. On this path `out` grows by whole pieces.
  if (s->io != &kPlainIo || firstLen == 0 || secondLen == 0) {
    if (HTSocket_writeAll(s, first, firstLen) < 0) return -1;
    out = firstLen;
    if (HTSocket_writeAll(s, second, secondLen) < 0) return -1;
    out += secondLen;
    return static_cast<long>(out);
  }
  iovec v[2] = {{const_cast<void*>(first), firstLen}, {const_cast<void*>(second), secondLen}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  while (out < firstLen + secondLen) {
    ssize_t n = sendmsg(s->fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->lastError = errno;
      return -1;
    }
    out += static_cast<size_t>(n);
    // Past what went out: whole pieces, then into the piece it ended in.
    size_t done = static_cast<size_t>(n);
    // With pieces of 100 and 50 bytes and 120 sent, the first piece is passed and `done` falls to
    // 20. The second then starts 20 bytes further on with 30 left for the next round.
    while (m.msg_iovlen > 0 && done >= m.msg_iov[0].iov_len) {
      done -= m.msg_iov[0].iov_len;
      ++m.msg_iov;
      --m.msg_iovlen;
    }
    if (m.msg_iovlen > 0) {
      m.msg_iov[0].iov_base = static_cast<char*>(m.msg_iov[0].iov_base) + done;
      m.msg_iov[0].iov_len -= done;
    }
  }
  return static_cast<long>(out);
}

char* HTAddr_toText(const struct sockaddr_in* address, char* buf) {
  if (!buf) return nullptr;
  buf[0] = '\0';
  if (address) inet_ntop(AF_INET, &address->sin_addr, buf, 16);
  return buf;
}

// Asks the resolver, which can take time. NI_NAMEREQD makes an address without a name fail instead
// of returning its digits. The caller frees the result.
char* HTAddr_toName(const struct sockaddr_in* address) {
  if (!address) return nullptr;
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(address), sizeof *address, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return nullptr;
  }
  return strdup(host);
}

int HTAddr_isLocal(const struct sockaddr_in* address) {
  if (!address) return 0;
  uint32_t a = ntohl(address->sin_addr.s_addr);
  if ((a >> 24) == 127 || (a >> 24) == 0) return 1;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int local = 0;
  for (ifaddrs* i = list; i && !local; i = i->ifa_next) {
    // Interfaces can come without an address, hence the null test before the family is read.
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address->sin_addr.s_addr) {
      local = 1;
    }
  }
  freeifaddrs(list);
  return local;
}

// Takes the first IPv4 address the resolver returns. `out` may be null to ask just whether the
// name resolves.
int HTHost_lookup(const char* name, struct in_addr* out) {
  if (!name || !*name) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return -1;
  if (out) *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return 0;
}

// Reads "host", "host:port" or a dotted address. Without a port `sin_port` keeps the caller's
// value, so a default can be set beforehand. On failure the structure may be partly changed.
int HTParseInet(struct sockaddr_in* address, const char* text) {
  if (!address || !text) return -1;
  std::string host(text);
  long port = -1;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    std::string p = host.substr(colon + 1);
    host.erase(colon);
    // Five digits at most keep strtol far from overflow; "99999" passes here and fails the range
    // test below. Signs and spaces, which strtol would accept, are refused.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return -1;
    port = strtol(p.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) return -1;
  }
  address->sin_family = AF_INET;
  if (port >= 0) address->sin_port = htons(static_cast<uint16_t>(port));
  // Digits and dots are read as an address or refused: "1.2.3" is an error and is not sent to the
  // resolver. An empty host, as in ":80", fails in HTHost_lookup.
  if (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos) {
    return inet_pton(AF_INET, host.c_str(), &address->sin_addr) == 1 ? 0 : -1;
  }
  return HTHost_lookup(host.c_str(), &address->sin_addr);
}

namespace {

// The system's own name of this host: its host name, made fully qualified
// through the resolver when it holds no dot; "" when it has none.
std::string systemHostName() {
  char name[256] = {0};
  // The size is one short of the zeroed buffer, so the name is terminated even if it was cut.
  gethostname(name, sizeof name - 1);
  std::string text = name;
  if (text.find('.') == std::string::npos) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
      // If the lookup fails or gives no canonical name, the short name stays.
      if (res->ai_canonname && *res->ai_canonname) text = res->ai_canonname;
      freeaddrinfo(res);
    }
  }
  return text;
}

}  // namespace

// Finds the name on first use and keeps it, so the resolver is not asked again. "localhost" stands
// in when the system has no name.
const char* HTHostName(void) {
  std::lock_guard<std::mutex> g(g_hostLock);
  if (g_hostName.empty()) {
    g_hostName = systemHostName();
    if (g_hostName.empty()) g_hostName = "localhost";
  }
  // The text stays valid: the name only changes through HTHostName_set,
  // which start-up calls before requests run.
  return g_hostName.c_str();
}

const char* HTHost_defaultDomain(void) {
  static const std::string domain = [] {
    std::string name = systemHostName();
    size_t dot = name.find('.');
    // An address literal has no domain, nor has a name without a dot.
    if (dot == std::string::npos || name.find_first_not_of("0123456789.") == std::string::npos) return std::string();
    return name.substr(dot + 1);
  }();
  return domain.c_str();
}

// Null or an empty name clears the stored one, and the next HTHostName finds the system's name
// again. Pointers returned earlier become invalid.
void HTHostName_set(const char* name) {
  std::lock_guard<std::mutex> g(g_hostLock);
  g_hostName = name ? name : "";
}

// Each Up needs its Down when the connection ends. Relaxed order is enough, because the counters
// guard no other data.
void HTConn_persistentUp(void) { g_persistent.fetch_add(1, std::memory_order_relaxed); }
void HTConn_persistentDown(void) { g_persistent.fetch_sub(1, std::memory_order_relaxed); }
int HTConn_countPersistent(void) { return g_persistent.load(std::memory_order_relaxed); }
int HTConn_countOutbound(void) { return g_outbound.load(std::memory_order_relaxed); }
void HTConn_outboundUp(void) { g_outbound.fetch_add(1, std::memory_order_relaxed); }
void HTConn_outboundDown(void) { g_outbound.fetch_sub(1, std::memory_order_relaxed); }

// Formats the address on first use and keeps it in the thread context. A filled text is returned
// without looking at the socket, so it must be emptied before the thread serves another
// connection.
const char* HTAddr_clientText(LTHD* lthd) {
  if (!lthd) return "";
  if (!lthd->HTClientAddr[0] && lthd->HTSoc) HTAddr_toText(&lthd->HTSoc->peer, lthd->HTClientAddr);
  return lthd->HTClientAddr;
}

// Works like HTAddr_clientText for the local end; HTMulti picks the welcome names by this text.
const char* HTAddr_localText(LTHD* lthd) {
  if (!lthd) return "";
  if (!lthd->HTLocalAddr[0] && lthd->HTSoc) HTAddr_toText(&lthd->HTSoc->local, lthd->HTLocalAddr);
  return lthd->HTLocalAddr;
}
