// ICP peer queries end to end: the real server program with icpplugin.so
// as a caching forward proxy, Squid as its peer and as a client of its ICP
// server, two engines as each other's peers, and raw datagrams sent to the
// ICP server.
#include <arpa/inet.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "curl_request.h"
#include "origin_server.h"
#include "qel_server.h"
#include "squid_peer.h"

using namespace qeltest;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPlugin = std::string(QEL_BINARY_DIR) + "/lib/icpplugin.so";
const std::string kServerStep = "ServerInit " + kPlugin + ":icpServer_debug\n";
const std::string kClientStep = "PostAuth " + kPlugin + ":icpClient_debug\n";

// A caching forward proxy for loopback clients with the ICP plug-in's steps
// and directives.
std::string icpConfig(const std::string& steps, const std::string& icp) {
  return BaseConfig().maxActiveThreads(80).eventLog("var/log/event.log").caching("on").text() +
         "CacheMemory 64 M\n"
         "ORUEnabled off\n"
         "ReadTimeout 10\n" +
         loopbackForwardProxy() + steps + icp;
}

std::string peerLine(const std::string& host, int httpPort, int icpPort) {
  return "ICP_Peer " + host + " " + std::to_string(httpPort) + " " + std::to_string(icpPort) + "\n";
}

// The tests wait for the cache themselves (cachedBy) where they need it.
ServerOptions options(const std::string& config, int port = 0) {
  ServerOptions o(config);
  o.port = port;
  o.waitCache = false;
  return o;
}

// The path of a request target (origin or absolute form).
std::string pathOf(const std::string& target) {
  size_t scheme = target.find("://");
  return scheme == std::string::npos ? target : target.substr(target.find('/', scheme + 3));
}

// Every response may be cached for an hour (Squid answers ICP HITs only for
// copies with a Date); the body names the path.
OriginScript cacheable(const OriginRequest& r) {
  return {send(
      httpResponse(200, {"Content-Type: text/plain", "Cache-Control: max-age=3600", "Date: " + httpDate(time(nullptr))},
                   "body of " + pathOf(r.target)))};
}

int requestsFor(const OriginServer& origin, const std::string& path) {
  int n = 0;
  for (const OriginRequest& r : origin.requests()) n += r.target.find(path) != std::string::npos ? 1 : 0;
  return n;
}

OriginRequest lastFor(const OriginServer& origin, const std::string& path) {
  OriginRequest out;
  for (const OriginRequest& r : origin.requests()) {
    if (r.target.find(path) != std::string::npos) out = r;
  }
  return out;
}

using Reply = CurlReply;

// One request for url through the proxy at address:port.
CurlReply viaProxy(int port, const std::string& url, const char* method = "GET",
                   const std::string& address = "127.0.0.1") {
  CurlRequest r;
  r.method = method;
  r.path = url;
  r.viaProxy = true;
  r.proxyHost = address;
  return curlSend(port, r);
}

