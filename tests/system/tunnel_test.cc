// CONNECT tunnels end to end. The targets run in a network namespace of
// their own, joined to this host by a veth pair, so that they have an
// address that is not one of this host's (the proxy refuses its own
// addresses as tunnel targets): an openssl s_server reached by curl, and
// an in-process echo server. Squid stands in as the outer proxy of a chain.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"
#include "test_net.h"

extern char** environ;

using namespace qeltest;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(25000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// A TCP connection to address:port (either family) from this namespace;
// -1 when it cannot be made.
int connectTo(const std::string& address, int port, int timeoutMs = 2000) {
  sockaddr_storage ss{};
  socklen_t len;
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// openssl s_server in the namespace, answering "GET /" with its status
// page, with a certificate for the namespace's two addresses.
class TlsServer {
 public:
  TlsServer(const TestNet& net, int port) : port_(port) {
    cert_ = dir_.path() + "/cert.pem";
    std::string key = dir_.path() + "/key.pem";
    std::string san = "subjectAltName=IP:" + net.farV4() + ",IP:" + net.farV6();
    if (!run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=tunnel.test"
             " -addext " +
             san + " -keyout " + key + " -out " + cert_)) {
      return;
    }
    pid_ = net.spawnInside(
        {"openssl", "s_server", "-quiet", "-www", "-accept", std::to_string(port), "-cert", cert_, "-key", key});
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      int fd = connectTo(net.farV4(), port, 200);
      if (fd >= 0) {
        close(fd);
        ready_ = true;
        break;
      }
      usleep(25000);
    }
  }
  ~TlsServer() { stopProcess(pid_); }
  bool ready() const { return ready_; }
  const std::string& cert() const { return cert_; }
  int port() const { return port_; }

 private:
  TempDir dir_;
  std::string cert_;
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// An echo server in the namespace: each connection is served by one
// thread that reads a block and writes it back with blocking calls, and
// closes when the client has ended its data. While it writes it does not
// read, so a relay that stops reading from one side while it waits to
// write to that side locks up with it.
class EchoServer {
 public:
  EchoServer(const TestNet& net, int port) : fd_(net.listenInside(port)) {
    if (fd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoServer() {
    stopping_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : workers_) t.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  int connections() const { return connections_.load(); }
  // The address the last connection came from (IPv4 in dotted form).
  std::string lastPeer() const {
    std::lock_guard<std::mutex> g(lock_);
    return peer_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      sockaddr_in6 from{};
      socklen_t length = sizeof from;
      int c = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
      {
        std::lock_guard<std::mutex> g(lock_);
        peer_ = text;
        if (peer_.compare(0, 7, "::ffff:") == 0) peer_.erase(0, 7);
      }
      ++connections_;
      workers_.emplace_back([c] {
        char buf[65536];
        for (;;) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (!writeAll(c, std::string(buf, static_cast<size_t>(n)))) break;
        }
        close(c);
      });
    }
  }
  int fd_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::string peer_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Bytes of a stream that both ends can make and check piece by piece:
// byte i of stream `seed` depends only on seed and i.
void pattern(uint64_t seed, uint64_t offset, char* out, size_t length) {
  for (size_t k = 0; k < length; ++k) {
    uint64_t z = seed + ((offset + k) >> 3) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    out[k] = static_cast<char>(z >> (8 * ((offset + k) & 7)));
  }
}

// Writes `total` bytes of stream `seed`; false when the peer went away.
bool sendPattern(int fd, uint64_t seed, uint64_t total) {
  char buf[65536];
  for (uint64_t done = 0; done < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, total - done));
    pattern(seed, done, buf, n);
    if (!writeAll(fd, std::string(buf, n))) return false;
    done += n;
  }
  return true;
}

// Reads until the end (or until nothing arrives for timeoutMs) and checks
// the bytes against stream `seed`: the count of bytes that matched, in
// order, before the first difference or the end.
uint64_t receivePattern(int fd, uint64_t seed, int timeoutMs) {
  char buf[65536], expected[65536];
  uint64_t good = 0;
  bool differs = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (differs) continue;
    pattern(seed, good, expected, static_cast<size_t>(n));
    size_t same = 0;
    while (same < static_cast<size_t>(n) && buf[same] == expected[same]) ++same;
    good += same;
    differs = same < static_cast<size_t>(n);
  }
  return good;
}

