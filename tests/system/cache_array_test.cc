// The cache array between real engines and a peer of the test's own: the
// handshake either way, keep-alives, loss and reconnection, the answers to
// a peer's Lookups and Invalidates from the local cache, error replies,
// senders that are not the peer, and the stop of sharing.
//
// The test's peer speaks the array's record format from its own encoder
// below (not the engine's): 256-byte records, a 15-byte header (opcode,
// minor 0, magic 0x2A, entry count, continuation, message ID, six zero
// bytes), entries of type, two zero bytes, length and value, integers
// big-endian.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "origin_server.h"
#include "plugin_test_util.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

// Opcodes and entry types of the record format.
enum {
  kOhHi = 1,
  kHiYourself = 2,
  kDive = 3,
  kOop = 4,
  kAck = 5,
  kLookup = 6,
  kLookupResponse = 7,
  kInvalidate = 8,
  kInvalidateResponse = 9
};
enum {
  kNop = 0,
  kReturnCode = 2,
  kRequesterId = 3,
  kUrl = 4,
  kUrlHash = 5,
  kSize = 13,
  kCacheTask = 20,
  kHostHash = 21,
  kEphemeralPort = 22,
  kProxyPort = 28
};

// The array's identity hash: 32-bit FNV-1a.
uint32_t fnv(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string u32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

uint32_t readU32(const std::string& s) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < s.size(); ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

struct Message {
  int opcode = 0;
  uint32_t id = 0;
  std::map<int, std::string> values;  // fragments joined
  uint32_t number(int type) const {
    auto it = values.find(type);
    return it == values.end() ? 0xFFFFFFFFu : readU32(it->second);
  }
  bool has(int type) const { return values.count(type) != 0; }
};

// One record holding the entries (they must fit).
std::string record(int opcode, uint32_t id, const std::vector<std::pair<int, std::string>>& entries) {
  std::string r(256, '\0');
  r[0] = static_cast<char>(opcode);
  r[2] = 0x2A;
  r[3] = static_cast<char>(entries.size());
  r.replace(5, 4, u32(id));
  size_t at = 15;
  for (const auto& [type, value] : entries) {
    r[at] = static_cast<char>(type);
    r[at + 3] = static_cast<char>(value.size());
    r.replace(at + 4, value.size(), value);
    at += 4 + value.size();
  }
  EXPECT_LE(at, 256u);
  return r;
}

Message decode(const std::string& r) {
  Message m;
  m.opcode = static_cast<unsigned char>(r[0]);
  m.id = readU32(r.substr(5, 4));
  size_t at = 15;
  for (int e = 0; e < static_cast<unsigned char>(r[3]) && at + 4 <= 256; ++e) {
    size_t length = static_cast<unsigned char>(r[at + 3]);
    m.values[static_cast<unsigned char>(r[at])] += r.substr(at + 4, length);
    at += 4 + length;
  }
  return m;
}

sockaddr_in loopback(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

class Udp {
 public:
  Udp(const std::string& address, int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(address, port);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << address << ":" << port;
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Udp() { close(fd_); }
  // Drops what has arrived so far.
  void drain() {
    char buffer[300];
    while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  int port() const { return port_; }
  void sendTo(const std::string& data, int port, const std::string& address = "127.0.0.1") {
    sockaddr_in a = loopback(address, port);
    ASSERT_EQ(sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(data.size()));
  }
  // The next record within the time; opcode 0 when none came. The sender's
  // port goes to *from.
  Message receive(int ms, int* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return Message{};
    std::string buffer(300, '\0');
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&a), &length);
    EXPECT_EQ(n, 256);
    if (from) *from = ntohs(a.sin_port);
    if (n != 256) return Message{};
    return decode(buffer.substr(0, 256));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using Clock = std::chrono::steady_clock;

// The test's member at 127.0.0.3: its RCA socket (the well-known port) and
// its receive socket (the port it gives in the handshake).
class TestPeer {
 public:
  TestPeer() : rca_("127.0.0.3", freeUdpPort()), receive_("127.0.0.3", 0) {}
  int rcaPort() const { return rca_.port(); }
  uint32_t id() const { return htonl(fnv("127.0.0.3:" + std::to_string(rca_.port()))); }
  Udp& rca() { return rca_; }
  Udp& receive() { return receive_; }
  int enginePort = 0;     // the engine's RCA port
  int engineReceive = 0;  // the engine's receive port for this peer

  // The next message of an opcode on a socket; keep-alives met on the way
  // are answered. Opcode 0 when none came in time.
  Message await(Udp& socket, int opcode, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      Message m = socket.receive(left > 0 ? left : 1);
      if (m.opcode == opcode) return m;
      if (m.opcode == kOop && answerOops) ack(m);
    }
    return Message{};
  }
  void ack(const Message& oop) { receive_.sendTo(record(kAck, oop.id, {{kNop, u32(0)}}), engineReceive); }
  // Sends to the engine's receive port from the receive socket.
  void send(const std::string& r) { receive_.sendTo(r, engineReceive); }
  // Answers the engine's "Oh Hi" (again, as a member does, while no
  // keep-alive follows: an answer sent before the engine's listener runs is
  // lost); true once the engine's first "Oop!" came and was answered.
  bool acceptEnginesHello(int ms = 15000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      Message hello = await(rca_, kOhHi, 1000);
      if (hello.opcode != kOhHi) continue;
      EXPECT_EQ(hello.number(kHostHash), fnv("127.0.0.3:" + std::to_string(rca_.port())));
      EXPECT_EQ(hello.values[kRequesterId], u32(fnv("127.0.0.1:" + std::to_string(enginePort))));
      engineReceive = static_cast<int>(hello.number(kEphemeralPort));
      EXPECT_GT(engineReceive, 0);
      rca_.sendTo(
          record(kHiYourself, 1,
                 {{kRequesterId, u32(ntohl(id()))}, {kEphemeralPort, u32(receive_.port())}, {kReturnCode, u32(2)}}),
          enginePort);
      Message oop = await(receive_, kOop, 1500);
      if (oop.opcode != kOop) continue;
      ack(oop);
      rca_.drain();
      return true;
    }
    return false;
  }
  // Sends "Oop!" until its "Ack!" comes (a record sent while the engine
  // makes its receive socket again is lost).
  bool keptAlive(uint32_t id, int ms = 3000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      send(record(kOop, id, {{kNop, u32(0)}}));
      Message m = await(receive_, kAck, 300);
      if (m.opcode == kAck && m.id == id) return true;
    }
    return false;
  }
  bool answerOops = true;

 private:
  Udp rca_;
  Udp receive_;
};

// An engine at 127.0.0.1 in an array with the test's peer (or with
// another engine), caching, with the array's waits shortened.
std::string arrayConfig(int ownPort, const std::string& otherName, int otherPort, int contactMs,
                        const std::string& hostName = "127.0.0.1", const std::string& extra = "") {
  auto member = [](const std::string& name, int port) {
    return "Member " + name + " {\n  RCAAddr " + name + "\n  RCAPort " + std::to_string(port) + "\n}\n";
  };
  std::string own = member(hostName, ownPort);
  std::string other = member(otherName, otherPort);
  return BaseConfig().hostName(hostName).bindSpecific("off").eventLog("var/log/event.log").caching("on").text() +
         "CacheMemory 128 M\nCacheExpiryCheck on\nArrayName loop\nRCAContactTimeout " + std::to_string(contactMs) +
         " milliseconds\n" + own + other + extra + loopbackForwardProxy();
}

ServerOptions arrayServer(const std::string& config, const std::string& timings = "monitor=200,jitter=1,retry=500") {
  ServerOptions o(config);
  // The cache's ready line can come before the log thread runs and then
  // goes to standard error: ready() does not wait for it, the tests do
  // (cacheReady).
  o.waitCache = false;
  o.extraArgs = {"-debug", "rca"};
  o.env = {"QELPROXY_RCA_TIMINGS=" + timings};
  return o;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool cacheReady(const QelServer& s) {
  return waitFor([&] {
    const std::string ready = "The proxy cache is ready";
    return s.logText("var/log/event.log").find(ready) != std::string::npos ||
           s.stderrText().find(ready) != std::string::npos;
  });
}

std::string fetch(int port, const std::string& url) {
  RawClient c(port);
  c.send("GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return c.readAll(8000);
}

// An opcode the engine never sends: awaiting it only answers keep-alives.
constexpr int kNeverSent = 253;

TEST(CacheArray, HandshakeKeepAliveErrorRepliesAndStrangers) {
  TestPeer peer;
  peer.enginePort = freeUdpPort();
  QelServer engine(arrayServer(arrayConfig(peer.enginePort, "127.0.0.3", peer.rcaPort(), 2000)));
  ASSERT_TRUE(engine.ready()) << engine.stderrText();
  // The engine says "Oh Hi" first; the test's "Hi Yourself" connects them.
  ASSERT_TRUE(peer.acceptEnginesHello()) << engine.stderrText();
  EXPECT_TRUE(peer.keptAlive(500)) << engine.stderrText();
  // The array's HTTP listener is open on the engine's RCA port.
  EXPECT_TRUE(canConnect(peer.enginePort));

  // Opcodes without a handler are answered with their opcode and Return code 5.
  for (int opcode : {10, 11, 12, 13, 14, 20, 255}) {
    peer.send(record(opcode, 600 + opcode, {{kNop, u32(0)}}));
    Message reply = peer.await(peer.receive(), opcode, 3000);
    EXPECT_EQ(reply.opcode, opcode);
    EXPECT_EQ(reply.id, 600u + opcode);
    EXPECT_EQ(reply.number(kReturnCode), 5u) << opcode;
  }

  // A keep-alive from another address is not the peer's: no "Ack!".
  Udp stranger("127.0.0.4", 0);
  stranger.sendTo(record(kOop, 900, {{kNop, u32(0)}}), peer.engineReceive);
  // Nor is a handshake naming the peer from that address.
  stranger.sendTo(record(kOhHi, 901,
                         {{kRequesterId, u32(ntohl(peer.id()))},
                          {kHostHash, u32(fnv("127.0.0.1:" + std::to_string(peer.enginePort)))},
                          {kEphemeralPort, u32(stranger.port())}}),
                  peer.enginePort);
  // While it listens for the stranger the peer goes on answering the
  // engine's keep-alives: two seconds of silence (counted in whole seconds)
  // and the engine takes it for lost.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(stranger.receive(125).opcode, 0);
    peer.await(peer.receive(), kNeverSent, 125);
  }
  // Taken, that handshake would have been answered at the peer's address.
  EXPECT_EQ(peer.await(peer.rca(), kHiYourself, 500).opcode, 0);
  Message m = peer.await(peer.receive(), kAck, 1000);
  EXPECT_NE(m.id, 900u);
  EXPECT_TRUE(peer.keptAlive(501));

  // "Oh Hi" on the connected session is a bad message; the engine goes on
  // receiving on the same port.
  peer.send(record(kOhHi, 700, {{kRequesterId, u32(ntohl(peer.id()))}}));
  EXPECT_TRUE(waitFor([&] {
    return engine.logText("var/log/error.log").find("Oh Hi on connected session") != std::string::npos;
  })) << engine.logText("var/log/error.log");
  EXPECT_TRUE(peer.keptAlive(502, 5000)) << engine.stderrText();
  // So after "Dive! Dive! Dive!".
  peer.send(record(kDive, 701, {{kNop, u32(0)}}));
  EXPECT_TRUE(peer.keptAlive(503, 5000)) << engine.stderrText();
}

TEST(CacheArray, TheSupervisorsLookupsAreAnsweredAtItsAddress) {
  TestPeer peer;
  peer.enginePort = freeUdpPort();
  Udp supervisor("127.0.0.5", 0);
  Udp elsewhere("127.0.0.5", 0);
  QelServer engine(arrayServer(
      arrayConfig(peer.enginePort, "127.0.0.3", peer.rcaPort(), 2000, "127.0.0.1",
                  "Supervisor {\n  RCAAddr 127.0.0.5\n  RCAPort " + std::to_string(supervisor.port()) + "\n}\n")));
  ASSERT_TRUE(engine.ready()) << engine.stderrText();
  ASSERT_TRUE(peer.acceptEnginesHello()) << engine.stderrText();
  // From any port of the supervisor's address; the answer goes to its
  // configured port, with Return code 2 alone.
  elsewhere.sendTo(record(kLookup, 77, {{kUrl, "http://example.com/"}}), peer.enginePort);
  Message answer = supervisor.receive(5000);
  ASSERT_EQ(answer.opcode, kLookupResponse) << engine.stderrText();
  EXPECT_EQ(answer.id, 77u);
  EXPECT_EQ(answer.number(kReturnCode), 2u);
  EXPECT_EQ(answer.values.size(), 1u);
  // Its other messages are not answered.
  elsewhere.sendTo(record(kOop, 78, {{kNop, u32(0)}}), peer.enginePort);
  EXPECT_EQ(supervisor.receive(1000).opcode, 0);
  EXPECT_EQ(elsewhere.receive(100).opcode, 0);
}

TEST(CacheArray, LossIsDetectedAndTheConnectionMadeAgain) {
  TestPeer peer;
  peer.enginePort = freeUdpPort();
  QelServer engine(arrayServer(arrayConfig(peer.enginePort, "127.0.0.3", peer.rcaPort(), 1000)));
  ASSERT_TRUE(engine.ready()) << engine.stderrText();
  ASSERT_TRUE(peer.acceptEnginesHello()) << engine.stderrText();
  ASSERT_TRUE(peer.keptAlive(1));
  // The test stops answering: within a few contact time-outs the engine
  // declares the peer down and says "Oh Hi" again.
  peer.answerOops = false;
  peer.rca().drain();
  Message hello = peer.await(peer.rca(), kOhHi, 10000);
  EXPECT_EQ(hello.opcode, kOhHi) << engine.stderrText();
  EXPECT_NE(engine.stderrText().find("assuming it down"), std::string::npos) << engine.stderrText();
  peer.answerOops = true;
  // Both sides say "Oh Hi" at once: the test answers the engine's and sends
  // its own, the engine answers the test's, and they are connected again.
  peer.rca().sendTo(
      record(
          kHiYourself, 2,
          {{kRequesterId, u32(ntohl(peer.id()))}, {kEphemeralPort, u32(peer.receive().port())}, {kReturnCode, u32(2)}}),
      peer.enginePort);
  peer.rca().sendTo(record(kOhHi, 3,
                           {{kRequesterId, u32(ntohl(peer.id()))},
                            {kHostHash, u32(fnv("127.0.0.1:" + std::to_string(peer.enginePort)))},
                            {kEphemeralPort, u32(peer.receive().port())}}),
                    peer.enginePort);
  Message hi = peer.await(peer.rca(), kHiYourself, 5000);
  ASSERT_EQ(hi.opcode, kHiYourself) << engine.stderrText();
  EXPECT_EQ(hi.number(kReturnCode), 2u);
  peer.engineReceive = static_cast<int>(hi.number(kEphemeralPort));
  EXPECT_TRUE(peer.keptAlive(4)) << engine.stderrText();
  // The first connection and both handshakes of the second.
  EXPECT_TRUE(waitFor(
      [&] { return occurrences(engine.stderrText(), "connection established with peer 127.0.0.3") >= 3; }, 3000))
      << engine.stderrText();
}

TEST(CacheArray, LookupsAndInvalidatesAreAnsweredFromTheLocalCache) {
  OriginServer origin([](const OriginRequest& r) {
    return OriginScript{send(httpResponse(200, {"Cache-Control: max-age=600"}, "body of " + r.target))};
  });
  TestPeer peer;
  peer.enginePort = freeUdpPort();
  // Without a path mode the engine asks no member itself: its own clients'
  // URLs are all cached here, and it creates every URL a peer asks for.
  QelServer engine(arrayServer(
      arrayConfig(peer.enginePort, "127.0.0.3", peer.rcaPort(), 2000, "127.0.0.1", "RCAPathConfig none\n")));
  ASSERT_TRUE(engine.ready()) << engine.stderrText();
  ASSERT_TRUE(cacheReady(engine)) << engine.stderrText();
  ASSERT_TRUE(peer.acceptEnginesHello()) << engine.stderrText();
  ASSERT_TRUE(peer.keptAlive(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  ASSERT_NE(fetch(engine.port(), base + "/cached").find("body of /cached"), std::string::npos);

  peer.send(record(kLookup, 10, {{kUrl, base + "/cached"}, {kCacheTask, u32(0)}}));
  Message found = peer.await(peer.receive(), kLookupResponse, 5000);
  ASSERT_EQ(found.opcode, kLookupResponse) << engine.stderrText();
  EXPECT_EQ(found.id, 10u);
  EXPECT_EQ(found.number(kReturnCode), 2u);
  EXPECT_EQ(found.number(kCacheTask), 1u);  // found
  EXPECT_EQ(found.number(kProxyPort), static_cast<uint32_t>(engine.port()));
  EXPECT_EQ(found.number(kUrlHash), fnv(base + "/cached"));

  peer.send(record(kLookup, 11, {{kUrl, base + "/fresh"}}));
  Message created = peer.await(peer.receive(), kLookupResponse, 5000);
  ASSERT_EQ(created.opcode, kLookupResponse);
  EXPECT_EQ(created.id, 11u);
  EXPECT_EQ(created.number(kCacheTask), 3u);  // created
  // The file the lookup made is given up: the URL's first request gets the
  // whole body from the origin.
  std::string reply = fetch(engine.port(), base + "/fresh");
  EXPECT_NE(reply.find("body of /fresh"), std::string::npos) << reply;

  peer.send(record(kInvalidate, 12, {{kUrl, base + "/cached"}}));
  Message invalidated = peer.await(peer.receive(), kInvalidateResponse, 5000);
  ASSERT_EQ(invalidated.opcode, kInvalidateResponse);
  EXPECT_EQ(invalidated.id, 12u);
  EXPECT_EQ(invalidated.number(kReturnCode), 2u);
  EXPECT_EQ(invalidated.number(kUrlHash), fnv(base + "/cached"));
  // The invalidated copy is fetched again at its next request.
  auto asked = [&](const std::string& path) {
    int n = 0;
    for (const OriginRequest& r : origin.requests()) n += r.target == path || r.target == base + path;
    return n;
  };
  const int before = asked("/cached");
  EXPECT_NE(fetch(engine.port(), base + "/cached").find("body of /cached"), std::string::npos);
  EXPECT_EQ(asked("/cached"), before + 1);
  // A URL the cache does not hold cannot be invalidated: Return code 4.
  peer.send(record(kInvalidate, 13, {{kUrl, base + "/never"}}));
  Message absent = peer.await(peer.receive(), kInvalidateResponse, 5000);
  ASSERT_EQ(absent.opcode, kInvalidateResponse);
  EXPECT_EQ(absent.id, 13u);
  EXPECT_EQ(absent.number(kReturnCode), 4u);

  // An answer nobody asked for queues the automatic invalidate, sent at the
  // monitor's next pass.
  peer.send(record(kLookupResponse, 4242, {{kReturnCode, u32(2)}, {kCacheTask, u32(3)}}));
  Message automatic = peer.await(peer.receive(), kInvalidate, 8000);
  ASSERT_EQ(automatic.opcode, kInvalidate) << engine.stderrText();
  EXPECT_EQ(automatic.id, 0u);
  EXPECT_EQ(automatic.values[kUrl], "<unknown>");
}

// Two engines at 127.0.0.1 and 127.0.0.2, each finding itself by its name.
TEST(CacheArray, TwoEnginesKeepEachOtherAliveAndStopSharing) {
  const int portA = freeUdpPort(), portB = freeUdpPort();
  QelServer a(arrayServer(arrayConfig(portA, "127.0.0.2", portB, 1000)));
  QelServer b(arrayServer(arrayConfig(portB, "127.0.0.1", portA, 1000, "127.0.0.2")));
  ASSERT_TRUE(a.ready()) << a.stderrText();
  ASSERT_TRUE(b.ready()) << b.stderrText();
  const std::string established = "connection established with peer";
  ASSERT_TRUE(waitFor(
      [&] {
        return occurrences(a.stderrText(), "received ACK") > 0 && occurrences(b.stderrText(), "received ACK") > 0;
      },
      15000))
      << a.stderrText() << b.stderrText();
  const int before = occurrences(a.stderrText(), established) + occurrences(b.stderrText(), established);
  // B stops: A declares it down...
  b.signal(SIGSTOP);
  EXPECT_TRUE(waitFor([&] { return a.stderrText().find("assuming it down") != std::string::npos; }, 15000))
      << a.stderrText();
  // ...and, B running again, they connect again.
  b.signal(SIGCONT);
  EXPECT_TRUE(waitFor(
      [&] { return occurrences(a.stderrText(), established) + occurrences(b.stderrText(), established) > before; },
      15000))
      << a.stderrText() << b.stderrText();
  // The stop ends sharing within its budget of waits.
  auto start = Clock::now();
  EXPECT_EQ(a.stop(15000), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
  EXPECT_NE(a.stderrText().find("cache-sharing terminated"), std::string::npos) << a.stderrText();
}

// ---- Engines sharing one cache ----

// Members at 127.0.0.2, 127.0.0.3, ..., each named by its address, with RCA
// ports of their own; every engine listens on all loopback addresses.
class Array {
 public:
  Array(int members, const std::string& extra, int threads = 20,
        const std::string& timings = "monitor=200,jitter=1,retry=500")
      : extra_(extra), timings_(timings), threads_(threads) {
    for (int i = 0; i < members; ++i) {
      names_.push_back("127.0.0." + std::to_string(i + 2));
      rcaPorts_.push_back(freeUdpPort());
    }
    for (int i = 0; i < members; ++i) engines_.push_back(start(i));
  }
  std::unique_ptr<QelServer> start(int i) {
    std::string members;
    for (size_t m = 0; m < names_.size(); ++m) {
      members += "Member " + names_[m] + " {\n  RCAAddr " + names_[m] + "\n  RCAPort " + std::to_string(rcaPorts_[m]) +
                 "\n}\n";
    }
    std::string config =
        BaseConfig().hostName(names_[i]).bindSpecific("off").eventLog("var/log/event.log").caching("on").text() +
        "CacheMemory 64 M\nCacheExpiryCheck on\nRCAContactTimeout 1000 milliseconds\n" + extra_ + members +
        "Service /Usage* INTERNAL:UsageFn\n" + loopbackForwardProxy();
    replaceAll(config, "@PLUG@", QEL_TEST_PLUGIN_DIR);
    return std::make_unique<QelServer>(arrayServer(config, timings_));
  }
  void restart(int i) {
    engines_[i].reset();
    engines_[i] = start(i);
  }
  QelServer& operator[](size_t i) { return *engines_[i]; }
  size_t size() const { return engines_.size(); }
  const std::string& name(size_t i) const { return names_[i]; }
  int rcaPort(size_t i) const { return rcaPorts_[i]; }
  // Every engine runs with its cache and sees every member up.
  bool allUp(int ms = 20000) {
    for (auto& e : engines_) {
      if (!e->ready() || !cacheReady(*e)) return false;
    }
    return waitFor(
        [&] {
          for (auto& e : engines_) {
            if (occurrences(fetch(e->port(), "/Usage/RCA"), "ALT=\"UP\">") != static_cast<int>(size())) return false;
          }
          return true;
        },
        ms);
  }
  std::string logs() {
    std::string all;
    for (size_t i = 0; i < size(); ++i) {
      all += "---- " + names_[i] + "\n" + engines_[i]->stderrText() + "---- its page:\n" +
             fetch(engines_[i]->port(), "/Usage/RCA");
    }
    return all;
  }

 private:
  std::string extra_, timings_;
  int threads_;
  std::vector<std::string> names_;
  std::vector<int> rcaPorts_;
  std::vector<std::unique_ptr<QelServer>> engines_;
};

OriginScript cacheable(const OriginRequest& r) {
  return OriginScript{send(httpResponse(200, {"Cache-Control: max-age=600"}, "body of " + r.target))};
}

// Origin requests of a URL (absolute or origin form), by method.
int asked(const OriginServer& origin, const std::string& url, const std::string& method = "GET") {
  const std::string path = url.substr(url.find('/', 8));
  int n = 0;
  for (const OriginRequest& r : origin.requests()) n += r.method == method && (r.target == path || r.target == url);
  return n;
}

// The member that fetched a URL from the origin first: the last engine
// named in that request's Via.
std::string fetcher(const OriginServer& origin, const std::string& url) {
  const std::string path = url.substr(url.find('/', 8));
  for (const OriginRequest& r : origin.requests()) {
    if (r.target != path && r.target != url) continue;
    const std::string via = r.header("Via");
    const size_t at = via.rfind("127.0.0.");
    return at == std::string::npos ? "" : via.substr(at, via.find(' ', at) - at);
  }
  return "";
}

int bodyStatus(const std::string& reply) { return reply.size() > 12 ? atoi(reply.c_str() + 9) : 0; }

std::string get(int port, const std::string& url, const std::string& headers = "") {
  RawClient c(port, 10000);
  c.send("GET " + url + " HTTP/1.1\r\nHost: x\r\n" + headers + "Connection: close\r\n\r\n");
  return c.readAll(10000);
}

TEST(CacheArrayInUse, QueryModeFetchesEveryUrlOnceWhicheverMemberIsAsked) {
  OriginServer origin(cacheable);
  Array array(3, "RCAPathConfig query\nArrayName <b>loop</b>\n");
  ASSERT_TRUE(array.allUp()) << array.logs();
  // No lookup yet: the share of requests is not known.
  EXPECT_NE(fetch(array[0].port(), "/Usage/RCA?1").find("Not Available\n</td></tr>"), std::string::npos);

  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i) urls.push_back(origin.url("/q" + std::to_string(i)));
  for (int round = 0; round < 2; ++round) {
    for (const std::string& url : urls) {
      for (size_t e = 0; e < array.size(); ++e) {
        std::string reply = get(array[e].port(), url);
        EXPECT_EQ(bodyStatus(reply), 200) << url << " via " << array.name(e) << "\n" << reply;
        EXPECT_NE(reply.find("body of /q"), std::string::npos) << reply;
      }
    }
  }
  std::set<std::string> owners;
  for (const std::string& url : urls) {
    EXPECT_EQ(asked(origin, url), 1) << url << "\n" << array.logs();
    owners.insert(fetcher(origin, url));
  }
  // The URLs spread over more than one owner (CARP over six URLs).
  EXPECT_GT(owners.size(), 1u);

  // Only-if-cached: a URL cached at its owner is served through every
  // member; one that nobody holds is a 504 everywhere, the origin unasked.
  const std::string fresh = origin.url("/never-fetched");
  for (size_t e = 0; e < array.size(); ++e) {
    EXPECT_EQ(bodyStatus(get(array[e].port(), urls[0], "Cache-Control: only-if-cached\r\n")), 200) << array.name(e);
    EXPECT_EQ(bodyStatus(get(array[e].port(), fresh, "Cache-Control: only-if-cached\r\n")), 504) << array.name(e);
  }
  EXPECT_EQ(asked(origin, fresh), 0);

  // The status page: every member up, the array name as text, the member
  // pages with their counters, "Bad Link" for indexes that are not members.
  std::string table = fetch(array[0].port(), "/Usage/RCA");
  EXPECT_NE(table.find("<center><h3>Proxy Array &lt;b&gt;loop&lt;/b&gt;</h3></center>"), std::string::npos) << table;
  EXPECT_EQ(occurrences(table, "<img src=\"/kxicons/GreenLight.gif\" ALT=\"UP\">"), 3) << table;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(table.find("<a href=\"/Usage/RCA?" + std::to_string(i) + "\">127.0.0."), std::string::npos) << table;
  }
  for (const char* query : {"NONE", ""}) {
    EXPECT_NE(fetch(array[0].port(), std::string("/Usage/RCA?") + query)
                  .find("<th width=\"50%\" align=left>Member name</th>"),
              std::string::npos);
  }
  for (const char* query : {"7", "-1", "3"}) {
    std::string bad = fetch(array[0].port(), std::string("/Usage/RCA?") + query);
    EXPECT_NE(bad.find("<center><h2>Bad Link</h2></center>\n<p>You have followed an invalid link"), std::string::npos)
        << query << bad;
  }
  bool counted = false;
  for (int i = 0; i < 3; ++i) {
    std::string member = fetch(array[0].port(), "/Usage/RCA?" + std::to_string(i));
    EXPECT_NE(member.find("<tr><td>Lookups/Oop's/Ack's sent to this node:</td><td>"), std::string::npos) << member;
    counted = counted || member.find("% of requests)") != std::string::npos;
  }
  EXPECT_TRUE(counted);

  // The FindURL report of a member names what the others hold.
  std::string elsewhere;
  for (const std::string& url : urls) {
    if (fetcher(origin, url) != array.name(0)) elsewhere = url;
  }
  std::string report = fetch(array[0].port(), "/Usage/FindURL?url=" + elsewhere);
  EXPECT_EQ(occurrences(report, "Report from peer : <b> 127.0.0."), 2) << report;
  EXPECT_NE(report.find("<li>This URL is currently in the cache.\n"), std::string::npos) << report;
}

// A GET through libcurl from a client address of the test's choice; the
// body goes to *body when given.
long getFrom(const std::string& client, int port, const std::string& url, const std::vector<std::string>& headers,
             std::string* out = nullptr) {
  CURL* c = curl_easy_init();
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, ("http://127.0.0.1:" + std::to_string(port)).c_str());
  curl_easy_setopt(c, CURLOPT_INTERFACE, client.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, plugintest::collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  if (out) *out = body;
  return status;
}

// The array marker changes routing only from a member's address.
TEST(CacheArrayInUse, TheArrayMarkerIsBelievedFromMembersOnly) {
  OriginServer origin(cacheable);
  Array array(2, "RCAPathConfig query\nArrayName loop\n");
  ASSERT_TRUE(array.allUp()) << array.logs();
  const std::vector<std::string> marker = {"X-QEL_RCA_REQUEST: YES"};
  int elsewhere = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string url = origin.url("/s" + std::to_string(i));
    // Asked through the second member first: the URL's owner fetches it.
    ASSERT_EQ(bodyStatus(get(array[1].port(), url)), 200);
    if (fetcher(origin, url) != array.name(1)) continue;
    ++elsewhere;
    // From 127.0.0.9 the marker is removed: the first member asks the
    // owner, which serves its copy.
    EXPECT_EQ(getFrom("127.0.0.9", array[0].port(), url, marker), 200);
    EXPECT_EQ(asked(origin, url), 1) << url;
    // From a member's address it stands: such a request is never passed on
    // again, so the first member fetches it itself.
    EXPECT_EQ(getFrom("127.0.0.3", array[0].port(), url, marker), 200);
    EXPECT_EQ(asked(origin, url), 2) << url;
  }
  EXPECT_GT(elsewhere, 0);
}

// An owner that answers with Return code 5 passes the URL on in CARP order;
// here the next member is the engine itself, which fetches the URL without
// storing it.
TEST(CacheArrayInUse, AnErrorAnswerTriesTheNextMember) {
  OriginServer origin(cacheable);
  TestPeer peer;
  peer.enginePort = freeUdpPort();
  QelServer engine(arrayServer(arrayConfig(peer.enginePort, "127.0.0.3", peer.rcaPort(), 2000, "127.0.0.1",
                                           "RCAPathConfig query\nService /Usage* INTERNAL:UsageFn\n")));
  ASSERT_TRUE(engine.ready()) << engine.stderrText();
  ASSERT_TRUE(cacheReady(engine)) << engine.stderrText();
  // Not connected yet: the peer's light is red, and the FindURL report has
  // its one line for it.
  const std::string page = fetch(engine.port(), "/Usage/RCA");
  EXPECT_EQ(occurrences(page, "<img src=\"/kxicons/RedLight.gif\" ALT=\"DOWN\">"), 1) << page;
  EXPECT_EQ(occurrences(page, "<img src=\"/kxicons/GreenLight.gif\" ALT=\"UP\">"), 1) << page;
  const std::string report = fetch(engine.port(), "/Usage/FindURL?url=" + origin.url("/x"));
  EXPECT_NE(report.find("<p>No RCA connection to peer <b>127.0.0.3</b>.</p><p><hr width=80%>\n"), std::string::npos)
      << report;
  ASSERT_TRUE(peer.acceptEnginesHello()) << engine.stderrText();
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string url = origin.url("/e" + std::to_string(i));
    auto start = Clock::now();
    auto reply = std::async(std::launch::async, [&] { return get(engine.port(), url); });
    Message lookup = peer.await(peer.receive(), kLookup, 1500);
    if (lookup.opcode == kLookup) {
      ++answered;
      EXPECT_EQ(lookup.values[kUrl], url);
      peer.send(record(kLookupResponse, lookup.id, {{kReturnCode, u32(5)}}));
    }
    const std::string text = reply.get();
    EXPECT_NE(text.find("body of /e"), std::string::npos) << text;
    if (lookup.opcode == kLookup) {
      // The answer ended the wait: well within the member's time-out.
      EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1900)) << url;
      // Not stored here: the next request asks the peer again.
      auto again = std::async(std::launch::async, [&] { return get(engine.port(), url); });
      Message second = peer.await(peer.receive(), kLookup, 3000);
      EXPECT_EQ(second.opcode, kLookup);
      if (second.opcode == kLookup) peer.send(record(kLookupResponse, second.id, {{kReturnCode, u32(5)}}));
      again.get();
      EXPECT_EQ(asked(origin, url), 2);
    } else {
      EXPECT_EQ(asked(origin, url), 1);
    }
  }
  EXPECT_GT(answered, 0);
}

