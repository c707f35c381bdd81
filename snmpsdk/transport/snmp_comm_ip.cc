// The IP domain of the agent transport: TCP listening ends and connections
// (optionally framed as whole DPI packets by their 2-byte length) and UDP
// ends, over BSD sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "snmpsdk/transport/monotonic.h"
#include "snmpsdk/transport/snmp_comm_internal.h"

namespace {

// The machine's host name and its first address, read once.
struct MachineIdentity {
  // Set before the lookup is tried, so a failed lookup is not repeated: the name then stays empty,
  // or the address 0, for the life of the process.
  bool read = false;
  std::string name;
  uint32_t address = 0;
};

// Turns a name into an IPv4 address in network order. Dotted text is converted directly without
// asking the resolver; other text goes through getaddrinfo. On failure *address is left as it was,
// so a caller must test the result before using it.
bool resolve(const char* name, uint32_t* address) {
  in_addr dotted{};
  if (inet_pton(AF_INET, name, &dotted) == 1) {
    *address = dotted.s_addr;
    return true;
  }
  addrinfo hints{};
  // Asking for IPv4 answers is what makes the cast to sockaddr_in below valid. Of several
  // addresses the first one listed is taken.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return false;
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

const MachineIdentity& machine() {
  static MachineIdentity m;
  if (!m.read) {
    m.read = true;
    // One byte longer than gethostname is told: a truncated name need not be terminated, and the
    // last byte then ends it.
    char name[257] = {0};
    if (gethostname(name, 256) == 0) {
      name[256] = '\0';
      m.name = name;
      if (!resolve(name, &m.address)) m.address = 0;
    }
  }
  return m;
}

// The address is already in network order and is stored as it is; the port is in host order and is
// swapped here.
sockaddr_in socketAddress(uint32_t address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// The local end of a record: the port from the services database or the
// record, the address from the local host name or the record. The
// machine's name and address go into the entry's record.
int localEnd(comm_addr_elem* elem, const char* protocol) {
  snmp_comm_addr& a = elem->addr;
  // A service name takes precedence over local_port, which it overwrites; an empty name counts as
  // none. A name unknown for this protocol gives -4, with no fall back to the port number.
  if (a.local_service_name && *a.local_service_name) {
    servent result;
    servent* found = nullptr;
    // The texts of the entry found live in this buffer, so nothing but the port number is carried
    // out of the block.
    char scratch[1024];
    if (getservbyname_r(a.local_service_name, protocol, &result, scratch, sizeof scratch, &found) != 0 || !found) {
      return SNMP_COMM_NO_PORT;
    }
    a.local_port = ntohs(static_cast<uint16_t>(found->s_port));
  } else if (a.local_port < 0 || a.local_port > 65535) {
    return SNMP_COMM_NO_PORT;
  }
  // A host name likewise replaces local_address. Without one the record's address stands, and 0
  // then binds to every interface.
  if (a.local_host_name && *a.local_host_name) {
    uint32_t address;
    if (!resolve(a.local_host_name, &address)) return SNMP_COMM_NO_PORT;
    a.local_address = address;
  }
  const MachineIdentity& m = machine();
  // The setter is used because the record's texts point into strings the entry owns. A name the
  // caller gave, even an empty one, is kept.
  if (!a.local_host_name) elem->setLocalHostName(m.name);
  a.local_host_address = m.address;
  return 0;
}

// The peer of a record, when a peer host name is given.
int peerEnd(comm_addr_elem* elem) {
  snmp_comm_addr& a = elem->addr;
  // Without a peer host name the record's peer address and port are left unchecked here; connect
  // tests the port range itself. With a name, port -1 is an error, since the peer could not be
  // reached.
  if (!a.peer_host_name) return 0;
  if (a.peer_port == -1) return SNMP_COMM_UNDEFINED_ERROR;
  uint32_t address;
  if (!resolve(a.peer_host_name, &address)) return SNMP_COMM_UNDEFINED_ERROR;
  a.peer_address = address;
  return 0;
}

// A failed step: the system error with the step's name, the socket
// closed, and -4.
int stepFailed(int* fd, const char* step) {
  // Reported before the close, which could overwrite errno.
  comm_system_error(step);
  if (*fd >= 0) close(*fd);
  *fd = -1;
  return SNMP_COMM_NO_PORT;
}

// Whether a connected TCP socket reached itself: a connect from a socket
// bound to an address and port of this machine to that same address and
// port, where nothing listens, opens simultaneously with itself.
bool connectedToItself(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    return false;
  }
  // Equal ports alone prove nothing, as two machines may use the same number; the addresses must
  // match as well.
  return local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// Binds to the record's local end and reads back the port and address.
int bindLocal(int fd, comm_addr_elem* elem, const char* bindStep, const char* nameStep) {
  // On failure the error has been reported, but the socket is still open: it belongs to the
  // caller, who closes it.
  snmp_comm_addr& a = elem->addr;
  sockaddr_in local = socketAddress(a.local_address, a.local_port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    comm_system_error(bindStep);
    return -1;
  }
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    comm_system_error(nameStep);
    return -1;
  }
  // With port 0 the system picks a free port, and reading the name back is how the record learns
  // it.
  a.local_port = ntohs(local.sin_port);
  // A socket bound to every interface reads back address 0, which names no machine, so the
  // machine's own address is recorded in its place.
  a.local_address = local.sin_addr.s_addr ? local.sin_addr.s_addr : machine().address;
  return 0;
}

// Close-on-exec keeps the descriptor out of programs this process starts. A failure is reported
// here and comes back as a negative descriptor.
int makeSocket(int type, const char* step) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) comm_system_error(step);
  return fd;
}

