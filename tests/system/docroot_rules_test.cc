// A document root served through Pass, Map, Redirect and Fail rules, with
// welcome files, multi-format documents, user directories and the local
// methods, talked to with libcurl and a raw client.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "qel_server.h"

using namespace qeltest;

namespace {

// One server, started before the first test, answers the whole suite, so a file or time stamp that
// one test changes is what later tests find. Most checks send a request through libcurl and
// compare the status, headers and body of the Reply; the raw client serves where a test needs an
// unusual request target or several requests on one connection. In the rules, the narrower Fail
// and Protect paths stand ahead of the wide Pass rule. Map turns /alias/a.txt into /docs/a.txt,
// which the Pass rule then turns into a file under the root.
const std::string kConfig = BaseConfig().text() +
                            "Enable PUT\n"
                            "Enable DELETE\n"
                            "HomeDir @ROOT@/home\n"
                            "UserDir public_html\n"
                            "Redirect /old/* http://elsewhere.example/new/*\n"
                            "Redirect /moved/* /docs/*\n"
                            "Fail /docs/private/*\n"
                            "Map /alias/* /docs/*\n"
                            "Protect /docs/upload/* {\n"
                            "  Mask Anybody@127.*\n"
                            "}\n"
                            "Pass /docs/* @ROOT@/docs/*\n";

struct Reply {
  // Stays 0 when the transfer fails, which no expected status equals.
  long status = 0;
  // The header block as received, with the status line first and CRLF after each line; header()
  // depends on that form.
  std::string headers;
  std::string body;
  // The first value of a header, "" when absent.
  std::string header(const std::string& name) const {
    size_t at = 0;
    // Starting from the first CRLF skips the status line. After the last CRLF the comparison meets
    // the end of the string and does not match.
    while ((at = headers.find("\r\n", at)) != std::string::npos) {
      at += 2;
      // The colon is part of the comparison, so a name does not match a longer one that begins
      // with it.
      if (strncasecmp(headers.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0) {
        // For "Content-Length: 11" the name and colon take 15 characters, the space is skipped and
        // the value runs from there to the CRLF. An empty value gives "".
        size_t start = headers.find_first_not_of(' ', at + name.size() + 1);
        return headers.substr(start, headers.find("\r\n", start) - start);
      }
    }
    return "";
  }
};

// Serves as both the body and the header callback. It must return the full byte count, since
// libcurl takes any other number as an error and aborts the transfer.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request with libcurl; the path goes out exactly as written.
Reply request(int port, const std::string& method, const std::string& path,
              const std::vector<std::string>& headers = {}, const std::string* upload = nullptr) {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Without this libcurl would shorten /docs/sub/../private/key to /docs/private/key before
  // sending, and the server would never see the dots that the refusal test is about.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  // HEAD needs NOBODY rather than a custom method name: with only the name changed, libcurl would
  // wait for the body that Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" && upload) {
    // libcurl keeps only the pointer, so the upload string must live until the transfer is done.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, upload->c_str());
    // The explicit size lets the body contain zero bytes; otherwise libcurl would measure it with
    // strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(upload->size()));
  } else if (method != "GET") {
    // This changes only the method word; the POSTFIELDS below are what give a PUT its body. A POST
    // without an upload also comes this way.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (upload) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, upload->c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(upload->size()));
    }
  }
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The handle refers to this list during the transfer, so it is freed only afterwards. Freeing a
  // null list, when no headers were given, does nothing.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// The server is static because gtest makes a new fixture object for each test, while the process
// and its document tree must last for the whole suite.
class DocumentRootRules : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server comes first because the files go into its own directory; they are found although
    // they are written after the start.
    server = new QelServer(ServerOptions{kConfig});
    const TempDir& d = server->dir();
    d.write("docs/a.txt", "plain text\n");
    d.write("docs/index.html", "<p>index</p>\n");
    d.write("docs/sub/Welcome.html", "<p>welcome</p>\n");
    // Together with paper.txt this makes /docs/paper a document in two formats, with no file of
    // that exact name.
    d.write("docs/paper.html", "<p>paper</p>\n");
    d.write("docs/paper.txt", "paper as text\n");
    d.write("docs/private/key", "secret\n");
    d.write("home/anna/public_html/x.html", "<p>anna</p>\n");
  }
  static void TearDownTestSuite() {
    // The server ends cleanly (a sanitizer report or a crash would not).
    EXPECT_EQ(server->stop(), 0) << server->stderrText();
    // Checked after stop(), so that reports written while the process exits are included.
    EXPECT_EQ(server->stderrText().find("Sanitizer"), std::string::npos) << server->stderrText();
    delete server;
    server = nullptr;
  }
  // When this fails gtest skips the test body, so each test reports the server's error output
  // instead of a string of failed requests.
  void SetUp() override { ASSERT_TRUE(server->ready()) << server->stderrText(); }
  int port() const { return server->port(); }

  static QelServer* server;
};

QelServer* DocumentRootRules::server = nullptr;