// Forward and tunneling modes: a request for a URL another member owns is
// forwarded to that member's RCA port, where it is not forwarded again.
TEST(CacheArrayInUse, ForwardedRequestsAreServedAtTheOwner) {
  for (const char* mode : {"forward", "tunneling"}) {
    SCOPED_TRACE(mode);
    OriginServer origin(cacheable);
    Array array(2, std::string("RCAPathConfig ") + mode + "\nArrayName loop\n");
    ASSERT_TRUE(array.allUp()) << array.logs();
    for (int i = 0; i < 12; ++i) {
      const std::string url = origin.url("/f" + std::to_string(i));
      for (size_t e = 0; e < array.size(); ++e) {
        // libcurl reads the reply by its length: a relayed reply leaves the
        // client connection open.
        std::string reply;
        EXPECT_EQ(getFrom("127.0.0.1", array[e].port(), url, {}, &reply), 200);
        EXPECT_NE(reply.find("body of /f"), std::string::npos) << array.name(e) << "\n" << reply;
      }
      EXPECT_EQ(asked(origin, url), 1) << url << array.logs();
    }
    // Both members own some of the URLs; each was fetched by its owner.
    std::set<std::string> owners;
    for (int i = 0; i < 12; ++i) owners.insert(fetcher(origin, origin.url("/f" + std::to_string(i))));
    EXPECT_EQ(owners.size(), 2u);
  }
}

