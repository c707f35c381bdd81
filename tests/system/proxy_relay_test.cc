// The proxy road end to end: the real server program as a forward proxy in
// front of the scriptable origin of tests/support, talked to with raw
// sockets (strict framing checks) and libcurl.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

const char* kProxyConfig =
    "ServerRoot @ROOT@\n"
    "HostName 127.0.0.1\n"
    "BindSpecific on\n"
    "MaxActiveThreads 20\n"
    "ErrorLog var/log/error.log\n"
    "Caching off\n"
    "ReadTimeout 3\n"
    "Protection loopback {\n"
    "  Mask Anybody@127.*\n"
    "}\n"
    "Protect http://* loopback\n"
    "Protect ftp://* loopback\n"
    "Protect gopher://* loopback\n"
    "Enable PUT\n"
    "Enable DELETE\n"
    "Proxy http://* http://*\n"
    "Proxy ftp://* ftp://*\n"
    "Proxy gopher://* gopher://*\n";

std::string proxyConfig(const std::string& extra = "") { return std::string(kProxyConfig) + extra; }

// A request for the proxy in absolute form.
std::string request(const std::string& method, const std::string& url, const std::string& headers = "",
                    const std::string& body = "", const std::string& version = "HTTP/1.1") {
  std::string host = url.substr(url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  std::string out = method + " " + url + " " + version + "\r\nHost: " + host + "\r\n" + headers;
  if (!body.empty() && headers.find("Transfer-Encoding") == std::string::npos) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

HttpResponse exchange(int port, const std::string& text, bool head = false) {
  RawClient c(port);
  c.send(text);
  std::string got = head ? c.readAll(3000) : c.readResponse(8000);
  return parseResponse(got, head);
}

// The same server for every test of a suite would hide one test's faults
// in the next; each test starts its own.
struct Proxy {
  explicit Proxy(const std::string& extra = "") : server(ServerOptions{proxyConfig(extra)}) {}
  QelServer server;
  int port() const { return server.port(); }
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct CurlResult {
  long status = 0;
  std::string body;
  double downloaded = 0;
  CURLcode code = CURLE_OK;
};

[[maybe_unused]] CurlResult curlVia(int proxyPort, const std::string& url, bool keepBody = true) {
  CurlResult r;
  CURL* c = curl_easy_init();
  std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keepBody ? collect : discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_off_t size = 0;
  curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &size);
  r.downloaded = static_cast<double>(size);
  curl_easy_cleanup(c);
  return r;
}

// Answers every request with its method, target and body echoed back.
OriginScript echo(const OriginRequest& r) {
  std::string body = r.method + " " + r.target + "\n" + r.body;
  if (r.method == "HEAD") {
    return {send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")};
  }
  return {send(httpResponse(200, {"Content-Type: text/plain"}, body))};
}

TEST(ProxyRelay, MethodsReachTheOriginWithTheirBodies) {
  OriginServer origin(echo);
  Proxy proxy;
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  struct Row {
    std::string method;
    std::string headers;
    std::string body;      // as the client sends it
    std::string received;  // the body the origin must get
  };
  std::vector<Row> rows = {
      {"GET", "", "", ""},
      {"POST", "Content-Type: text/plain\r\n", "a=1&b=2", "a=1&b=2"},
      {"PUT", "", std::string(70000, 'p'), std::string(70000, 'p')},
      {"DELETE", "", "", ""},
      {"OPTIONS", "", "", ""},
      {"POST", "Transfer-Encoding: chunked\r\n", "4\r\nabcd\r\n3;x=y\r\nefg\r\n0\r\nT: 1\r\n\r\n", "abcdefg"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.headers);
    HttpResponse r = exchange(proxy.port(), request(row.method, origin.url("/m?q=1"), row.headers, row.body));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == row.method + " /m?q=1\n" + row.received) << r.body.substr(0, 200);
    OriginRequest got = origin.last();
    EXPECT_EQ(got.method, row.method);
    EXPECT_EQ(got.target, "/m?q=1");  // origin-form towards an origin server
    EXPECT_TRUE(got.body == row.received) << got.body.size() << " bytes: " << got.body.substr(0, 200);
  }
  // HEAD is relayed as HEAD and its reply carries no body.
  HttpResponse r = exchange(proxy.port(), request("HEAD", origin.url("/h")), true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "8");
  EXPECT_EQ(origin.last().method, "HEAD");
}

// A response cut into two pieces at every byte boundary of its head and
// body reaches the client the same, whatever the segmentation.
TEST(ProxyRelay, DripFedResponsesParseTheSameAtEveryBoundary) {
  const std::string body = "The quick brown fox jumps over the lazy dog.";
  const std::string byLength = httpResponse(200, {"Content-Type: text/plain"}, body);
  const std::string byChunks = httpResponse(200, {"Transfer-Encoding: chunked"}, "", false) +
                               "5;ext=1\r\n" + body.substr(0, 5) + "\r\n1a\r\n" + body.substr(5, 26) + "\r\n" +
                               "d\r\n" + body.substr(31) + "\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n";
  size_t at = 0;
  std::string text;
  OriginServer origin([&](const OriginRequest&) { return splitAt(text, at, 3); });
  Proxy proxy;
  ASSERT_TRUE(proxy.server.ready()) << proxy.server.stderrText();
  struct Case {
    const std::string* response;
    std::string version;
    bool chunkedToClient;
  };
  std::vector<Case> cases = {
      {&byLength, "HTTP/1.1", false},
      {&byChunks, "HTTP/1.1", true},   // relayed as it came, parsed alongside
      {&byChunks, "HTTP/1.0", false},  // de-chunked for a client that cannot take chunks
  };
  for (const Case& c : cases) {
    text = *c.response;
    for (at = 1; at < text.size(); ++at) {
      SCOPED_TRACE(c.version + " split at " + std::to_string(at));
      HttpResponse r = exchange(proxy.port(), request("GET", origin.url("/drip"), "", "", c.version));
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_EQ(r.status, 200);
      ASSERT_EQ(r.body, body);
      ASSERT_EQ(r.header("Transfer-Encoding") == "chunked", c.chunkedToClient);
      if (!c.chunkedToClient) {
        ASSERT_EQ(r.header("Content-Length"), std::to_string(body.size()));
      }
    }
  }
}

}  // namespace
