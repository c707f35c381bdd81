// The replies the engine writes itself, as real clients see them: every
// reply parses strictly with nothing left over, lengths are right, a reply
// that ends with the connection says so, and the built-in error page never
// shows request text unescaped.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "qel_server.h"

namespace {

using qeltest::HttpResponse;
using qeltest::QelServer;
using qeltest::RawClient;

// The two limits sit below what the refusal test sends: a header line of more than 3000 bytes
// against 2000, and 26 header lines against 20. Raising either one means enlarging those requests
// too.
const std::string kConfig = qeltest::BaseConfig::rootOnly().text() +
                            "LimitRequestFields 20\n"
                            "LimitRequestFieldSize 2000\n";

class ReplyFramingSystem : public testing::Test {
 protected:
  // One server process serves the whole suite, so a crash or hang caused by one test also shows up
  // in the tests that run after it.
  static void SetUpTestSuite() {
    qeltest::ServerOptions o;
    o.config = kConfig;
    server = new QelServer(o);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // A fatal failure in SetUp skips the test body, so no test talks to a server that did not start.
  void SetUp() override { ASSERT_TRUE(server->ready()) << server->stderrText(); }

  // Sends the bytes on a new connection and reads until the server closes.
  static std::string exchange(const std::string& bytes) {
    RawClient c(server->port());
    // EXPECT and not ASSERT, since ASSERT does a bare return and this function has to return a
    // string.
    EXPECT_TRUE(c.connected());
    c.send(bytes);
    return c.readAll(5000);
  }

  static QelServer* server;
};

QelServer* ReplyFramingSystem::server = nullptr;

// One reply, all of the bytes, strictly; a reply the server ends by closing
// the connection carries "Connection: close".
HttpResponse strictReply(const std::string& bytes, bool head = false) {
  // The parser has to be told about HEAD, because such a reply announces a Content-Length with no
  // body behind it.
  HttpResponse r = qeltest::parseResponse(bytes, head);
  EXPECT_TRUE(r.ok) << r.error << "\n" << bytes;
  // Requiring the parsed reply to use up the whole input is what catches a second reply or bytes
  // past the stated length.
  EXPECT_EQ(r.consumed, bytes.size()) << "stray bytes:\n" << bytes;
  EXPECT_EQ(r.header("Connection"), "close") << bytes;
  // A reply can parse well and still carry the mark "close-delimited"; its body ends with the
  // connection, so there is no length to compare. For HEAD the length describes a body that was
  // not sent.
  if (!head && r.error != "close-delimited") {
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
  return r;
}

TEST_F(ReplyFramingSystem, EveryRefusalIsOneCleanReply) {
  // The request line comes to 5 + 3000 + 9 = 3014 bytes.
  std::string longLine = "GET /" + std::string(3000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string longHeader = "GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(3000, 'b') + "\r\n\r\n";
  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: h\r\n";
  // With Host this makes 26 header lines, each of them short, so the count is what gets refused
  // and not the size.
  for (int i = 0; i < 25; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  manyHeaders += "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    // The expected status can depend on the client's version: a disabled PUT gives 405 to HTTP/1.1
    // but 400 to HTTP/1.0. In the last row the pipelined second request must get no reply, which
    // strictReply checks through its byte count.
    bool head;
  } cases[] = {
      {"no rule maps the path", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 403, false},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", 403, true},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 403, false},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, false},
      {"an expectation the server cannot meet", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417, false},
      {"an unknown method", "FROB / HTTP/1.1\r\nHost: h\r\n\r\n", 501, false},
      {"a disabled method", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 405, false},
      {"a disabled method from an HTTP/1.0 client", "PUT / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 400, false},
      {"a request line over the limit", longLine, 414, false},
      {"a header line over the limit", longHeader, 431, false},
      {"more header lines than the limit", manyHeaders, 431, false},
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", 400, false},
      {"a malformed Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", 400, false},
      {"four words in the request line", "GET / HTTP/1.1 more\r\nHost: h\r\n\r\n", 400, false},
      {"a second request behind a refused one", "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       403, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = exchange(c.request);
    HttpResponse r = strictReply(bytes, c.head);
    EXPECT_EQ(r.status, c.status) << bytes;
    // Holds for the HTTP/1.0 rows as well: the reply states the server's version, not the
    // client's.
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.header("Server"), "QEL-ZKT/2.1");
    EXPECT_FALSE(r.header("Date").empty());
    // Comparing the first nine characters leaves room for a charset parameter.
    EXPECT_EQ(r.header("Content-Type").substr(0, 9), "text/html");
    if (c.head) {
      EXPECT_GT(std::stoi(r.header("Content-Length")), 0);
    } else {
      EXPECT_NE(r.body.find("<H1>Error " + std::to_string(c.status) + "</H1>"), std::string::npos) << r.body;
    }
    if (c.status == 405) {
      EXPECT_NE(r.header("Allow").find("GET"), std::string::npos);
    }
  }
}

TEST_F(ReplyFramingSystem, Http09GetsThePageAlone) {
  // Without a version in the request line the reply has no status line or headers, so strictReply
  // cannot be used and the raw bytes are checked.
  std::string bytes = exchange("GET /\r\n");
  EXPECT_EQ(bytes.substr(0, 6), "<HTML>") << bytes;
  EXPECT_EQ(bytes.find("HTTP/1."), std::string::npos);
}

TEST_F(ReplyFramingSystem, ErrorPageNeverReflectsMarkup) {
  // The markup sits in the path, the method, a percent-encoded path and an absolute URL, since
  // each may reach the page by a different route.
  const char* requests[] = {
      "GET /<script>alert(1)</script> HTTP/1.1\r\nHost: h\r\n\r\n",
      "<script>alert(1)</script> / HTTP/1.1\r\nHost: h\r\n\r\n",
      "<img/src=x/onerror='a()'> /x HTTP/1.0\r\n\r\n",
      "GET /%3Cscript%3E HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET http://x/\"><b>&amp; HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    HttpResponse r = strictReply(exchange(request));
    EXPECT_GE(r.status, 400);
    // The page has tags of its own, so a bare "<" cannot be searched for. The word onerror may
    // appear as text; followed by a raw quote it may not.
    for (const char* raw : {"<script", "<img", "<b>", "onerror='", "\"><"}) {
      EXPECT_EQ(r.body.find(raw), std::string::npos) << raw << " in " << r.body;
    }
  }
  // The unknown method is named in the page, escaped.
  HttpResponse r = strictReply(exchange("<script>alert(1)</script> / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(r.status, 501);
  // The loop above would also pass if the page dropped the method altogether; this shows that it
  // is printed, in escaped form.
  EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << r.body;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  // libcurl treats a return value other than the number of bytes offered as a write error and
  // aborts the transfer.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST_F(ReplyFramingSystem, CurlReadsEveryReply) {
  struct Case {
    const char* path;
    bool head;
    // These are long because curl_easy_setopt is variadic and reads its numeric options as long.
    long version;
    long status;
  } cases[] = {
      {"/", false, CURL_HTTP_VERSION_1_1, 403},
      {"/", true, CURL_HTTP_VERSION_1_1, 403},
      {"/a/b?c=<d>", false, CURL_HTTP_VERSION_1_0, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CURL* curl = curl_easy_init();
    ASSERT_TRUE(curl);
    std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + c.path;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, c.version);
    curl_easy_setopt(curl, CURLOPT_NOBODY, c.head ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    // A 403 still counts as CURLE_OK, as CURLOPT_FAILONERROR is not set; a body cut short of its
    // Content-Length would not.
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, c.status);
    // curl reports -1 when the length is unknown, so the check below also proves that a
    // Content-Length was sent, for HEAD too.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    EXPECT_GT(length, 0);
    if (!c.head) {
      EXPECT_EQ(static_cast<curl_off_t>(body.size()), length);
    }
    EXPECT_EQ(body.find("<d>"), std::string::npos);
    curl_easy_cleanup(curl);
  }
}

}  // namespace

namespace {

// An ErrorPage the configuration names but translation cannot map: the
// built-in page with the same status, and the directive is claimed.
TEST(ReplyErrorPageSystem, UntranslatablePageFallsBackToTheBuiltInPage) {
  qeltest::ServerOptions o;
  // The first ErrorPage has a known keyword but a path no rule maps; the second has an unknown
  // keyword, which must be logged without stopping the start.
  o.config = qeltest::BaseConfig::rootOnly().text() +
             "ErrorPage byrule /errors/forbidden.html\nErrorPage nosuchkeyword /x.html\n";
  QelServer server(o);
  ASSERT_TRUE(server.ready()) << server.stderrText();
  RawClient c(server.port());
  c.send("GET /page HTTP/1.1\r\nHost: h\r\n\r\n");
  HttpResponse r = strictReply(c.readAll(5000));
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("<H1>Error 403</H1>"), std::string::npos) << r.body;
  std::string log = server.stderrText();
  // The log is searched for the directive in lower case. Its absence shows that ErrorPage itself
  // was recognised, while the next check shows that the bad keyword was still reported.
  EXPECT_EQ(log.find("Bad configuration directive: \"errorpage\""), std::string::npos) << log;
  EXPECT_NE(log.find("Unknown error type \"nosuchkeyword\"."), std::string::npos) << log;
}

}  // namespace