// A stopped member costs each request at most its time-out; running again,
// or killed and started anew, it serves its URLs again.
TEST(CacheArrayInUse, AMemberThatStopsOrRestartsCostsBoundedDelays) {
  OriginServer origin(cacheable);
  Array array(2, "RCAPathConfig query\nArrayName loop\n");
  ASSERT_TRUE(array.allUp()) << array.logs();
  array[1].signal(SIGSTOP);
  for (int i = 0; i < 6; ++i) {
    const std::string url = origin.url("/d" + std::to_string(i));
    auto start = Clock::now();
    EXPECT_NE(get(array[0].port(), url).find("body of /d"), std::string::npos);
    // The member's time-out is 1000 ms.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000)) << url;
  }
  array[1].signal(SIGCONT);
  ASSERT_TRUE(array.allUp()) << array.logs();
  auto servedOnce = [&](const std::string& prefix) {
    int elsewhere = 0;
    for (int i = 0; i < 10; ++i) {
      const std::string url = origin.url(prefix + std::to_string(i));
      EXPECT_NE(get(array[0].port(), url).find("body of " + prefix), std::string::npos);
      EXPECT_NE(get(array[1].port(), url).find("body of " + prefix), std::string::npos);
      EXPECT_EQ(asked(origin, url), 1) << url;
      elsewhere += fetcher(origin, url) == array.name(1);
    }
    return elsewhere;
  };
  EXPECT_GT(servedOnce("/c"), 0);
  array[1].signal(SIGKILL);
  array.restart(1);
  ASSERT_TRUE(array.allUp()) << array.logs();
  EXPECT_GT(servedOnce("/k"), 0);
}