TEST_F(DocumentRootRules, ServesPassedAndMappedDocuments) {
  Reply r = request(port(), "GET", "/docs/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "plain text\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.header("Content-Length"), "11");
  EXPECT_NE(r.header("Last-Modified"), "");
  // Two rules act in turn here, Map and then Pass, and the query takes no part in finding the
  // file.
  r = request(port(), "GET", "/alias/a.txt?q=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "plain text\n");
  r = request(port(), "HEAD", "/docs/index.html");
  EXPECT_EQ(r.status, 200);
  // A HEAD reply gives the length a GET would send, the 13 bytes of index.html, with no body after
  // it.
  EXPECT_EQ(r.header("Content-Length"), "13");
  EXPECT_EQ(r.header("Content-Type"), "text/html");
  EXPECT_EQ(r.body, "");
}

TEST_F(DocumentRootRules, WelcomeFilesAndMultiFormatDocuments) {
  Reply r = request(port(), "GET", "/docs/sub/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>welcome</p>\n");
  r = request(port(), "GET", "/docs/");
  EXPECT_EQ(r.body, "<p>index</p>\n");
  r = request(port(), "GET", "/docs/paper", {"Accept: text/plain"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "paper as text\n");
  // HTML has no q value and so counts as 1, which beats the 0.5 of plain text; the request above
  // accepts only text and gets the other file.
  r = request(port(), "GET", "/docs/paper", {"Accept: text/html, text/plain;q=0.5"});
  EXPECT_EQ(r.body, "<p>paper</p>\n");
  r = request(port(), "GET", "/docs/nothing-like-it");
  EXPECT_EQ(r.status, 404);
}

TEST_F(DocumentRootRules, ConditionalGetOfAnUnchangedDocument) {
  std::string path = server->root() + "/docs/a.txt";
  // The modification time equals the date in the first request to the second, which must count as
  // unchanged; the second request's date is one day earlier.
  struct utimbuf times = {784111777, 784111777};  // Sun, 06 Nov 1994 08:49:37 GMT
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  Reply r = request(port(), "GET", "/docs/a.txt", {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  r = request(port(), "GET", "/docs/a.txt", {"If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "plain text\n");
  // A date after January 2038 is still later than today, not wrapped into
  // the past.
  struct utimbuf late = {2208988800, 2208988800};  // Sun, 01 Jan 2040 00:00:00 GMT
  // 2208988800 is above 2147483647, the largest signed 32-bit number. Cut to 32 bits it would
  // become -2085978496, a time before 1970, and the request below would get a 304.
  ASSERT_EQ(utime(path.c_str(), &late), 0);
  r = request(port(), "GET", "/docs/a.txt", {"If-Modified-Since: Mon, 21 Dec 2026 00:00:00 GMT"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "plain text\n");
}

TEST_F(DocumentRootRules, RedirectsWithAbsoluteAndLocalLocations) {
  Reply r = request(port(), "GET", "/old/page.html?x=1");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "http://elsewhere.example/new/page.html?x=1");
  r = request(port(), "GET", "/moved/a.txt");
  EXPECT_EQ(r.status, 302);
  std::string location = r.header("Location");
  // Only the end is compared, so the server may put a scheme and host in front of the local path.
  EXPECT_EQ(location.substr(location.size() - strlen("/docs/a.txt")), "/docs/a.txt") << location;
  r = request(port(), "GET", "/docs/sub");  // a directory without its "/"
  EXPECT_EQ(r.status, 302);
  location = r.header("Location");
  EXPECT_EQ(location.substr(location.size() - strlen("/docs/sub/")), "/docs/sub/") << location;
  r = request(port(), "GET", "/~anna");
  EXPECT_EQ(r.status, 302);
  location = r.header("Location");
  EXPECT_EQ(location.substr(location.size() - strlen("/~anna/")), "/~anna/") << location;
}

TEST_F(DocumentRootRules, RefusalsByRuleByDefaultAndForDots) {
  // The last two paths would lead to /docs/a.txt, which is served when asked for directly, so
  // their 403 shows that the dots themselves are refused, plain or percent-encoded.
  struct Case {
    const char* path;
    long status;
  } cases[] = {
      {"/docs/private/key", 403},        {"/unmapped/x", 403},
      {"/docs/sub/../private/key", 403}, {"/docs/sub/%2e%2e/private/key", 403},
      {"/docs/sub/%2E%2E/a.txt", 403},   {"/docs/../docs/a.txt", 403},
  };
  for (const Case& c : cases) {
    Reply r = request(port(), "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    // The forbidden file's content is "secret", so this catches a reply that has the right status
    // but still carries the document.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
  }
}

TEST_F(DocumentRootRules, UserDirectories) {
  // /~anna/x.html is looked up as anna/public_html/x.html below HomeDir, so both directives take
  // part.
  Reply r = request(port(), "GET", "/~anna/x.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>anna</p>\n");
  EXPECT_EQ(request(port(), "GET", "/~nobody-here/x.html").status, 404);
}

TEST_F(DocumentRootRules, OptionsTraceAndPost) {
  Reply r = request(port(), "OPTIONS", "/docs/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "0");
  std::string allow = r.header("Allow");
  for (const char* m : {"GET", "HEAD", "POST", "OPTIONS", "TRACE"})
    EXPECT_NE(allow.find(m), std::string::npos) << allow;
  EXPECT_EQ(allow.find("PUT"), std::string::npos) << allow;  // no protection setup allows it
  EXPECT_EQ(allow.find("DELETE"), std::string::npos) << allow;
  // The target "*" is no path, and request() can only append one to a URL, so this goes over the
  // raw client.
  RawClient raw(port());
  ASSERT_TRUE(raw.connected());
  raw.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpResponse star = parseResponse(raw.readResponse());
  EXPECT_TRUE(star.ok) << star.error;
  EXPECT_EQ(star.status, 200);
  EXPECT_NE(star.header("Public"), "");

  r = request(port(), "TRACE", "/docs/a.txt",
              {"X-Probe: seen", "Authorization: Basic dXNlcjpwYXNz", "Cookie: sid=c2Vzc2lvbg"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "message/http");
  // rfind with position 0 matches only at the very start, so the echo must begin with the request
  // line.
  EXPECT_EQ(r.body.rfind("TRACE /docs/a.txt HTTP/1.1\r\n", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("X-Probe: seen\r\n"), std::string::npos);
  EXPECT_EQ(r.body.find("dXNlcjpwYXNz"), std::string::npos);  // credentials are not echoed
  EXPECT_EQ(r.body.find("c2Vzc2lvbg"), std::string::npos);    // nor is a session cookie
  EXPECT_EQ(std::to_string(r.body.size()), r.header("Content-Length"));

  std::string form = "a=1";
  r = request(port(), "POST", "/docs/a.txt", {}, &form);
  EXPECT_EQ(r.status, 500);  // a document is not a program
}

TEST_F(DocumentRootRules, PutAndDeleteNeedAProtectionSetup) {
  std::string body = "new content";
  // PUT and DELETE are enabled in the configuration, but the only Protect rule covers
  // /docs/upload/, so both are refused for this path.
  Reply r = request(port(), "PUT", "/docs/a.txt", {}, &body);
  EXPECT_EQ(r.status, 403);
  r = request(port(), "DELETE", "/docs/a.txt");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(request(port(), "GET", "/docs/a.txt").body, "plain text\n");  // untouched
}

// A multipart PUT takes its parts from the Content-Length bytes of its body
// and no further: a part that claims more bytes than the body holds is
// refused with the file as it was, rather than taking in the request that
// follows on the connection.
TEST_F(DocumentRootRules, MultipartPutStaysInsideItsBody) {
  server->dir().write("docs/upload/f.txt", "0123456789");
  // Content-Length counts only the parts; the GET behind them is the next request on the same
  // connection.
  auto put = [](const std::string& parts) {
    return "PUT /docs/upload/f.txt HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/byteranges; boundary=B\r\n"
           "Content-Length: " +
           std::to_string(parts.size()) + "\r\n\r\n" + parts + "GET /docs/upload/f.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  };
  // The cases run in order on one file. The first puts "ab" at bytes 1-2 and "yz" at bytes 8-9 of
  // 0123456789, giving 0ab34567yz; the second must leave exactly that result.
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* after;
  } cases[] = {
      {"two parts",
       put("--B\r\nContent-Range: bytes 1-2/10\r\n\r\nab\r\n--B\r\nContent-Range: bytes 8-9/10\r\n\r\nyz\r\n--B--\r\n"),
       204, "0ab34567yz"},
      // 30 bytes claimed: 11 are left in the body, then comes the GET.
      {"a part past the body", put("--B\r\nContent-Range: bytes 0-29/30\r\n\r\nyz\r\n--B--\r\n"), 400, "0ab34567yz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(port());
    ASSERT_TRUE(raw.connected());
    raw.send(c.request);
    HttpResponse r = parseResponse(raw.readResponse());
    EXPECT_EQ(r.status, c.status) << r.error;
    if (c.status == 400) {
      EXPECT_NE(r.body.find("Content-Range is incorrect"), std::string::npos) << r.body;
    }
    // Reads the file back over a separate connection, so the outcome does not depend on what is
    // left on the raw one.
    EXPECT_EQ(request(port(), "GET", "/docs/upload/f.txt").body, c.after);
  }
}

TEST_F(DocumentRootRules, PersistentConnectionCarriesSeveralDocuments) {
  RawClient raw(port());
  ASSERT_TRUE(raw.connected());
  // Both requests go out before any reply is read, so the server must keep the second one while it
  // answers the first, and reply in the same order.
  raw.send("GET /docs/a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /docs/index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpResponse first = parseResponse(raw.readResponse());
  HttpResponse second = parseResponse(raw.readResponse());
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(first.body, "plain text\n");
  EXPECT_EQ(second.body, "<p>index</p>\n");
}

}  // namespace
