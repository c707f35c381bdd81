// Request timers, restart and stop end to end: the real server program cuts
// stalled clients, reloads its configuration on SIGHUP and stops in order
// on SIGTERM, also under load.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "origin_server.h"
#include "plugin_test_util.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

const std::string kBase =
    BaseConfig().maxActiveThreads(0).errorLog("logs/error").eventLog("logs/event").accessLog("logs/access").text();

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET; the status (0 when no response came).
long get(int port, const std::string& path, const char* agent = nullptr) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (agent) curl_easy_setopt(c, CURLOPT_USERAGENT, agent);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text of a dated log (name.<date>) below logs/, "" while it does not exist.
std::string logText(const QelServer& s, const std::string& name) { return s.logText("logs/" + name); }

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until a log holds the text (the log writer writes in passes).
bool waitLog(const QelServer& s, const std::string& name, const std::string& needle, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (logText(s, name).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int messages(const QelServer& s, int number) {
  int n = 0;
  for (const auto& m : s.messages()) n += m.rfind(std::to_string(number) + " ", 0) == 0 ? 1 : 0;
  return n;
}

// Rewrites a directive line of the server's configuration file.
void rewriteConfig(const QelServer& s, const std::string& from, const std::string& to) {
  std::string path = s.root() + "/etc/qelproxy.conf";
  std::string text = slurp(path);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A client that sends part of a request and then nothing.
std::unique_ptr<RawClient> stalled(int port, const std::string& path) {
  auto c = std::make_unique<RawClient>(port);
  EXPECT_TRUE(c->connected());
  EXPECT_TRUE(c->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  return c;
}

TEST(TimersControlSystem, StalledClientsAreCutAfterTheInputTimeout) {
  // More stalled clients than workers: each worker is given back.
  QelServer s(ServerOptions{std::string(kBase) + "MaxActiveThreads 2\nInputTimeout 2\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  std::vector<std::unique_ptr<RawClient>> clients;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) clients.push_back(stalled(s.port(), "/stalled"));
  for (auto& c : clients) EXPECT_TRUE(c->closedByPeer(15000));
  // Not before the input time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(get(s.port(), "/after"), 403);
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
  EXPECT_EQ(count(logText(s, "error"), "] Timeout for input expired; client, request = 127.0.0.1, "), 3)
      << logText(s, "error");
}

// The changes are a mapping rule and the input time-out: a stalled client
// is cut after the time-out of the configuration its request started on.
TEST(TimersControlSystem, SighupEndsRunningRequestsAndTheNextGetsTheNewConfiguration) {
  QelServer s(ServerOptions{std::string(kBase) + "InputTimeout 60\nPass /docs/* @ROOT@/docs/*\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.dir().write("docs/a.html", "<p>a</p>\n");
  EXPECT_EQ(get(s.port(), "/docs/a.html"), 200);
  auto running = stalled(s.port(), "/running");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rewriteConfig(s, "InputTimeout 60", "InputTimeout 1");
  rewriteConfig(s, "Pass /docs/* " + s.root() + "/docs/*", "Fail /docs/*");
  s.signal(SIGHUP);
  ASSERT_TRUE(s.waitMessage(2035, 5000));
  // The running request's timer trips during the restart.
  EXPECT_TRUE(running->closedByPeer(8000));
  // The replaced configuration is freed once its last user is done.
  ASSERT_TRUE(s.waitMessage(2036, 10000)) << s.stderrText();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the restart's pause
  auto next = stalled(s.port(), "/next");
  EXPECT_TRUE(next->closedByPeer(10000)) << "the next request kept the old InputTimeout";
  EXPECT_EQ(get(s.port(), "/docs/a.html"), 403) << "the next request kept the old rules";
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
  EXPECT_EQ(messages(s, 2036), 1);
  std::string events = logText(s, "event");
  EXPECT_NE(events.find("Reloading server configuration."), std::string::npos) << events;
  EXPECT_NE(events.find("Restart succeeded."), std::string::npos) << events;
}

TEST(TimersControlSystem, AFailedReloadKeepsTheConfigurationAndSaysSo) {
  QelServer s(ServerOptions{std::string(kBase) + "InputTimeout 60\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  std::string path = s.root() + "/etc/qelproxy.conf";
  ASSERT_EQ(rename(path.c_str(), (path + ".away").c_str()), 0);
  s.signal(SIGHUP);
  ASSERT_TRUE(s.waitMessage(2035, 5000));
  EXPECT_TRUE(waitLog(s, "event", "Restart failed: the configuration in force is unchanged.", 10000))
      << logText(s, "event");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the restart's pause
  auto kept = stalled(s.port(), "/kept");
  EXPECT_FALSE(kept->closedByPeer(3000)) << "the failed reload changed the configuration";
  EXPECT_EQ(get(s.port(), "/served"), 403);
  // The file comes back changed: the next restart takes it.
  ASSERT_EQ(rename((path + ".away").c_str(), path.c_str()), 0);
  rewriteConfig(s, "InputTimeout 60", "InputTimeout 1");
  s.signal(SIGHUP);
  ASSERT_TRUE(s.waitMessage(2036, 10000)) << s.stderrText();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto taken = stalled(s.port(), "/taken");
  EXPECT_TRUE(taken->closedByPeer(10000)) << "the second reload was not taken";
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
  EXPECT_EQ(count(logText(s, "event"), "Restart succeeded."), 1) << logText(s, "event");
  EXPECT_EQ(messages(s, 2036), 1);
}

// A request body that stops coming is ended by ClientReadTimeout (not by
// the output time-out of hours): a relayed body by its length or chunked,
// and a local PUT. The receive side is shut down, no error-log line.
TEST(TimersControlSystem, StalledRequestBodiesEndAtTheClientReadTimeout) {
  OriginServer origin([](const OriginRequest&) { return OriginScript{send(httpResponse(200, {}, "got it"))}; });
  QelServer s(ServerOptions{std::string(kBase) +
                            "ClientReadTimeout 2\nReadTimeout 60\nOutputTimeout 120\nInputTimeout 60\n"
                            "Protection loopback {\n  Mask Anybody@127.*\n}\nProtect http://* loopback\n"
                            "Protect /upload/* loopback\nEnable PUT\nPass /upload/* @ROOT@/upload/*\n"
                            "Proxy http://* http://*\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.dir().write("upload/old.txt", "old\n");
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  struct Row {
    const char* name;
    std::string request;
  };
  const std::vector<Row> rows = {
      {"by length",
       "POST " + origin.url("/form") + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 100000\r\n\r\n0123456789"},
      {"chunked", "POST " + origin.url("/form") + " HTTP/1.1\r\nHost: " + host +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n0123456789"},
      {"local PUT", "PUT /upload/old.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n0123456789"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient c(s.port());
    ASSERT_TRUE(c.send(row.request));
    auto start = std::chrono::steady_clock::now();
    c.readAll(10000);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::milliseconds(9000)) << "the stalled body was not ended by its time-out";
  }
  EXPECT_EQ(origin.requestCount(), 0) << "a cut body reached the origin as a whole request";
  EXPECT_EQ(slurp(s.root() + "/upload/old.txt"), "old\n") << "a cut upload replaced the file";
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
  EXPECT_EQ(logText(s, "error").find("Timeout for"), std::string::npos) << logText(s, "error");
}

// The administration forms' restart message (2125, posted to the server
// program's endpoint) restarts as SIGHUP does.
TEST(TimersControlSystem, TheFormsRestartMessageReloadsAsSighupDoes) {
  QelServer s(ServerOptions{std::string(kBase) + "Pass /docs/* @ROOT@/docs/*\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.dir().write("docs/a.html", "<p>a</p>\n");
  EXPECT_EQ(get(s.port(), "/docs/a.html"), 200);
  rewriteConfig(s, "Pass /docs/* " + s.root() + "/docs/*", "Fail /docs/*");
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  snprintf(to.sun_path, sizeof to.sun_path, "%s/run/qelproxy-%d.win", s.root().c_str(), static_cast<int>(s.pid()));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const char kRestart[] = "2125 0 0\n";
  EXPECT_EQ(sendto(fd, kRestart, sizeof kRestart - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof kRestart - 1))
      << to.sun_path;
  close(fd);
  ASSERT_TRUE(s.waitMessage(2036, 10000)) << s.stderrText();
  EXPECT_EQ(get(s.port(), "/docs/a.html"), 403) << "the restart message did not reload";
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
  EXPECT_NE(logText(s, "event").find("Restart succeeded."), std::string::npos) << logText(s, "event");
}

// The stop runs the serverterm plug-in step once, after the last request.
TEST(TimersControlSystem, StopRunsTheServerTermStepAfterTheRequests) {
  QelServer s(
      ServerOptions{plugintest::withPlugins("HostName 127.0.0.1\nBindSpecific on\nCaching off\n"
                                            "ServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n"
                                            "Log /* @PLUG@/stepplug.so:log_step\n"
                                            "ServerTerm @PLUG@/stepplug.so:server_term\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  EXPECT_EQ(get(s.port(), "/last"), 403);
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
  std::vector<std::string> steps = splitLines(slurp(s.root() + "/steps.log"));
  ASSERT_EQ(steps.size(), 3u) << slurp(s.root() + "/steps.log");
  EXPECT_EQ(steps[1].rfind("stepplug log url=/last ", 0), 0u) << steps[1];
  EXPECT_EQ(steps[2].rfind("stepplug serverterm", 0), 0u) << steps[2];
}

// A request of the administration port, which has a thread of its own,
// still running when the stop begins: the stop trips its timers (the
// client may be cut) and waits for it to end before the serverterm step;
// a connection that comes after the stop began is closed unanswered.
TEST(TimersControlSystem, StopWaitsForARunningAdministrationRequest) {
  const int adminPort = freePort();
  QelServer s(ServerOptions{plugintest::withPlugins("HostName 127.0.0.1\nBindSpecific on\nCaching off\nAdminPort " +
                                                    std::to_string(adminPort) +
                                                    "\nServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n"
                                                    "Service /hold* @PLUG@/stepplug.so:hold\n"
                                                    "ServerTerm @PLUG@/stepplug.so:server_term\n")});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  // The administration listener starts after the main port is ready.
  for (int i = 0; i < 200 && !canConnect(adminPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string release = s.root() + "/release";
  plugintest::Reply held;
  std::thread client([&] { held = plugintest::fetch(adminPort, "/hold", {"X-Hold-service: " + release}); });
  bool begun = plugintest::logLines(s, "stepplug hold begin").size() == 1;
  if (begun) {
    s.signal(SIGTERM);
    begun = s.waitMessage(2029, 5000);
  }
  RawClient late(adminPort);
  if (begun) {
    late.send("GET /hold HTTP/1.0\r\n\r\n");
    // A stop that did not wait would end the process meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  s.dir().write("release", "");
  client.join();
  ASSERT_TRUE(begun) << s.stderrText();
  // Completed, or cut whole by the tripped timer.
  if (held.status != 0) {
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(held.body, "held\n");
  }
  EXPECT_EQ(late.readAll(), "");
  EXPECT_EQ(s.waitExit(30000), 0) << s.stderrText();
  const std::string err = s.stderrText();
  for (const char* fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(err.find(fault), std::string::npos) << err;
  }
  std::vector<std::string> steps = splitLines(slurp(s.root() + "/steps.log"));
  ASSERT_EQ(steps.size(), 4u) << slurp(s.root() + "/steps.log");
  EXPECT_EQ(steps[2].rfind("stepplug hold end", 0), 0u) << steps[2];
  EXPECT_EQ(steps[3].rfind("stepplug serverterm", 0), 0u) << steps[3];
}

// Clients that keep sending requests on kept-alive connections.
class Load {
 public:
  Load(int port, int clients) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, port, i] { run(port, i); });
  }
  ~Load() { finish(); }
  void finish() {
    done_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int answered() const { return answered_.load(); }

 private:
  void run(int port, int client) {
    CURL* c = curl_easy_init();
    std::string body;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    for (int i = 0; !done_; ++i) {
      std::string url =
          "http://127.0.0.1:" + std::to_string(port) + "/load/" + std::to_string(client) + "/" + std::to_string(i);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      long status = 0;
      if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      if (status == 403) {
        ++answered_;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    curl_easy_cleanup(c);
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
};

TEST(TimersControlSystem, RestartAndStopUnderLoadLoseNoAnsweredRequest) {
  QelServer s(ServerOptions{std::string(kBase) + "MaxActiveThreads 10\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  Load load(s.port(), 8);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  s.signal(SIGHUP);
  ASSERT_TRUE(s.waitMessage(2035, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  s.signal(SIGTERM);
  int status = s.waitExit(30000);
  load.finish();
  EXPECT_EQ(status, 0) << s.stderrText();
  const std::string err = s.stderrText();
  EXPECT_NE(err.find("SIGTERM... Terminating now."), std::string::npos) << err;
  for (const char* fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(err.find(fault), std::string::npos) << err;
  }
  EXPECT_GT(load.answered(), 0);
  // Every answered request has its access-log line.
  int logged = 0;
  for (const auto& line : splitLines(logText(s, "access"))) logged += line.find(" /load/") != std::string::npos;
  EXPECT_GE(logged, load.answered());
  EXPECT_EQ(messages(s, 2031), 1);
}

}  // namespace
