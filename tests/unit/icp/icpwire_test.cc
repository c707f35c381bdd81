// The ICP library: the bytes of its packets, one datagram in and out, and
// whole queries against peers that are real UDP sockets on loopback (some
// answer HIT or MISS, some stay silent, one is a port where nothing
// listens).
#include "lib/icpwire/include/icpwire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/icpwire/icp_time.h"

namespace {

using Clock = std::chrono::steady_clock;

int udpSocket(const char* address = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in addressOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return a;
}

// A UDP port of 127.0.0.1 where nothing listens (bound and released).
sockaddr_in deadPort() {
  int fd = udpSocket();
  sockaddr_in a = addressOf(fd);
  close(fd);
  return a;
}

// A peer cache: answers every QUERY with its opcode after a delay, or stays
// silent (opcode 0).
class Responder {
 public:
  explicit Responder(int opcode, int delayMs = 0) : opcode_(opcode), delayMs_(delayMs), fd_(udpSocket()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  sockaddr_in address() const { return addressOf(fd_); }
  int queries() const { return queries_; }
  std::string lastUrl() const { return lastUrl_; }

 private:
  void run() {
    char packet[ICP_PACKET_SIZE];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t n = sizeof from;
      memset(packet, 0, sizeof packet);
      ssize_t got = recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got < ICP_QUERY_HEADER_SIZE + 1) continue;
      queries_++;
      lastUrl_ = packet + ICP_QUERY_HEADER_SIZE;
      if (opcode_ == 0) continue;
      if (delayMs_) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
      char answer[ICP_PACKET_SIZE];
      int length = 0;
      icpCreatePacket(opcode_, 0, packet + ICP_QUERY_HEADER_SIZE, answer, &length);
      sendto(fd_, answer, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
  }
  int opcode_;
  int delayMs_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::string lastUrl_;
  std::thread thread_;
};

icpPeer peerAt(const sockaddr_in& a, uint8_t down = 0) {
  icpPeer p{};
  snprintf(p.hostname, sizeof p.hostname, "127.0.0.1");
  p.address = a;
  p.httpPort = 3128;
  p.icpPort = ntohs(a.sin_port);
  p.down = down;
  return p;
}

std::string bytes(const char* p, size_t n) { return std::string(p, n); }

uint32_t number(const char* packet) {
  uint32_t n;
  memcpy(&n, packet + 4, 4);
  return ntohl(n);
}

TEST(IcpPackets, GoldenBytesOfAQueryAndItsAnswers) {
  char q[ICP_PACKET_SIZE];
  memset(q, 0x5a, sizeof q);
  int length = -1;
  ASSERT_EQ(icpCreatePacket(ICP_OP_QUERY, 0, "http://a.example/b", q, &length), 0);
  EXPECT_EQ(length, 24 + 18 + 1);
  EXPECT_EQ(bytes(q, 4), bytes("\x01\x02\x00\x2b", 4));
  EXPECT_EQ(bytes(q + 8, 16), std::string(16, '\0'));  // options, option data, sender, requester
  EXPECT_EQ(bytes(q + 24, 19), bytes("http://a.example/b\0", 19));
  EXPECT_EQ(std::string(q + 43, ICP_PACKET_SIZE - 43), std::string(ICP_PACKET_SIZE - 43, '\0'));

  char hit[ICP_PACKET_SIZE];
  ASSERT_EQ(icpCreatePacket(ICP_OP_HIT, 0x80000001u, "http://a.example/b", hit, &length), 0);
  EXPECT_EQ(length, 20 + 18 + 1);
  EXPECT_EQ(bytes(hit, 4), bytes("\x02\x02\x00\x27", 4));
  EXPECT_EQ(bytes(hit + 8, 12), bytes("\x80\x00\x00\x01\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(bytes(hit + 20, 19), bytes("http://a.example/b\0", 19));
  // Request numbers count up by one per packet.
  EXPECT_EQ(number(hit), number(q) + 1);

  char miss[ICP_PACKET_SIZE];
  ASSERT_EQ(icpCreatePacket(ICP_OP_MISS, 0, "/x", miss, &length), 0);
  EXPECT_EQ(length, 23);
  EXPECT_EQ(bytes(miss, 4), bytes("\x03\x02\x00\x17", 4));
  EXPECT_EQ(bytes(miss + 20, 3), bytes("/x\0", 3));
}

TEST(IcpPackets, TheLongestUrlFitsAndOneMoreIsRefusedWithoutWritingPastTheBuffer) {
  struct Case {
    int opcode;
    size_t header;
  };
  for (Case c : {Case{ICP_OP_QUERY, 24}, Case{ICP_OP_MISS, 20}}) {
    std::vector<char> area(ICP_PACKET_SIZE + 64, '\x77');
    std::string url(ICP_URL_END_MAX - c.header, 'u');
    int length = -1;
    ASSERT_EQ(icpCreatePacket(c.opcode, 0, url.c_str(), area.data(), &length), 0);
    EXPECT_EQ(length, ICP_URL_END_MAX + 1);
    EXPECT_EQ(area[ICP_URL_END_MAX], '\0');
    url += 'u';
    EXPECT_EQ(icpCreatePacket(c.opcode, 0, url.c_str(), area.data(), &length), 1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(std::string(area.data() + ICP_PACKET_SIZE, 64), std::string(64, '\x77'));
  }
}

TEST(IcpPackets, OneDatagramOutAndIn) {
  int a = udpSocket(), b = udpSocket();
  sockaddr_in to = addressOf(b);
  char packet[ICP_PACKET_SIZE];
  int length = 0;
  ASSERT_EQ(icpCreatePacket(ICP_OP_HIT, 0xffffffffu, "http://x/", packet, &length), 0);
  EXPECT_EQ(icpSendPacket(packet, length, a, &to), 0);
  EXPECT_EQ(icpSendPacket(packet, 0, a, &to), 1);
  EXPECT_EQ(icpSendPacket(packet, -4, a, &to), 1);

  char in[ICP_PACKET_SIZE];
  sockaddr_in from{};
  int got = 0;
  icpTime wait = {1, 0};
  ASSERT_EQ(icpNextPacket(b, &from, &got, in, &wait), 0);
  EXPECT_EQ(got, length);
  EXPECT_EQ(bytes(in + 8, 4), std::string(4, '\0'));  // sending cleared the options
  EXPECT_EQ(from.sin_port, addressOf(a).sin_port);

  // Nothing more: a time-out after the wait, or at once for a negative one.
  auto start = Clock::now();
  icpTime brief = {0, 50000};
  EXPECT_EQ(icpNextPacket(b, &from, &got, in, &brief), -1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
  icpTime negative = {0, -5};
  EXPECT_EQ(icpNextPacket(b, &from, &got, in, &negative), -1);
  close(a);
  close(b);
}

TEST(IcpPackets, TimeDifferences) {
  struct Case {
    icpTime a, b, expected;
  };
  const Case cases[] = {
      {{5, 700}, {5, 200}, {0, 500}},
      {{5, 200}, {5, 700}, {0, -500}},       // the earlier first: negative microseconds
      {{4, 900000}, {5, 100}, {0, 0}},       // whole seconds earlier
      {{7, 100}, {5, 900000}, {1, 100100}},  // with a borrow
      {{7, 900000}, {5, 100}, {2, 899900}},
  };
  for (const Case& c : cases) {
    icpTime out{-1, -1};
    icpTimeDiff(&c.a, &c.b, &out);
    EXPECT_EQ(out.seconds, c.expected.seconds);
    EXPECT_EQ(out.microseconds, c.expected.microseconds);
  }
}

TEST(IcpHostBits, VerifyCreditAndMarkDown) {
  sockaddr_in a = deadPort(), b = a;
  b.sin_port = htons(static_cast<uint16_t>(ntohs(a.sin_port) + 1));
  icpPeer peers[3] = {peerAt(a, 1), peerAt(b, 1), peerAt(sockaddr_in{})};
  sockaddr_in stranger = a;
  stranger.sin_port = htons(1);
  sockaddr_in none{};
  EXPECT_EQ(verifyHost(peers, 3, &a), 0);
  EXPECT_EQ(verifyHost(peers, 3, &none), 0);
  EXPECT_EQ(verifyHost(peers, 3, &stranger), 1);  // the port counts

  icpLibInit(peers, 3);
  // The answer of the peer at b (the same address as a) is b's, by its port.
  EXPECT_EQ(icpSetHostBit(&b, peers, 3), 1);
  EXPECT_EQ(peers[0].down, 1);
  EXPECT_EQ(peers[1].down, 0);
  EXPECT_EQ(icpSetHostBit(&b, peers, 3), 0);
  EXPECT_NE(icpSetHostBit(&none, peers, 3), 0);
  sockaddr_in elsewhere{};
  elsewhere.sin_family = AF_INET;
  elsewhere.sin_addr.s_addr = htonl(0x7f000002);
  EXPECT_NE(icpSetHostBit(&elsewhere, peers, 3), 0);
  // Without b's bit a would stay up; a peer never resolved is never down.
  peers[0].down = 0;
  EXPECT_EQ(icpMarkHostsDown(peers, 3), 3);
  EXPECT_EQ(peers[0].down, 1);
  EXPECT_EQ(peers[1].down, 0);
  EXPECT_EQ(peers[2].down, 0);
}

TEST(IcpQuery, BadArgumentsAndAUrlThatDoesNotFit) {
  int fd = udpSocket();
  icpPeer peers[1] = {peerAt(deadPort())};
  uint32_t address = 0;
  EXPECT_EQ(icpQuery(0, peers, 1, "http://x/", 100, &address), ICP_QUERY_FAILED);
  EXPECT_EQ(icpQuery(fd, peers, 0, "http://x/", 100, &address), ICP_QUERY_FAILED);
  EXPECT_EQ(icpQuery(fd, nullptr, 1, "http://x/", 100, &address), ICP_QUERY_FAILED);
  EXPECT_EQ(icpQuery(fd, peers, 1, nullptr, 100, &address), ICP_QUERY_FAILED);
  EXPECT_EQ(icpQuery(fd, peers, 1, "http://x/", -1, &address), ICP_QUERY_FAILED);
  EXPECT_EQ(icpQuery(fd, peers, 1, "http://x/", 100, nullptr), ICP_QUERY_FAILED);
  std::string huge(ICP_PACKET_SIZE, 'h');
  EXPECT_EQ(icpQuery(fd, peers, 1, huge.c_str(), 100, &address), ICP_QUERY_FAILED);
  EXPECT_EQ(peers[0].down, 0);  // nothing was waited for
  close(fd);
}

TEST(IcpQuery, AnswersOfLivePeers) {
  Responder miss1(ICP_OP_MISS), miss2(ICP_OP_MISS, 50), hit(ICP_OP_HIT), silent(0);
  int fd = udpSocket();
  uint32_t address = 0;

  // Every peer says MISS: no HIT as soon as the last has answered.
  icpPeer both[2] = {peerAt(miss1.address()), peerAt(miss2.address())};
  EXPECT_EQ(icpQuery(fd, both, 2, "http://origin.example/a", 5000, &address), ICP_QUERY_NO_HIT);
  EXPECT_EQ(miss1.lastUrl(), "http://origin.example/a");
  EXPECT_EQ(both[0].down + both[1].down, 0);

  // A HIT ends the query at once, before the silent peer could time out.
  icpPeer withHit[2] = {peerAt(silent.address()), peerAt(hit.address())};
  auto start = Clock::now();
  EXPECT_EQ(icpQuery(fd, withHit, 2, "http://origin.example/b", 5000, &address), ICP_QUERY_HIT);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  close(fd);
}

TEST(IcpQuery, ADatagramFromAStrangerIsNoAnswer) {
  Responder late(ICP_OP_MISS, 150);
  int fd = udpSocket(), stranger = udpSocket();
  icpPeer peers[1] = {peerAt(late.address())};
  sockaddr_in to = addressOf(fd);
  std::thread intruder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    char packet[ICP_PACKET_SIZE];
    int length = 0;
    icpCreatePacket(ICP_OP_HIT, 0, "http://origin.example/c", packet, &length);
    icpSendPacket(packet, length, stranger, &to);
  });
  uint32_t address = 0;
  EXPECT_EQ(icpQuery(fd, peers, 1, "http://origin.example/c", 5000, &address), ICP_QUERY_NO_HIT);
  intruder.join();
  close(fd);
  close(stranger);
}

TEST(IcpQuery, SilentPeersAreMarkedDownAfterTheTimeout) {
  Responder miss(ICP_OP_MISS), silent(0);
  int fd = udpSocket();
  icpPeer peers[3] = {peerAt(miss.address()), peerAt(deadPort()), peerAt(silent.address())};
  uint32_t address = 0;
  auto start = Clock::now();
  EXPECT_EQ(icpQuery(fd, peers, 3, "http://origin.example/d", 300, &address), ICP_QUERY_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_EQ(peers[0].down, 0);
  EXPECT_EQ(peers[1].down, 1);
  EXPECT_EQ(peers[2].down, 1);
  // Peers marked down are still asked.
  EXPECT_EQ(silent.queries(), 1);
  close(fd);
}

TEST(IcpQuery, PeersMarkedDown) {
  Responder fast(ICP_OP_MISS), slow(ICP_OP_MISS, 200), silent(0);
  int fd = udpSocket();
  uint32_t address = 0;

  // With every peer down the query waits a moment only: the slow answer
  // comes too late.
  icpPeer allDown[1] = {peerAt(slow.address(), 1)};
  EXPECT_EQ(icpQuery(fd, allDown, 1, "http://origin.example/e", 5000, &address), ICP_QUERY_TIMEOUT);
  EXPECT_EQ(allDown[0].down, 1);

  // A peer marked down that answers is up again, but its answer is not
  // counted: the query still waits for the live one.
  int fd2 = udpSocket();
  icpPeer back[2] = {peerAt(fast.address(), 1), peerAt(slow.address())};
  EXPECT_EQ(icpQuery(fd2, back, 2, "http://origin.example/f", 5000, &address), ICP_QUERY_NO_HIT);
  EXPECT_EQ(back[0].down, 0);
  EXPECT_EQ(slow.queries(), 2);

  // Once the live peers have answered, peers still down get a grace wait
  // of two seconds; one that stays silent stays down.
  int fd3 = udpSocket();
  icpPeer grace[2] = {peerAt(fast.address()), peerAt(silent.address(), 1)};
  auto start = Clock::now();
  EXPECT_EQ(icpQuery(fd3, grace, 2, "http://origin.example/g", 5000, &address), ICP_QUERY_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(grace[0].down, 0);
  EXPECT_EQ(grace[1].down, 1);
  close(fd);
  close(fd2);
  close(fd3);
}

// Every answer leaves the query its time-out counted from the sending: after
// answers at 1.0 and 1.1 seconds, one at 2.5 seconds is still in time for a
// time-out of 3 seconds.
TEST(IcpQuery, AQueryWaitsItsWholeTimeOutWhateverAnswersCameBefore) {
  Responder first(ICP_OP_MISS, 1000), second(ICP_OP_MISS, 1100), third(ICP_OP_MISS, 2500);
  int fd = udpSocket();
  icpPeer peers[3] = {peerAt(first.address()), peerAt(second.address()), peerAt(third.address())};
  uint32_t address = 0;
  EXPECT_EQ(icpQuery(fd, peers, 3, "http://origin.example/late", 3000, &address), ICP_QUERY_NO_HIT);
  EXPECT_EQ(peers[2].down, 0);
  close(fd);
}

TEST(IcpQuery, APeerWhoseNameDidNotResolveIsNeitherAskedNorWaitedFor) {
  Responder miss(ICP_OP_MISS);
  int fd = udpSocket();
  icpPeer peers[2] = {peerAt(sockaddr_in{}), peerAt(miss.address())};
  uint32_t address = 0;
  EXPECT_EQ(icpQuery(fd, peers, 2, "http://origin.example/h", 5000, &address), ICP_QUERY_NO_HIT);
  EXPECT_EQ(peers[0].down, 0);
  close(fd);
}

// Concurrent queries keep their answers apart: none marks down a peer that
// answered.
TEST(IcpQuery, ConcurrentQueriesMarkNoLivePeerDown) {
  Responder a(ICP_OP_MISS, 2), b(ICP_OP_MISS);
  icpPeer peers[2] = {peerAt(a.address()), peerAt(b.address())};
  icpLibInit(peers, 2);
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      int fd = udpSocket();
      for (int i = 0; i < 20; ++i) {
        uint32_t address = 0;
        std::string url = "http://origin.example/" + std::to_string(t) + "/" + std::to_string(i);
        if (icpQuery(fd, peers, 2, url.c_str(), 5000, &address) == ICP_QUERY_NO_HIT) misses++;
      }
      close(fd);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses, 160);
  EXPECT_EQ(peers[0].down + peers[1].down, 0);
}

}  // namespace