// A server in the namespace that first pushes a long stream to each client
// without reading anything, and only then reads and checks what the client
// sent until the client's end of data. A relay that stops reading from one
// side while it waits to write to the other locks up with it.
class PushServer {
 public:
  PushServer(const TestNet& net, int port, uint64_t pushBytes) : fd_(net.listenInside(port)), push_(pushBytes) {
    if (fd_ >= 0) acceptor_ = std::thread([this] { serve(); });
  }
  ~PushServer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  // Bytes of the client's stream received intact (-1 before the end).
  int64_t received() const { return received_.load(); }

 private:
  void serve() {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (sendPattern(c, kServerSeed, push_)) {
      received_ = static_cast<int64_t>(receivePattern(c, kClientSeed, 60000));
    }
    close(c);
  }
  int fd_;
  uint64_t push_;
  std::atomic<int64_t> received_{-1};
  std::thread acceptor_;

 public:
  static constexpr uint64_t kServerSeed = 7, kClientSeed = 11;
};

// Squid as the outer proxy: on a free loopback port, without a cache,
// allowing every request, its access log in its own directory.
class Squid {
 public:
  Squid() {
    port_ = freePort();
    chmod(dir_.path().c_str(), 0777);  // squid writes its logs as its own user
    std::string d = dir_.path();
    std::string conf = "http_port 127.0.0.1:" + std::to_string(port_) +
                       "\n"
                       "pid_filename " +
                       d +
                       "/squid.pid\n"
                       "access_log stdio:" +
                       d +
                       "/access.log\n"
                       "cache_log " +
                       d +
                       "/cache.log\n"
                       "cache_store_log none\ncache deny all\nhttp_access allow all\n"
                       "pinger_enable off\nnetdb_filename none\nshutdown_lifetime 0 seconds\n"
                       "coredump_dir " +
                       d + "\n";
    std::string path = dir_.write("squid.conf", conf);
    if (access("/usr/sbin/squid", X_OK) != 0) return;
    pid_ = spawnSearched({"/usr/sbin/squid", "-N", "-f", path});
    for (int i = 0; i < 400 && pid_ > 0; ++i) {
      RawClient probe(port_, 200);
      if (probe.connected()) {
        ready_ = true;
        break;
      }
      usleep(25000);
    }
  }
  ~Squid() { stopProcess(pid_); }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string accessLog() const { return slurp(dir_.path() + "/access.log"); }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The proxy's configuration: CONNECT to the given ports, for loopback
// clients; `extra` is added at the end.
std::string proxyConfig(const std::string& ports, const std::string& extra = "") {
  return BaseConfig().text() +
         "ReadTimeout 20\n"
         "Enable CONNECT outgoingports " +
         ports +
         " incomingips 127.*\n"
         "SSLTunneling on\n" +
         extra;
}

std::string shippedConfig() { return slurp(QEL_SOURCE_DIR "/etc/en_US/qelproxy.conf"); }

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Fetch {
  CURLcode code = CURLE_FAILED_INIT;
  long status = 0;       // the target's answer
  long connectCode = 0;  // the proxy's answer to the CONNECT
  std::string body;
};

// curl through the proxy's CONNECT tunnel to an https URL, checking the
// server's certificate against `ca`.
Fetch fetchThrough(int proxyPort, const std::string& url, const std::string& ca) {
  Fetch f;
  CURL* c = curl_easy_init();
  std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
  f.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &f.connectCode);
  curl_easy_cleanup(c);
  return f;
}

