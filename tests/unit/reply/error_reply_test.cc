// Error replies: the built-in page and its escaping, the persistence
// decision, status rules, configured error pages, the error-page
// environment and the 304 builder.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "corvlib/errorreply.h"
#include "corvlib/list.h"
#include "corvlib/pool.h"
#include "reply_fixture.h"
#include "server/cgi/script_state.h"
#include "server/config/error_pages.h"
#include "server/utils/sthd.h"

namespace {

// These tests parse a request, have an error or 304 reply built for it, and read back what went to
// the client, with reply() for a parsed response and received() for the raw bytes. The fixture's
// t, session and cfg carry the state between the steps: a test sets them after request() and
// checks them again after the reply. A reply needs a request of its own, because a second error on
// the same request sends nothing. ErrorPageTest adds real files, for the case where a configured
// page takes the place of the built-in one.
TEST_F(ReplyTest, BuiltInPageEscapesWhatItShows) {
  struct Case {
    const char* message;
    const char* shown;     // the page must hold this
    // Must not be empty: find("") returns 0, which would count as found and fail the row.
    const char* notShown;  // and not this
  } cases[] = {
      {"Invalid request \"<script>alert('x')</script>\" & more",
       "Invalid request &quot;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot; &amp; more", "<script"},
      {"Could not load URL \"http://h/<x>\", try again", "http://h/&lt;x&gt;&quot;", "try again"},
      {"line\r\nbreak", "line&#x000D;&#x000A;break", "line\r\n"},
      {nullptr, "<H1>Error 403</H1><P>", "-no-message-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ASSERT_TRUE(request(request11("Host: h\r\n")));
    EXPECT_EQ(HTErrorReply_send(req, 403, c.message, t), HT_REPLY_SENT);
    qeltest::HttpResponse r = reply();
    EXPECT_EQ(r.status, 403);
    // The length is that of the escaped page; one "<" in the message counts as the four bytes of
    // "&lt;".
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Content-Type").substr(0, 9), "text/html");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_NE(r.body.find(c.shown), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(c.notShown), std::string::npos) << r.body;
    // The status line carries the message only up to its line break.
    EXPECT_EQ(r.reason.find('\n'), std::string::npos);
  }
}

TEST_F(ReplyTest, StatusRules) {
  // 405 to an HTTP/1.0 client is 400; to HTTP/1.1 it names the methods.
  ASSERT_TRUE(request("PUT /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n"));
  HTErrorReply_send(req, 405, "Method PUT is disabled on this server", t);
  EXPECT_EQ(reply().status, 400);

  ASSERT_TRUE(request(request11("Host: h\r\nContent-Length: 0\r\n", "PUT /x HTTP/1.1")));
  HTErrorReply_send(req, 405, "Method PUT is disabled on this server", t);
  qeltest::HttpResponse r = reply();
  EXPECT_EQ(r.status, 405);
  // Allow names the methods that are enabled, so the refused PUT must be missing from it.
  EXPECT_NE(r.header("Allow").find("GET"), std::string::npos) << r.header("Allow");
  EXPECT_EQ(r.header("Allow").find("PUT"), std::string::npos) << r.header("Allow");

  // A plug-in result no status line carries is an internal error.
  ASSERT_TRUE(request(request11("Host: h\r\n")));
  HTErrorReply_send(req, 1000, "odd", t);
  EXPECT_EQ(reply().status, 500);

  // -1 and -2 send nothing and end the connection.
  for (int special : {-1, -2}) {
    // Starting from HT_KA_PERSIST shows that the reply call itself switches the connection to
    // close.
    ASSERT_TRUE(request(request11("Host: h\r\n"), HT_KA_PERSIST));
    // The result is the same as for a real reply: for the caller the request is finished, though
    // no byte was written.
    EXPECT_EQ(HTErrorReply_send(req, special, "closing", t), HT_REPLY_SENT);
    EXPECT_EQ(received(), "");
    EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
    EXPECT_EQ(t->HTOut.status, special);
  }

  // 503 says when to retry.
  ASSERT_TRUE(request(request11("Host: h\r\n")));
  core()->retryAfter = 30;
  HTErrorReply_send(req, 503, "busy", t);
  EXPECT_EQ(reply().header("Retry-After"), "30");

  // HEAD: the header section alone, with the length of the page.
  ASSERT_TRUE(request(request11("Host: h\r\n", "HEAD / HTTP/1.1")));
  HTErrorReply_send(req, 404, "Not found", t);
  // The argument says that this answers a HEAD, so the announced length is not followed by a body.
  r = reply(true);
  EXPECT_EQ(r.status, 404);
  EXPECT_GT(std::stoi(r.header("Content-Length")), 0);

  // An error while the error page is being produced sends nothing more.
  ASSERT_TRUE(request(request11("Host: h\r\n")));
  HTErrorReply_send(req, 404, "Not found", t);
  // The second call still reports HT_REPLY_SENT, and the client sees the first status, 404, not
  // 500.
  EXPECT_EQ(HTErrorReply_send(req, 500, "again", t), HT_REPLY_SENT);
  EXPECT_EQ(reply().status, 404);

  // HTTP/0.9: the page without a header section.
  ASSERT_TRUE(request("GET /\r\n"));
  HTErrorReply_send(req, 404, "Not found", t);
  // An HTTP/0.9 reply has no status line to parse, so the raw bytes are read.
  std::string page = received();
  EXPECT_EQ(page.substr(0, 6), "<HTML>");
}

// Every row starts as persistent, so HT_KA_PERSIST afterwards means that the reply left the
// connection alone. A 401 does so after a GET or a POST with a plain length, but not after a
// chunked body; the 407 after a multipart body closes, and a 403 closes even though the GET had no
// body.
TEST_F(ReplyTest, PersistenceAfterAnErrorReply) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    int keepAlive;  // after the reply
  } cases[] = {
      {"401 after a POST with a length", request11("Host: h\r\nContent-Length: 3\r\n", "POST / HTTP/1.1"), 401,
       HT_KA_PERSIST},
      {"401 after a chunked POST", request11("Host: h\r\nTransfer-Encoding: chunked\r\n", "POST / HTTP/1.1"), 401,
       HT_KA_CLOSE},
      {"407 after a multipart PUT",
       request11("Host: h\r\nContent-Length: 3\r\nContent-Type: multipart/form-data; boundary=x\r\n", "PUT / HTTP/1.1"),
       407, HT_KA_CLOSE},
      {"401 after a GET", request11("Host: h\r\n"), 401, HT_KA_PERSIST},
      {"403 after a GET", request11("Host: h\r\n"), 403, HT_KA_CLOSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(request(c.request, HT_KA_PERSIST));
    HTErrorReply_send(req, c.status, "no", t);
    qeltest::HttpResponse r = reply();
    EXPECT_EQ(session.keepAlive, c.keepAlive);
    // Compares two truth values: "Connection: close" must be sent exactly when the session is set
    // to close, or client and server would disagree about the connection.
    EXPECT_EQ(r.header("Connection") == "close", c.keepAlive == HT_KA_CLOSE);
  }
}

TEST_F(ReplyTest, ChallengeLinesGoWithTheReply) {
  ASSERT_TRUE(request(request11("Host: h\r\n"), HT_KA_PERSIST));
  // The field holds a complete header line with its own name and CR LF, not just the value.
  t->HTWWWAuthenticate = strdup("WWW-Authenticate: Basic realm=\"r\"\r\n");
  HTErrorReply_send(req, 401, "Not authorized", t);
  EXPECT_EQ(reply().header("WWW-Authenticate"), "Basic realm=\"r\"");
}

// Gives each test its own temporary directory for page files, since the framework builds a new
// fixture object per test.
class ErrorPageTest : public ReplyTest {
 protected:
  std::string path(const std::string& name) { return dir.path() + "/" + name; }
  qeltest::TempDir dir;
};

TEST_F(ErrorPageTest, ConfiguredPageFiles) {
  dir.write("page.html", "<p>custom</p>");
  mkdir(path("folder").c_str(), 0755);
  // A blocking open of a FIFO for reading waits for a writer, so code that opened the path before
  // checking its type would hang here.
  mkfifo(path("fifo").c_str(), 0644);
  struct Case {
    const char* name;
    std::string file;
    bool head;
    bool custom;  // the file is sent; else the built-in page
  } cases[] = {
      {"a regular file", path("page.html"), false, true},
      {"HEAD: the headers of the file", path("page.html"), true, true},
      {"a directory", path("folder"), false, false},
      {"a FIFO is never opened", path("fifo"), false, false},
      {"a missing file", path("missing.html"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(request(request11("Host: h\r\n", c.head ? "HEAD / HTTP/1.1" : "GET / HTTP/1.1")));
    // Set directly, so that SendDetailedError() gets a file path without any translation of a web
    // path.
    t->HTReqTranslated = HTPool_strdup(c.file.c_str(), t);
    t->HTOut.status = 404;  // as the error builder leaves it
    int result = SendDetailedError(req, 404, "Not found", t);
    qeltest::HttpResponse r = reply(c.head);
    EXPECT_EQ(r.status, 404);
    if (c.custom) {
      // A sent file is reported as the negated status, which sets it apart from HT_REPLY_SENT for
      // the built-in page.
      EXPECT_EQ(result, -404);
      EXPECT_EQ(r.header("Content-Type"), "text/html");
      // "<p>custom</p>" is 3 + 6 + 4 = 13 bytes; a HEAD announces the same 13 without sending
      // them.
      EXPECT_EQ(r.header("Content-Length"), "13");
      EXPECT_EQ(r.body, c.head ? "" : "<p>custom</p>");
    } else {
      EXPECT_EQ(result, HT_REPLY_SENT);
      EXPECT_NE(r.body.find("<H1>Error 404</H1>"), std::string::npos);
    }
  }
}

TEST_F(ErrorPageTest, TableOfTheRequestsConfiguration) {
  EXPECT_EQ(HTErrorPage_add(cfg, 24, "/errors/bad.html"), 0);
  EXPECT_EQ(HTErrorPage_add(cfg, 24, "/errors/bad2.html"), 0);
  // A second add for the same index replaces the path. Indexes outside the table, here 99 and -1,
  // are refused with -1, and an index without a page reads as null.
  EXPECT_STREQ(HTErrorPage_path(cfg, 24), "/errors/bad2.html");
  EXPECT_EQ(HTErrorPage_add(cfg, 99, "/x"), -1);
  EXPECT_EQ(HTErrorPage_add(cfg, -1, "/x"), -1);
  EXPECT_EQ(HTErrorPage_path(cfg, 16), nullptr);

  // A page whose web path does not translate gives the built-in page, and
  // the request's own argument is put back.
  ASSERT_TRUE(request(request11("Host: h\r\n", "GET /asked HTTP/1.1")));
  t->HTErrorInfo = HT_ERRINFO_BAD_REQUEST;
  HTErrorReply_send(req, 400, "Invalid Request", t);
  qeltest::HttpResponse r = reply();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Invalid Request"), std::string::npos);
  EXPECT_STREQ(t->HTReqArg, "/asked");
  EXPECT_STREQ(t->HTReqArgPath, "/asked");

  // The script environment of a page.
  HTErrorPage_env(400, t);
  std::string env;
  HTList* cur = HTScript_state(t)->env.extra;
  while (auto* e = static_cast<const char*>(HTList_nextObject(&cur))) env += std::string(e) + "\n";
  // REDIRECT_URL is "/asked" because the request's argument was put back first; otherwise it could
  // name the error page. The joined string fixes the order and allows no further entry.
  EXPECT_EQ(env, "REDIRECT_URL=/asked\nREDIRECT_STATUS=400\n");
}

// Both functions escape angle brackets, double quotes, CR and LF. HTEscapeHTMLText also escapes
// "&" and the single quote, so "a&b'c" passes HTEscapeHTML unchanged but becomes "a&amp;b&#39;c"
// as page text.
TEST_F(ReplyTest, EscapingRules) {
  ASSERT_TRUE(request(request11("Host: h\r\n")));
  struct Case {
    const char* text;
    const char* url;   // HTEscapeHTML
    const char* page;  // HTEscapeHTMLText
  } cases[] = {
      {"plain", "plain", "plain"},
      {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;", "&lt;a href=&quot;x&quot;&gt;"},
      {"a&b'c", "a&b'c", "a&amp;b&#39;c"},
      {"\r\n", "&#x000D;&#x000A;", "&#x000D;&#x000A;"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(HTEscapeHTML(c.text, t), c.url);
    EXPECT_STREQ(HTEscapeHTMLText(c.text, t), c.page);
  }
  // Nothing to escape: the text itself.
  const char* plain = "nothing";
  // The result can be the argument itself, so a caller must not count on getting a new string that
  // it may change.
  EXPECT_EQ(HTEscapeHTML(plain, t), plain);
}

TEST_F(ReplyTest, NotModifiedReply) {
  ASSERT_TRUE(request(request11("Host: h\r\n"), HT_KA_PERSIST));
  EXPECT_EQ(HTErrorReply_send304(req, 784111777, t), HT_REPLY_SENT);
  qeltest::HttpResponse r = reply();
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(r.body, "");
  // The record keeps 200 although 304 went out, so HTOut.status does not tell that this reply was
  // a 304.
  EXPECT_EQ(t->HTOut.status, 200);
}

}  // namespace