// A URL the second member owns, asked through it once ("" when none of
// sixteen is, or an answer is not the origin's page).
std::string ownedBySecond(Array& array, const OriginServer& origin) {
  for (int i = 0; i < 16; ++i) {
    const std::string u = origin.url("/v" + std::to_string(i));
    if (get(array[1].port(), u).find("body of /v") == std::string::npos) {
      ADD_FAILURE() << "no origin page for " << u;
      return "";
    }
    if (fetcher(origin, u) == array.name(1)) return u;
  }
  return "";
}

// Invalidation at the owner: a POST through another member, and a plug-in
// asking for it on a request of its own.
TEST(CacheArrayInUse, InvalidationsReachTheOwner) {
  OriginServer origin(cacheable);
  Array array(2,
              "RCAPathConfig query\nArrayName loop\nServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n"
              "PostAuth @PLUG@/stepplug.so:invalidate\n");
  ASSERT_TRUE(array.allUp()) << array.logs();
  // A URL owned by the second member, asked through both.
  const std::string url = ownedBySecond(array, origin);
  ASSERT_FALSE(url.empty());
  ASSERT_EQ(bodyStatus(get(array[0].port(), url)), 200);
  ASSERT_EQ(asked(origin, url), 1);

  // A POST through the first member invalidates the owner's copy.
  RawClient post(array[0].port());
  post.send("POST " + url + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  post.readAll(8000);
  ASSERT_EQ(asked(origin, url, "POST"), 1);
  ASSERT_EQ(bodyStatus(get(array[1].port(), url)), 200);
  EXPECT_EQ(asked(origin, url), 2) << array.logs();

  // The plug-in on a request through the first member: the plain call says
  // another member owns the URL (35), the owner call has it invalidated
  // there (0). The plug-in's own request is cached under its own name.
  const std::string own = origin.url("/plugin-own");
  ASSERT_EQ(bodyStatus(get(array[0].port(), own, "X-Invalidate: " + url + "\r\n")), 200);
  const std::vector<std::string> lines = plugintest::logLines(array[0], "stepplug invalidate");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(url + " plain=35 owner=0"), std::string::npos) << lines[0];
  ASSERT_EQ(bodyStatus(get(array[1].port(), url)), 200);
  EXPECT_EQ(asked(origin, url), 3);
  ASSERT_EQ(bodyStatus(get(array[0].port(), own)), 200);
  ASSERT_EQ(bodyStatus(get(array[1].port(), own)), 200);
  EXPECT_EQ(asked(origin, own), 1);
}