std::string connectRequest(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// Reads a response head byte by byte, so that nothing after it is taken
// from the socket; "" on time-out or end.
std::string readHeadExact(int fd, int timeoutMs = 15000) {
  std::string head;
  while (head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    char c;
    if (recv(fd, &c, 1, 0) != 1) return "";
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return "";
}

// One CONNECT on a new connection and the proxy's whole answer (the
// connection then closes: the proxy closes it after a refusal).
HttpResponse connectOnce(int proxyPort, const std::string& target) {
  RawClient c(proxyPort, 15000);
  c.send(connectRequest(target));
  return parseResponse(c.readAll(15000));
}

// A CONNECT to an echo server is confirmed with 200 and the tunnel carries
// bytes: the echo server sends them back.
void expectEchoTunnel(int proxyPort, const std::string& target) {
  RawClient client(proxyPort, 15000);
  client.send(connectRequest(target));
  HttpResponse head = parseResponse(readHeadExact(client.fd()), true);
  ASSERT_TRUE(head.ok) << head.error;
  EXPECT_EQ(head.status, 200);
  ASSERT_TRUE(writeAll(client.fd(), "ping\n"));
  std::string line;
  EXPECT_TRUE(readLine(client.fd(), &line, 15000));
  EXPECT_EQ(line, "ping");
}

#define REQUIRE_NET(net) ASSERT_TRUE((net).ok()) << (net).error()

// ---- curl to a TLS server ----

// The shipped configuration tunnels to port 443: curl reaches the TLS
// server in the namespace over IPv4 and IPv6 and checks its certificate,
// so the proxy neither sees nor alters the TLS session.
TEST(TunnelTls, CurlReachesTheTlsServerThroughTheShippedConfiguration) {
  TestNet net;
  REQUIRE_NET(net);
  TlsServer tls(net, 443);
  ASSERT_TRUE(tls.ready()) << "openssl s_server did not start (package openssl)";
  QelServer proxy(ServerOptions{shippedConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();

  for (const std::string& host : {net.farV4(), "[" + net.farV6() + "]"}) {
    SCOPED_TRACE(host);
    Fetch f = fetchThrough(proxy.port(), "https://" + host + "/", tls.cert());
    EXPECT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.connectCode, 200);
    EXPECT_EQ(f.status, 200);
    EXPECT_NE(f.body.find("s_server"), std::string::npos) << f.body.substr(0, 200);
  }

  // The confirmation itself.
  RawClient c(proxy.port(), 15000);
  c.send(connectRequest(net.farV4() + ":443"));
  HttpResponse head = parseResponse(readHeadExact(c.fd()), true);
  ASSERT_TRUE(head.ok) << head.error;
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.reason, "Connection established");
  EXPECT_EQ(head.count("Content-Length"), 0);
  EXPECT_EQ(head.count("Transfer-Encoding"), 0);
}

// ---- The port and address policy ----

TEST(TunnelPolicy, RefusedPortsAndAddressesNeverReachTheNetwork) {
  TestNet net;
  REQUIRE_NET(net);
  EchoServer echo(net, 443);
  EchoServer other(net, 8443);
  ASSERT_TRUE(echo.ready() && other.ready());
  QelServer proxy(ServerOptions{shippedConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();

  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {net.farV4() + ":443", 200},
      {net.farV4(), 200},  // no port means 443
      {"[" + net.farV6() + "]:443", 200},
      {net.farV4() + ":8443", 403},  // a port the configuration does not list
      {net.farV4() + ":443junk", 403},
      {net.farV4() + ":0", 403},
      {net.farV4() + ":", 403},
      {net.farV6() + ":443", 403},  // an IPv6 literal without brackets
      {"127.0.0.1:443", 403},       // this host's own addresses
      {"localhost:443", 403},       // ... also by name
      {net.nearV4() + ":443", 403},
      {"[" + net.nearV6() + "]:443", 403},
      {"[::1]:443", 403},
      {"[::ffff:127.0.0.1]:443", 403},
      {"0.0.0.0:443", 403},
      {"169.254.1.1:443", 403},  // link-local
      {"[fe80::1]:443", 403},
      {"no-such-host.invalid:443", 403},  // a name that does not resolve
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.status == 200) {
      expectEchoTunnel(proxy.port(), c.target);
    } else {
      HttpResponse r = connectOnce(proxy.port(), c.target);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.status, 403);
    }
  }
  EXPECT_EQ(echo.connections(), 3);
  EXPECT_EQ(other.connections(), 0);
}

// The client and target lists of Enable CONNECT: a target mask refuses the
// address the name resolves to, a client mask the loopback client.
TEST(TunnelPolicy, AddressListsOfTheConfiguration) {
  TestNet net;
  REQUIRE_NET(net);
  EchoServer echo(net, 443);
  ASSERT_TRUE(echo.ready());
  const std::string base = BaseConfig().maxActiveThreads(0).caching("").text();
  QelServer noTen(ServerOptions{base + "Enable CONNECT outgoingports 443 outgoingips !10.*\nSSLTunneling on\n"});
  QelServer otherClients(ServerOptions{base + "Enable CONNECT outgoingports 443 incomingips 10.*\nSSLTunneling on\n"});
  ASSERT_TRUE(noTen.ready()) << noTen.stderrText();
  ASSERT_TRUE(otherClients.ready()) << otherClients.stderrText();
  EXPECT_EQ(connectOnce(noTen.port(), net.farV4() + ":443").status, 403);
  EXPECT_EQ(connectOnce(otherClients.port(), net.farV4() + ":443").status, 403);
  EXPECT_EQ(echo.connections(), 0);
}

// A configuration with Squid directives turns CONNECT on, but tunnels
// still go only to the ports the configuration lists for CONNECT, and it
// lists none of itself: the target is refused and never reached. With the
// port listed the tunnel is made.
TEST(TunnelPolicy, SquidImportTunnelsOnlyToListedPorts) {
  TestNet net;
  REQUIRE_NET(net);
  EchoServer echo(net, 7000);
  ASSERT_TRUE(echo.ready());
  const std::string base = BaseConfig().maxActiveThreads(0).text() + "forwarded_for on\n";
  const std::string target = net.farV4() + ":7000";
  {
    QelServer unlisted(ServerOptions{base});
    ASSERT_TRUE(unlisted.ready()) << unlisted.stderrText();
    HttpResponse r = connectOnce(unlisted.port(), target);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 403);
    QelServer otherPort(ServerOptions{base + "Enable CONNECT outgoingports 443\n"});
    ASSERT_TRUE(otherPort.ready()) << otherPort.stderrText();
    r = connectOnce(otherPort.port(), target);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 403);
  }
  EXPECT_EQ(echo.connections(), 0);

  QelServer listed(ServerOptions{base + "Enable CONNECT outgoingports 7000\n"});
  ASSERT_TRUE(listed.ready()) << listed.stderrText();
  expectEchoTunnel(listed.port(), target);
  EXPECT_EQ(echo.connections(), 1);
}

