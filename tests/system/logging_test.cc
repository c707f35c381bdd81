// Logging end to end: the real server program writes the access-log line of
// every request in the configured format, loses none at the stop, puts its
// start-up errors into the error log, and reports a log it cannot write to
// once while it goes on serving.
#include <curl/curl.h>
#include <glob.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "qel_server.h"

using namespace qeltest;

namespace {

const std::string kBaseConfig = BaseConfig().errorLog("logs/error").accessLog("logs/access").text();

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
      {"combined withcookie", "LogFormat combined withcookie\n", Request{"/", false, nullptr, nullptr, "id=secret"},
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

// What a line copies from the client cannot carry terminal control
// sequences or close a quoted field: control bytes, bytes above 0x7e, '"'
// and '\' are written as \xHH.
TEST(Logging, ClientTextIsEscapedInTheLines) {
  TempDir etc;
  etc.write("passwd", "ev\x1b[2Jil:czzwWmi1oK54E\n");  // password carol-pw
  QelServer s(ServerOptions{std::string(kBaseConfig) + "LogFormat combined\n" +
                            "Protection staff {\n  ServerId Staff\n  PasswdFile " + etc.path() +
                            "/passwd\n  Mask All\n}\nProtect /a* staff\nPass /a* @ROOT@/docs/a*\n"});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  RawClient raw(s.port());
  // User "ev\x1b[2Jil" with its password.
  raw.send(std::string("GET /a\x1b[31m\"b\\\xe9 HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
           "Referer: http://r/\x1b]0;owned\x07\r\n"
           "User-Agent: agent\" \"forged\r\n"
           "Authorization: Basic ZXYbWzJKaWw6Y2Fyb2wtcHc=\r\n"
           "Connection: close\r\n\r\n");
  raw.readAll(5000);
  ASSERT_EQ(s.stop(), 0);
  std::vector<std::string> got = lines(dated(s.root() + "/logs/access"));
  ASSERT_EQ(got.size(), 1u) << s.stderrText();
  std::smatch stamp;
  ASSERT_TRUE(std::regex_search(got[0], stamp, kStamp)) << got[0];
  const std::string line = std::regex_replace(got[0], std::regex(" 404 [0-9]+ "), " 404 LEN ");
  EXPECT_EQ(line, "127.0.0.1 - ev\\x1B[2Jil " + stamp.str() + " \"GET /a\\x1B[31m\\x22b\\x5C\\xE9 HTTP/1.1\" 404 LEN " +
                      "\"http://r/\\x1B]0;owned\\x07\" \"agent\\x22 \\x22forged\"");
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

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Logging, AFullLogIsReportedOnceAndServingGoesOn) {
  // Each log's file is a link to /dev/full, whose writes fail with ENOSPC.
  // A fixed date extension names the file before the server starts.
  const struct {
    const char* name;
    const char* full;     // the log whose file is full
    bool reportOnStderr;  // the error log's own failure goes to standard error
  } cases[] = {{"access log", "access", false}, {"error log", "error", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logs;
    const std::string file = logs.path() + "/" + c.full + ".fixed";
    ASSERT_EQ(symlink("/dev/full", file.c_str()), 0);
    QelServer s(ServerOptions{
        BaseConfig().maxActiveThreads(0).errorLog(logs.path() + "/error").accessLog(logs.path() + "/access").text() +
        "LogFileDateExt fixed\n"});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    for (int i = 0; i < 60; ++i) {
      RawClient raw(s.port());
      raw.send("GET /full/" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      ASSERT_EQ(raw.readResponse(5000).rfind("HTTP/1.1 403 ", 0), 0u) << "request " << i;
    }
    ASSERT_EQ(s.stop(), 0) << s.stderrText();
    const std::string report =
        std::string("Log......... cannot write to the ") + c.name + " " + file + ": No space left on device";
    const std::string where = c.reportOnStderr ? s.stderrText() : readFile(logs.path() + "/error.fixed");
    EXPECT_EQ(occurrences(where, report), 1u) << where;
  }
}

}  // namespace