// Asks until the engine answers from its cache (an Age header).
bool cachedBy(int port, const std::string& url) {
  for (int i = 0; i < 100; ++i) {
    Reply r = viaProxy(port, url);
    if (r.status == 200 && r.headers.find("\nAge:") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return false;
}

std::string errorLog(const QelServer& s) {
  glob_t g{};
  std::string text;
  if (glob((s.root() + "/var/log/error.log*").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) text += readFile(g.gl_pathv[i]);
  }
  globfree(&g);
  return text;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Waits for the error log to hold the text at least `times` times (the log
// writer writes after the reply); the count found.
int logged(const QelServer& s, const std::string& text, int times = 1) {
  int n = 0;
  for (int i = 0; i < 250; ++i) {
    n = occurrences(errorLog(s), text);
    if (n >= times) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return n;
}

// A UDP socket bound to an address (and a port), for raw datagrams.
int udpSocket(const char* address, int port = 0) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void sendTo(int fd, int port, const std::string& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The datagrams that arrive within the time, or until none has come for a
// quarter of a second after the last.
std::vector<std::string> answers(int fd, int ms) {
  std::vector<std::string> out;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, out.empty() ? left : std::min(left, 250)) <= 0) break;
    char buf[20000];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 0) out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

// An ICP QUERY for url with the given request number.
std::string query(const std::string& url, uint32_t number, uint8_t version = 2, int lengthDelta = 0) {
  std::string q(24, '\0');
  q[0] = 1;
  q[1] = static_cast<char>(version);
  uint32_t n = htonl(number);
  memcpy(&q[4], &n, 4);
  q += url;
  q += '\0';
  uint16_t length = htons(static_cast<uint16_t>(q.size() + lengthDelta));
  memcpy(&q[2], &length, 2);
  return q;
}

#define REQUIRE_READY(s) ASSERT_TRUE((s).ready()) << (s).stderrText()
// The port accepts connections before the plug-ins start: an engine with
// the server role is ready once the plug-in has started it.
#define REQUIRE_ICP_SERVER(s)                                        \
  do {                                                               \
    REQUIRE_READY(s);                                                \
    ASSERT_EQ(logged(s, "ICP starting ........"), 1) << errorLog(s); \
  } while (0)

// qelproxy asks Squid: what Squid holds comes through Squid without a
// request to the origin; what it lacks comes straight from the origin.
TEST(IcpPeers, AUrlSquidHoldsComesThroughSquidAndOneItLacksFromTheOrigin) {
  OriginServer origin(cacheable);
  SquidPeer squid;
  REQUIRE_SQUID(squid);
  QelServer q(
      options(icpConfig(kServerStep + kClientStep, "ICP_Port " + std::to_string(freeUdpPort()) + "\n" +
                                                       peerLine(squid.address(), squid.httpPort(), squid.icpPort()))));
  REQUIRE_READY(q);
  const std::string held = origin.url("/held"), lacking = origin.url("/lacking");

  ASSERT_EQ(viaProxy(squid.httpPort(), held, "GET", squid.address()).status, 200);
  ASSERT_EQ(requestsFor(origin, "/held"), 1);
  Reply r = viaProxy(q.port(), held);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body of /held");
  EXPECT_EQ(requestsFor(origin, "/held"), 1);
  EXPECT_EQ(squid.logged({"UDP_HIT/", held}), 1) << squid.accessLog();
  EXPECT_GE(squid.logged({"TCP_MEM_HIT/200", held}), 1) << squid.accessLog();
  EXPECT_EQ(logged(q, "HIT: " + held + ", HOST = " + squid.address()), 1) << errorLog(q);
  EXPECT_EQ(logged(q, "USE_PROXY = http://" + squid.address() + ":" + std::to_string(squid.httpPort())), 1);

  r = viaProxy(q.port(), lacking);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(requestsFor(origin, "/lacking"), 1);
  EXPECT_EQ(lastFor(origin, "/lacking").header("Via").find("squid"), std::string::npos);
  EXPECT_EQ(squid.logged({"UDP_MISS/", lacking}), 1) << squid.accessLog();
  EXPECT_EQ(logged(q, "MISS: " + lacking + ", HOST = 0.0.0.0"), 1) << errorLog(q);

  // Now cached here, the URL is no question for the peers.
  ASSERT_TRUE(cachedBy(q.port(), lacking));
  EXPECT_GE(logged(q, "LOCAL_HIT: " + lacking), 1);
  // A POST is not cacheable: no query.
  EXPECT_EQ(viaProxy(q.port(), origin.url("/form"), "POST").status, 200);
  EXPECT_EQ(logged(q, "ICP Request, " + origin.url("/form") + ", does not seem to be cacheable"), 1);
  EXPECT_EQ(squid.logged({"/form", "UDP_"}, 0), 0);

  // The engine took the ICP directives without a word.
  const std::string log = errorLog(q);
  EXPECT_EQ(occurrences(log, "Bad configuration directive"), 0) << log;
  EXPECT_EQ(occurrences(log, "is not supported"), 0) << log;
  EXPECT_EQ(occurrences(log, "ICP starting ........"), 1) << log;
}

// A peer port where nothing listens costs the time-out once; it is then
// marked down, and the other peer's HITs still come at once. The server
// role cannot have its port here and says so; the client role goes on.
TEST(IcpPeers, APeerPortWhereNothingListensIsGivenUpAfterTheTimeout) {
  OriginServer origin(cacheable);
  SquidPeer squid;
  REQUIRE_SQUID(squid);
  const int icpPort = freeUdpPort();
  const int taken = udpSocket("0.0.0.0", icpPort);
  ASSERT_GE(taken, 0);
  const int dead = freeUdpPort();
  QelServer q(
      options(icpConfig(kServerStep + kClientStep, "ICP_Port " + std::to_string(icpPort) + "\nICP_Timeout 1500\n" +
                                                       peerLine(squid.address(), squid.httpPort(), squid.icpPort()) +
                                                       peerLine("127.0.0.1", 1, dead))));
  REQUIRE_READY(q);
  EXPECT_EQ(logged(q, "ERROR: ICP server cannot use address 0.0.0.0 port " + std::to_string(icpPort)), 1)
      << errorLog(q);

  auto start = Clock::now();
  Reply r = viaProxy(q.port(), origin.url("/first"));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(logged(q, "ICP: Query error or timed out 100"), 1) << errorLog(q);

  const std::string held = origin.url("/held");
  ASSERT_EQ(viaProxy(squid.httpPort(), held, "GET", squid.address()).status, 200);
  r = viaProxy(q.port(), held);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(requestsFor(origin, "/held"), 1);
  EXPECT_EQ(logged(q, "HIT: " + held), 1) << errorLog(q);
  close(taken);
}

// Squid with qelproxy as its ICP sibling: what qelproxy has cached is a
// sibling hit for Squid, the rest Squid fetches itself.
TEST(IcpServer, SquidGetsSiblingHitsForWhatQelproxyHasCached) {
  OriginServer origin(cacheable);
  const int qelHttp = freePort(), qelIcp = freeUdpPort();
  SquidPeer squid("cache_peer 127.0.0.1 sibling " + std::to_string(qelHttp) + " " + std::to_string(qelIcp) +
                  " no-digest no-netdb-exchange\nicp_query_timeout 3000\n");
  QelServer q(options(icpConfig(kServerStep, "ICP_Port " + std::to_string(qelIcp) + "\n" +
                                                 peerLine(squid.address(), squid.httpPort(), squid.icpPort())),
                      qelHttp));
  REQUIRE_ICP_SERVER(q);
  // Squid starts after its sibling listens: it probes the sibling at start.
  REQUIRE_SQUID(squid);
  const std::string cached = origin.url("/cached"), uncached = origin.url("/uncached");
  ASSERT_TRUE(cachedBy(q.port(), cached));

  Reply r = viaProxy(squid.httpPort(), cached, "GET", squid.address());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body of /cached");
  EXPECT_EQ(squid.logged({"SIBLING_HIT/127.0.0.1", cached}), 1) << squid.accessLog();
  EXPECT_EQ(requestsFor(origin, "/cached"), 1);
  EXPECT_EQ(logged(q, "Query from " + squid.address() + " for URL = " + cached), 1) << errorLog(q);

  r = viaProxy(squid.httpPort(), uncached, "GET", squid.address());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(squid.logged({"HIER_DIRECT/", uncached}), 1) << squid.accessLog();
  EXPECT_EQ(requestsFor(origin, "/uncached"), 1);
}

// Two engines, each the other's peer, and Squid: A gets from B what B has
// cached; 50 requests at once through A mark neither live peer down.
TEST(IcpPeers, TwoEnginesAsEachOthersPeers) {
  OriginServer origin(cacheable);
  SquidPeer squid;
  REQUIRE_SQUID(squid);
  const int aHttp = freePort(), aIcp = freeUdpPort(), bHttp = freePort(), bIcp = freeUdpPort();
  const std::string steps = kServerStep + kClientStep;
  QelServer b(
      options(icpConfig(steps, "ICP_Port " + std::to_string(bIcp) + "\n" + peerLine("127.0.0.1", aHttp, aIcp)), bHttp));
  QelServer a(options(icpConfig(steps, "ICP_Port " + std::to_string(aIcp) + "\nICP_Timeout 5000\n" +
                                           peerLine("127.0.0.1", bHttp, bIcp) +
                                           peerLine(squid.address(), squid.httpPort(), squid.icpPort())),
                      aHttp));
  REQUIRE_ICP_SERVER(b);
  REQUIRE_ICP_SERVER(a);

  const std::string shared = origin.url("/shared"), nowhere = origin.url("/nowhere");
  ASSERT_TRUE(cachedBy(b.port(), shared));
  EXPECT_EQ(logged(b, "] MISS: " + shared), 1) << errorLog(b);  // B asked A first
  Reply r = viaProxy(a.port(), shared);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body of /shared");
  EXPECT_EQ(requestsFor(origin, "/shared"), 1);
  EXPECT_EQ(logged(a, "HIT: " + shared + ", HOST = 127.0.0.1"), 1) << errorLog(a);
  EXPECT_EQ(logged(a, "USE_PROXY = http://127.0.0.1:" + std::to_string(bHttp)), 1);
  EXPECT_EQ(logged(b, "Query from 127.0.0.1 for URL = " + shared), 1);

  EXPECT_EQ(viaProxy(a.port(), nowhere).status, 200);
  EXPECT_EQ(requestsFor(origin, "/nowhere"), 1);
  EXPECT_EQ(logged(a, "] MISS: " + nowhere), 1) << errorLog(a);

  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&, i] {
      if (viaProxy(a.port(), origin.url("/many/" + std::to_string(i))).status == 200) ok++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 50);
  EXPECT_EQ(logged(a, "] MISS: " + origin.url("/many/"), 50), 50) << errorLog(a);
  EXPECT_EQ(occurrences(errorLog(a), "ICP: Query error or timed out"), 0) << errorLog(a);
  EXPECT_GE(squid.logged({"UDP_MISS/", "/many/"}, 50), 50);
}

// Datagrams that are no proper QUERY, and a QUERY from an address that is
// no peer's, get no answer; the server goes on answering its peers.
TEST(IcpServer, OnlyProperQueriesFromPeersAreAnswered) {
  const int icpPort = freeUdpPort();
  QelServer q(options(
      icpConfig(kServerStep, "ICP_Port " + std::to_string(icpPort) + "\n" + peerLine("127.0.0.1", 3128, 3130))));
  REQUIRE_ICP_SERVER(q);
  int fd = udpSocket("127.0.0.1");
  ASSERT_GE(fd, 0);
  std::string noNul = query("http://x/", 1);
  noNul.pop_back();
  noNul.resize(16384, 'u');
  uint16_t length = htons(16384);
  memcpy(&noNul[2], &length, 2);
  const std::string valid = query("http://origin.example/valid", 77);
  const std::string junk[] = {
      std::string(),
      std::string(10, '\x01'),
      valid.substr(0, 23),
      valid.substr(0, 24),
      noNul,
      query("http://origin.example/v3", 2, 3),
      query("http://origin.example/long", 3, 2, 40),
      query("http://origin.example/short", 4, 2, -3),
  };
  for (const std::string& d : junk) sendTo(fd, icpPort, d);
  EXPECT_EQ(answers(fd, 500).size(), 0u);

  sendTo(fd, icpPort, valid);
  std::vector<std::string> got = answers(fd, 1500);
  ASSERT_EQ(got.size(), 1u);
  const std::string& a = got[0];
  ASSERT_EQ(a.size(), valid.size() - 4);
  EXPECT_EQ(a[0], 3);  // MISS
  EXPECT_EQ(a.substr(1, 1), std::string(1, '\x02'));
  EXPECT_EQ(a.substr(4, 4), valid.substr(4, 4));  // the request number comes back
  EXPECT_EQ(a.substr(20), valid.substr(24));

  int stranger = udpSocket("127.0.0.2");
  ASSERT_GE(stranger, 0);
  sendTo(stranger, icpPort, valid);
  EXPECT_EQ(answers(stranger, 800).size(), 0u);
  sendTo(fd, icpPort, valid);
  EXPECT_EQ(answers(fd, 1500).size(), 1u);
  EXPECT_TRUE(q.running());
  close(fd);
  close(stranger);
}

// A configuration the plug-in cannot read leaves it not initialised; every
// request tries again and is served without ICP.
TEST(IcpPeers, AFailedConfigurationReadIsTriedAgainByTheNextRequest) {
  OriginServer origin(cacheable);
  QelServer q(options(icpConfig(kClientStep, "ICP_Port " + std::to_string(freeUdpPort()) +
                                                 "\nICP_Address proxy.example\n" + peerLine("127.0.0.1", 3128, 3130))));
  REQUIRE_READY(q);
  EXPECT_EQ(viaProxy(q.port(), origin.url("/one")).status, 200);
  EXPECT_EQ(viaProxy(q.port(), origin.url("/two")).status, 200);
  EXPECT_EQ(logged(q, "Looks like the config parsing failed", 2), 2) << errorLog(q);
  EXPECT_EQ(logged(q, "ICP Initialization failure", 2), 2);
  EXPECT_EQ(occurrences(errorLog(q), "ICP starting"), 0);
}

}  // namespace