// Tunnels leave from BindSpecific's outgoingsrcip address, as origin
// fetches do; without it the system chooses the link's first address.
TEST(TunnelPolicy, TunnelsComeFromTheConfiguredSourceAddress) {
  TestNet net;
  REQUIRE_NET(net);
  EchoServer echo(net, 7000);
  ASSERT_TRUE(echo.ready());
  for (const std::string& source : {net.otherNearV4(), std::string()}) {
    SCOPED_TRACE(source);
    QelServer proxy(
        ServerOptions{proxyConfig("7000", source.empty() ? "" : "BindSpecific on outgoingsrcip " + source + "\n")});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    expectEchoTunnel(proxy.port(), net.farV4() + ":7000");
    EXPECT_EQ(echo.lastPeer(), source.empty() ? net.nearV4() : source);
  }
}

// ---- The relay ----

// A tunnel held open with traffic in both directions at once: while the
// server pushes a stream larger than every socket buffer on the way, the
// client sends one of its own, which the server reads only afterwards.
// Every byte arrives in order both ways; the client's end of data reaches
// the server, and the tunnel closes when the server has closed.
TEST(TunnelRelay, BothDirectionsAtOnceLoseNothing) {
  TestNet net;
  REQUIRE_NET(net);
  constexpr uint64_t kPush = 80ull << 20, kSend = 8ull << 20;
  PushServer server(net, 7000, kPush);
  ASSERT_TRUE(server.ready());
  QelServer proxy(ServerOptions{proxyConfig("7000")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();

  int fd = connectTo("127.0.0.1", proxy.port());
  ASSERT_GE(fd, 0);
  // The first bytes for the target go in the same write as the request:
  // they reach the target after the confirmation.
  const size_t early = 1000;
  std::string first(early, '\0');
  pattern(PushServer::kClientSeed, 0, first.data(), early);
  ASSERT_TRUE(writeAll(fd, connectRequest(net.farV4() + ":7000") + first));
  HttpResponse head = parseResponse(readHeadExact(fd), true);
  ASSERT_TRUE(head.ok) << head.error;
  ASSERT_EQ(head.status, 200);

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    char buf[65536];
    bool ok = true;
    for (uint64_t done = early; ok && done < kSend;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, kSend - done));
      pattern(PushServer::kClientSeed, done, buf, n);
      ok = writeAll(fd, std::string(buf, n));
      done += n;
    }
    sent = ok;
    shutdown(fd, SHUT_WR);
  });
  uint64_t got = receivePattern(fd, PushServer::kServerSeed, 30000);  // 30 s of silence: locked up
  shutdown(fd, SHUT_RDWR);                                            // frees a sender stuck on a locked-up relay
  sender.join();
  close(fd);
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, kPush);
  for (int i = 0; i < 200 && server.received() < 0; ++i) usleep(25000);
  EXPECT_EQ(server.received(), static_cast<int64_t>(kSend));
}

