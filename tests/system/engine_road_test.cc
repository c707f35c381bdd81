// The engine road end to end: the real server program started on a free
// loopback port, talked to with curl and with a raw socket client.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel_server.h"

using namespace qeltest;

namespace {

const std::string kBaseConfig = BaseConfig().text();

std::string config(const std::string& extra = "") { return std::string(kBaseConfig) + extra; }

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET with libcurl: the status, and the body into *body.
long curlGet(int port, const std::string& path, std::string* body = nullptr) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::string sink;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body ? body : &sink);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

TEST(EngineRoad, StartsAnnouncesItsPortAndRefusesByDefault) {
  QelServer s(ServerOptions{config()});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  std::string body;
  EXPECT_EQ(curlGet(s.port(), "/", &body), 403);
  EXPECT_NE(body.find("Error 403"), std::string::npos);
  // The server program got the port, then the start message.
  ASSERT_TRUE(s.waitMessage(2028, 5000));
  auto msgs = s.messages();
  bool port = false;
  for (const auto& m : msgs) port |= m.rfind("2024 " + std::to_string(s.port()) + " ", 0) == 0;
  EXPECT_TRUE(port);
  EXPECT_EQ(s.stop(), 0);
}

TEST(EngineRoad, StartUpTracesInOrder) {
  ServerOptions o{config()};
  o.extraArgs = {"-debug", "startup"};
  QelServer s(o);
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.stop();
  std::string err = s.stderrText();
  size_t name = err.find("............ This is QEL-ZKT");
  size_t started = err.find("............ Started at ");
  size_t zone = err.find("............ Local time zone is ");
  ASSERT_NE(name, std::string::npos) << err;
  EXPECT_LT(name, started);
  EXPECT_LT(started, zone);
  EXPECT_NE(err.find("Turned...... on tracing for module \"startup\"."), std::string::npos);
}

TEST(EngineRoad, CommandLineFailures) {
  // A port beyond 16 bits would be cut to another one ("4294967297" to 1).
  for (const char* port : {"0", "65536", "4294967297"}) {
    SCOPED_TRACE(port);
    ServerOptions o{config()};
    o.passPort = false;
    o.extraArgs = {"-p", port};
    o.waitReady = false;
    QelServer s(o);
    EXPECT_EQ(s.waitExit(10000), 1);
    EXPECT_NE(s.stderrText().find(std::string("Invalid param to -p option: ") + port), std::string::npos)
        << s.stderrText();
  }
  {
    ServerOptions o{config()};
    o.extraArgs = {"-version"};
    o.waitReady = false;
    QelServer s(o);
    EXPECT_EQ(s.waitExit(10000), 0);
    // The server name, the server identity's version and the build level.
    EXPECT_NE(s.stderrText().find("QEL-ZKT 2.1 (8.0.0.13)\n"), std::string::npos) << s.stderrText();
  }
  {
    // An unknown option is reported and the start goes on.
    ServerOptions o{config()};
    o.extraArgs = {"-bogus"};
    QelServer s(o);
    ASSERT_TRUE(s.ready());
    EXPECT_NE(s.stderrText().find("Unknown command line option: -bogus"), std::string::npos);
  }
}

TEST(EngineRoad, PortInUseRetriesOnceAnnouncedThenFails) {
  // Another socket holds the port: the listener retries (shortened period)
  // and ends the start with message 357 and its negative result.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = freePort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ServerOptions o{config()};
  o.passPort = false;
  o.extraArgs = {"-p", std::to_string(port)};
  o.waitReady = false;
  o.env = {"QELPROXY_BIND_RETRY_MS=20"};
  QelServer s(o);
  int status = s.waitExit(20000);
  close(holder);
  std::string err = s.stderrText();
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1) << "still running";
  size_t first = err.find("Master socket in use, will retry for up to 5 minutes.");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("Master socket in use", first + 1), std::string::npos) << "announced more than once";
  EXPECT_NE(err.find("Failed to bind and listen on port " + std::to_string(port)), std::string::npos) << err;
}

