// Loopback TCP helpers and a dispatch recorder for the connection tests.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

struct SessionInfo;

namespace conntest {

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A listening socket on 127.0.0.1 with a free port.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(int backlog = 4096) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// A client socket connected to port; -1 on failure.
inline int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connected pair: client end and the accepted server end.
struct Pair {
  int client = -1;
  int server = -1;
};

inline Pair makePair(Listener& l) {
  Pair p;
  p.client = connectTo(l.port);
  p.server = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  return p;
}

inline void sendText(int fd, const std::string& s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads until the peer closes or ms pass; what arrived.
inline std::string readUntilClose(int fd, int ms) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) != 1) break;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out + "<closed>";
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// 1 when the peer closed the connection within ms.
inline bool closedWithin(int fd, int ms) { return readUntilClose(fd, ms).find("<closed>") != std::string::npos; }

// Raises the descriptor limit to at least n (root may raise the hard one).
inline bool raiseFileLimit(rlim_t n) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur >= n) return true;
  if (r.rlim_max < n) r.rlim_max = n;
  r.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// Records dispatch calls (session, expired) in order.
struct Recorder {
  std::mutex lock;
  std::condition_variable cond;
  std::deque<std::pair<SessionInfo*, int>> calls;

  void add(SessionInfo* s, int expired) {
    std::lock_guard<std::mutex> g(lock);
    calls.emplace_back(s, expired);
    cond.notify_all();
  }
  // Waits for a call for s and takes it: its expired value, or -1 when none
  // came within ms.
  int waitFor(SessionInfo* s, int ms) {
    std::unique_lock<std::mutex> g(lock);
    int result = -1;
    cond.wait_for(g, std::chrono::milliseconds(ms), [&] {
      for (auto it = calls.begin(); it != calls.end(); ++it) {
        if (it->first == s) {
          result = it->second;
          calls.erase(it);
          return true;
        }
      }
      return false;
    });
    return result;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return calls.size();
  }
};

}  // namespace conntest
