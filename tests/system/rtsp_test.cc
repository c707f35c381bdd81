// The RTSP redirector end to end. Each test runs in a network namespace of
// its own, so the engine's RTSP listener has port 554 to itself; the
// origin of relayed OPTIONS requests lives in a second namespace joined to
// it by a veth pair, at an address that is not the engine's.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "curl_request.h"
#include "qel_server.h"
#include "test_net.h"

using namespace qeltest;

namespace {

constexpr int kRtspPort = 554;

#define REQUIRE_NET(net) ASSERT_TRUE((net).ok()) << (net).error()

std::string config(const std::string& rtsp, int threads = 20) {
  return BaseConfig().maxActiveThreads(threads).text() + "RTSPEnable on\n" + rtsp;
}

std::string describe(const std::string& url, int cseq) {
  return "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nAccept: application/sdp\r\n\r\n";
}

// The value of a reply line ("" when absent).
std::string line(const std::string& reply, const std::string& name) {
  size_t at = reply.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  return reply.substr(at, reply.find("\r\n", at) - at);
}

std::string statusOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The Location a DESCRIBE of the URL gets on a new connection.
std::string locationOf(const std::string& url, int cseq = 1) {
  RawClient c(kRtspPort);
  c.send(describe(url, cseq));
  return line(c.readHead(), "Location");
}

TEST(RtspRedirect, DescribeIsRedirectedRoundRobinAndEveryMessageIsAnswered) {
  PrivateNet own;
  REQUIRE_NET(own);
  QelServer s(ServerOptions{config("RTSPProxyServer s1.example 554\nRTSPProxyServer s2.example 554\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();

  RawClient c(kRtspPort);
  ASSERT_TRUE(c.connected());
  c.send(describe("rtsp://media.example:8554/a.rm", 7));
  std::string reply = c.readHead();
  EXPECT_EQ(statusOf(reply), "RTSP/1.0 305 Use Proxy") << reply;
  EXPECT_NE(reply.find("\r\nCSeq: 7\r\n"), std::string::npos) << reply;  // its blank kept
  EXPECT_EQ(line(reply, "Location"), " rtsp://s1.example/a.rm");
  EXPECT_EQ(line(reply, "Server"), " Talvex Quillon Components Larkspan RTSP Redirector 0.1");
  EXPECT_EQ(line(reply, "Date").size(), 25u) << reply;  // Www Mmm dd hh:mm:ss yyyy

  // The next URL goes to the next server; the first keeps its own.
  EXPECT_EQ(locationOf("rtsp://media.example/b.rm"), " rtsp://s2.example/b.rm");
  c.send(describe("rtsp://media.example:8554/a.rm", 8));
  EXPECT_EQ(line(c.readHead(), "Location"), " rtsp://s1.example/a.rm");

  // A request split over two writes is answered once it is whole.
  c.send("DESCRIBE rtsp://media.example/b.rm RTS");
  usleep(300 * 1000);
  c.send("P/1.0\r\nCSeq: 9\r\n\r\n");
  reply = c.readHead();
  EXPECT_EQ(line(reply, "CSeq"), " 9") << reply;
  EXPECT_EQ(line(reply, "Location"), " rtsp://s2.example/b.rm");

  // Other methods get 501; a body is skipped, not read as a message; a
  // request without URL gets nothing, and the connection goes on.
  c.send("SETUP rtsp://media.example/a.rm/track1 RTSP/1.0\r\nCSeq: 10\r\nTransport: RTP/AVP;unicast\r\n\r\n");
  reply = c.readHead();
  EXPECT_EQ(statusOf(reply), "RTSP/1.0 501 Not Implemented") << reply;
  EXPECT_EQ(line(reply, "CSeq"), " 10");
  EXPECT_EQ(line(reply, "Location"), "");
  c.send(
      "\x01\x02 garbage\r\n\r\nANNOUNCE rtsp://media.example/a.rm RTSP/1.0\r\nCSeq: 11\r\nContent-Length: 21\r\n\r\n"
      "DESCRIBE rtsp://x/ \r\n" +
      describe("rtsp://media.example:8554/a.rm", 12));
  reply = c.readHead();
  EXPECT_EQ(statusOf(reply), "RTSP/1.0 501 Not Implemented") << reply;
  EXPECT_EQ(line(reply, "CSeq"), " 11");
  reply = c.readHead();
  EXPECT_EQ(line(reply, "CSeq"), " 12") << reply;
  EXPECT_EQ(line(reply, "Location"), " rtsp://s1.example/a.rm");

  // A message longer than 4096 bytes ends its session; a line end smuggled
  // into the URL gets no reply.
  RawClient big(kRtspPort);
  big.send("DESCRIBE rtsp://media.example/" + std::string(5000, 'a') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_TRUE(big.closedByPeer(5000));
  RawClient smuggled(kRtspPort);
  smuggled.send("DESCRIBE rtsp://media.example/a\r\nLocation: rtsp://evil/ RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  EXPECT_EQ(smuggled.readHead(700), "");
  EXPECT_TRUE(s.running());
}

// Threshold 3: the first two DESCRIBEs of a URL go to its own host. Values
// the redirector refuses (a threshold of 256, a table of 4096) leave the
// ones before them.
TEST(RtspRedirect, ThresholdAndRefusedValues) {
  PrivateNet own;
  REQUIRE_NET(own);
  QelServer s(ServerOptions{
      config("RTSPProxyServer s1.example 554\nRTSPProxyThreshold 3\nRTSPProxyThreshold 256\nRTSPURLListSize 4096\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  EXPECT_EQ(locationOf("rtsp://media.example:8554/v/a.rm"), " rtsp://media.example:8554/v/a.rm");
  EXPECT_EQ(locationOf("rtsp://media.example:8554/v/a.rm"), " rtsp://media.example:8554/v/a.rm");
  EXPECT_EQ(locationOf("rtsp://media.example:8554/v/a.rm"), " rtsp://s1.example/v/a.rm");
  EXPECT_EQ(locationOf("rtsp://media.example:8554/v/a.rm"), " rtsp://s1.example/v/a.rm");
}

TEST(RtspRedirect, NoServerStopsTheStart) {
  PrivateNet own;
  REQUIRE_NET(own);
  ServerOptions o{config("") + "RTSPProxyThreshold 2\n"};
  o.waitReady = false;
  QelServer s(o);
  EXPECT_EQ(s.waitExit(20000), 1) << s.stderrText();
}

// Idle RTSP connections wait on the select threads: with five workers, 200
// connections that went quiet after a DESCRIBE leave another client
// answered.
TEST(RtspRedirect, QuietConnectionsHoldNoWorker) {
  PrivateNet own;
  REQUIRE_NET(own);
  QelServer s(ServerOptions{config("RTSPProxyServer s1.example 554\n", 5)});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  std::vector<std::unique_ptr<RawClient>> quiet;
  for (int i = 0; i < 200; ++i) {
    quiet.push_back(std::make_unique<RawClient>(kRtspPort));
    quiet.back()->send(describe("rtsp://media.example/q" + std::to_string(i), i));
    ASSERT_EQ(line(quiet.back()->readHead(), "CSeq"), " " + std::to_string(i)) << i;
  }
  RawClient other(kRtspPort);
  other.send(describe("rtsp://media.example/other", 5));
  EXPECT_EQ(line(other.readHead(3000), "Location"), " rtsp://s1.example/other");
  // The quiet ones are still served too.
  quiet[17]->send(describe("rtsp://media.example/q17", 99));
  EXPECT_EQ(line(quiet[17]->readHead(3000), "CSeq"), " 99");
}

// A connection quiet for PersistTimeout is closed, whether it sent
// nothing or part of a message.
TEST(RtspRedirect, IdleConnectionsAreClosedAfterPersistTimeout) {
  PrivateNet own;
  REQUIRE_NET(own);
  QelServer s(ServerOptions{config("RTSPProxyServer s1.example 554\nPersistTimeout 2 sec\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  RawClient answered(kRtspPort), partial(kRtspPort);
  answered.send(describe("rtsp://media.example/idle", 3));
  EXPECT_EQ(line(answered.readHead(), "CSeq"), " 3");
  partial.send("DESCRIBE rtsp://media.example/idle RTSP/1.0\r\n");
  EXPECT_FALSE(answered.closedByPeer(800));
  EXPECT_TRUE(answered.closedByPeer(8000));
  EXPECT_TRUE(partial.closedByPeer(8000));
}

// ---- OPTIONS relayed to the URL's host ----

// An RTSP origin: answers each OPTIONS with 200 and the request's CSeq and
// keeps what it received.
class RtspOrigin {
 public:
  explicit RtspOrigin(int fd) : fd_(fd) {
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~RtspOrigin() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 3000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> g(lock_);
        received_.push_back(request);
      }
      std::string cseq = line(request, "CSeq");
      std::string answer = "RTSP/1.0 200 OK\r\nCSeq:" + cseq + "\r\nPublic: DESCRIBE, OPTIONS, SETUP, PLAY\r\n\r\n";
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> received_;
};

struct Options {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
};

// curl's OPTIONS to the engine's RTSP port, naming the target in its
// request line.
Options options(const std::string& target) {
  Options o;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, ("rtsp://127.0.0.1:" + std::to_string(kRtspPort) + "/").c_str());
  curl_easy_setopt(curl, CURLOPT_RTSP_STREAM_URI, target.c_str());
  curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, static_cast<long>(CURL_RTSPREQ_OPTIONS));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, curlCollect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &o.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  o.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &o.status);
  curl_easy_cleanup(curl);
  return o;
}

TEST(RtspRelay, OptionsReachTheUrlsHostAndRefusedTargetsNothing) {
  PrivateNet own;
  REQUIRE_NET(own);
  TestNet far;
  REQUIRE_NET(far);
  RtspOrigin named(far.listenInside(8554));
  RtspOrigin standard(far.listenInside(554));
  ASSERT_TRUE(named.ready() && standard.ready());
  // A listener of the engine's own namespace, which no relay may reach.
  int ownListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8554);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(ownListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(bind(ownListener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ownListener, 4), 0);
  RtspOrigin loopback(ownListener);

  QelServer s(ServerOptions{config("RTSPProxyServer s1.example 554\nReadTimeout 5 sec\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();

  const std::string namedUrl = "rtsp://" + far.farV4() + ":8554/movie";
  Options o = options(namedUrl);
  EXPECT_EQ(o.code, CURLE_OK) << curl_easy_strerror(o.code);
  EXPECT_EQ(o.status, 200);
  EXPECT_NE(o.headers.find("Public: DESCRIBE, OPTIONS"), std::string::npos) << o.headers;
  ASSERT_EQ(named.received().size(), 1u);
  EXPECT_EQ(named.received()[0].rfind("OPTIONS " + namedUrl + " RTSP/1.0\r\n", 0), 0u) << named.received()[0];

  // Without a port the URL's host is reached on 554.
  o = options("rtsp://" + far.farV4() + "/movie");
  EXPECT_EQ(o.status, 200) << o.headers;
  EXPECT_EQ(standard.received().size(), 1u);

  // A closed port of the host: 462.
  o = options("rtsp://" + far.farV4() + ":9/movie");
  EXPECT_EQ(o.code, CURLE_OK) << curl_easy_strerror(o.code);
  EXPECT_EQ(o.status, 462) << o.headers;

  // Loopback, this host's own address on the link, link-local: 403, and
  // nothing is connected.
  for (const std::string& host : {std::string("127.0.0.1:8554"), far.nearV4() + ":8554", std::string("169.254.1.1")}) {
    SCOPED_TRACE(host);
    o = options("rtsp://" + host + "/movie");
    EXPECT_EQ(o.code, CURLE_OK) << curl_easy_strerror(o.code);
    EXPECT_EQ(o.status, 403) << o.headers;
  }
  EXPECT_TRUE(loopback.received().empty());
  EXPECT_EQ(named.received().size(), 1u);
}

}  // namespace