// A stop asked for while the start waits for a port in use ends the wait
// and the process (it used to retry for the whole five minutes).
TEST(EngineRoad, StopDuringThePortRetryEndsTheProcess) {
  int port = 0;
  int holder = loopbackSocket(&port, 1);
  ASSERT_GE(holder, 0);
  ServerOptions o{config()};
  o.passPort = false;
  o.extraArgs = {"-p", std::to_string(port)};
  o.waitReady = false;
  QelServer s(o);
  for (int i = 0; i < 200 && s.stderrText().find("Master socket in use") == std::string::npos; ++i) usleep(20000);
  ASSERT_NE(s.stderrText().find("Master socket in use"), std::string::npos) << s.stderrText();
  s.signal(SIGTERM);
  int status = s.waitExit(10000);
  close(holder);
  EXPECT_NE(status, -1) << "still running after SIGTERM";
}

TEST(EngineRoad, ForeignCatalogEndsTheStart) {
  TempDir nls;
  nls.write("en_US/t4.msg", "$quote \"\n$set 1\n1049 \"NOT-THE-SENTINEL\"\n");
  nls.write("en_US/t5.msg", "$quote \"\n$set 1\n1 \"x\"\n");
  ASSERT_EQ(system(("gencat " + nls.path() + "/en_US/qelproxy4.cat " + nls.path() + "/en_US/t4.msg").c_str()), 0);
  ASSERT_EQ(system(("gencat " + nls.path() + "/en_US/qelproxy5.cat " + nls.path() + "/en_US/t5.msg").c_str()), 0);
  ServerOptions o{config()};
  o.waitReady = false;
  o.env = {"QELPROXY_NLS=" + nls.path()};
  QelServer s(o);
  EXPECT_EQ(s.waitExit(10000), 1);
  EXPECT_NE(s.stderrText().find("Message catalog error: the message catalog could not be loaded or is invalid."),
            std::string::npos)
      << s.stderrText();
}

struct MalformedCase {
  const char* name;
  std::string request;
  int status;
};

