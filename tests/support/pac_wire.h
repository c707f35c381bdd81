// A raw pac client for the daemon tests: one TCP connection to a daemon,
// made from a chosen loopback address, that sends request texts (or any
// bytes) and reads whole 512-byte reply blocks.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "plugins/pacauth/pac/pac_mem.h"
#include "plugins/pacauth/pac/pac_protocol.h"

namespace qeltest {

// What one reply said: its text and the parsed fields.
struct PacAnswer {
  bool received = false;  // a whole block came
  bool parsed = false;    // and parsed to its EM field
  std::string text;
  PacReply reply{};
};

class PacWire {
 public:
  PacWire(const std::string& host, int port, const std::string& from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &target.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~PacWire() {
    if (fd_ >= 0) close(fd_);
  }
  PacWire(const PacWire&) = delete;
  PacWire& operator=(const PacWire&) = delete;
  bool connected() const { return fd_ >= 0; }

  bool sendBytes(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // A one-block request text padded to its block.
  static std::string block(const std::string& text) {
    std::string b = text;
    b.resize(kPacBlockSize, '\0');
    return b;
  }
  // The authorization request the plug-in would send (its whole blocks).
  static std::string authorization(const std::string& uid, const std::string& password, const std::string& address,
                                   const std::string& host, const std::string& url, int debugLevel = 4, int qc = 0) {
    char* text = nullptr;
    int size = 0, blocks = 0;
    pacauth_build_auth_request(debugLevel, uid.c_str(), password.c_str(), address.c_str(), host.c_str(), qc,
                               url.c_str(), 1, &text, &size, &blocks);
    std::string out(text, static_cast<size_t>(size));
    PAC_FREE(text);
    return out;
  }
  // Reads one whole reply block within the time and parses it; the reply's
  // owned copies are the caller's (pac_reply_free).
  PacAnswer read(int timeoutMs = 10000) {
    PacAnswer a;
    std::string bytes;
    while (bytes.size() < kPacBlockSize) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return a;
      char buffer[kPacBlockSize];
      ssize_t n = recv(fd_, buffer, kPacBlockSize - bytes.size(), 0);
      if (n <= 0) return a;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    a.received = true;
    a.text = bytes.c_str();
    block_ = bytes;
    a.parsed = pac_parse_message(block_.data(), &a.reply) == 0;
    // The text fields would point into this client's buffer: only the
    // numbers and owned copies are kept.
    a.reply.password = a.reply.clientAddress = a.reply.clientHost = a.reply.url = a.reply.groupText = nullptr;
    return a;
  }
  PacAnswer exchange(const std::string& bytes) {
    if (!sendBytes(bytes)) return PacAnswer{};
    return read();
  }
  // Whether the daemon has closed the connection (EOF within the time).
  bool closedByPeer(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  std::string block_;
};

}  // namespace qeltest
