// The cache agent program end to end: its command line and runs, crawls of
// nginx and of the scriptable origin through the real server program
// caching (also through the cache agent service) and in direct mode, its
// limits, and the server program starting it on its schedule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "curl_request.h"
#include "nginx_origin.h"
#include "origin_server.h"
#include "qel_server.h"

extern char** environ;

using namespace qeltest;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The agent runs in the en_US locale, whatever the test's environment.
const char* const kLocale = "en_US";
const char* const kAgentUserAgent = "Mozilla/4.0 (emulation; ZPW BUG)";

struct AgentRun {
  int status = -1;  // exit code; -1 when it had to be killed
  std::string out;
  std::string err;
  int ms = 0;  // how long it ran
};

// Runs build/bin/cacheagent with the arguments, the test's environment and
// the extra variables, and waits at most timeoutMs for its end.
AgentRun runAgent(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                  int timeoutMs = 60000) {
  TempDir files;
  std::vector<std::string> words = {buildProgram("cacheagent")};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "LC_ALL=", 7) != 0 && strncmp(*e, "LANG=", 5) != 0) env.emplace_back(*e);
  }
  env.emplace_back(std::string("LC_ALL=") + kLocale + ".UTF-8");
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = files.path() + "/out", err = files.path() + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const auto start = Clock::now();
  AgentRun run;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  while (pid > 0) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (Clock::now() - start > std::chrono::milliseconds(timeoutMs)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(20000);
  }
  run.ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  run.out = readFile(out);
  run.err = readFile(err);
  return run;
}

const std::string kUsage =
    "Usage: cacheagent [ options ... ]\n       where options include:\n         -r    <proxy config file>\n"
    "         -vv   <verbose mode>\n";

// A server root with the reports directory the summary page goes to
// (the root's parent directory, "server_root/pub/<locale>/reports").
struct AgentRoot {
  TempDir dir;
  std::string root() const { return dir.path() + "/server_root"; }
  std::string page() const { return root() + "/pub/" + kLocale + "/reports/cacheagent.html"; }
  AgentRoot() { fs::create_directories(root() + "/pub/" + kLocale + "/reports"); }
  std::string config(const std::string& text) const { return dir.write("agent.conf", text); }
};

// The path of a request target, for absolute and path forms alike.
std::string pathOf(const std::string& target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string::npos) return target;
  const size_t slash = target.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : target.substr(slash);
}

std::multiset<std::string> pathsSeen(const OriginServer& origin) {
  std::multiset<std::string> out;
  for (const OriginRequest& r : origin.requests()) out.insert(pathOf(r.target));
  return out;
}

std::set<std::string> nginxPaths(const Nginx& nginx) {
  std::set<std::string> out;
  std::istringstream log(nginx.accessLog());
  for (std::string line; std::getline(log, line);) {
    std::istringstream words(line);
    std::string connection, count, method, target;
    words >> connection >> count >> method >> target;
    if (!target.empty()) out.insert(target);
  }
  return out;
}

