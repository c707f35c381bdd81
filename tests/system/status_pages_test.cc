// The Usage pages, the trace page, the advisor report and the performance
// counters of a running server: every page fetched with curl after known
// traffic, as the shipped configuration maps them; the loopback-only
// protection; the pages rendered by headless Chromium; and the shared
// memory read by this test process while servers start, stop and die.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "curl_request.h"
#include "origin_server.h"
#include "qel_server.h"

namespace qeltest {
namespace {

// Reads a whole file without changing line ends. A file that cannot be opened gives an empty
// string, which shippedConfig() notices by its check for the Usage mapping.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// libcurl's callback for both body and headers. It may be called many times for one reply, so it
// appends, and it must return the full byte count or the transfer is aborted.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A status of 0 means that no reply was received.
struct Page {
  long status = 0;
  std::string headers;
  std::string body;
};

// Sends a GET, or a POST when post is given. libcurl does not copy the form data, so the caller's
// string has to live until the transfer ends, which it does because the call returns afterwards.
Page get(int port, const std::string& path, const std::string* post = nullptr) {
  Page p;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps a proxy named in the environment out of the way, so the request reaches the server under
  // test directly.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  // Stops libcurl from tidying dot segments, so the server gets the path as the test wrote it.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &p.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &p.headers);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
  }
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &p.status);
  curl_easy_cleanup(c);
  return p;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The shipped configuration with the test's server root and without its port.
std::string shippedConfig(const std::string& extra = "") {
  std::string conf = slurp(buildProgram("../etc/en_US/qelproxy.conf"));
  EXPECT_TRUE(has(conf, "INTERNAL:UsageFn")) << "the shipped configuration maps no Usage pages";
  // The patterns start with a line break, so they match directives at the start of a line and
  // leave commented ones alone. The break is put back each time to keep the lines apart.
  conf = std::regex_replace(conf, std::regex("\nServerRoot [^\n]*"), "\nServerRoot @ROOT@");
  conf = std::regex_replace(conf, std::regex("\nPort [^\n]*"), "\n");
  // The device of `make run` is not shared: each server caches in memory.
  conf = std::regex_replace(conf, std::regex("\nCacheDev [^\n]*"), "\n");
  return conf + extra;
}

// A number shown in a "<td>label</td><td>value</td>" row.
std::string cell(const std::string& page, const std::string& label) {
  // The label goes into the pattern unescaped, so it must hold no regex characters. The value
  // keeps its padding spaces. A missing row gives "?", which makes a following stol throw and so
  // fails the test.
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("<td>" + label + "</td><td>([^<]*)</td>"))) return "?";
  return m[1];
}

// The tests share one server, so its counters and logs carry over from one to the next. Some of
// them expect no proxied request at all, which means that no test in this suite may send one.
class UsagePages : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server =
        new QelServer(ServerOptions(shippedConfig("SNMPCommunity TopSecretWord\n# SNMPCommunity OldSecretWord\n")));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server->ready()) << server->stderrText(); }
  int port() const { return server->port(); }
  static QelServer* server;
};
QelServer* UsagePages::server = nullptr;