// The cache plug-ins on a member that does not own a URL: an INVALIDATE
// posted to dynacmd there, and an origin's Invalidate-urls list passing
// through cacheinval there, reach the owner (the local call answers 35,
// the owner call 0), so the owner fetches the URL afresh.
TEST(CacheArrayInUse, TheCachePluginsInvalidateAtTheOwner) {
  std::string named;  // the URL the origin's /inval answer names
  std::mutex lock;
  OriginServer origin([&](const OriginRequest& r) {
    std::vector<std::string> headers = {"Cache-Control: max-age=600"};
    if (r.target == "/inval") {
      std::lock_guard<std::mutex> g(lock);
      headers = {"Cache-Control: no-store, Invalidate-urls=" + named};
    }
    return OriginScript{send(httpResponse(200, headers, "body of " + r.target))};
  });
  const std::string lib = std::string(QEL_BINARY_DIR) + "/lib/";
  Array array(2, "RCAPathConfig query\nArrayName loop\nService /dynacmd* " + lib +
                     "dynacmd.so:exec_dynacmd\nTransmogrifier " + lib +
                     "cacheinval.so:ci_open:ci_write:ci_close:ci_error\n");
  ASSERT_TRUE(array.allUp()) << array.logs();
  const std::string url = ownedBySecond(array, origin);
  ASSERT_FALSE(url.empty());
  ASSERT_EQ(bodyStatus(get(array[0].port(), url)), 200);
  ASSERT_EQ(asked(origin, url), 1);

  const std::string command = "INVALIDATE " + url + "\n";
  plugintest::Reply reply = plugintest::fetch(array[0].port(), "/dynacmd", {}, &command);
  EXPECT_EQ(reply.status, 200) << reply.body << array.logs();
  EXPECT_EQ(reply.body, "dynacmd: INVALIDATE " + url + " 0\n");
  ASSERT_EQ(bodyStatus(get(array[1].port(), url)), 200);
  EXPECT_EQ(asked(origin, url), 2) << array.logs();

  {
    std::lock_guard<std::mutex> g(lock);
    named = url;
  }
  ASSERT_EQ(bodyStatus(get(array[0].port(), origin.url("/inval"))), 200);
  ASSERT_EQ(bodyStatus(get(array[1].port(), url)), 200);
  EXPECT_EQ(asked(origin, url), 3) << array.logs();
}