int countOf(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The server program as a caching forward proxy for loopback clients.
std::string proxyConfig(const std::string& extra = "") {
  return BaseConfig().maxActiveThreads(40).eventLog("var/log/event.log").caching("on").text() +
         "Port @PORT@\n"
         "CacheMemory 64 M\n"
         "ORUEnabled off\n"
         "ReadTimeout 10\n"
         "Protection loopback {\n"
         "  Mask Anybody@127.*\n"
         "}\n"
         "Protect http://* loopback\n"
         "Protect /CacheAgentService/* loopback\n"
         "Service /CacheAgentService/* INTERNAL:CacheAgentService\n"
         "Proxy http://* http://*\n" +
         extra;
}

CurlReply viaProxy(int port, const std::string& url) {
  CurlRequest r;
  r.path = url;
  r.viaProxy = true;
  return curlSend(port, r);
}

TEST(CacheAgentCommandLine, UsageErrorsAndTheDefaultFile) {
  const std::vector<std::vector<std::string>> wrong = {{"-r", "-x"}, {"-x"}, {"-rp"}, {"-r"}, {"-vv", "-debug"}};
  for (const auto& args : wrong) {
    AgentRun run = runAgent(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.err, kUsage) << args[0];
  }
  // Without -r: <etc>/<locale>/qelproxy.conf.
  OriginServer origin(
      [](const OriginRequest&) { return OriginScript{send(httpResponse(200, {"Content-Type: text/plain"}, "x"))}; });
  TempDir etc;
  etc.write(std::string(kLocale) + "/qelproxy.conf",
            "HostName 127.0.0.1\nUpdateProxy 127.0.0.1:" + std::to_string(origin.port()) +
                "\nLoadURL http://default.example/file.txt\n");
  AgentRun run = runAgent({}, {"QELPROXY_ETC=" + etc.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(origin.requestCount(), 1);
  const OriginRequest r = origin.last();
  EXPECT_EQ(r.target, "http://default.example/file.txt");  // the proxy gets the whole URL
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.header("Host"), "default.example");
  EXPECT_EQ(r.header("User-Agent"), kAgentUserAgent);
  EXPECT_EQ(r.header("Cache-Control"), "max-age=0");
  EXPECT_EQ(r.header("Connection"), "Keep-alive");
  // A file that cannot be read ends the agent before any run.
  run = runAgent({"-r", etc.path() + "/missing.conf"});
  EXPECT_EQ(run.status, 1);
}

TEST(CacheAgentRuns, RepeatsPagesAndTheHitsTable) {
  OriginServer origin(
      [](const OriginRequest&) { return OriginScript{send(httpResponse(200, {"Content-Type: text/plain"}, "x"))}; });
  AgentRoot root;
  root.dir.write("server_root/hitsfile.txt",
                 "# QEL PROXY SERVER (Cache Refresh Agent) hits file.\n#\n# DO NOT MODIFY!!!\n"
                 "9 0.75 http://h.example/top?a=\"<b>\"\n"
                 "3 0.25 http://h.example/second\n"
                 "#  number in hits table was 2\n");
  const std::string base = "ServerRoot " + root.root() +
                           "\nHostName 127.0.0.1\nUpdateProxy 127.0.0.1:" + std::to_string(origin.port()) +
                           "\nLoadURL http://h.example/admin\nCaching on\nLoadTopCached 1\nCacheQueries on *\n";
  // -rp 2: two runs, two pages, the top URL of the hits file in each.
  AgentRun run = runAgent({"-rp", "2", "-r", root.config(base)});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::multiset<std::string> seen = pathsSeen(origin);
  EXPECT_EQ(seen.count("/admin"), 2u);
  EXPECT_EQ(seen.count("/top?a=\"<b>\""), 2u);
  EXPECT_EQ(seen.count("/second"), 0u);
  EXPECT_FALSE(fs::exists(root.page() + ".tmp"));
  std::string page = readFile(root.page());
  EXPECT_EQ(countOf(page, "<title>Automatic Cache Refresh Summary</title>"), 2) << page;
  EXPECT_EQ(countOf(page, "<td>Top N URLs from the cache specified for refresh:</td>\n<td align=right>1</td>"), 1);
  EXPECT_EQ(countOf(page, "<tr><td>9<td>75<td><a href=\"http://h.example/top?a=&quot;&lt;b&gt;&quot;\">"), 2) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  // A CacheAgentRepeat line comes after the options: one run.
  run = runAgent({"-rp", "3", "-r", root.config(base + "CacheAgentRepeat 1\n")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(pathsSeen(origin).count("/admin"), 3u);
  page = readFile(root.page());
  EXPECT_EQ(countOf(page, "<title>Automatic Cache Refresh Summary</title>"), 1);
}

TEST(CacheAgentRuns, EveryRunCountsHostHitsAfreshAndNoWorkerEndsARun) {
  OriginServer origin([](const OriginRequest& r) {
    if (pathOf(r.target) == "/index.html") {
      return OriginScript{
          send(httpResponse(200, {"Content-Type: text/html"}, "<a href=\"a.html\">a</a><a href=\"b.html\">b</a>"))};
    }
    return OriginScript{send(httpResponse(200, {"Content-Type: text/plain"}, "x"))};
  });
  AgentRoot root;
  const std::string direct = "ServerRoot " + root.root() +
                             "\nHostName 127.0.0.1\nTransparentProxy on\nConnectToHost on\nLoadURL " +
                             origin.url("/index.html") + "\n";
  // Two requests per run for the host: the page and its first link.
  AgentRun run = runAgent({"-rp", "2", "-r", root.config(direct + "NumClients 1\nDelveDepth 1\nMaxHostURLs 2\n")});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::multiset<std::string> seen = pathsSeen(origin);
  EXPECT_EQ(seen.count("/index.html"), 2u);
  EXPECT_EQ(seen.count("/a.html"), 2u) << "the second run starts from 0 hits";
  EXPECT_EQ(seen.count("/b.html"), 0u);
  // Without workers a run has nobody to do its work: it ends at once.
  run = runAgent({"-vv", "-r", root.config(direct + "NumClients 0\n")}, {}, 10000);
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(run.ms, 5000);
  EXPECT_NE(run.err.find("Master...... no client threads to do the work, the run ends now.\n"), std::string::npos);
  EXPECT_NE(readFile(root.page()).find("<td>URLs not processed:</td>\n<td align=right>1</td>"), std::string::npos);
  // Runs for ever with nothing to do follow each other a second apart.
  run = runAgent({"-rp", "0", "-r", root.config(direct + "NumClients 1\n")}, {}, 3500);
  EXPECT_EQ(run.status, -1);  // ended from outside
  const int pages = countOf(readFile(root.page() + ".tmp"), "<title>Automatic Cache Refresh Summary</title>");
  EXPECT_GE(pages, 1);
  EXPECT_LE(pages, 5);
}

TEST(CacheAgentCrawl, AProxyClosingKeptConnectionsLosesNoUrl) {
  // HTTP/1.1 answers that keep the connection by default, each followed by
  // a close: the next request must go out on a new connection.
  OriginServer origin([](const OriginRequest&) {
    return OriginScript{send(httpResponse(200, {"Content-Type: text/plain"}, "x")), pause(50), closeConnection()};
  });
  AgentRoot root;
  std::string config =
      "HostName 127.0.0.1\nUpdateProxy 127.0.0.1:" + std::to_string(origin.port()) + "\nNumClients 1\nDelay 300\n";
  for (int i = 1; i <= 4; ++i) config += "LoadURL http://h.example/k" + std::to_string(i) + "\n";
  AgentRun run = runAgent({"-r", root.config(config)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(origin.requestCount(), 4);
  EXPECT_EQ(origin.connections(), 4);
}

TEST(CacheAgentCrawl, NginxSiteThroughTheCachingProxy) {
  Nginx nginx("", "expires 10m;\n    location = /old { return 302 /new.html; }");
  REQUIRE_NGINX(nginx);
  nginx.put("index.html",
            "<html><a href=\"a.html\">a</a> <A HREF='b.html'>b</A> <img src=\"pic.gif\">\n"
            "<a href=\"/old\">old</a> <a href=\"http://other.example/x.html\">elsewhere</a></html>\n");
  nginx.put("a.html", "<a href=\"c.html\">too deep</a>\n");
  nginx.put("b.html", "<p>b</p>\n");
  nginx.put("new.html", "<a href=\"index.html\">back</a>\n");
  nginx.put("pic.gif", "GIF89a....");
  nginx.put("c.html", "never fetched\n");
  QelServer proxy(ServerOptions{proxyConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  AgentRoot root;
  AgentRun run = runAgent(
      {"-r", root.config("HostName 127.0.0.1\nPort " + std::to_string(proxy.port()) +
                         "\nDelveDepth 1\nNumClients 3\nReadTimeout 10\nLoadURL " + nginx.url("/index.html") + "\n")});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::set<std::string> loaded = {"/index.html", "/a.html", "/b.html", "/pic.gif", "/old", "/new.html"};
  // nginx logs a request after its reply has left: the last lines may come
  // after the agent has ended.
  waitFor([&] { return nginxPaths(nginx).size() >= loaded.size(); }, 5000);
  EXPECT_EQ(nginxPaths(nginx), loaded);
  // The proxy keeps what the agent loaded: a client's request is a hit.
  const int before = nginx.requestsFor("/b.html", 1);
  CurlReply reply = viaProxy(proxy.port(), nginx.url("/b.html"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<p>b</p>\n");
  EXPECT_EQ(nginx.requestsFor("/b.html"), before);
}

// The scriptable origin's site: pages framed in every way the agent must
// read, each naming one page further down.
OriginScript framedSite(const OriginRequest& r) {
  const std::string path = pathOf(r.target);
  const std::vector<std::string> fresh = {"Content-Type: text/html", "Cache-Control: max-age=600"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> h = fresh;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  if (path == "/index.html") {
    // Two chunks, then a trailer line after the last one.
    std::string text = httpResponse(200, with({"Transfer-Encoding: chunked"}),
                                    chunked("<a href=\"split.html\">s</a><a href=\"close.html\">c</a>"
                                            "<a href=\"conn.html\">k</a>",
                                            {16}),
                                    false);
    text.replace(text.size() - 5, 5, "0\r\nX-Trailer: done\r\n\r\n");
    return {send(text)};
  }
  if (path == "/split.html") {
    const std::string text =
        httpResponse(200, with({"Transfer-Encoding: chunked"}), chunked("<a href=\"x1.html\">one</a>"), false);
    return splitAt(text, text.find("x1"), 50);  // a chunk cut between two writes
  }
  if (path == "/close.html") {
    // HTTP/1.0 without a length: the body ends with the connection.
    return {send("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nCache-Control: max-age=600\r\n\r\n"
                 "<a href=\"x2.html\">two</a>"),
            closeConnection()};
  }
  if (path == "/conn.html") {
    return {send(httpResponse(200, with({"Connection: close"}), "<a href=\"x3.html\">three</a>")), closeConnection()};
  }
  return {send(httpResponse(200, {"Content-Type: text/plain", "Cache-Control: max-age=600"}, "leaf " + path))};
}

const std::multiset<std::string> kFramedSite = {"/index.html", "/split.html", "/close.html", "/conn.html",
                                                "/x1.html",    "/x2.html",    "/x3.html"};

TEST(CacheAgentCrawl, FramedPagesInDirectMode) {
  OriginServer origin(framedSite);
  AgentRoot root;
  AgentRun run = runAgent({"-r", root.config("HostName 127.0.0.1\nTransparentProxy on\nConnectToHost on\n"
                                             "DelveDepth 2\nLoadURL " +
                                             origin.url("/index.html") + "\n")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(pathsSeen(origin), kFramedSite);
  for (const OriginRequest& r : origin.requests()) {
    EXPECT_EQ(r.target.rfind("/", 0), 0u) << "the request line carries the path only: " << r.target;
  }
}

TEST(CacheAgentCrawl, FramedPagesThroughTheProxyAndItsService) {
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "through the cache agent service" : "as a proxy");
    OriginServer origin(framedSite);
    QelServer proxy(ServerOptions{proxyConfig()});
    ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
    AgentRoot root;
    std::string config = "HostName 127.0.0.1\nPort " + std::to_string(proxy.port()) +
                         "\nDelveDepth 2\nNumClients 2\nLoadURL " + origin.url("/index.html") + "\n";
    if (service) config += "Service /CacheAgentService/* INTERNAL:CacheAgentService\n";
    AgentRun run = runAgent({"-vv", "-r", root.config(config)});
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 4000);
    EXPECT_EQ(pathsSeen(origin), kFramedSite);
    if (service) {
      EXPECT_NE(run.err.find("Request..... built: GET /CacheAgentService/" + origin.url("/x1.html") + " HTTP/1.0\r\n"),
                std::string::npos);
    }
    const size_t before = pathsSeen(origin).size();
    CurlReply reply = viaProxy(proxy.port(), origin.url("/x2.html"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "leaf /x2.html");
    EXPECT_EQ(pathsSeen(origin).size(), before) << "the agent's fetch is in the cache";
  }
}

TEST(CacheAgentLimits, RequestsPerSecondAcrossTwentyWorkers) {
  std::mutex lock;
  std::vector<Clock::time_point> times;
  OriginServer origin([&](const OriginRequest&) {
    {
      std::lock_guard<std::mutex> g(lock);
      times.push_back(Clock::now());
    }
    return OriginScript{send(httpResponse(200, {"Content-Type: text/plain"}, "x"))};
  });
  AgentRoot root;
  std::string config = "HostName 127.0.0.1\nTransparentProxy on\nConnectToHost on\nNumClients 20\n";
  for (int i = 1; i <= 25; ++i) config += "LoadURL " + origin.url("/r" + std::to_string(i)) + "\n";
  AgentRun run = runAgent({"-rps", "5", "-r", root.config(config)});
  EXPECT_EQ(run.status, 0) << run.err;
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(times.size(), 25u);
  std::sort(times.begin(), times.end());
  // Five per second: 25 requests need four refills of the budget.
  EXPECT_GE(times.back() - times.front(), std::chrono::milliseconds(3000));
  for (size_t i = 0; i < times.size(); ++i) {
    size_t inWindow = 0;
    for (size_t j = i; j < times.size() && times[j] - times[i] < std::chrono::milliseconds(900); ++j) ++inWindow;
    EXPECT_LE(inWindow, 10u) << "two budgets at most meet in one window";
  }
}

TEST(CacheAgentLimits, TwoConnectionsForFourWorkers) {
  // Each answer takes a while, so that the workers overlap however the
  // machine schedules them: with two connections busy the others must wait.
  OriginServer origin([](const OriginRequest&) {
    return OriginScript{pause(250),
                        send(httpResponse(200, {"Content-Type: text/plain", "Connection: keep-alive"}, "x"))};
  });
  AgentRoot root;
  std::string config =
      "HostName 127.0.0.1\nUpdateProxy 127.0.0.1:" + std::to_string(origin.port()) + "\nNumClients 4\n";
  for (int i = 1; i <= 12; ++i) config += "LoadURL http://h.example/c" + std::to_string(i) + "\n";
  AgentRun run = runAgent({"-mc", "2", "-vv", "-r", root.config(config)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(origin.requestCount(), 12);
  EXPECT_LE(origin.connections(), 2);
  EXPECT_NE(run.err.find("Worker...... waiting for a Connection.\n"), std::string::npos);
}

TEST(CacheAgentLimits, MaxRunTimeCutsARunOnASlowEndpoint) {
  OriginServer origin([](const OriginRequest& r) {
    if (pathOf(r.target) == "/slow") {
      return OriginScript{pause(9000), send(httpResponse(200, {"Content-Type: text/plain"}, "late"))};
    }
    return OriginScript{send(httpResponse(200, {"Content-Type: text/plain"}, "x"))};
  });
  AgentRoot root;
  AgentRun run = runAgent({"-vv", "-r",
                           root.config("ServerRoot " + root.root() +
                                       "\nHostName 127.0.0.1\nTransparentProxy on\nConnectToHost on\n"
                                       "NumClients 1\nReadTimeout 30\nMaxRunTime 2 sec\nLoadURL " +
                                       origin.url("/slow") + "\nLoadURL " + origin.url("/never") + "\n")},
                          {}, 14000);
  EXPECT_EQ(run.status, 0) << "ended by its time, not killed after " << run.ms << " ms";
  EXPECT_LT(run.ms, 8500) << "the run is cut before the slow answer comes";
  EXPECT_NE(run.err.find("Master...... TIME's UP! we have to go...\n"), std::string::npos);
  EXPECT_EQ(pathsSeen(origin).count("/never"), 0u);
  EXPECT_NE(readFile(root.page()).find("<td>URLs not processed:</td>\n<td align=right>1</td>"), std::string::npos);
}

TEST(CacheAgentFromTheEngine, TheHitsWriterStartsTheRealAgent) {
  OriginServer origin([](const OriginRequest& r) {
    return OriginScript{send(
        httpResponse(200, {"Content-Type: text/plain", "Cache-Control: max-age=600"}, "page " + pathOf(r.target)))};
  });
  // The agent takes the top N only for the proxy on its own host: the
  // proxy is named by HostName and Port, without UpdateProxy.
  QelServer proxy(ServerOptions{
      proxyConfig("AutoCacheRefresh on\nCacheReloadInterval 3 sec\nLoadTopCached 5\nCATraceLog @ROOT@/agent.trace\n")});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  for (int i = 0; i < 3; ++i) {
    viaProxy(proxy.port(), origin.url("/popular"));
    viaProxy(proxy.port(), origin.url("/second"));
  }
  // The agent traces into the file of its CATraceLog line (a directive the
  // engine passes over), made afresh at each start; a run ends with the
  // master's last line. The first runs may come before the fetches above
  // are in the cache.
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  const std::string trace = proxy.root() + "/agent.trace";
  const std::string wanted = "net......... requesting \"" + origin.url("/popular") + "\"";
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  for (std::string t; Clock::now() < deadline; t = lower(readFile(trace))) {
    if (t.find(wanted) != std::string::npos && t.find("master...... all threads done") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const std::string hits = lower(readFile(proxy.root() + "/hitsfile.txt"));
  EXPECT_NE(hits.find("0.50 " + origin.url("/popular") + "\n"), std::string::npos) << hits;
  const std::string agent = readFile(trace);
  EXPECT_NE(lower(agent).find(wanted), std::string::npos) << agent.substr(0, 3000);
  EXPECT_NE(agent.find("Parser...... found header Via: "), std::string::npos) << "answered by the proxy";
  EXPECT_NE(agent.find("Parser...... Content-length:  13, Connection:  Keep-Alive"), std::string::npos);
}

}  // namespace
