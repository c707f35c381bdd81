// A Unix datagram socket a test listens on: a service manager's
// NOTIFY_SOCKET, or a window endpoint that acknowledges sent messages.
#pragma once
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace qeltest {

// Bound to a path, or (a name beginning "@") to an abstract address; what
// arrives is read one datagram at a time.
class Datagrams {
 public:
  explicit Datagrams(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    EXPECT_LT(name.size(), sizeof a.sun_path);
    memcpy(a.sun_path, name.c_str(), std::min(name.size(), sizeof a.sun_path - 1));
    const bool abstract = name[0] == '@';
    if (abstract) a.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << name << ": " << strerror(errno);
  }
  ~Datagrams() { close(fd_); }
  Datagrams(const Datagrams&) = delete;
  Datagrams& operator=(const Datagrams&) = delete;

  // The next datagram, "" after the time-out; acknowledged to its sender
  // when asked, as a window does for a sent message.
  std::string next(int timeoutMs = 3000, bool acknowledge = false) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "";
    char buf[4096];
    sockaddr_un from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return "";
    if (acknowledge) sendto(fd_, "ok", 2, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), fromLen);
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

}  // namespace qeltest
