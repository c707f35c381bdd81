// The internal HTTP client of plug-ins: a test plug-in fetches through the
// engine into its own buffer (nginx as the origin), compared with what curl
// gets through the proxy; buffers that fit exactly or by one byte too few,
// HTTP/0.9, absolute URLs, request bodies, a refused origin and a request
// without a Host line, each with exactly one done notice.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "nginx_origin.h"
#include "qel_server.h"
#include "tests/system/plugin_test_util.h"

namespace qeltest {
namespace {

using namespace plugintest;

struct Fetched {
  std::string report;  // "rc=... failed=... counter=... done=... donerc=..."
  std::string buffer;
};

class InternalClient : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NGINX(nginx);
    nginx.put("ok.txt", "internal client body\n");
    server =
        std::make_unique<QelServer>(options(withPlugins("ErrorLog var/log/error.log\n"
                                                        "Service /client/* @PLUG@/clientplug.so:fetch\n"
                                                        "Protection loopback {\n  Mask Anybody@127.*\n}\n"
                                                        "Protect http://* loopback\n"
                                                        "Proxy http://* http://*\n")));
    ASSERT_TRUE(server->ready()) << server->stderrText();
  }

  // The plug-in's fetch of the request text, into a buffer of `size` bytes.
  Fetched fetchVia(const std::string& text, int size = 65536) {
    Reply r = fetch(server->port(), "/client/fetch?size=" + std::to_string(size), {"Content-Type: text/plain"}, &text);
    EXPECT_EQ(r.status, 200) << r.body;
    Fetched f;
    size_t nl = r.body.find('\n');
    f.report = r.body.substr(0, nl);
    f.buffer = nl == std::string::npos ? "" : r.body.substr(nl + 1);
    return f;
  }
  std::string hostLine() const { return "Host: 127.0.0.1:" + std::to_string(nginx.port()) + "\r\n"; }
  static std::string report(int failed, size_t counter) {
    return "rc=0 failed=" + std::to_string(failed) + " counter=" + std::to_string(counter) +
           " done=1 donerc=" + std::to_string(failed) + " guard=#";
  }

  Nginx nginx;
  std::unique_ptr<QelServer> server;
};

// The response with its Date value blanked out (same length): responses of
// different seconds compare equal.
std::string undated(std::string response) {
  size_t at = response.find("\r\nDate: ");
  if (at == std::string::npos) return response;
  at += 8;
  size_t end = response.find("\r\n", at);
  for (size_t i = at; i < end && i < response.size(); ++i) response[i] = '-';
  return response;
}

std::string bodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST_F(InternalClient, ResponsesLandInThePluginsBuffer) {
  const std::string get = "GET /ok.txt HTTP/1.1\r\n" + hostLine() + "\r\n";
  Fetched whole = fetchVia(get);
  ASSERT_EQ(whole.report, report(0, whole.buffer.size())) << whole.buffer;
  EXPECT_EQ(whole.buffer.rfind("HTTP/1.1 200 ", 0), 0u) << whole.buffer;
  EXPECT_NE(whole.buffer.find("Content-Length: 21\r\n"), std::string::npos) << whole.buffer;
  EXPECT_EQ(bodyOf(whole.buffer), "internal client body\n");

  // The same URL through the proxy, with curl.
  std::string curlBody;
  long curlStatus = 0;
  {
    CURL* c = curl_easy_init();
    std::string proxy = "http://127.0.0.1:" + std::to_string(server->port());
    std::string url = nginx.url("/ok.txt");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &curlBody);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &curlStatus);
    curl_easy_cleanup(c);
  }
  EXPECT_EQ(curlStatus, 200);
  EXPECT_EQ(bodyOf(whole.buffer), curlBody);

  // A buffer one byte larger than the response holds it whole; one byte
  // less stores nothing from the first block that does not fit on, so the
  // buffer holds the start of the response without a hole.
  const size_t n = whole.buffer.size();
  Fetched exact = fetchVia(get, static_cast<int>(n + 1));
  EXPECT_EQ(exact.report, report(0, n));
  EXPECT_EQ(undated(exact.buffer), undated(whole.buffer));
  Fetched over = fetchVia(get, static_cast<int>(n));
  EXPECT_EQ(over.report, report(1, n));
  EXPECT_LT(over.buffer.size(), n);
  EXPECT_EQ(undated(whole.buffer).compare(0, over.buffer.size(), undated(over.buffer)), 0) << over.buffer;
  // A small buffer: the head does not fit either.
  Fetched tiny = fetchVia(get, 10);
  EXPECT_EQ(tiny.report, report(1, n));
  EXPECT_EQ(undated(whole.buffer).compare(0, tiny.buffer.size(), undated(tiny.buffer)), 0) << tiny.buffer;
}

TEST_F(InternalClient, RequestForms) {
  struct Case {
    const char* name;
    std::string text;
    int failed;
    std::string starts;  // what the buffer starts with
    std::string body;    // and its body (after the head; the whole buffer without one)
  } cases[] = {
      // No protocol: HTTP/0.9, the body alone.
      {"http/0.9", "GET /ok.txt\r\n" + hostLine() + "\r\n", 0, "internal client body\n", ""},
      // An absolute URL is kept as it is.
      {"absolute", "GET " + nginx.url("/ok.txt") + " HTTP/1.0\r\n" + hostLine() + "\r\n", 0, "HTTP/1.1 200 ",
       "internal client body\n"},
      // A body goes with the request.
      {"body", "POST /echo HTTP/1.1\r\n" + hostLine() + "Content-Length: 5\r\n\r\nhello", 0, "HTTP/1.1 200 ",
       "POST /echo\n"},
      // The Host port names the server; a request text without the empty line.
      {"no blank line", "GET /echo/x HTTP/1.1\r\n" + hostLine(), 0, "HTTP/1.1 200 ", "GET /echo/x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetched f = fetchVia(c.text);
    EXPECT_EQ(f.report, report(c.failed, f.buffer.size())) << f.buffer;
    EXPECT_EQ(f.buffer.rfind(c.starts, 0), 0u) << f.buffer;
    if (!c.body.empty()) {
      EXPECT_EQ(bodyOf(f.buffer), c.body) << f.buffer;
    }
  }
}

TEST_F(InternalClient, FailuresAreReportedOnce) {
  // A refused origin: the proxy road's gateway error is the response.
  int closed = freePort();
  Fetched refused = fetchVia("GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(closed) + "\r\n\r\n");
  EXPECT_EQ(refused.report, report(1, refused.buffer.size())) << refused.buffer;
  EXPECT_EQ(refused.buffer.rfind("HTTP/1.1 502 ", 0), 0u) << refused.buffer;

  // Texts that do not parse: message 328, nothing in the buffer.
  for (const std::string& text : {std::string("GET /ok.txt HTTP/1.1\r\nAccept: */*\r\n\r\n"), std::string("\r\n"),
                                  std::string("GET /ok.txt HTTP/1.1"), std::string("GET\r\n") + hostLine()}) {
    SCOPED_TRACE(text);
    Fetched f = fetchVia(text);
    EXPECT_EQ(f.report, report(1, 0));
    EXPECT_EQ(f.buffer, "");
  }
  bool logged = false;
  for (int i = 0; i < 100 && !logged; ++i) {
    logged = server->logText("var/log/error.log").find("Request parsing failed fatally") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_TRUE(logged) << server->logText("var/log/error.log");
}

}  // namespace
}  // namespace qeltest
