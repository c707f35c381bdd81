// A scripted stand-in for an SNMP agent's DPI side, on loopback: it answers
// port queries for dpiPortForTCP.0 on a UDP port with its TCP port (or with
// whatever reply a test scripts), and hands the test the subagent
// connections it accepts, whole DPI packets at a time.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel_server.h"

namespace qeltest {

using Bytes = std::vector<unsigned char>;

// BER pieces of SNMP messages.
inline Bytes berTlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 128) {
    out.push_back(static_cast<unsigned char>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(content.size() >> 8));
    out.push_back(static_cast<unsigned char>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The BER bytes of dpiPortForTCP.0 (kind 1) or dpiPortForUDP.0 (kind 2).
inline Bytes dpiPortOid(int kind) {
  return berTlv(0x06, {0x2b, 0x06, 0x01, 0x04, 0x01, 0x02, 0x02, 0x01, 0x01, static_cast<unsigned char>(kind), 0x00});
}

// A GetResponse whose one varbind carries `value` (a whole TLV).
inline Bytes getResponse(const std::string& community, int requestId, int errorStatus, const Bytes& value,
                         const Bytes& oid = dpiPortOid(1)) {
  const Bytes varbind = berTlv(0x30, cat({oid, value}));
  const Bytes pdu = berTlv(
      0xa2, cat({berTlv(0x02, {static_cast<unsigned char>(requestId)}),
                 berTlv(0x02, {static_cast<unsigned char>(errorStatus)}), berTlv(0x02, {0}), berTlv(0x30, varbind)}));
  return berTlv(0x30, cat({berTlv(0x02, {0}), berTlv(0x04, Bytes(community.begin(), community.end())), pdu}));
}

// An INTEGER port in its fewest bytes (read unsigned by the subagent).
inline Bytes portValue(int port) {
  if (port < 256) return berTlv(0x02, {static_cast<unsigned char>(port)});
  return berTlv(0x02, {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port)});
}

// A UDP socket on 127.0.0.1 (port 0: any); the port goes to *port.
inline int udpSocket(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// Answers port queries from a thread: reply(request) gives the datagram to
// send back (empty: none), sent from replyFd when one is given (another
// sender than the one asked).
class PortResponder {
 public:
  using Reply = std::function<Bytes(const Bytes& request)>;
  explicit PortResponder(Reply reply, int port = 0, int replyFd = -1) : reply_(std::move(reply)), replyFd_(replyFd) {
    fd_ = udpSocket(&port);
    port_ = port;
    thread_ = std::thread([this] { loop(); });
  }
  ~PortResponder() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  bool ok() const { return fd_ >= 0; }
  int queries() const { return queries_; }
  Bytes lastRequest() {
    std::lock_guard<std::mutex> g(lock_);
    return last_;
  }

 private:
  void loop() {
    while (!stop_ && fd_ >= 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char buffer[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      Bytes request(buffer, buffer + n);
      {
        std::lock_guard<std::mutex> g(lock_);
        last_ = request;
      }
      ++queries_;
      const Bytes answer = reply_(request);
      if (!answer.empty()) {
        sendto(replyFd_ >= 0 ? replyFd_ : fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
               len);
      }
    }
  }
  Reply reply_;
  int replyFd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::mutex lock_;
  Bytes last_;
  std::thread thread_;
};

// DPI packets as an agent writes them.
inline Bytes dpiPacket(Bytes head, const Bytes& body = {}) {
  head.insert(head.end(), body.begin(), body.end());
  head[0] = static_cast<unsigned char>((head.size() - 2) >> 8);
  head[1] = static_cast<unsigned char>(head.size() - 2);
  return head;
}
inline Bytes dpiText(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
inline Bytes dpiResponse(int packetId, int error, int index = 0) {
  return dpiPacket({0, 0, 2, 2, 0, static_cast<unsigned char>(packetId >> 8), static_cast<unsigned char>(packetId), 5,
                    static_cast<unsigned char>(error), static_cast<unsigned char>(index >> 24),
                    static_cast<unsigned char>(index >> 16), static_cast<unsigned char>(index >> 8),
                    static_cast<unsigned char>(index)});
}
// A GET (1), GETNEXT (2) of one group and instance ("" for none).
inline Bytes dpiRequest(int type, int packetId, const std::string& group, const std::string& instance) {
  return dpiPacket({0, 0, 2, 2, 0, static_cast<unsigned char>(packetId >> 8), static_cast<unsigned char>(packetId),
                    static_cast<unsigned char>(type), 0, 0},
                   cat({dpiText(group), dpiText(instance)}));
}

// The agent: port answers with its TCP port, and the subagent connections.
class ScriptedDpiAgent {
 public:
  explicit ScriptedDpiAgent(int udpPort = 0)
      : responder_([this](const Bytes&) { return getResponse("public", 1, 0, portValue(answered_.load())); }, udpPort) {
    int port = 0;
    listen_ = loopbackSocket(&port, 8);
    if (listen_ >= 0) tcpPort_ = port;
    answered_ = tcpPort_;
  }
  ~ScriptedDpiAgent() {
    closeConnection();
    for (int fd : spare_) close(fd);
    if (listen_ >= 0) close(listen_);
  }
  bool ok() const { return responder_.ok() && tcpPort_ > 0; }
  int udpPort() const { return responder_.port(); }
  int tcpPort() const { return tcpPort_; }
  int queries() const { return responder_.queries(); }
  // The port the port answers name (the agent's own TCP port unless a
  // test names another, such as one where nothing listens).
  void answerPort(int port) { answered_ = port; }

  // Takes the next subagent connection as the current one.
  bool accept(int timeoutMs) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    if (conn_ >= 0) spare_.push_back(conn_);
    conn_ = fd;
    input_.clear();
    return true;
  }
  // One whole packet from the current connection; empty on time-out or
  // when the connection ended.
  Bytes read(int timeoutMs) {
    for (;;) {
      if (input_.size() >= 2) {
        const size_t whole = 2 + ((static_cast<size_t>(input_[0]) << 8) | input_[1]);
        if (input_.size() >= whole) {
          Bytes packet(input_.begin(), input_.begin() + static_cast<long>(whole));
          input_.erase(input_.begin(), input_.begin() + static_cast<long>(whole));
          return packet;
        }
      }
      pollfd p{conn_, POLLIN, 0};
      if (conn_ < 0 || poll(&p, 1, timeoutMs) <= 0) return {};
      unsigned char chunk[4096];
      ssize_t n = recv(conn_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ended_ = true;
        return {};
      }
      input_.insert(input_.end(), chunk, chunk + n);
    }
  }
  // Whether the subagent closed the current connection within the time.
  bool closedByPeer(int timeoutMs) {
    while (!ended_) {
      if (read(timeoutMs).empty() && !ended_) return false;
    }
    return true;
  }
  void send(const Bytes& packet) {
    if (conn_ >= 0) ::send(conn_, packet.data(), packet.size(), MSG_NOSIGNAL);
  }
  void closeConnection() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    ended_ = false;
    input_.clear();
  }

 private:
  int tcpPort_ = 0;
  std::atomic<int> answered_{0};
  PortResponder responder_;
  int listen_ = -1;
  int conn_ = -1;
  bool ended_ = false;
  std::vector<int> spare_;
  Bytes input_;
};

}  // namespace qeltest
