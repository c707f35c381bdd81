// Slow and idle clients against the real server program: connections that
// drip their heads or stall in a small body hold no worker, a head's input
// time counts from its first byte, and a full session pool gives up its
// idlest connections for new ones, while new clients are served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kDoc = "Pass /docs/* @ROOT@/docs/*\n";

std::string config(int threads, const std::string& extra) {
  return BaseConfig().maxActiveThreads(threads).text() + kDoc + extra;
}

// A fresh client asks for a document: whether it came whole, in time.
bool served(int port, const std::string& path = "/docs/a.txt") {
  RawClient c(port);
  if (!c.connected() || !c.send("GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")) return false;
  HttpResponse r = parseResponse(c.readResponse(5000));
  return r.ok && r.status == 200 && r.body == "alpha\n";
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until `fd` is closed by the server (or reset); false on time-out.
bool closedWithin(int fd, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  for (;;) {
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

// 100 connections drip a head one byte at a time, more than the server has
// workers (4), half of them new and half kept alive after a first request:
// new clients are served all the while, and each dripping head
// is ended by its input time counted from its first byte (the bytes that
// keep coming do not extend it), with the time-out line naming its request.
TEST(SlowClients, DrippedHeadsHoldNoWorkerAndEndAtTheirInputTime) {
  QelServer s(ServerOptions{config(4, "InputTimeout 4 sec\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.dir().write("docs/a.txt", "alpha\n");
  const std::string head = "GET /docs/drip HTTP/1.1\r\nHost: h\r\n";
  constexpr int kDrips = 100;
  std::vector<std::unique_ptr<RawClient>> drips;
  for (int i = 0; i < kDrips; ++i) {
    drips.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(drips.back()->connected());
    // Half are kept alive after a first request and drip the next head at
    // once, while their worker still waits briefly for it.
    if (i % 2 == 1) {
      ASSERT_TRUE(drips.back()->send("GET /docs/a.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
      EXPECT_EQ(parseResponse(drips.back()->readResponse(5000)).status, 200) << "connection " << i;
    }
    ASSERT_TRUE(drips.back()->send(head));
  }
  const auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    // One header byte per connection every 200 ms, never the blank line.
    const std::string more = "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (size_t k = 0; k < more.size() && !stop; ++k) {
      for (auto& d : drips) send(d->fd(), &more[k], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  int newServed = 0;
  for (int i = 0; i < 32; ++i) newServed += served(s.port()) ? 1 : 0;
  const auto newDone = Clock::now();
  EXPECT_EQ(newServed, 32);
  EXPECT_LT(newDone - start, std::chrono::seconds(4)) << "new clients waited for the dripping ones";
  int closed = 0;
  for (auto& d : drips) closed += closedWithin(d->fd(), 12000) ? 1 : 0;
  const auto cut = Clock::now();
  stop = true;
  dripper.join();
  EXPECT_EQ(closed, kDrips);
  // The input time is kept in whole seconds: it ends within its last one.
  EXPECT_GE(cut - start, std::chrono::milliseconds(2500)) << "ended before the input time";
  EXPECT_LT(cut - start, std::chrono::seconds(10)) << "the dripping bytes extended the input time";
  EXPECT_TRUE(served(s.port()));
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
  const std::string log = s.logText("var/log/error.log");
  EXPECT_EQ(count(log, "Timeout for input expired; client, request = 127.0.0.1, GET /docs/drip HTTP/1.1"), kDrips)
      << log.substr(0, 2000);
}

// Small bodies announced by Content-Length that stop arriving wait on the
// select threads, not on the two workers: new clients are served, and each
// stalled request ends after the client-read time. A head with its body
// complete, and pipelined requests split at any byte, are served in order.
TEST(SlowClients, StalledSmallBodiesHoldNoWorkerAndPipelinesKeepTheirOrder) {
  QelServer s(ServerOptions{config(2, "ClientReadTimeout 3 sec\nInputTimeout 60 sec\nPersistTimeout 60 sec\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.dir().write("docs/a.txt", "alpha\n");
  s.dir().write("docs/b.txt", "beta\n");
  s.dir().write("docs/c.txt", "gamma\n");
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(stalled.back()->send("POST /docs/a.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  }
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(served(s.port())) << "client " << i;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "new clients waited for the stalled bodies";

  // Pipelined: two whole requests in one write, the third cut inside its
  // request line and finished later.
  RawClient pipe(s.port());
  ASSERT_TRUE(
      pipe.send("GET /docs/a.txt HTTP/1.1\r\nHost: h\r\n\r\nGET /docs/b.txt HTTP/1.1\r\nHost: h\r\n\r\nGET /do"));
  const char* bodies[] = {"alpha\n", "beta\n", "gamma\n"};
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(pipe.send("cs/c.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    HttpResponse r = parseResponse(pipe.readResponse(5000));
    EXPECT_EQ(r.status, 200) << "response " << i;
    EXPECT_EQ(r.body, bodies[i]) << "response " << i;
  }
  // A small body sent whole after its head, in pieces.
  RawClient body(s.port());
  ASSERT_TRUE(body.send("GET /docs/b.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(body.send("cd"));
  HttpResponse r = parseResponse(body.readResponse(5000));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "beta\n");

  for (auto& c : stalled) EXPECT_TRUE(c->closedByPeer(10000));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2500)) << "a stalled body ended before its time";
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
}

// Connections whose requests are ready while every worker is busy wait in
// the pool's queue and are served when a worker comes free: none is lost,
// pipelined requests keep their order, a head sent in pieces meanwhile is
// gathered whole, and the stop drains every thread.
TEST(SlowClients, ReadyConnectionsWhileEveryWorkerIsBusyAreServedLater) {
  OriginServer origin([](const OriginRequest&) {
    return OriginScript{pause(1500), send(httpResponse(200, {"Cache-Control: no-store"}, "slow\n"))};
  });
  QelServer s(ServerOptions{config(2, "ReadTimeout 20 sec\n" + loopbackForwardProxy())});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.dir().write("docs/a.txt", "alpha\n");
  s.dir().write("docs/b.txt", "beta\n");
  const std::string slowGet = "GET " + origin.url("/slow") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto start = Clock::now();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(slow.back()->send(slowGet));
  }
  for (int i = 0; i < 200 && origin.requestCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(origin.requestCount(), 2) << "both workers wait for the origin";

  const std::string a = "GET /docs/a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string b = "GET /docs/b.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> queued;
  for (int i = 0; i < 6; ++i) {
    queued.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(queued.back()->send(i == 0 ? a + b + a : a));
  }
  RawClient pieces(s.port());
  ASSERT_TRUE(pieces.send("GET /docs/b.txt HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(pieces.send("st: h\r\n\r\n"));

  for (size_t i = 0; i < queued.size(); ++i) {
    const char* order[] = {"alpha\n", "beta\n", "alpha\n"};
    for (int k = 0; k < (i == 0 ? 3 : 1); ++k) {
      HttpResponse r = parseResponse(queued[i]->readResponse(10000));
      ASSERT_TRUE(r.ok) << "connection " << i << ", response " << k << ": " << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, order[k]) << "connection " << i << ", response " << k;
    }
  }
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400)) << "served before a worker came free";
  HttpResponse r = parseResponse(pieces.readResponse(10000));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "beta\n");
  for (auto& c : slow) {
    HttpResponse sr = parseResponse(c->readResponse(10000));
    EXPECT_EQ(sr.status, 200);
    EXPECT_EQ(sr.body, "slow\n");
  }
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
}

// On a kept-alive connection each next head comes in two pieces, the
// second after the first was read short (at once, or after a pause that
// sends the connection back to its select thread, which reads the first
// piece itself): the rest of the head is still seen and every request is
// served, in order. A head longer than a single read's room (16 KB) is
// gathered across reads too. With one worker the worker never waits for a
// next request (it parks the connection at once); with two it looks.
// A piece of a head followed at once by the client's end of input ends
// the connection long before the input time.
TEST(SlowClients, NextHeadsThatComeInPiecesAfterAShortReadAreServedInOrder) {
  std::string filler;
  for (int i = 0; i < 12; ++i) filler += "X-Fill-" + std::to_string(i) + ": " + std::string(1500, 'f') + "\r\n";
  struct Case {
    std::string head;
    size_t split;  // bytes of the first piece
    int pauseMs;   // before the second
  };
  const std::string b = "GET /docs/b.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string big = "GET /docs/b.txt HTTP/1.1\r\nHost: h\r\n" + filler + "\r\n";
  const Case cases[] = {
      {b, 1, 0},       {b, 1, 150},       {b, 16, 0},        {b, 16, 150}, {b, b.size() - 1, 0}, {b, b.size() - 1, 150},
      {big, 17000, 0}, {big, 17000, 150}, {big, 16384, 150},
  };
  for (int workers : {1, 2}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    QelServer s(ServerOptions{config(workers, "InputTimeout 30 sec\nPersistTimeout 30 sec\nMaxPersistRequest 100\n")});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    s.dir().write("docs/a.txt", "alpha\n");
    s.dir().write("docs/b.txt", "beta\n");
    RawClient c(s.port());
    ASSERT_TRUE(c.send("GET /docs/a.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    HttpResponse first = parseResponse(c.readResponse(5000));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "alpha\n");
    for (const Case& k : cases) {
      const std::string what = "split " + std::to_string(k.split) + " of " + std::to_string(k.head.size()) +
                               ", pause " + std::to_string(k.pauseMs) + " ms";
      ASSERT_TRUE(c.send(k.head.substr(0, k.split))) << what;
      if (k.pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(k.pauseMs));
      ASSERT_TRUE(c.send(k.head.substr(k.split))) << what;
      HttpResponse r = parseResponse(c.readResponse(5000));
      ASSERT_TRUE(r.ok) << what << ": " << r.error;
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.body, "beta\n") << what;
    }
    for (int i = 0; i < 20; ++i) {
      RawClient cut(s.port());
      ASSERT_TRUE(cut.send("GET /docs/b.txt HTTP/1.1\r\nHo"));
      shutdown(cut.fd(), SHUT_WR);
      EXPECT_TRUE(closedWithin(cut.fd(), 5000)) << "connection " << i;
    }
    ASSERT_EQ(s.stop(), 0) << s.stderrText();
  }
}

// A head longer than the gathering bound that has not ended is handed to a
// worker at the bound and refused as a complete over-long head is, without
// waiting for its input time.
TEST(SlowClients, AnUnendedOverLongHeadIsRefusedAtOnce) {
  QelServer s(ServerOptions{config(2, "InputTimeout 60 sec\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  RawClient c(s.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'b')));
  HttpResponse r = parseResponse(c.readResponse(10000));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(c.closedByPeer(5000));
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
}

// Five times as many idle connections as the session pool of 40 workers
// holds (2,000 records): each new one takes the record of the longest-idle
// parked connection, which is closed cleanly after its whole response, and
// new clients are served throughout. The stop still ends promptly.
TEST(SlowClients, TenThousandIdleConnectionsLockNobodyOut) {
  QelServer s(ServerOptions{config(40, "PersistTimeout 10 min\nClientReadTimeout 10 min\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.dir().write("docs/a.txt", "alpha\n");
  constexpr int kIdle = 10000;
  const std::string get = "GET /docs/a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> idle;
  idle.reserve(kIdle);
  // The first is parked before the others come (past its worker's short
  // wait for a next request): the longest-idle one, given up first.
  idle.push_back(std::make_unique<RawClient>(s.port()));
  ASSERT_TRUE(idle.back()->send(get));
  std::string first = idle.back()->readResponse(5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int newServed = 0, asked = 0;
  for (int i = 1; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    // Half of them ask once and stay kept alive, half send nothing.
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->send(get));
    }
    if (i % 500 == 499) {
      ++asked;
      newServed += served(s.port()) ? 1 : 0;
    }
  }
  EXPECT_EQ(newServed, asked);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(served(s.port())) << "client " << i;
  // The first connection was given up long ago: its response came whole,
  // then the server's close (no reset).
  char buf[4096];
  for (;;) {
    pollfd p{idle[0]->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ssize_t n = recv(idle[0]->fd(), buf, sizeof buf, 0);
    ASSERT_GE(n, 0) << "reset instead of closed: " << strerror(errno);
    if (n == 0) break;
    first.append(buf, static_cast<size_t>(n));
  }
  HttpResponse r = parseResponse(first);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "alpha\n");
  const auto stopStart = Clock::now();
  EXPECT_EQ(s.stop(30000), 0) << s.stderrText().substr(0, 2000);
  EXPECT_LT(Clock::now() - stopStart, std::chrono::seconds(20));
}

}  // namespace
