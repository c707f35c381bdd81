// Logging end to end: the real server program writes the access-log line of
// every request in the configured format, loses none at the stop, and puts
// its start-up errors into the error log.
#include <curl/curl.h>
#include <glob.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel_server.h"

using namespace qeltest;

namespace {

const char* kBaseConfig =
    "ServerRoot @ROOT@\n"
    "HostName 127.0.0.1\n"
    "BindSpecific on\n"
    "MaxActiveThreads 20\n"
    "ErrorLog logs/error\n"
    "AccessLog logs/access\n"
    "Caching off\n";

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Request {
  const char* path = "/page";
  bool head = false;
  const char* referer = nullptr;
  const char* agent = nullptr;
  const char* cookie = nullptr;
};

// One request with libcurl; the body length it got.
size_t send(int port, const Request& r) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + r.path;
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (r.head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (r.referer) curl_easy_setopt(c, CURLOPT_REFERER, r.referer);
  curl_easy_setopt(c, CURLOPT_USERAGENT, r.agent);
  if (r.cookie) curl_easy_setopt(c, CURLOPT_COOKIE, r.cookie);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  curl_easy_cleanup(c);
  return body.size();
}

// The one file a dated log name has (name.<date>).
std::string dated(const std::string& name) {
  glob_t g{};
  std::string file;
  if (glob((name + ".*").c_str(), 0, nullptr, &g) == 0 && g.gl_pathc == 1) file = g.gl_pathv[0];
  globfree(&g);
  return file;
}

std::vector<std::string> lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

const std::regex kStamp(R"(\[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])");

TEST(Logging, AccessLinesOfEachFormat) {
  const struct {
    const char* name;
    const char* directives;
    Request request;
    // The line with "STAMP" for the time stamp and "LEN" for the body length.
    const char* expected;
  } cases[] = {
      {"common", "", Request{}, "127.0.0.1 - - STAMP \"GET /page HTTP/1.1\" 403 LEN"},
      {"HEAD", "", Request{"/page", true}, "127.0.0.1 - - STAMP \"HEAD /page HTTP/1.1\" 403 0"},
      {"combined", "LogFormat combined\n",
       Request{"/a?b=1", false, "http://ref.example/", "qeltest/1.0 (system)", "id=secret"},
       "127.0.0.1 - - STAMP \"GET /a?b=1 HTTP/1.1\" 403 LEN \"http://ref.example/\" \"qeltest/1.0 (system)\""},
      {"combined withcookie", "LogFormat combined withcookie\n",
       Request{"/", false, nullptr, nullptr, "id=secret"},
       "127.0.0.1 - - STAMP \"GET / HTTP/1.1\" 403 LEN \"-\" \"-\" \"id=secret\""},
      {"virtual host last", "LogVirtualHostName end\n", Request{},
       "127.0.0.1 - - STAMP \"GET /page HTTP/1.1\" 403 LEN 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QelServer s(ServerOptions{std::string(kBaseConfig) + c.directives});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    size_t length = send(s.port(), c.request);
    ASSERT_EQ(s.stop(), 0);
    std::vector<std::string> got = lines(dated(s.root() + "/logs/access"));
    ASSERT_EQ(got.size(), 1u) << s.stderrText();
    std::smatch stamp;
    ASSERT_TRUE(std::regex_search(got[0], stamp, kStamp)) << got[0];
    std::string expected = c.expected;
    expected.replace(expected.find("STAMP"), 5, stamp.str());
    if (size_t at = expected.find("LEN"); at != std::string::npos) expected.replace(at, 3, std::to_string(length));
    EXPECT_EQ(fields(got[0]), fields(expected));
    EXPECT_EQ(got[0], expected);
  }
}

TEST(Logging, AStopRightAfterABurstLosesNoLine) {
  QelServer s(ServerOptions{std::string(kBaseConfig) + "MaxLogQueueLength 8 wait\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&s, i] {
      for (int k = 0; k < 40; ++k) {
        RawClient raw(s.port());
        raw.send("GET /burst/" + std::to_string(i) + "/" + std::to_string(k) +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        raw.readAll(5000);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(s.stop(), 0);
  std::vector<std::string> got = lines(dated(s.root() + "/logs/access"));
  EXPECT_EQ(got.size(), 320u);
  for (const std::string& line : got) EXPECT_NE(line.find("\"GET /burst/"), std::string::npos) << line;
}

TEST(Logging, StartUpErrorsReachTheErrorLog) {
  QelServer s(ServerOptions{std::string(kBaseConfig) + "ProxyAccessLog two/missing/proxy\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  ASSERT_EQ(s.stop(), 0);
  const std::string message = "Cannot open the proxy access log: " + s.root() + "/two/missing/proxy.";
  EXPECT_NE(s.stderrText().find(message), std::string::npos) << s.stderrText();
  std::ifstream in(dated(s.root() + "/logs/error"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(message), std::string::npos) << text.str();
}

}  // namespace