// poll that survives signals: -1 waits for ever, else milliseconds.
int pollFor(pollfd* fds, size_t count, int timeoutMs) {
  // The deadline is fixed once, before the loop, so that signals cannot stretch the wait: a wait
  // of 5000 ms interrupted after 2000 resumes with about 3000.
  const timespec deadline = comm_deadline_after(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int rc = poll(fds, count, timeoutMs < 0 ? -1 : comm_ms_until(deadline));
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// Receives exactly `want` bytes: 1 done, 0 the peer closed (or reset the
// connection), -1 another error.
int recvAll(int fd, unsigned char* into, size_t want) {
  // One recv may return part of what was asked for, so the loop goes on behind the bytes already
  // stored. For want 0 it returns 1 without touching the socket, which is how a packet with an
  // announced length of 0 succeeds.
  size_t got = 0;
  while (got < want) {
    ssize_t n = recv(fd, into + got, want - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return 0;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == ECONNRESET) {
      return 0;
    } else {
      return -1;
    }
  }
  return 1;
}

// One DPI packet from a framed TCP connection.
int receivePacket(comm_addr_elem* elem, unsigned char* buffer, size_t* length) {
  const int fd = elem->addr.socket;
  // The capacity is saved because *length is cleared next: each return without data then reports a
  // length of 0.
  const size_t capacity = *length;
  *length = 0;
  // Room for the two length bytes is required; the check also keeps capacity - 2 below from
  // wrapping around.
  if (capacity < 2) return SNMP_COMM_INVALID_LENGTH;
  // The two length bytes may arrive in separate segments; only an end of
  // the stream before or between them means the peer closed.
  int rc = recvAll(fd, buffer, 2);
  if (rc == 0) return SNMP_COMM_CLOSED;
  if (rc < 0) {
    comm_system_error("await_snmp_communication_data_ip(), recv()");
    return SNMP_COMM_IO_ERROR;
  }
  // The length is big-endian and does not count its own two bytes: 0x01 0x2C announces 300 more
  // bytes, and the caller receives 302. The two bytes stay at the front of the buffer.
  const size_t announced = (static_cast<size_t>(buffer[0]) << 8) | buffer[1];
  const size_t fits = announced < capacity - 2 ? announced : capacity - 2;
  rc = recvAll(fd, buffer + 2, fits);
  // An end of the stream inside a packet is reported as a close, and the part already read is not
  // handed over.
  if (rc == 0) return SNMP_COMM_CLOSED;
  if (rc < 0) {
    comm_system_error("await_snmp_communication_data_ip(), recv()");
    return SNMP_COMM_IO_ERROR;
  }
  if (fits == announced) {
    *length = announced + 2;
    return SNMP_COMM_DATA;
  }
  // Too large: the rest of the packet is read and dropped, so that the
  // stream stays at the start of the next one.
  unsigned char drain[1024];
  // With a capacity of 8192 and 10000 bytes announced, 8190 are kept and 1810 are left, dropped
  // here as 1024 and 786. The caller gets the first 8192 bytes of the packet along with -11.
  size_t rest = announced - fits;
  while (rest > 0) {
    const size_t chunk = rest < sizeof drain ? rest : sizeof drain;
    rc = recvAll(fd, drain, chunk);
    if (rc == 0) return SNMP_COMM_CLOSED;
    if (rc < 0) {
      comm_system_error("await_snmp_communication_data_ip(), recv()");
      return SNMP_COMM_IO_ERROR;
    }
    rest -= chunk;
  }
  *length = capacity;
  return SNMP_COMM_PACKET_TOO_LARGE;
}

// Takes one pending connection from a listening end and gives it an entry of its own, started as a
// copy of the listening record. *handle is overwritten with the new connection's handle and no
// data is read; the first packet needs another await.
int acceptConnection(comm_addr_elem* listening, snmp_comm_handle* handle) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd;
  do {
    fd = accept4(listening->addr.socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    comm_system_error("await_snmp_communication_data_ip(), accept()");
    return SNMP_COMM_IO_ERROR;
  }
  auto elem = std::make_unique<comm_addr_elem>();
  elem->assign(listening->addr);
  elem->handle = comm_new_handle(SNMP_COMM_KIND_TCP_CONN);
  if (elem->handle == SNMP_COMM_INVALID_HANDLE) {
    // No entry owns the socket yet, so it must be closed here or it would leak.
    close(fd);
    return SNMP_COMM_OUT_OF_HANDLES;
  }
  elem->pid = getpid();
  elem->tid = gettid();
  snmp_comm_addr& a = elem->addr;
  a.owner = listening->handle;
  a.socket = fd;
  // Framing is inherited from the listening end; the other flags concern the listening port and
  // are dropped.
  a.flags = listening->addr.flags & SNMP_COMM_FLAG_DPI_PACKET;
  sockaddr_in local{};
  socklen_t localLen = sizeof local;
  // The copied local address may be the machine's general one; the accepted socket knows which
  // address the peer actually reached. If the call fails, the listening end's values stay.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
    a.local_port = ntohs(local.sin_port);
    a.local_address = local.sin_addr.s_addr;
  }
  a.peer_port = ntohs(peer.sin_port);
  a.peer_address = peer.sin_addr.s_addr;
  char dotted[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
  COMM_TRACE("IP: Accepted new connection, fd=%d from %s port %u\n", fd, dotted,
             static_cast<unsigned>(ntohs(peer.sin_port)));
  *handle = elem->handle;
  comm_list_add(std::move(elem));
  return SNMP_COMM_ACCEPTED;
}

// Reads once from an end that poll reported ready, and picks the way by the handle's kind: accept
// for a listening end, a packet or a plain read for a connection, a datagram for the rest. *length
// is the capacity on entry and the byte count on return; accept leaves it alone.
int receiveOn(comm_addr_elem* elem, snmp_comm_handle* handle, unsigned char* buffer, size_t* length) {
  const unsigned kind = SNMP_COMM_HANDLE_KIND(elem->handle);
  if (kind == SNMP_COMM_KIND_TCP_LISTEN) return acceptConnection(elem, handle);
  const int fd = elem->addr.socket;
  const size_t capacity = *length;
  if (kind == SNMP_COMM_KIND_TCP_CONN) {
    if (elem->addr.flags & SNMP_COMM_FLAG_DPI_PACKET) return receivePacket(elem, buffer, length);
    *length = 0;
    ssize_t n;
    do {
      // Without framing the caller gets whatever bytes have arrived, which may be part of a
      // message or several together.
      n = recv(fd, buffer, capacity, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return SNMP_COMM_CLOSED;
    if (n < 0) {
      comm_system_error("await_snmp_communication_data_ip(), recv()");
      return SNMP_COMM_IO_ERROR;
    }
    *length = static_cast<size_t>(n);
    return SNMP_COMM_DATA;
  }
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  *length = 0;
  ssize_t n;
  do {
    // MSG_TRUNC makes the call return the datagram's real size even when it was cut. A 9000-byte
    // datagram read with capacity 8192 gives n = 9000, so the test below can tell it from one that
    // just fits.
    n = recvfrom(fd, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    comm_system_error("await_snmp_communication_data_ip(), recvfrom()");
    return SNMP_COMM_IO_ERROR;
  }
  // An empty datagram is reported as -6 and does not change the stored peer.
  if (n == 0) return SNMP_COMM_EOF;
  // A reply goes back to the sender.
  elem->addr.peer_port = ntohs(from.sin_port);
  // The stored peer is therefore the latest sender: on an unconnected end, a send after a second
  // datagram goes to the second sender.
  elem->addr.peer_address = from.sin_addr.s_addr;
  if (static_cast<size_t>(n) > capacity) {
    *length = capacity;
    return SNMP_COMM_PACKET_TOO_LARGE;
  }
  *length = static_cast<size_t>(n);
  return SNMP_COMM_DATA;
}

// Gathers the entries during the list walk, so that polling and accepting, which adds an entry,
// happen after it. Returning 0 keeps the walk going.
int collectSocket(comm_addr_elem* elem, void* arg) {
  auto* list = static_cast<std::vector<comm_addr_elem*>*>(arg);
  list->push_back(elem);
  return 0;
}

// Resolves both ends before a socket exists, so a bad name or port leaves nothing to close. The
// descriptor goes into the record as the last step, after which the entry owns it.
int create_snmp_communication_handle_ip(comm_addr_elem* elem) {
  snmp_comm_addr& a = elem->addr;
  const bool tcp = a.domain == SNMP_COMM_DOMAIN_TCP;
  int rc = localEnd(elem, tcp ? "tcp" : "udp");
  if (rc == 0) rc = peerEnd(elem);
  if (rc < 0) return rc;
  int fd;
  if (tcp) {
    fd = makeSocket(SOCK_STREAM, "setup_tcp_server_port(), socket()");
    if (fd < 0) return SNMP_COMM_NO_PORT;
    // This must precede the bind, which is when the option takes effect. It lets a restarted agent
    // take its port again while old connections linger in TIME_WAIT.
    if (a.flags & SNMP_COMM_FLAG_REUSE_ADDR) {
      int on = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return stepFailed(&fd, "setup_tcp_server_port(), setsockopt()");
      }
    }
    if (bindLocal(fd, elem, "setup_tcp_server_port(), bind()", "setup_tcp_server_port(), getsockname()") != 0) {
      close(fd);
      return SNMP_COMM_NO_PORT;
    }
    if (listen(fd, 5) != 0) return stepFailed(&fd, "setup_tcp_server_port(), listen()");
  } else {
    fd = makeSocket(SOCK_DGRAM, "setup_udp_port(), socket()");
    if (fd < 0) return SNMP_COMM_NO_PORT;
    if (bindLocal(fd, elem, "setup_udp_port(), bind()", "setup_udp_port(), getsockname()") != 0) {
      close(fd);
      return SNMP_COMM_NO_PORT;
    }
  }
  a.socket = fd;
  return 0;
}

int connect_snmp_communication_handle_ip(comm_addr_elem*, comm_addr_elem* elem) {
  snmp_comm_addr& a = elem->addr;
  const bool tcp = a.domain == SNMP_COMM_DOMAIN_TCP;
  int rc = localEnd(elem, tcp ? "tcp" : "udp");
  if (rc == 0) rc = peerEnd(elem);
  if (rc < 0) return rc;
  // Checked before the socket is made, because the conversion to 16 bits would turn 65537 into
  // port 1.
  if (a.peer_port < 0 || a.peer_port > 65535) return SNMP_COMM_NO_DESTINATION;
  const char* socketStep = tcp ? "setup_tcp_client_port(), socket()" : "setup_udp_client_port(), socket()";
  int fd = makeSocket(tcp ? SOCK_STREAM : SOCK_DGRAM, socketStep);
  if (fd < 0) return SNMP_COMM_NO_PORT;
  if (bindLocal(fd, elem, tcp ? "setup_tcp_client_port(), bind()" : "setup_udp_client_port(), bind()",
                tcp ? "setup_tcp_client_port(), getsockname()" : "setup_udp_client_port(), getsockname()") != 0) {
    close(fd);
    return SNMP_COMM_NO_PORT;
  }
  // A UDP end is connected too, so that only its peer's datagrams arrive.
  sockaddr_in peer = socketAddress(a.peer_address, a.peer_port);
  int c;
  do {
    c = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  } while (c != 0 && errno == EINTR);
  if (c == 0 && tcp && connectedToItself(fd)) {
    // No peer answered: the port is as unreachable as a refused one.
    c = -1;
    // connect succeeded and left no error of its own, so one is set for the report in stepFailed.
    errno = ECONNREFUSED;
  }
  if (c != 0) {
    return stepFailed(&fd, tcp ? "setup_tcp_client_port(), connect()\n" : "setup_udp_client_port(), connect()\n");
  }
  a.socket = fd;
  return 0;
}

int close_snmp_communication_handle_ip(comm_addr_elem* elem) {
  if (elem->addr.socket >= 0) close(elem->addr.socket);
  // The mark keeps a second close from hitting a descriptor number the system has since given to
  // something else.
  elem->addr.socket = -1;
  return 0;
}

// Sends on a connection, or as one datagram to the stored peer. MSG_NOSIGNAL turns a write to a
// closed connection into an error return in place of SIGPIPE, which would end the process by
// default.
int send_snmp_communication_data_ip(comm_addr_elem* elem, const void* data, size_t length) {
  const snmp_comm_addr& a = elem->addr;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (SNMP_COMM_HANDLE_KIND(elem->handle) == SNMP_COMM_KIND_TCP_CONN) {
    size_t total = length;
    if (a.flags & SNMP_COMM_FLAG_DPI_PACKET) {
      if (length < 2) return SNMP_COMM_INVALID_LENGTH;
      // The packet's own length decides how much goes out. With 0x00 0x0A in front, total is 12: a
      // caller passing 20 bytes has 12 sent, one passing 11 gets -14 before anything is written.
      total = ((static_cast<size_t>(bytes[0]) << 8) | bytes[1]) + 2;
      if (total > length) return SNMP_COMM_INVALID_LENGTH;
      size_t sent = 0;
      while (sent < total) {
        // send may accept part of the packet; stopping there would leave the receiver's framing
        // out of step, so the rest follows.
        ssize_t n = send(a.socket, bytes + sent, total - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          comm_system_error("send_snmp_communication_data_ip(), send()\n");
          return SNMP_COMM_IO_ERROR;
        }
        sent += static_cast<size_t>(n);
      }
      return 0;
    }
    ssize_t n;
    do {
      n = send(a.socket, bytes, total, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || (n == 0 && total > 0)) {
      comm_system_error("send_snmp_communication_data_ip(), send()\n");
      return SNMP_COMM_IO_ERROR;
    }
    return 0;
  }
  // An end created without a peer has no one to send to until a datagram has arrived and left its
  // sender in the record.
  if (a.peer_port < 0) return SNMP_COMM_NO_DESTINATION;
  sockaddr_in peer = socketAddress(a.peer_address, a.peer_port);
  ssize_t n;
  do {
    n = sendto(a.socket, bytes, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    // A connected socket refuses an address on some systems; it has its peer.
    if (n < 0 && errno == EISCONN) n = send(a.socket, bytes, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    comm_system_error("send_snmp_communication_data_ip(), sendto()\n");
    return SNMP_COMM_IO_ERROR;
  }
  return 0;
}

int send_snmp_communication_data_to_ip(comm_addr_elem* elem, const snmp_comm_addr* to, const void* data,
                                       size_t length) {
  // A host name in the given record overrides its address. The handle's own stored peer is not
  // changed, so later plain sends still go where they went before.
  uint32_t address = to->peer_address;
  if (to->peer_host_name && !resolve(to->peer_host_name, &address)) return SNMP_COMM_NO_DESTINATION;
  if (to->peer_port < 0 || to->peer_port > 65535) return SNMP_COMM_NO_DESTINATION;
  sockaddr_in peer = socketAddress(address, to->peer_port);
  ssize_t n;
  do {
    n = sendto(elem->addr.socket, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    comm_system_error("send_snmp_communication_data_to_ip(), sendto()\n");
    return SNMP_COMM_IO_ERROR;
  }
  return 0;
}

int await_snmp_communication_data_ip(snmp_comm_handle* handle, int timeout, unsigned char** buffer, size_t* length) {
  // This list and the poll array below share their indexes, which is how a ready descriptor leads
  // back to its entry.
  std::vector<comm_addr_elem*> candidates;
  if (*handle == SNMP_COMM_ANY_HANDLE) {
    // Listening ends first, then UDP ends, then connections.
    comm_list_each(SNMP_COMM_KIND_TCP_LISTEN, collectSocket, &candidates);
    comm_list_each(SNMP_COMM_KIND_UDP, collectSocket, &candidates);
    comm_list_each(SNMP_COMM_KIND_TCP_CONN, collectSocket, &candidates);
  } else if (comm_addr_elem* elem = comm_list_find(*handle)) {
    candidates.push_back(elem);
  }
  if (candidates.empty()) return SNMP_COMM_INVALID_HANDLE_ERROR;
  std::vector<pollfd> fds(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) fds[i] = pollfd{candidates[i]->addr.socket, POLLIN, 0};
  // Seconds become milliseconds, so 3 waits 3000; 0 stays a poll.
  const int rc = pollFor(fds.data(), fds.size(), timeout < 0 ? -1 : timeout * 1000);
  if (rc < 0) {
    comm_system_error("snmp_comm_await_ip_event(), select()");
    return SNMP_COMM_IO_ERROR;
  }
  if (rc == 0) return SNMP_COMM_TIMEOUT;
  comm_addr_elem* ready = nullptr;
  // The first ready entry in list order wins and is the only one served in this call; others stay
  // readable for the next await.
  for (size_t i = 0; i < fds.size() && !ready; ++i) {
    // A hang-up or a socket error counts as ready, since the read that follows turns it into a
    // close or an error code.
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ready = candidates[i];
  }
  if (!ready) return SNMP_COMM_TIMEOUT;
  *handle = ready->handle;
  return receiveOn(ready, handle, *buffer, length);
}

int get_snmp_communication_dest_id_ip(comm_addr_elem* elem, snmp_comm_dest_id* out) {
  const snmp_comm_addr& a = elem->addr;
  if (SNMP_COMM_HANDLE_KIND(elem->handle) == SNMP_COMM_KIND_UDP) {
    // The port is stored in network order in the first two bytes and the address in the next four;
    // a peer port of -1 is written as 0.
    const uint16_t port = htons(static_cast<uint16_t>(a.peer_port < 0 ? 0 : a.peer_port));
    memcpy(out->bytes, &port, sizeof port);
    memcpy(out->bytes + 2, &a.peer_address, sizeof a.peer_address);
  } else {
    const int32_t fd = a.socket;
    memcpy(out->bytes, &fd, sizeof fd);
  }
  return 0;
}

int get_snmp_communication_descriptor_ip(comm_addr_elem* elem, int* out) {
  *out = elem->addr.socket;
  return 0;
}

}  // namespace

const comm_domain_ops comm_ip_domain = {
    .create = create_snmp_communication_handle_ip,
    .connect = connect_snmp_communication_handle_ip,
    .close = close_snmp_communication_handle_ip,
    .send = send_snmp_communication_data_ip,
    .send_to = send_snmp_communication_data_to_ip,
    .await = await_snmp_communication_data_ip,
    .dest_id = get_snmp_communication_dest_id_ip,
    .descriptor = get_snmp_communication_descriptor_ip,
};
