// A SOCKS 4 server for proxy tests: it reads each CONNECT request, and
// either refuses it with the reply code it was given or connects where it
// is asked and relays the bytes both ways. It counts the requests it
// answered and remembers the last destination port and user id.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "origin_server.h"

namespace qeltest {

struct Socks4Relay {
  // 90 grants each request; any other code refuses it with that code.
  explicit Socks4Relay(int replyCode = 90) : code(replyCode) {}

  const int code;
  std::atomic<int> requests{0};
  std::atomic<int> toPort{0};
  std::atomic<int> relayed{0};
  std::mutex lock;
  std::string user;
  OriginServer server{[this](int fd, int) { session(fd); }, true};

  std::string lastUser() {
    std::lock_guard<std::mutex> g(lock);
    return user;
  }

 private:
  static bool readFull(int fd, unsigned char* buf, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void session(int fd) {
    unsigned char head[8];
    if (!readFull(fd, head, sizeof head) || head[0] != 4 || head[1] != 1) return;
    std::string id;
    for (unsigned char c; readFull(fd, &c, 1);) {
      if (c == 0) break;
      id += static_cast<char>(c);
    }
    {
      std::lock_guard<std::mutex> g(lock);
      user = id;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    memcpy(&to.sin_port, head + 2, 2);
    memcpy(&to.sin_addr, head + 4, 4);
    toPort = ntohs(to.sin_port);
    ++requests;
    int out = -1;
    bool ok = code == 90;
    if (ok) {
      out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ok = connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    unsigned char reply[8] = {0, static_cast<unsigned char>(ok ? 90 : (code == 90 ? 91 : code))};
    if (send(fd, reply, sizeof reply, MSG_NOSIGNAL) == sizeof reply && ok) {
      pollfd p[2] = {{fd, POLLIN, 0}, {out, POLLIN, 0}};
      char buf[16384];
      while (poll(p, 2, 5000) > 0) {
        int from = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 0 : 1;
        ssize_t n = recv(p[from].fd, buf, sizeof buf, 0);
        if (n <= 0 || send(p[1 - from].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        relayed += static_cast<int>(n);
      }
    }
    if (out >= 0) close(out);
  }
};

}  // namespace qeltest