TEST_F(UsagePages, ActivityFiguresFollowTheTraffic) {
  // The shipped configuration maps nothing at this path, so the requests are refused, yet they
  // still count as processed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(port(), "/nothing/here").status, 403);
  Page first = get(port(), "/Usage/Detail");
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(has(first.headers, "Content-Type: text/html")) << first.headers;
  EXPECT_TRUE(has(first.headers, "Cache-Control: no-cache\r\n")) << first.headers;
  EXPECT_TRUE(has(first.headers, "Pragma: no-cache\r\n"));
  // Requests are counted as the log writer takes them: the three refused
  // ones and the pages before show within a few passes.
  Page second;
  long count = 0;
  // The goal of 5 is the three refused requests, the first page and at least one page fetched
  // here. Each turn adds a request of its own, and the number must never go back between turns.
  for (int i = 0; i < 100 && count < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    second = get(port(), "/Usage/Detail");
    const long now = std::stol(cell(second.body, "Requests processed:"));
    EXPECT_GE(now, count);
    count = now;
  }
  EXPECT_GE(count, 5);
  EXPECT_EQ(cell(second.body, "Requests proxied today:"), "0");
  // With no proxied traffic there is nothing to divide by, and the page has to say so in words or
  // show zero.
  EXPECT_EQ(cell(second.body, "Proxy cache hit rate:"), "0%");
  EXPECT_EQ(cell(second.body, "Proxy response time:"), "Not available");
  // Byte counts fill fields of 10 characters.
  for (const char* label : {"Bytes received:", "Bytes sent:", "Unknown Bytes Received:"}) {
    const std::string v = cell(second.body, label);
    EXPECT_EQ(v.size(), 10u) << label << " '" << v << "'";
  }
  // stol skips the leading spaces of the padded field, so the texts can be compared as numbers.
  EXPECT_GT(std::stol(cell(second.body, "Bytes received:")), std::stol(cell(first.body, "Bytes received:")));
  // The space after the colon is part of the label on the page and has to stay in the search text.
  EXPECT_GE(std::stol(cell(second.body, "Threads idle: ")), 0);

  Page initial = get(port(), "/Usage/Initial?x=1");
  EXPECT_TRUE(has(initial.body, "<title>Basic Statistics</title>"));
  EXPECT_TRUE(has(initial.body, "<h2> Activity statistics for server "));
  // This page spreads a row over several lines, so cell() would not find it and the markup is
  // matched as it stands.
  EXPECT_TRUE(has(initial.body, "   <td>Response time:</td>\n   <td>Not available</td>\n"));
  // Proxied requests only: none so far.
  EXPECT_TRUE(has(initial.body, "   <td>Requests processed today:</td>\n   <td>0</td>")) << initial.body;
  // The refresh link repeats the query the page was called with.
  EXPECT_TRUE(has(initial.body, "<a href=\"/Usage/Initial?x=1\"><img alt=\"Refresh now\""));
  EXPECT_TRUE(
      std::regex_search(initial.body, std::regex("up since:<br><b>[A-Z][a-z]+day, [A-Z][a-z]+ \\d\\d \\d{4} at ")))
      << initial.body;

  Page net = get(port(), "/Usage/Netstat");
  EXPECT_TRUE(std::regex_search(net.body, std::regex("<td>Outgoing data:</td><td>[ 0-9]{10} bytes/second</td>")))
      << net.body;
  EXPECT_TRUE(has(net.body, "<td>Bandwith saved</td><td>0 kilobytes (0.00 kilobytes/second)</td>")) << net.body;
}