// A tunnel on which nothing moves ends after the read time-out.
TEST(TunnelRelay, SilentTunnelEndsAfterTheReadTimeout) {
  TestNet net;
  REQUIRE_NET(net);
  EchoServer echo(net, 7000);
  ASSERT_TRUE(echo.ready());
  QelServer proxy(ServerOptions{proxyConfig("7000", "ReadTimeout 2\n")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  RawClient c(proxy.port(), 15000);
  c.send(connectRequest(net.farV4() + ":7000"));
  HttpResponse head = parseResponse(readHeadExact(c.fd()), true);
  ASSERT_TRUE(head.ok) << head.error;
  ASSERT_EQ(head.status, 200);
  EXPECT_TRUE(c.closedByPeer(15000));
}

// Stopping the server ends the tunnels that are open: the request timers
// shut their sockets down and the relays return; the server exits.
TEST(TunnelRelay, StopEndsOpenTunnels) {
  TestNet net;
  REQUIRE_NET(net);
  EchoServer echo(net, 7000);
  ASSERT_TRUE(echo.ready());
  QelServer proxy(ServerOptions{proxyConfig("7000")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(proxy.port(), 15000));
    clients.back()->send(connectRequest(net.farV4() + ":7000"));
    HttpResponse head = parseResponse(readHeadExact(clients.back()->fd()), true);
    ASSERT_TRUE(head.ok) << head.error;
    ASSERT_EQ(head.status, 200);
  }
  EXPECT_EQ(proxy.stop(20000), 0) << proxy.stderrText();
  for (auto& c : clients) EXPECT_TRUE(c->closedByPeer(5000));
}

// ---- A plug-in for CONNECT ----

// An Enable CONNECT line that names a plug-in function gives the request
// to the plug-in first: when it answers, no tunnel is made; when it
// declines, the tunnel is made as usual.
TEST(TunnelPlugin, TheEnableStepAnswersOrLetsTheTunnelGo) {
  TestNet net;
  REQUIRE_NET(net);
  EchoServer echo(net, 7000);
  ASSERT_TRUE(echo.ready());
  std::string plugin = std::string(QEL_TEST_PLUGIN_DIR) + "/stepplug.so:enable_step";
  QelServer proxy(ServerOptions{BaseConfig().maxActiveThreads(0).caching("").text() +
                                "Enable CONNECT outgoingports 7000 incomingips 127.* " + plugin +
                                "\n"
                                "SSLTunneling on\n"});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  std::string target = net.farV4() + ":7000";
  RawClient answered(proxy.port(), 15000);
  answered.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                "\r\nX-Rc-enable: 200\r\nX-Body-enable: taken by the plug-in\r\n\r\n");
  HttpResponse r = parseResponse(answered.readAll(15000));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "taken by the plug-in\nsteps=enable\n");
  EXPECT_EQ(echo.connections(), 0);

  RawClient declined(proxy.port(), 15000);
  declined.send(connectRequest(target));
  HttpResponse head = parseResponse(readHeadExact(declined.fd()), true);
  ASSERT_TRUE(head.ok) << head.error;
  EXPECT_EQ(head.reason, "Connection established");
  ASSERT_TRUE(writeAll(declined.fd(), "ping\n"));
  std::string line;
  EXPECT_TRUE(readLine(declined.fd(), &line, 15000));
  EXPECT_EQ(line, "ping");
}

