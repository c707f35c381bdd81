// Socket objects: pool blocks, option replay, address text, data, SOCKS 4.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "conn_test_util.h"
#include "server/runtime/socket_objects.h"

namespace {

TEST(SocketObjects, PoolGrowsInBlocksOf100) {
  sockInit();
  // Use up whatever is free, then the next object takes a new block.
  std::vector<SocketObject*> taken;
  int freeNow = sockPoolFree();
  for (int i = 0; i < freeNow; ++i) taken.push_back(sockAlloc());
  int blocks = sockPoolBlocks();
  EXPECT_EQ(sockPoolFree(), 0);
  taken.push_back(sockAlloc());
  ASSERT_NE(taken.back(), nullptr);
  EXPECT_EQ(sockPoolBlocks(), blocks + 1);
  EXPECT_EQ(sockPoolFree(), SOCK_POOL_BLOCK - 1);
  EXPECT_EQ(sockFd(taken.back()), -1);
  for (SocketObject* o : taken) sockRelease(o);
  EXPECT_EQ(sockPoolFree(), freeNow + SOCK_POOL_BLOCK);
}

int intOption(SocketObject* so, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(sockGetOpt(so, level, option, &v, &len), 1);
  return v;
}

TEST(SocketObjects, OptionsSetBeforeAReopenAreAppliedAgain) {
  SocketObject* so = sockCreate(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(intOption(so, SOL_SOCKET, SO_KEEPALIVE), 0);
  int one = 1, rcv = 32768;
  ASSERT_EQ(sockSetOpt(so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 1);
  ASSERT_EQ(sockSetOpt(so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 1);
  ASSERT_EQ(sockSetOpt(so, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv), 1);
  const int rcvSet = intOption(so, SOL_SOCKET, SO_RCVBUF);
  const int oldFd = sockFd(so);

  sockClose(so);
  EXPECT_EQ(sockFd(so), -1);
  // Binding a closed object opens it again with its family, type and
  // protocol and the remembered options.
  sockaddr_in any = conntest::loopback(0);
  ASSERT_EQ(sockBind(so, reinterpret_cast<sockaddr*>(&any)), 1);
  EXPECT_GE(sockFd(so), 0);
  EXPECT_EQ(sockFd(so), oldFd);  // the lowest free descriptor again: a new socket
  EXPECT_EQ(intOption(so, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(so, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(so, SOL_SOCKET, SO_RCVBUF), rcvSet);

  // A failing option is reported and not remembered.
  EXPECT_EQ(sockSetOpt(so, SOL_SOCKET, 0x7fff, &one, sizeof one), 0);
  EXPECT_NE(sockLastError(so), 0);
  ASSERT_EQ(sockOpen(so, AF_INET, SOCK_STREAM, IPPROTO_TCP), 1);
  EXPECT_EQ(intOption(so, SOL_SOCKET, SO_KEEPALIVE), 1);

  // A released object forgets them.
  sockRelease(so);
  SocketObject* fresh = sockCreate(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_EQ(fresh, so);
  EXPECT_EQ(intOption(fresh, SOL_SOCKET, SO_KEEPALIVE), 0);
  sockDestroy(fresh);
}

TEST(SocketObjects, AddressText) {
  struct Case {
    const char* text;
    int ok;
    unsigned char bytes[4];
    int port;  // host order, -1 untouched
  };
  const Case cases[] = {
      {"127.0.0.1:80", 1, {127, 0, 0, 1}, 80},
      {"10.20.30.40", 1, {10, 20, 30, 40}, -1},
      {"300.1.2.3:70000", 1, {44, 1, 2, 3}, 70000 % 65536},
      {"1.2.3", 0, {9, 9, 9, 9}, -1},
      {"1..2.3", 0, {9, 9, 9, 9}, -1},
      {"", 0, {9, 9, 9, 9}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char bytes[4] = {9, 9, 9, 9};
    uint16_t port = 0xbeef;
    EXPECT_EQ(sockTextToAddr(bytes, &port, c.text), c.ok);
    EXPECT_EQ(memcmp(bytes, c.bytes, 4), 0);
    EXPECT_EQ(port, c.port < 0 ? 0xbeef : htons(static_cast<uint16_t>(c.port)));
  }

  char out[32];
  unsigned char lo[4] = {127, 0, 0, 1};
  EXPECT_STREQ(sockAddrToText(out, lo, htons(8080)), "127.0.0.1:8080");
  EXPECT_STREQ(sockAddrToText(out, lo, 0), "127.0.0.1");
  sockaddr_in in{};
  ASSERT_EQ(sockTextToInet(&in, "192.168.255.1:65535"), 1);
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_STREQ(sockInetToText(out, &in), "192.168.255.1:65535");
}

TEST(SocketObjects, HostNameAndDomain) {
  char name[256], domain[256];
  ASSERT_EQ(sockSetHostName("alpha.corp.example"), 1);
  ASSERT_EQ(sockGetHostName(name, sizeof name), 1);
  ASSERT_EQ(sockGetDomain(domain, sizeof domain), 1);
  EXPECT_STREQ(name, "alpha.corp.example");
  EXPECT_STREQ(domain, "corp.example");
  ASSERT_EQ(sockSetHostName("beta"), 1);
  ASSERT_EQ(sockGetHostName(name, sizeof name), 1);
  EXPECT_STREQ(name, "beta.corp.example");
  EXPECT_EQ(sockGetHostName(name, 4), 0);  // does not fit
}

TEST(SocketObjects, ListenAcceptSendAllAndPoll) {
  SocketObject* l = sockCreate(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = conntest::loopback(0);
  ASSERT_EQ(sockBind(l, reinterpret_cast<sockaddr*>(&a)), 1);
  ASSERT_EQ(sockListen(l, 4), 1);
  ASSERT_EQ(sockLocalAddr(l, &a), 1);

  SocketObject* c = sockCreate(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(sockConnect(c, reinterpret_cast<sockaddr*>(&a)), 1);
  sockaddr_in peer{};
  SocketObject* s = sockAccept(l, reinterpret_cast<sockaddr*>(&peer));
  ASSERT_NE(s, nullptr);
  sockaddr_in local{};
  ASSERT_EQ(sockLocalAddr(c, &local), 1);
  EXPECT_EQ(peer.sin_port, local.sin_port);

  // More than two pieces: everything arrives, in order.
  std::string data(2 * SOCK_SEND_PIECE + 1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    long n;
    while (got.size() < data.size() && (n = sockRecv(s, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(sockSendAll(c, data.data(), static_cast<long>(data.size())), static_cast<long>(data.size()));
  reader.join();
  EXPECT_EQ(got, data);

  SockPollEntry e[2] = {{s, 1, 0}, {c, 4, 0}};
  EXPECT_EQ(sockPoll(e, 2, 0), 1);  // nothing to read yet; c writable
  EXPECT_EQ(e[0].result, 0);
  EXPECT_EQ(e[1].result, 4);
  ASSERT_EQ(sockSend(c, "x", 1, 0), 1);
  EXPECT_EQ(sockPoll(e, 1, 2000), 1);
  EXPECT_EQ(e[0].result, 1);
  std::vector<SockPollEntry> many(SOCK_POLL_MAX + 1, SockPollEntry{s, 1, 0});
  EXPECT_EQ(sockPoll(many.data(), SOCK_POLL_MAX + 1, 0), -1);

  // A connect that fails keeps the error.
  SocketObject* d = sockCreate(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockClose(l);
  EXPECT_EQ(sockConnect(d, reinterpret_cast<sockaddr*>(&a)), 0);
  EXPECT_EQ(sockLastError(d), ECONNREFUSED);
  for (SocketObject* o : {l, c, s, d}) sockRelease(o);
}

// A tiny SOCKS 4 server on addr:1080 that answers each CONNECT with `reply`
// (90 grants) and, when granted, greets the client like a target would.
struct Socks4Server {
  int fd = -1;
  int code;
  std::atomic<int> served{0};
  std::string lastRequest;
  std::thread th;
  Socks4Server(const char* addr, int replyCode) : code(replyCode) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SOCK_SOCKS_PORT);
    inet_pton(AF_INET, addr, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << addr;
    EXPECT_EQ(listen(fd, 8), 0);
    th = std::thread([this] { run(); });
  }
  void run() {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[300];
      // Up to the user id's NUL.
      while (req.size() < 9 || req.back() != '\0') {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      lastRequest = req;
      unsigned char reply[8] = {0, static_cast<unsigned char>(code), 0, 0, 0, 0, 0, 0};
      std::string out(reinterpret_cast<char*>(reply), 8);
      if (code == 90) out += "220 target ready\r\n";
      // Counted before the reply leaves: the client checks the count as
      // soon as it has the reply.
      served++;
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      if (code == 90) {
        // Echo one line back so the client can talk to the "target".
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n > 0) send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  ~Socks4Server() {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    th.join();
  }
};

in_addr addrOf(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

TEST(SocketObjects, Socks4ConnectGrantedRefusedAndServerOrder) {
  // Addresses of this process alone: the SOCKS port is fixed, so two test
  // processes must not share an address.
  std::string base =
      "127." + std::to_string(getpid() % 200 + 20) + "." + std::to_string(getpid() / 200 % 250 + 1) + ".";
  std::string refuserAddr = base + "1", granterAddr = base + "2";
  const char* kRefuser = refuserAddr.c_str();
  const char* kGranter = granterAddr.c_str();
  Socks4Server refuser(kRefuser, 91);
  Socks4Server granter(kGranter, 90);
  sockaddr_in target{};
  ASSERT_EQ(sockTextToInet(&target, "203.0.113.7:8080"), 1);
  sockDeleteSocksList();

  // Only a refusing server: 0, and the object is left closed.
  in_addr r = addrOf(kRefuser), g = addrOf(kGranter);
  sockAddSocksServer(&r);
  SocketObject* so = sockCreate(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_EQ(sockConnect(so, reinterpret_cast<sockaddr*>(&target)), 0);
  EXPECT_EQ(sockFd(so), -1);
  EXPECT_EQ(refuser.served.load(), 1);

  // The request: version 4, CONNECT, the target's port and address, the
  // default user id and its NUL.
  std::string expect("\x04\x01\x1f\x90\xcb\x00\x71\x07nobody", 14);
  expect.push_back('\0');
  EXPECT_EQ(refuser.lastRequest, expect);

  // Refused by the first, granted by the second; the granting server goes
  // to the front of the list. Bytes the target sends right after the grant
  // reach the caller.
  sockAddSocksServer(&g);
  ASSERT_EQ(sockSetSocksUser("alice"), 1);
  EXPECT_EQ(sockConnect(so, reinterpret_cast<sockaddr*>(&target)), 1);
  EXPECT_EQ(refuser.served.load(), 2);
  EXPECT_EQ(granter.served.load(), 1);
  EXPECT_EQ(granter.lastRequest.substr(8), std::string("alice", 6));
  char buf[64] = {0};
  long n = sockRecv(so, buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_STREQ(buf, "220 target ready\r\n");
  ASSERT_EQ(sockSendAll(so, "ping\n", 5), 5);
  n = sockRecv(so, buf, sizeof buf - 1);
  ASSERT_EQ(n, 5);
  in_addr order[4];
  ASSERT_EQ(sockSocksServers(order, 4), 2);
  EXPECT_EQ(order[0].s_addr, g.s_addr);
  EXPECT_EQ(order[1].s_addr, r.s_addr);

  // The next connect tries the granting server first.
  sockClose(so);
  EXPECT_EQ(sockConnect(so, reinterpret_cast<sockaddr*>(&target)), 1);
  EXPECT_EQ(refuser.served.load(), 2);
  EXPECT_EQ(granter.served.load(), 2);

  std::string tooLong(SOCK_SOCKS_USER_MAX + 1, 'u');
  EXPECT_EQ(sockSetSocksUser(tooLong.c_str()), 0);
  sockSetSocksUser(nullptr);
  sockDeleteSocksList();
  sockRelease(so);
}

}  // namespace
