// Shared pieces of the timer tests: a configuration loaded from directive
// text, request threads (kind 1) that hold it while the test arms their
// timers, socket pairs, and a clock the test moves.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/socket.h"
#include "server/proxy/connections/timers.h"
#include "server/utils/host_services.h"
#include "tests/unit/config/config_fixture.h"

namespace timertest {

// A request thread that picks up the newest configuration and then waits;
// the test arms and clears its timers through its LTHD meanwhile.
class Worker {
 public:
  Worker() {
    std::promise<LTHD*> ready;
    auto got = ready.get_future();
    thread_ = std::thread([this, &ready] {
      LTHD* t = HTThreadCtx_setKind(HT_KIND_REQUEST);
      HTThreadCtx_beginActivity(1, 2, t);
      ready.set_value(t);
      done_.get_future().wait();
      HTThreadCtx_endActivity(1, 2, t);
    });
    lthd = got.get();
  }
  ~Worker() {
    done_.set_value();
    thread_.join();
    if (lthd_socket_) HTSocket_close(lthd_socket_, __FILE__, __LINE__, nullptr);
  }
  // Gives the request a client socket, a request line and a client address.
  void serve(int fd, const char* requestLine = "GET /slow HTTP/1.1", const char* client = "10.1.2.3") {
    lthd_socket_ = HTSocket_fromFd(fd);
    lthd->HTSoc = lthd_socket_;
    lthd->HTReqLine = const_cast<char*>(requestLine);
    snprintf(lthd->HTClientAddr, sizeof lthd->HTClientAddr, "%s", client);
  }
  HTTimerRecord* record() const { return HTTimer_record(lthd); }
  bool timedOut() const { return lthd->HTRequestTimeout != 0; }

  LTHD* lthd = nullptr;

 private:
  std::thread thread_;
  std::promise<void> done_;
  HTSocket* lthd_socket_ = nullptr;
};

// A connected TCP pair on the loopback: [0] the engine's side, [1] the client's.
inline bool tcpPair(int fds[2]) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(listener);
    return false;
  }
  fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = connect(fds[1], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  fds[0] = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  return ok && fds[0] >= 0;
}

// Non-blocking read: bytes, 0 at end of stream, -1 when nothing is there.
inline long peek(int fd) {
  char b[256];
  long n = recv(fd, b, sizeof b, MSG_DONTWAIT);
  return n < 0 ? -1 : n;
}

// Waits for a child to end: its wait status, or -1 when it did not end in time.
inline int waitChild(pid_t pid, int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The clock of the tests: it stands still unless a test moves it.
constexpr int64_t kStart = 1797768658;  // 20 December 2026, 12:10:58 UTC
inline std::atomic<int64_t> g_now{kStart};
inline int64_t testClock(int32_t* microseconds) {
  if (microseconds) *microseconds = 0;
  return g_now.load();
}

// Configuration from directive text; the clock stands at kStart.
class TimerTest : public qeltest::ConfigTest {
 protected:
  void SetUp() override {
    HTTimer_init();
    qeltest::ConfigTest::SetUp();
    HTProcess_setKillGrace(200);
    g_now.store(kStart);
    HTTime_setClock(testClock);
  }
  void TearDown() override {
    HTTime_setClock(nullptr);
    qeltest::ConfigTest::TearDown();
  }
  // Starts over with a configuration of these directives, at kStart.
  void configure(const std::string& text) {
    g_now.store(kStart);
    reset();
    ASSERT_NE(loadText(text), nullptr);
  }
  // Moves the clock to `seconds` after kStart and scans.
  int scanAt(int64_t seconds, int selective = -1) {
    g_now.store(kStart + seconds);
    return HTTimer_scan(selective);
  }
};

}  // namespace timertest