// ---- Failures ----

// A rating rule decides a tunnel before it opens. With the rule's failURL
// naming the target, or with no label for a target whose service's unknown
// policy fails, the client gets the blocked page and the target never sees
// a connection; a target its passURL names is tunnelled as any other.
TEST(TunnelFilter, ARatingRuleDecidesBeforeTheTunnelOpens) {
  TestNet net;
  REQUIRE_NET(net);
  EchoServer echo(net, 443);
  ASSERT_TRUE(echo.ready());
  auto rule = [](const std::string& lists) {
    return "HttpsCheckRoot off\n"
           "DefinePicsRule \"r1\" {\n"
           "  (PicsRule-1.0 ( name (rulename \"r1\")\n"
           "    serviceinfo (name \"http://s.example/v1\" shortname \"S\" unknown \"FAIL\")\n"
           "    filter (pass \"(S.v < 3)\") " +
           lists + "))\n}\n";
  };
  const std::string v4 = net.farV4(), v6 = "[" + net.farV6() + "]";
  {
    QelServer proxy(ServerOptions{proxyConfig("443", rule("failURL (\"http://" + v4 + "/*\")"))});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    for (const std::string& target : {v4 + ":443", v6 + ":443"}) {
      SCOPED_TRACE(target);
      RawClient c(proxy.port(), 15000);
      c.send(connectRequest(target));
      HttpResponse r = parseResponse(c.readResponse(15000));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.status, 403);
      EXPECT_NE(r.body.find("Blocked by filtering rule"), std::string::npos) << r.body;
    }
    EXPECT_EQ(echo.connections(), 0);
  }
  QelServer proxy(ServerOptions{proxyConfig("443", rule("passURL (\"http://" + v4 + "/*\")"))});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  expectEchoTunnel(proxy.port(), v4 + ":443");
  EXPECT_EQ(echo.connections(), 1);
}