TEST_F(UsagePages, RecentLinesAreShownEscaped) {
  // The request is written by hand because it holds angle brackets that must arrive unencoded, or
  // the escaping would not be put to the test.
  RawClient raw(port());
  ASSERT_TRUE(raw.send("GET /<b>bold</b>?<script>x</script> HTTP/1.0\r\n\r\n"));
  raw.readAll();
  Page logs;
  for (int i = 0; i < 100; ++i) {
    logs = get(port(), "/Usage/Logs");
    if (has(logs.body, "bold")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(has(logs.body, "<h2> Recent accesses for server ")) << logs.body;
  EXPECT_TRUE(has(logs.body, "/&lt;b&gt;bold&lt;/b&gt;?&lt;script&gt;")) << logs.body;
  // The raw tag must be absent everywhere in the page, not just in the line that shows this
  // request.
  EXPECT_FALSE(has(logs.body, "<script>"));
  Page proxy = get(port(), "/Usage/proxylog");
  EXPECT_TRUE(has(proxy.body, "   [no requests have been logged]\n")) << proxy.body;
  EXPECT_TRUE(has(proxy.body, "<font color=blue>Blue</font> entries are cache hits"));
  EXPECT_EQ(get(port(), "/Usage/eventlog").status, 200);
}

TEST_F(UsagePages, PagesAreFoundByTheirLastSegment) {
  // The spelling "LIST" and the longer "Listing" both reach the List page, so case is ignored and
  // a longer name still matches. An empty or unknown last segment gets a page that says so.
  const struct {
    const char* path;
    const char* shows;
  } cases[] = {
      {"/Usage/List", "<p>Registered usage pages:"},
      {"/usage/LIST", "<p>Registered usage pages:"},
      {"/Usage/Listing", "<p>Registered usage pages:"},
      {"/Usage/", "<center><h2>Bad Link</h2></center>"},
      {"/Usage/NoSuchPage", "Please insure that the link you followed is valid."},
      {"/Usage/Frame", "<frame src=\"/Usage/List\" name=\"NAV\">"},
      {"/Usage/Blank", "<p>\n"},
      {"/Usage/Cache", "<h2>Cache operational</h2>"},
      {"/Usage/FindURL?url=http://a.example/", "<li>This URL is currently <em>not</em> in the cache."},
      {"/Usage/API", "<p>Library path:<pre>"},
  };
  for (const auto& c : cases) {
    Page p = get(port(), c.path);
    // The pages for bad links also come with a 200, so the text has to tell them apart.
    EXPECT_EQ(p.status, 200) << c.path;
    EXPECT_TRUE(has(p.body, c.shows)) << c.path << "\n" << p.body;
  }
  Page list = get(port(), "/Usage/List");
  EXPECT_TRUE(has(list.body, "<li><a href=\"/Usage/Config\" target=\"MAIN\">Config page</a>"));
  EXPECT_TRUE(has(list.body, "<li><a href=\"/admin-bin/trace\" target=\"MAIN\">Rtrace</a>"));
  // Blank can be fetched, as the table above shows, but the list leaves it out.
  EXPECT_FALSE(has(list.body, "/Usage/Blank"));
}

TEST_F(UsagePages, TheConfigPageShowsOnlyLoadedFilesWithSecretsMasked) {
  const std::string conf = server->root() + "/etc/qelproxy.conf";
  Page list = get(port(), "/Usage/Config");
  EXPECT_TRUE(has(list.body, "<li><a href=\"/Usage/Config?" + conf + "\">" + conf + "</a>")) << list.body;
  EXPECT_TRUE(has(list.body, "<h3>SOCKS files</h3>"));
  Page shown = get(port(), "/Usage/Config?" + conf);
  EXPECT_TRUE(has(shown.body, "<p>Contents of configuration file <em>" + conf + "</em></p>")) << shown.body;
  // The mask is eight asterisks for a word of thirteen letters, so it does not give away the
  // length. The commented line is masked in the same way.
  EXPECT_TRUE(has(shown.body, "SNMPCommunity ********\n")) << shown.body;
  EXPECT_TRUE(has(shown.body, "# SNMPCommunity ********\n")) << shown.body;
  EXPECT_FALSE(has(shown.body, "TopSecretWord"));
  EXPECT_FALSE(has(shown.body, "OldSecretWord"));
  EXPECT_TRUE(has(shown.body, "Service /Usage* INTERNAL:UsageFn\n"));
  // This file exists right beside the loaded one. Its refusal shows that the page goes by which
  // files were loaded, not by the directory or by whether a file can be read.
  server->dir().write("etc/other.conf", "Port 1\n");
  for (const std::string& q :
       {server->root() + "/etc/other.conf", std::string("/etc/passwd"), std::string("%3Cb%3E")}) {
    Page refused = get(port(), "/Usage/Config?" + q);
    EXPECT_TRUE(has(refused.body, "is not a valid configuration file. Don't try to break in.")) << q;
    // The last query decodes to a tag, which must not come back as markup.
    EXPECT_FALSE(has(refused.body, "<b>")) << q;
  }
}

TEST_F(UsagePages, AdvisorIconsAndTracePage) {
  Page advisor = get(port(), "/QVAdvisor");
  EXPECT_EQ(advisor.status, 200);
  EXPECT_TRUE(has(advisor.headers, "Content-Type: application/x-qv-advisorinfo")) << advisor.headers;
  EXPECT_TRUE(has(advisor.headers, "Expires: "));
  // regex_match covers the whole body, so anything before or after this one line fails.
  EXPECT_TRUE(std::regex_match(advisor.body, std::regex("ZE-ZA-1 1 0 [0-9]+/[0-9]+\n"))) << advisor.body;
  for (const char* icon : {"/cpicons/statusBG.jpg", "/cpicons/statusSB.gif"}) {
    Page p = get(port(), icon);
    EXPECT_EQ(p.status, 200) << icon;
    EXPECT_GT(p.body.size(), 20u) << icon;
  }

  Page form = get(port(), "/admin-bin/trace");
  EXPECT_TRUE(has(form.headers, "Expires: 0\r\n")) << form.headers;
  EXPECT_TRUE(has(form.body, "<input type=\"text\" name=\"tracelog\""));
  // %2F is an encoded slash: the name decodes to "../escape.log", which from var/log would be
  // var/escape.log. That is the path checked for below.
  std::string escape = "tracelog=..%2Fescape.log&traceflag=1&4=1&pushbutton=Make+it+so%21";
  Page refused = get(port(), "/admin-bin/trace", &escape);
  EXPECT_TRUE(has(refused.body, "The trace file must be a file name in the log directory")) << refused.body;
  EXPECT_FALSE(std::filesystem::exists(server->root() + "/var/escape.log"));
  std::string choose = "tracelog=status-trace&traceflag=2&72=1&pushbutton=Make+it+so%21";
  Page chosen = get(port(), "/admin-bin/trace", &choose);
  EXPECT_TRUE(has(chosen.body, "Trace Log: " + server->root() + "/var/log/status-trace")) << chosen.body;
  // The form returned after a change shows the new state, so the chosen component and level must
  // both come back checked.
  EXPECT_TRUE(has(chosen.body, "name=\"72\" value=\"1\" checked>"));
  EXPECT_TRUE(has(chosen.body, "value=\"2\" checked>"));
  get(port(), "/Usage/Blank");
  bool traced = false;
  // The file's name begins with the chosen one but may go on after it, so the directory is
  // searched by prefix. The request for the Blank page just before gave the trace something to
  // record.
  for (const auto& e : std::filesystem::directory_iterator(server->root() + "/var/log")) {
    if (e.path().filename().string().rfind("status-trace", 0) == 0) traced = has(slurp(e.path()), "HTStatus.....");
  }
  EXPECT_TRUE(traced) << "no trace of the status pages in the log directory";
  // Switches tracing off again, since the server is shared with the other tests of the suite.
  std::string off = "traceflag=0&pushbutton=Make+it+so%21";
  get(port(), "/admin-bin/trace", &off);
}

// A local address of this machine that is not a loopback address.
std::string outsideAddress() {
  ifaddrs* list = nullptr;
  std::string found;
  if (getifaddrs(&list) != 0) return "";
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // An interface can be listed without an address, and the list also holds other address
    // families. The cast below needs this check first.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    // The top byte in host order is the first number of the address, so the whole 127 range is
    // passed over, not just 127.0.0.1.
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    found = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  }
  freeifaddrs(list);
  return found;
}

// The status of one request sent from and to the given address.
int statusFrom(const std::string& address, int port, const std::string& path) {
  // Connecting to one of the machine's own addresses makes the kernel use that address as the
  // source too, so the server sees a client that is not loopback although both ends are here.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  char buf[64] = {0};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  // "HTTP/1.x " takes nine characters, so the code starts at offset 9, and more than 12 bytes mean
  // that its three digits have arrived. The zeroed buffer keeps the text terminated.
  return n > 12 ? atoi(buf + 9) : -1;
}

// A miss, two cache hits and a relayed chunked reply: every page that shows
// bytes counts what went to the clients.
TEST(UsagePagesBytes, HitsAndRelaysCountTheBytesSent) {
  const std::string body(3000, 'b');
  // The handler reads body by reference, so body is declared first. /relay is marked no-store,
  // which keeps it out of the cache and out of the hits.
  OriginServer origin([&](const OriginRequest& r) {
    if (r.target == "/doc") {
      return OriginScript{send(httpResponse(200, {"Cache-Control: max-age=600", "Content-Type: text/plain"}, body))};
    }
    return OriginScript{send(httpResponse(200, {"Transfer-Encoding: chunked", "Cache-Control: no-store"},
                                          chunked(std::string(120, 'r'), {50, 50})))};
  });
  QelServer s(ServerOptions(shippedConfig("CacheTimeMargin 1\nORUEnabled off\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  auto viaProxy = [&](const std::string& path) {
    CurlRequest r;
    r.path = origin.url(path);
    r.viaProxy = true;
    return curlSend(s.port(), r);
  };
  for (int i = 0; i < 3; ++i) {
    CurlReply p = viaProxy("/doc");
    ASSERT_EQ(p.status, 200);
    ASSERT_EQ(p.body, body);
    // The first reply is the miss. The Age header on the second and third is the proof that they
    // came from the cache, on which the byte figures below depend.
    if (i > 0) {
      EXPECT_TRUE(has(p.headers, "Age: ")) << "not a cache hit: " << p.headers;
    }
  }
  EXPECT_EQ(viaProxy("/relay").body, std::string(120, 'r'));
  // The counters follow the log writer: wait for the cache's byte sums.
  Page cache;
  for (int i = 0; i < 100; ++i) {
    cache = get(s.port(), "/Usage/Cache");
    if (!has(cache.body, "Byte hit rate:</td><td>0.0%")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Two of the three 3000-byte objects came from the cache, the relay not.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cache.body, m, std::regex("Byte hit rate:</td><td>([0-9.]+)%"))) << cache.body;
  // 6000 of the 9000 document bytes is 66.7%, and with the relay's 120 bytes in the total it is
  // 65.8%. Both lie within the limits, and a rate of half or less fails.
  EXPECT_GT(std::stod(m[1]), 50.0) << cache.body;
  EXPECT_LT(std::stod(m[1]), 67.0) << cache.body;

  Page detail = get(s.port(), "/Usage/Detail");
  // The bodies alone add up to 9120 bytes. The sum must be larger because response heads are sent
  // as well.
  EXPECT_GT(std::stol(cell(detail.body, "Bytes sent:")), 3 * 3000 + 120) << detail.body;
  Page net = get(s.port(), "/Usage/Netstat");
  ASSERT_TRUE(std::regex_search(net.body, m, std::regex("<td>Bandwith saved</td><td>([0-9.,]+) kilobytes")))
      << net.body;
  EXPECT_NE(m[1], "0") << net.body;
  // The access log gives the relayed chunked reply its body bytes, without
  // the chunk framing.
  std::string log;
  for (int i = 0; i < 100 && !has(log, "/relay "); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = s.logText("var/log/proxy.log");
  }
  EXPECT_TRUE(has(log, "/relay HTTP/1.1\" 200 120")) << log;
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
}

TEST(UsagePagesProtection, OnlyLoopbackClientsReachThePagesAndIcons) {
  const std::string outside = outsideAddress();
  // Without another address a non-loopback client cannot be played, so the test is skipped rather
  // than passed.
  if (outside.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  // With the setting on, the server may not listen on the outside address, and a refused
  // connection would give -1 where the test wants the 403 of the protection rule.
  std::string conf = std::regex_replace(shippedConfig(), std::regex("\nBindSpecific on"), "\nBindSpecific off");
  conf = std::regex_replace(conf, std::regex("\nHostName [^\n]*"), "\n");
  QelServer s{ServerOptions(conf)};
  ASSERT_TRUE(s.ready()) << s.stderrText();
  // Shows first that the page is served at all, so the 403s that follow are due to the client's
  // address.
  EXPECT_EQ(statusFrom("127.0.0.1", s.port(), "/Usage/Initial"), 200);
  for (const char* path : {"/Usage/Initial", "/Usage/Config", "/cpicons/statusSB.gif", "/admin-bin/trace"}) {
    EXPECT_EQ(statusFrom(outside, s.port(), path), 403) << path;
  }
  // The advisor report is the exception: other hosts may fetch it.
  EXPECT_EQ(statusFrom(outside, s.port(), "/QVAdvisor"), 200);
}

// ---- Performance counters ----

// An installation in a directory of its own: the server program, its
// libraries and data, a stand-in counter reader library file, and the
// test's own shared-memory prefix.
class PerfInstall {
 public:
  // Whether counters are published depends on a library file being present, so each test builds an
  // installation in which it decides that itself. The reader argument says whether the file
  // exists.
  explicit PerfInstall(bool reader = true) {
    namespace fs = std::filesystem;
    const std::string bin = buildProgram("qelproxy");
    // The program lies in a bin directory, so two steps up lead to the build directory with lib
    // and share.
    const fs::path build = fs::path(bin).parent_path().parent_path();
    fs::create_directories(dir_.path() + "/bin");
    fs::create_directories(dir_.path() + "/lib");
    fs::copy_file(bin, dir_.path() + "/bin/qelproxy");
    for (const auto& e : fs::directory_iterator(build / "lib")) {
      // A real reader library from the build is left out. Otherwise it would be linked in even
      // when the test asked for none.
      if (!e.is_regular_file() || e.path().filename() == "libperfcounters.so") continue;
      fs::create_symlink(e.path(), dir_.path() + "/lib/" + e.path().filename().string());
    }
    fs::create_symlink(build / "share", dir_.path() + "/share");
    if (reader) dir_.write("lib/libperfcounters.so", "stand-in: only its presence counts\n");
    // The process id keeps the objects of test programs running at the same time apart, and lets
    // the destructor find its own by prefix.
    prefix_ = "qsp" + std::to_string(getpid()) + "_";
  }
  ServerOptions options() const {
    ServerOptions o(BaseConfig().maxActiveThreads(0).errorLog("").text());
    o.program = dir_.path() + "/bin/qelproxy";
    o.env = {"QELPROXY_SHM_PREFIX=" + prefix_};
    return o;
  }
  // On Linux a POSIX shared-memory object appears as a file under /dev/shm, so its existence can
  // be tested without opening it.
  bool exists(const std::string& name) const { return access(("/dev/shm/" + prefix_ + name).c_str(), F_OK) == 0; }
  // The bytes of a shared-memory object, as this process maps it.
  std::vector<unsigned char> read(const std::string& name, size_t size) const {
    int fd = shm_open(("/" + prefix_ + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return {};
    std::vector<unsigned char> out(size);
    void* v = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    if (v == MAP_FAILED) return {};
    memcpy(out.data(), v, size);
    munmap(v, size);
    return out;
  }
  // Removes what a killed server left behind under this prefix. The error codes keep a vanished
  // file from throwing out of a destructor.
  ~PerfInstall() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (e.path().filename().string().rfind(prefix_, 0) == 0) std::filesystem::remove(e.path(), ec);
    }
  }

 private:
  TempDir dir_;
  std::string prefix_;
};

// Reads four bytes as a little-endian number: 16, 39, 0, 0 gives 16 + 39 * 256 = 10000. The last
// byte is made unsigned before the shift, because 128 or more shifted by 24 does not fit an int.
uint32_t le(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A slot takes 68 bytes: the port in the first 4, then two names of up to 32 bytes at 4 and 36.
// The first name of slot 1 thus starts at byte 72. The name is read up to its null byte.
std::string slotName(const std::vector<unsigned char>& reg, int slot, int field) {
  return std::string(reinterpret_cast<const char*>(&reg[static_cast<size_t>(slot) * 68 + field]));
}

TEST(PerfCounters, ASecondProcessReadsTheSlotsAndCountersWhileEnginesComeAndGo) {
  // Declared before the servers, so they are destroyed first and its cleanup runs last.
  PerfInstall install;
  // 17408 bytes are 256 slots of 68. Each call maps the object anew, so the result follows the
  // servers as they come and go.
  auto registry = [&] { return install.read("DEVIZARA", 17408); };
  auto portOf = [&](int slot) {
    std::vector<unsigned char> r = registry();
    // 0 stands both for a registry that does not exist and for a free slot, so waiting for a port
    // covers both.
    return r.empty() ? 0u : le(r, static_cast<size_t>(slot) * 68);
  };
  QelServer a(install.options());
  ASSERT_TRUE(a.ready()) << a.stderrText();
  // A server that is ready to serve may not have entered its slot yet, so the test waits for the
  // port to appear.
  ASSERT_TRUE(waitFor([&] { return portOf(1) == static_cast<uint32_t>(a.port()); })) << a.stderrText();
  std::vector<unsigned char> reg = registry();
  EXPECT_EQ(slotName(reg, 1, 4), "QELZKT0");
  EXPECT_EQ(slotName(reg, 1, 36), "QELZKT0M");

  // Requests show in the published counters within a few periods.
  for (int i = 0; i < 4; ++i) get(a.port(), "/nothing");
  EXPECT_TRUE(waitFor([&] {
    std::vector<unsigned char> block = install.read("QELZKT0M", 92);
    // The block must be checked for being empty before it is indexed. The field at offset 4 has to
    // reach the four requests just sent.
    return !block.empty() && le(block, 4) >= 4;
  }));

  QelServer b(install.options());
  ASSERT_TRUE(b.ready());
  ASSERT_TRUE(waitFor([&] { return portOf(2) == static_cast<uint32_t>(b.port()); }));
  // Slots are counted from 1 here but the names from 0, so slot 2 is QELZKT1.
  EXPECT_EQ(slotName(registry(), 2, 4), "QELZKT1");

  // A stopped engine frees its slot and removes the slot's lifetime lock;
  // the other engine's lock stays.
  EXPECT_EQ(a.stop(), 0);
  // A clean stop sets the port to zero and removes the counter block. The other server keeps slot
  // 2, so slots are not moved up.
  EXPECT_EQ(portOf(1), 0u);
  EXPECT_TRUE(install.read("QELZKT0M", 92).empty());
  EXPECT_FALSE(install.exists("DEVIZARA.1"));
  EXPECT_TRUE(install.exists("DEVIZARA.2"));

  // A killed engine leaves its slot behind; the next engine reuses it.
  b.signal(SIGKILL);
  EXPECT_EQ(b.waitExit(5000) != -1, true);
  // SIGKILL leaves no time for cleanup, so the dead server's port is still in its slot.
  EXPECT_EQ(portOf(2), static_cast<uint32_t>(b.port()));
  QelServer c(install.options());
  ASSERT_TRUE(c.ready());
  // Slot 1, freed by the first server's clean stop, is taken first. The dead server's slot 2 goes
  // to the next one below, which shows that a port left in a slot does not keep it occupied for
  // good.
  ASSERT_TRUE(waitFor([&] { return portOf(1) == static_cast<uint32_t>(c.port()); }));
  EXPECT_EQ(slotName(registry(), 1, 4), "QELZKT0");
  QelServer d(install.options());
  ASSERT_TRUE(d.ready());
  ASSERT_TRUE(waitFor([&] { return portOf(2) == static_cast<uint32_t>(d.port()); }));
  EXPECT_EQ(slotName(registry(), 2, 4), "QELZKT1");
}

TEST(PerfCounters, WithoutTheReaderLibraryNothingIsPublished) {
  // The same installation without the reader library, so that file is the difference between this
  // test and the one above.
  PerfInstall install(false);
  QelServer s(install.options());
  ASSERT_TRUE(s.ready());
  get(s.port(), "/Usage/Initial");
  // Time in which counters would have been published if they were switched on. Their absence
  // cannot be waited for in any other way.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  bool any = false;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
    any = any || e.path().filename().string().rfind(s.shmPrefix(), 0) == 0;
  }
  EXPECT_FALSE(any);
}

}  // namespace
}  // namespace qeltest