TEST(EngineRoad, MalformedRequestsGetTheirStatusAndAClose) {
  QelServer s(ServerOptions{config("LimitRequestFields 10\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 20; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  manyHeaders += "\r\n";
  const MalformedCase cases[] = {
      {"garbage line", "this is not http\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12x\r\n\r\n", 400},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n", 400},
      {"two Content-Lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx", 400},
      {"bad Max-Forwards", "GET / HTTP/1.1\r\nHost: h\r\nMax-Forwards: abc\r\n\r\n", 400},
      {"request line over the hard cap", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
      {"header line over the hard cap", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'b') + "\r\n\r\n", 431},
      {"too many header lines", manyHeaders, 431},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
      {"HTTP/1.0 without Host is served", "GET / HTTP/1.0\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    std::string reply = client.readResponse(10000);
    HttpResponse r = parseResponse(reply);
    ASSERT_TRUE(r.ok) << r.error << "\n" << reply.substr(0, 300);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_TRUE(client.closedByPeer(5000));
  }
  // The server is still there and serving.
  EXPECT_EQ(curlGet(s.port(), "/"), 403);
}

// The session pool's records in use and its size, as the Usage page shows
// them (the page's own connection is one of those in use).
std::pair<int, int> sessionFigures(int port) {
  std::string page;
  curlGet(port, "/Usage/Initial", &page);
  int inUse = -1, total = -1;
  size_t at = page.find("Sessions");
  if (at != std::string::npos) sscanf(page.c_str() + at, "Sessions%*[^0-9]%d inUse, <br>%d maximum", &inUse, &total);
  return {inUse, total};
}

// Every refused request gives its session back: with a pool of 50 records
// (one worker), many more refused connections than that of every kind, then
// as many kept-alive connections as the pool holds are all served, one more
// takes the longest-idle one's record, and a record freed by a client's
// close serves again.
TEST(EngineRoad, SessionsComeBackAfterRefusedInput) {
  QelServer s(
      ServerOptions{config("MaxActiveThreads 1\nPersistTimeout 120 sec\nClientReadTimeout 1 sec\n"
                           "Pass /docs/* @ROOT@/docs/*\nService /Usage* INTERNAL:UsageFn\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.dir().write("docs/a.txt", "alpha\n");
  const int kPool = 50;
  ASSERT_EQ(sessionFigures(s.port()).second, kPool);
  const std::string get = "GET /docs/a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
  const MalformedCase refused[] = {
      {"bad request line", "this is not http\r\n\r\n", 400},
      {"header line over the hard cap", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'b') + "\r\n\r\n", 431},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12x\r\n\r\n", 400},
      // A kept-alive connection whose second request is refused.
      {"refused after a served request", get + "GET / HTTP/1.1\r\n\r\n", 400},
  };
  for (int round = 0; round < kPool + 10; ++round) {
    for (const auto& c : refused) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(round));
      RawClient client(s.port());
      ASSERT_TRUE(client.connected());
      client.send(c.request);
      HttpResponse r = parseResponse(client.readResponse(10000));
      if (c.request.rfind(get, 0) == 0) {
        ASSERT_EQ(r.status, 200);
        r = parseResponse(client.readResponse(10000));
      }
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_EQ(r.status, c.status);
      ASSERT_TRUE(client.closedByPeer(5000));
    }
    // A request cut short by the client.
    RawClient cut(s.port());
    cut.send("GET /docs/a.txt HTTP/1.1\r\nHo");
  }
  // Connections that send nothing, closed by the server's read time-out,
  // twice as many as the pool holds in two waves.
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < kPool - 1; ++i) idle.push_back(std::make_unique<RawClient>(s.port()));
    for (auto& c : idle) EXPECT_TRUE(c->closedByPeer(8000)) << "wave " << wave;
  }
  // The server returns a record just after it closes the socket: wait until
  // only the page's own connection is in use.
  int inUse = -1;
  for (int i = 0; i < 100 && (inUse = sessionFigures(s.port()).first) != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(inUse, 1);
  auto served = [&](RawClient& c) {
    if (!c.send(get)) return false;
    HttpResponse r = parseResponse(c.readResponse(5000));
    return r.ok && r.status == 200 && r.body == "alpha\n";
  };
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < kPool; ++i) {
    kept.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(served(*kept.back())) << "connection " << i;
  }
  // All of them are still open and served again.
  for (int i = 0; i < kPool; ++i) EXPECT_TRUE(served(*kept[i])) << "connection " << i << ", second request";
  // The pool is full: one more connection takes the record of the
  // longest-idle parked one, which is closed.
  RawClient extra(s.port());
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(served(extra));
  EXPECT_TRUE(kept[0]->closedByPeer(5000));
  for (int i = 1; i < kPool; ++i) EXPECT_FALSE(kept[i]->closedByPeer(1)) << "connection " << i;
  // A client's close frees its record for the next connection.
  kept.back()->close();
  bool again = false;
  for (int i = 0; i < 50 && !again; ++i) {
    RawClient next(s.port());
    again = served(next);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(again);
}

// Whether a TCP connection to address:port is accepted.
bool acceptsOn(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The administration port is bound like the main port: to the host's
// address when BindSpecific (or -h) asks for one, else to every address.
// 127.0.0.2 is another local address of the loopback interface.
TEST(EngineRoad, AdminPortFollowsBindSpecific) {
  struct Case {
    const char* name;
    const char* bindSpecific;
    std::vector<std::string> args;
    bool everyAddress;
  };
  const Case cases[] = {
      {"BindSpecific on", "on", {}, false},
      {"BindSpecific off", "off", {}, true},
      {"-h on the command line", "off", {"-h", "127.0.0.1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int admin = freePort();
    ServerOptions o{BaseConfig().bindSpecific(c.bindSpecific).maxActiveThreads(5).text() + "AdminPort " +
                    std::to_string(admin) + "\n"};
    o.extraArgs = c.args;
    QelServer s(o);
    ASSERT_TRUE(s.ready()) << s.stderrText();
    // The administration listener starts on a thread of its own.
    bool up = false;
    for (int i = 0; i < 100 && !(up = acceptsOn("127.0.0.1", admin)); ++i) usleep(50000);
    ASSERT_TRUE(up) << s.stderrText();
    EXPECT_EQ(acceptsOn("127.0.0.2", admin), c.everyAddress);
    EXPECT_EQ(acceptsOn("127.0.0.2", s.port()), c.everyAddress);
  }
}

TEST(EngineRoad, PipelinedRequestAfterAnErrorIsNotServed) {
  // An error reply ends persistence: the first reply is complete and well
  // framed, the second request is not answered, the connection closes.
  QelServer s(ServerOptions{config()});
  ASSERT_TRUE(s.ready());
  RawClient client(s.port());
  client.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string all = client.readAll(5000);
  HttpResponse first = parseResponse(all);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.status, 403);
  EXPECT_EQ(first.header("Connection"), "close");
  EXPECT_EQ(first.consumed, all.size()) << "bytes after the first reply";
}

TEST(EngineRoad, IdleConnectionIsClosedAfterItsTimeout) {
  QelServer s(ServerOptions{config("ClientReadTimeout 1 sec\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  RawClient idle(s.port());
  ASSERT_TRUE(idle.connected());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedByPeer(8000));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_EQ(curlGet(s.port(), "/"), 403);
}

TEST(EngineRoad, ThousandsOfIdleConnectionsHoldNoWorker) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  rlim_t want = 12000;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max < want ? lim.rlim_max : want;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const int kIdle = lim.rlim_cur >= want ? 4000 : static_cast<int>(lim.rlim_cur / 3);
  // 100 workers and 5000 sessions: if idle connections held a worker,
  // nothing else would run.
  QelServer s(ServerOptions{config("MaxActiveThreads 100\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(curlGet(s.port(), "/"), 403);
  // The idle ones are still open.
  int open = 0;
  for (auto& c : idle) open += c->closedByPeer(0) ? 0 : 1;
  EXPECT_EQ(open, kIdle);
  EXPECT_EQ(s.stop(), 0);
}

TEST(EngineRoad, SigtermStopsWithTheStopMessages) {
  QelServer s(ServerOptions{config()});
  ASSERT_TRUE(s.ready());
  EXPECT_EQ(curlGet(s.port(), "/"), 403);
  EXPECT_EQ(s.stop(), 0);
  bool begin = false, end = false;
  for (const auto& m : s.messages()) {
    begin |= m.rfind("2029 ", 0) == 0;
    end |= m.rfind("2031 ", 0) == 0;
  }
  EXPECT_TRUE(begin);
  EXPECT_TRUE(end);
}

}  // namespace

namespace {

TEST(EngineConfig, DirectiveErrorsAreReportedAndTheStartGoesOn) {
  std::string longLine = "HostName " + std::string(1500, 'h') + "\n";
  QelServer s(
      ServerOptions{config("NoSuchDirective 1\n" + longLine + "MaxActiveThreads\n" + "ListenBacklog nonsense\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  std::string err = s.stderrText();
  EXPECT_NE(err.find("Bad configuration directive: \"nosuchdirective\"."), std::string::npos) << err;
  EXPECT_NE(err.find("is longer than 1023 bytes; the line is ignored."), std::string::npos) << err;
  EXPECT_NE(err.find("Insufficient parameters for directive: MaxActiveThreads"), std::string::npos) << err;
  EXPECT_NE(err.find("at line"), std::string::npos) << err;
  EXPECT_EQ(curlGet(s.port(), "/"), 403);
}

TEST(EngineConfig, MissingConfigurationFileEndsTheStart) {
  ServerOptions o{config()};
  o.extraArgs = {"-r", "/nonexistent/qelproxy.conf"};
  o.waitReady = false;
  QelServer s(o);
  EXPECT_EQ(s.waitExit(10000), 1);
  EXPECT_NE(s.stderrText().find("/nonexistent/qelproxy.conf"), std::string::npos) << s.stderrText();
}

TEST(EngineConfig, ShippedDefaultConfigurationStarts) {
  // The file `make run` uses, below a server root of its own.
  TempDir root;
  std::string text;
  {
    FILE* f = fopen(QEL_SOURCE_DIR "/etc/en_US/qelproxy.conf", "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  ServerOptions o{text};
  QelServer s(o);
  ASSERT_TRUE(s.ready()) << s.stderrText();
  EXPECT_EQ(curlGet(s.port(), "/"), 403);
}

}  // namespace

namespace {

// Persistent connections over a served document root.
class EngineKeepAlive : public ::testing::Test {
 protected:
  std::unique_ptr<QelServer> server;
  void start(const std::string& extra = "") {
    ServerOptions o{config("Pass /docs/* @ROOT@/docs/*\n" + extra)};
    server = std::make_unique<QelServer>(o);
    server->dir().write("docs/a.txt", "alpha\n");
    server->dir().write("docs/b.txt", "bravo bravo\n");
    ASSERT_TRUE(server->ready()) << server->stderrText();
  }
  static std::string get(const std::string& path, bool close = false) {
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
  }
};

TEST_F(EngineKeepAlive, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  start();
  RawClient c(server->port());
  c.send(get("/docs/a.txt") + get("/docs/b.txt") + get("/docs/a.txt"));
  for (const char* body : {"alpha\n", "bravo bravo\n", "alpha\n"}) {
    HttpResponse r = parseResponse(c.readResponse(5000));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_NE(r.header("Connection"), "close");
  }
  EXPECT_FALSE(c.closedByPeer(300));
}

TEST_F(EngineKeepAlive, ConnectionIsKeptBetweenRequestsAndParkedWhenIdle) {
  start("PersistTimeout 30 sec\n");
  RawClient c(server->port());
  for (int i = 0; i < 4; ++i) {
    c.send(get("/docs/a.txt"));
    HttpResponse r = parseResponse(c.readResponse(5000));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "alpha\n");
    // Long enough that the worker parks the connection on its select thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 1 ? 1500 : 50));
  }
}

TEST_F(EngineKeepAlive, TheRequestThatReachesMaxPersistRequestClosesTheConnection) {
  start("MaxPersistRequest 3\n");
  RawClient c(server->port());
  c.send(get("/docs/a.txt") + get("/docs/a.txt") + get("/docs/a.txt") + get("/docs/a.txt"));
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = parseResponse(c.readResponse(5000));
    ASSERT_TRUE(r.ok) << r.error << " at reply " << i;
    EXPECT_EQ(r.status, 200);
    if (i == 2) {
      EXPECT_EQ(r.header("Connection"), "close");
    }
  }
  EXPECT_TRUE(c.closedByPeer(3000));
}

TEST_F(EngineKeepAlive, ParkedConnectionExpiresAfterPersistTimeout) {
  start("PersistTimeout 1 sec\n");
  RawClient c(server->port());
  c.send(get("/docs/a.txt"));
  ASSERT_TRUE(parseResponse(c.readResponse(5000)).ok);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer(8000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(EngineKeepAlive, ClientCloseTokenEndsTheConnectionAfterTheReply) {
  start();
  RawClient c(server->port());
  c.send(get("/docs/b.txt", true));
  HttpResponse r = parseResponse(c.readResponse(5000));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "bravo bravo\n");
  EXPECT_TRUE(c.closedByPeer(3000));
}

}  // namespace