// Thread marks: at ratio 1.0 both marks are the worker total over the two
// members. A burst of slow requests towards one owner is refused past the
// high mark, fetched here ("server") or through the backup ("backup"), and
// admitted again once the count is back at the low mark.
TEST(CacheArrayInUse, ThreadMarksRefuseAndRecover) {
  for (const char* mode : {"server", "backup"}) {
    SCOPED_TRACE(mode);
    std::mutex lock;
    std::map<std::string, int> seen;
    // The first fetch of a path is quick, every later one slow.
    OriginServer origin([&](const OriginRequest& r) {
      int n;
      {
        std::lock_guard<std::mutex> g(lock);
        n = seen[r.target]++;
      }
      OriginScript script;
      if (n > 0) script.push_back(pause(1500));
      script.push_back(send(httpResponse(200, {"Cache-Control: max-age=600"}, "body of " + r.target)));
      return script;
    });
    OriginServer backup([](const OriginRequest&) { return OriginScript{send(httpResponse(200, {}, "from backup"))}; });
    std::string marks = "RCAMarkRatio 1.0 server\n";
    if (std::string(mode) == "backup")
      marks = "RCAMarkRatio 1.0 backup 127.0.0.1:" + std::to_string(backup.port()) + "\n";
    Array array(2, "RCAPathConfig forward\nArrayName loop\n" + marks, 12);
    ASSERT_TRUE(array.allUp()) << array.logs();
    std::vector<std::string> owned;
    for (int i = 0; i < 80 && owned.size() < 16; ++i) {
      const std::string url = origin.url("/t" + std::to_string(i));
      ASSERT_EQ(getFrom("127.0.0.1", array[0].port(), url, {}), 200);
      if (fetcher(origin, url) == array.name(1)) owned.push_back(url);
    }
    ASSERT_GE(owned.size(), 14u);
    std::vector<std::future<std::string>> burst;
    for (const std::string& url : owned) {
      burst.push_back(std::async(std::launch::async, [&array, url] {
        std::string body;
        getFrom("127.0.0.1", array[0].port(), url, {"Pragma: no-cache"}, &body);
        return body;
      }));
    }
    int fromBackup = 0;
    for (auto& f : burst) fromBackup += f.get() == "from backup";
    const std::string log = array[0].stderrText();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("RCA GRP: thread Mark = \\[(\\d+) - (\\d+)\\]"))) << log;
    EXPECT_EQ(m[1], m[2]);
    const int high = std::stoi(m[2]);
    EXPECT_GE(high, 6);  // at least 12 workers over two members
    ASSERT_TRUE(std::regex_search(log, m, std::regex("is overload, count=(\\d+) refuse visit"))) << log;
    EXPECT_GT(std::stoi(m[1]), high);
    if (std::string(mode) == "backup") {
      EXPECT_GT(fromBackup, 0);
      EXPECT_EQ(backup.requestCount(), fromBackup);
    } else {
      EXPECT_EQ(fromBackup, 0);
      EXPECT_EQ(backup.requestCount(), 0);
    }
    // Every admission was left: the next request goes to the owner again.
    const int refusals = occurrences(log, "refuse visit");
    std::string body;
    EXPECT_EQ(getFrom("127.0.0.1", array[0].port(), owned[0], {"Pragma: no-cache"}, &body), 200);
    EXPECT_EQ(body, "body of " + owned[0].substr(owned[0].find('/', 8)));
    EXPECT_EQ(occurrences(array[0].stderrText(), "refuse visit"), refusals);
  }
}

}  // namespace