// A target that cannot be reached is a gateway failure: 502 with the
// error number in the message.
TEST(TunnelFailure, UnreachableTargetAnswers502) {
  TestNet net;
  REQUIRE_NET(net);
  QelServer proxy(ServerOptions{proxyConfig("7001")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  struct Case {
    std::string target;
    int error;
  } cases[] = {
      {net.farV4() + ":7001", ECONNREFUSED},  // nothing listens there
      {"[" + net.farV6() + "]:7001", ECONNREFUSED},
      {net.silentV4() + ":7001", EHOSTUNREACH},  // nobody has the address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = connectOnce(proxy.port(), c.target);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find("Host not found or not responding, errno:  " + std::to_string(c.error)), std::string::npos)
        << r.body;
  }
}

// ---- An outer proxy in the chain ----

// With an outer proxy for HTTP in the chaining block the tunnel is asked
// of it, for the address this proxy vetted; its answer reaches the client
// as it is. A target on the no-proxy list is reached directly.
TEST(TunnelChain, ThroughSquidAndAroundIt) {
  TestNet net;
  REQUIRE_NET(net);
  TlsServer tls(net, 443);
  ASSERT_TRUE(tls.ready()) << "openssl s_server did not start (package openssl)";
  Squid squid;
  ASSERT_TRUE(squid.ready()) << "squid did not start (package squid)";
  std::string viaSquid = "http_proxy http://127.0.0.1:" + std::to_string(squid.port()) + "/\n";
  QelServer proxy(ServerOptions{proxyConfig("443", viaSquid)});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();

  Fetch f = fetchThrough(proxy.port(), "https://" + net.farV4() + "/", tls.cert());
  EXPECT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.connectCode, 200);
  EXPECT_EQ(f.status, 200);
  EXPECT_NE(f.body.find("s_server"), std::string::npos);
  std::string log;
  for (int i = 0; i < 100 && log.find("CONNECT") == std::string::npos; ++i) {
    usleep(50000);
    log = squid.accessLog();
  }
  EXPECT_NE(log.find("CONNECT " + net.farV4() + ":443"), std::string::npos) << log;

  // The no-proxy list wins over the default proxy, which here cannot even
  // be reached.
  QelServer direct(ServerOptions{proxyConfig(
      "443", "http_proxy http://127.0.0.1:" + std::to_string(freePort()) + "/\nno_proxy " + net.farV4() + "\n")});
  ASSERT_TRUE(direct.ready()) << direct.stderrText();
  f = fetchThrough(direct.port(), "https://" + net.farV4() + "/", tls.cert());
  EXPECT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
  EXPECT_EQ(f.status, 200);
}

// The outer proxy's answer passes as it is, a refusal included; an outer
// proxy that cannot be reached, or that closes without an answer, gives a
// gateway error. The client's credentials and cookies go on to the outer
// proxy, but the tunnel's trace of what it sends does not show them.
TEST(TunnelChain, OuterProxyAnswersAndFailures) {
  TestNet net;
  REQUIRE_NET(net);
  OriginServer outer([](const OriginRequest&) {
    return OriginScript{send("HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Basic realm=\"outer\"\r\nContent-Length: 5\r\n\r\nouter"),
                        closeConnection()};
  });
  ServerOptions traced{proxyConfig(
      "443", "http_proxy http://127.0.0.1:" + std::to_string(outer.port()) + "/\nForwardProxyAuthHeader on\n")};
  traced.extraArgs = {"-debug", "proxy"};
  QelServer proxy(traced);
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  const std::string target = net.farV4() + ":443";
  RawClient client(proxy.port(), 15000);
  client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
              "\r\nProxy-Authorization: Basic U0VDUkVUUFJPWFk=\r\nAuthorization: Basic U0VDUkVUQVVUSA==\r\n"
              "Cookie: id=SECRETCOOKIE\r\n\r\n");
  HttpResponse r = parseResponse(client.readAll(15000));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 407);
  EXPECT_EQ(r.header("Proxy-Authenticate"), "Basic realm=\"outer\"");
  EXPECT_EQ(r.body, "outer");
  ASSERT_EQ(outer.requestCount(), 1);
  EXPECT_EQ(outer.last().method, "CONNECT");
  EXPECT_EQ(outer.last().target, target);
  EXPECT_EQ(outer.last().header("Proxy-Authorization"), "Basic U0VDUkVUUFJPWFk=");
  EXPECT_EQ(outer.last().header("Cookie"), "id=SECRETCOOKIE");
  proxy.stop();
  std::string trace = proxy.stderrText();
  EXPECT_NE(trace.find("Tunnel...... will send:\nCONNECT " + target + " HTTP/1.0\r\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Proxy-Authorization: (hidden)\r\n"), std::string::npos) << trace;
  for (const char* secret : {"U0VDUkVU", "SECRETCOOKIE"}) EXPECT_EQ(trace.find(secret), std::string::npos) << trace;

  OriginServer silent([](const OriginRequest&) { return OriginScript{closeConnection()}; });
  QelServer mute(
      ServerOptions{proxyConfig("443", "http_proxy http://127.0.0.1:" + std::to_string(silent.port()) + "/\n")});
  QelServer away(
      ServerOptions{proxyConfig("443", "http_proxy http://127.0.0.1:" + std::to_string(freePort()) + "/\n")});
  ASSERT_TRUE(mute.ready() && away.ready());
  r = connectOnce(mute.port(), net.farV4() + ":443");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("Outer-level proxy could not be contacted."), std::string::npos) << r.body;
  r = connectOnce(away.port(), net.farV4() + ":443");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("Host not found or not responding, errno:  " + std::to_string(ECONNREFUSED)), std::string::npos)
      << r.body;
}

}  // namespace
