// Reply header sections, the framing of reply bodies, redirections and the
// interim 100 reply, read back as a client receives them.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "corvlib/httime.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/token.h"
#include "reply_fixture.h"
#include "server/utils/sthd.h"

namespace {

// Parses a header section that has no body behind it. The true argument treats it like a HEAD
// reply, so a Content-Length of 10 with no bytes after it is not an error.
qeltest::HttpResponse section(const char* text) {
  qeltest::HttpResponse r = qeltest::parseResponse(text, true);
  EXPECT_TRUE(r.ok) << r.error << "\n" << text;
  return r;
}

// Each case parses a request, lets setup fill in the reply fields, builds the section with
// HTReplyHeadersEx and checks the parsed result. The text is taken from the return value, so
// nothing is read from the socket here.
TEST_F(ReplyTest, HeaderSections) {
  int64_t now = HTTime_now();
  // The lambdas run inside the loop, not when the table is built, so those that capture this see
  // the req and session of their own case. The strings in extra are handed over as additional
  // header lines.
  struct Case {
    const char* name;
    std::string request;
    int keepAlive;
    std::function<void(LTHD*)> setup;
    std::function<void(const qeltest::HttpResponse&, LTHD*)> check;
    std::vector<const char*> extra;
  } cases[] = {
      {"length 0 on a persistent connection closes it",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         // For a GET, length 0 does not count as a known length: no Content-Length is sent, so
         // only the end of the connection can mark the end of the body.
         l->HTOut = {200, 0, nullptr};
       },
       [this](const qeltest::HttpResponse& r, LTHD*) {
         EXPECT_EQ(r.header("Connection"), "close");
         EXPECT_EQ(r.count("Content-Length"), 0);
         // Building the headers also changes the session, so that the connection really ends as
         // the header has announced.
         EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
       },
       {}},
      {"a known length keeps the connection",
       request11("Host: h\r\nConnection: keep-alive\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         l->HTOut = {200, 10, nullptr};
       },
       [this](const qeltest::HttpResponse& r, LTHD*) {
         EXPECT_EQ(r.header("Connection"), "keep-alive");
         EXPECT_EQ(r.header("Content-Length"), "10");
         EXPECT_EQ(session.keepAlive, HT_KA_PERSIST);
       },
       {}},
      {"a connection that ends after the reply says so",
       "GET / HTTP/1.0\r\n\r\n",
       HT_KA_UNDECIDED,
       [](LTHD* l) {
         l->HTOut = {200, 10, nullptr};
       },
       [](const qeltest::HttpResponse& r, LTHD*) { EXPECT_EQ(r.header("Connection"), "close"); },
       {}},
      {"OPTIONS with length 0 still sends Content-Length 0",
       request11("Host: h\r\n", "OPTIONS * HTTP/1.1"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         // The same length 0 as in the first case, but for OPTIONS it is a real length and is
         // announced.
         l->HTOut = {200, 0, nullptr};
       },
       [](const qeltest::HttpResponse& r, LTHD*) { EXPECT_EQ(r.header("Content-Length"), "0"); },
       {}},
      {"JDK/1.0 gets an HTTP/1.0 status line",
       request11("Host: h\r\nUser-Agent: jdk/1.0.2\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         // The request itself is HTTP/1.1, so the User-Agent alone lowers the version; its
         // lower-case spelling must be recognised too.
         l->HTOut = {200, 5, nullptr};
       },
       [](const qeltest::HttpResponse& r, LTHD*) { EXPECT_EQ(r.version, "HTTP/1.0"); },
       {}},
      {"status 0 is an internal error",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         l->HTOut = {0, 5, nullptr};
       },
       [](const qeltest::HttpResponse& r, LTHD* l) {
         EXPECT_EQ(r.status, 500);
         EXPECT_EQ(r.reason, "Internal error");
         // The replacement is written back to the thread's data, so later readers see the status
         // that the client was given.
         EXPECT_EQ(l->HTOut.status, 500);
       },
       {}},
      {"a status no status line carries becomes 500",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         // A status line has room for three digits, and 1000 has four.
         l->HTOut = {1000, 5, nullptr};
         l->HTReplyReason = const_cast<char*>("Strange");
       },
       [](const qeltest::HttpResponse& r, LTHD*) { EXPECT_EQ(r.status, 500); },
       {}},
      {"reason and Location stop at a line break",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         l->HTOut = {302, 5, nullptr};
         // Everything from the CR on is dropped: "Found" remains and the X-Injected text never
         // becomes a header line of its own. Location is cut in the same way.
         l->HTReplyReason = const_cast<char*>("Found\r\nX-Injected: 1");
         l->HTLocation = const_cast<char*>("http://h/a\r\nSet-Cookie: s=1");
       },
       [](const qeltest::HttpResponse& r, LTHD*) {
         EXPECT_EQ(r.reason, "Found");
         EXPECT_EQ(r.header("Location"), "http://h/a");
         EXPECT_EQ(r.count("Set-Cookie") + r.count("X-Injected"), 0);
       },
       {}},
      {"a local reply without Last-Modified carries now",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         // Comparing with the Date of the same reply, and not with the clock, keeps the check
         // independent of a second that passes during the test.
         l->HTOut = {200, 5, nullptr};
       },
       [](const qeltest::HttpResponse& r, LTHD*) { EXPECT_EQ(r.header("Last-Modified"), r.header("Date")); },
       {}},
      {"a Last-Modified in the future is replaced by now",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [now](LTHD* l) {
         l->HTOut = {200, 5, nullptr};
         // One day ahead, 86400 seconds. The time is held both as a number and as text, so both
         // are set to the same moment.
         l->HTLastModified.seconds = static_cast<int32_t>(now + 86400);
         HTTime_httpDate(now + 86400, l->HTLastModified.text);
       },
       [](const qeltest::HttpResponse& r, LTHD*) { EXPECT_EQ(r.header("Last-Modified"), r.header("Date")); },
       {}},
      {"a past Last-Modified is kept",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         l->HTOut = {200, 5, nullptr};
         // This number of seconds is the date expected below, long past, so it must come through
         // unchanged.
         l->HTLastModified.seconds = 784111777;
         HTTime_httpDate(784111777, l->HTLastModified.text);
       },
       [](const qeltest::HttpResponse& r, LTHD*) {
         EXPECT_EQ(r.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
       },
       {}},
      {"a proxied 200 without Last-Modified carries none",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         l->HTOut = {200, 5, nullptr};
         // The counterpart of the local reply above: with this flag set, no modification time is
         // made up for content that came from elsewhere.
         l->HTProxyAccess = 1;
       },
       [](const qeltest::HttpResponse& r, LTHD*) { EXPECT_EQ(r.count("Last-Modified"), 0); },
       {}},
      {"an extra Expires line suppresses the engine's own",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [now](LTHD* l) {
         l->HTOut = {200, 5, nullptr};
         // Gives the engine an Expires value of its own, so that there is something to suppress.
         // The extra line is spelled "expires", so the names must be compared without regard to
         // case.
         l->HTExpires.seconds = static_cast<int32_t>(now);
         HTTime_httpDate(now, l->HTExpires.text);
       },
       [](const qeltest::HttpResponse& r, LTHD*) {
         EXPECT_EQ(r.count("Expires"), 1);
         EXPECT_EQ(r.header("Expires"), "0");
       },
       {"expires: 0"}},
      {"a Warning to an HTTP/1.0 client gains the quoted date",
       "GET / HTTP/1.0\r\n\r\n",
       HT_KA_UNDECIDED,
       [](LTHD* l) {
         l->HTOut = {200, 5, nullptr};
       },
       [](const qeltest::HttpResponse& r, LTHD*) {
         EXPECT_EQ(r.header("Warning"), "199 h \"x\" \"" + r.header("Date") + "\"");
       },
       {"Warning: 199 h \"x\""}},
      {"a Warning that holds a quoted date stays",
       "GET / HTTP/1.0\r\n\r\n",
       HT_KA_UNDECIDED,
       [](LTHD* l) {
         // The second quoted string is only "d", which is no date, yet it is enough to stop
         // another from being added.
         l->HTOut = {200, 5, nullptr};
       },
       [](const qeltest::HttpResponse& r, LTHD*) { EXPECT_EQ(r.header("Warning"), "199 h \"x\" \"d\""); },
       {"Warning: 199 h \"x\" \"d\""}},
      {"a Warning to an HTTP/1.1 client stays",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         l->HTOut = {200, 5, nullptr};
       },
       [](const qeltest::HttpResponse& r, LTHD*) { EXPECT_EQ(r.header("Warning"), "199 h \"x\""); },
       {"Warning: 199 h \"x\""}},
      {"a Warning to a client behind an HTTP/1.0 proxy gains the date",
       request11("Host: h\r\nVia: HTTP/1.0 old\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         // The client speaks HTTP/1.1 here and the HTTP/1.0 hop shows only in Via, which must be
         // enough to add the date.
         l->HTOut = {200, 5, nullptr};
       },
       [](const qeltest::HttpResponse& r, LTHD*) { EXPECT_NE(r.header("Warning"), "199 h \"x\""); },
       {"Warning: 199 h \"x\""}},
      {"the include type is sent as text/html with the charset",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [this](LTHD* l) {
         l->HTOut = {200, 5, nullptr};
         // The include type is internal to the server, so a client must see text/html in its
         // place. The charset comes from the request object, not from the type.
         l->HTContentType = HTToken_ssi();
         req->charset = HTToken_for("iso-8859-7");
       },
       [](const qeltest::HttpResponse& r, LTHD*) {
         EXPECT_EQ(r.header("Content-Type"), "text/html; charset=iso-8859-7");
       },
       {}},
      {"a challenge of several lines is sent line by line",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [](LTHD* l) {
         l->HTOut = {401, 5, nullptr};
         // The first line ends with CR LF and the second with a bare LF. Both have to leave with
         // CR LF, or wellFormedSection fails in the loop below.
         l->HTWWWAuthenticate = strdup("WWW-Authenticate: Basic realm=\"a\"\r\nWWW-Authenticate: New\n");
       },
       [](const qeltest::HttpResponse& r, LTHD*) { EXPECT_EQ(r.count("WWW-Authenticate"), 2); },
       {}},
      {"no encoding line for binary content",
       request11("Host: h\r\n"),
       HT_KA_PERSIST,
       [this](LTHD* l) {
         l->HTOut = {200, 5, nullptr};
         // "binary" describes content without any encoding, so it must not show up as a
         // Content-Encoding.
         req->contentEncoding = HTToken_for("binary");
       },
       [](const qeltest::HttpResponse& r, LTHD*) {
         EXPECT_EQ(r.count("Content-Encoding"), 0);
         EXPECT_EQ(r.header("Server"), "QEL-ZKT/2.1");
         EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(request(c.request, c.keepAlive));
    // Runs after request(), which parses a new request, and before the headers are built from
    // these fields.
    c.setup(t);
    // For a case without extra lines, data() may be null, so the call has to accept a null array
    // with a count of 0.
    char* text = HTReplyHeadersEx(c.extra.data(), static_cast<int>(c.extra.size()), t);
    ASSERT_TRUE(text);
    EXPECT_TRUE(wellFormedSection(text));
    // The count covers the whole section, including the empty line that ends it.
    EXPECT_EQ(t->HTReplyHeaderBytes, static_cast<int>(strlen(text)));
    c.check(section(text), t);
  }
}

// A reply body of unknown length is either chunked or ends with the
// connection, and then the reply says "Connection: close".
void expectFramed(const qeltest::HttpResponse& r) {
  // The parser puts this text in error to tell how the body was delimited; reply() has already
  // checked ok by then, so it is not a failure here.
  if (r.error == "close-delimited") {
    EXPECT_EQ(r.header("Connection"), "close");
  } else {
    EXPECT_TRUE(r.header("Transfer-Encoding") == "chunked" || !r.header("Content-Length").empty());
  }
}

// The body stream is laid over the request's head stream, and the header section has to come out
// ahead of the first body bytes. A length of -1 means unknown; 5 is the size of "hello".
TEST_F(ReplyTest, PresentConverterFramesTheBody) {
  struct Case {
    const char* name;
    std::string request;
    int keepAlive;
    int64_t length;
    HTToken type;
    int imbeds;
    bool headers;
  } cases[] = {
      {"known length", request11("Host: h\r\n"), HT_KA_PERSIST, 5, HTToken_html(), 0, true},
      {"unknown length, HTTP/1.1 persistent", request11("Host: h\r\n"), HT_KA_PERSIST, -1, HTToken_html(), 0, true},
      {"unknown length, HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", HT_KA_UNDECIDED, -1, HTToken_plain(), 0, true},
      {"includes drop the known length", request11("Host: h\r\n"), HT_KA_PERSIST, 5, HTToken_ssi(), 1, true},
      {"HTTP/0.9 gets the body alone", "GET /\r\n", HT_KA_UNDECIDED, 5, HTToken_html(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(request(c.request, c.keepAlive));
    // The configuration record is shared by all cases, so the setting is written for each of them,
    // zero included.
    cfg->imbeds = c.imbeds;
    t->HTOut = {200, c.length, nullptr};
    t->HTReplyReason = const_cast<char*>("OK");
    HTRespStream* head = req->head;
    HTRespStream* body = HTPresentConverter(req, nullptr, c.type, nullptr, head, t);
    ASSERT_TRUE(body);
    HTRespStream_putString(body, "hello");
    // Freeing the stream pushes out what it still holds; received() sees only bytes that have
    // reached the socket.
    HTRespStream_free(body);
    // An HTTP/0.9 reply has no status line, so reply() could not parse it and the raw bytes are
    // compared.
    if (!c.headers) {
      EXPECT_EQ(received(), "hello");
      continue;
    }
    qeltest::HttpResponse r = reply();
    EXPECT_EQ(r.body, "hello");
    expectFramed(r);
    // Includes can change the size of the body, so with them the given length of 5 may not be
    // announced. Otherwise it is sent and the session keeps its state.
    if (c.length > 0 && !c.imbeds) {
      EXPECT_EQ(r.header("Content-Length"), "5");
      EXPECT_EQ(session.keepAlive, c.keepAlive);
    }
  }
  cfg->imbeds = 0;
}

TEST_F(ReplyTest, ScriptResultAndAcceptHackStreams) {
  // A script result: its own lines, text/plain by default, framed.
  ASSERT_TRUE(request(request11("Host: h\r\n"), HT_KA_PERSIST));
  // The length of a script's output is not known in advance, so the framing must do without it.
  t->HTOut = {200, -1, nullptr};
  const char* lines[] = {"X-Script: yes"};
  HTRespStream* body = HTScriptResultStream(req, lines, 1, req->head, t);
  HTRespStream_putString(body, "out");
  HTRespStream_free(body);
  qeltest::HttpResponse r = reply();
  EXPECT_EQ(r.header("X-Script"), "yes");
  // The script's lines name no type, so this is the default.
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.body, "out");
  expectFramed(r);

  // The same for an HTTP/0.9 client: no header section, a plain-text mark.
  ASSERT_TRUE(request("GET /\r\n"));
  t->HTOut = {200, -1, nullptr};
  // The same lines are passed again, but X-Script must not appear, as HTTP/0.9 has no place for
  // headers.
  body = HTScriptResultStream(req, lines, 1, req->head, t);
  HTRespStream_putString(body, "out");
  HTRespStream_free(body);
  EXPECT_EQ(received(), "<PLAINTEXT>\r\nout");

  // No Accept header: the reply says so in a Warning, dated for HTTP/1.0.
  ASSERT_TRUE(request("GET / HTTP/1.0\r\n\r\n"));
  t->HTOut = {200, 3, nullptr};
  body = HTAcceptHackConverter(req, nullptr, HTToken_plain(), nullptr, req->head, t);
  HTRespStream_putString(body, "abc");
  HTRespStream_free(body);
  r = reply();
  // The searched text ends with a blank and an opening quote, so it is found only when a second
  // quoted string, the date, follows the message.
  EXPECT_NE(r.header("Warning").find("\"Your browser did not send the Accept header line for this\" \""),
            std::string::npos)
      << r.header("Warning");
  EXPECT_EQ(r.body, "abc");
}

// Location and the body's link are checked separately because they need different treatment: a
// quote or an angle bracket stays as it is in the header, but is escaped in the HTML.
TEST_F(ReplyTest, Redirects) {
  struct Case {
    const char* name;
    std::string request;
    const char* location;
    const char* header;  // expected Location ("" for this server's URL + suffix)
    const char* inBody;  // text the body must hold
    bool head;
  } cases[] = {
      {"a local path becomes this server's URL", request11("Host: h\r\n"), "/new", "/new", "href=\"", false},
      {"an absolute URL stays", request11("Host: h\r\n"), "http://other/x", "http://other/x", "http://other/x", false},
      {"CR LF cut, nothing injected", request11("Host: h\r\n"), "/a\r\nSet-Cookie: s=1", "/a", "/a\"", false},
      {"markup is escaped in the body only", request11("Host: h\r\n"), "/a\"<b>", "/a\"<b>", "/a&quot;&lt;b&gt;",
       false},
      {"blanks are percent-encoded", request11("Host: h\r\n"), "/a b", "/a%20b", "/a%20b", false},
      {"HEAD gets the headers alone", request11("Host: h\r\n", "HEAD /old HTTP/1.1"), "/new", "/new", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(request(c.request, HT_KA_PERSIST));
    t->HTOut.status = 302;
    t->HTLocation = HTPool_strdup(c.location, t);
    EXPECT_EQ(HTSendRedirect(req, t), HT_REPLY_SENT);
    // For HEAD the parser must be told that no body follows, as the headers still announce its
    // length.
    qeltest::HttpResponse r = reply(c.head);
    EXPECT_EQ(r.status, 302);
    std::string location = r.header("Location");
    // A leading slash marks a location on this server. Its host part depends on the server's
    // identity, so only the scheme and the end are compared: for "/new", the last four characters.
    if (c.header[0] == '/') {
      EXPECT_EQ(location.substr(0, 7), "http://");
      EXPECT_EQ(location.substr(location.size() - strlen(c.header)), c.header);
    } else {
      EXPECT_EQ(location, c.header);
    }
    EXPECT_EQ(r.count("Set-Cookie"), 0);
    if (c.head) {
      // HEAD has to carry a length although no body is sent.
      EXPECT_NE(r.header("Content-Length"), "");
    } else {
      // For the cut location the expected text is /a with its closing quote, which proves that the
      // link ends at the line break.
      EXPECT_NE(r.body.find(c.inBody), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("<b>"), std::string::npos);
      EXPECT_EQ(r.header("Content-Type"), "text/html");
    }
  }

  // Nothing to redirect to: nothing is sent.
  ASSERT_TRUE(request(request11("Host: h\r\n")));
  // The request has no location set, and the result differs from HT_REPLY_SENT, so a caller can
  // tell that the client still waits for a reply.
  EXPECT_EQ(HTSendRedirect(req, t), -12);
  EXPECT_EQ(received(), "");
  EXPECT_EQ(HTSendRedirect(nullptr, t), -12);
}

// The Expect header sets a flag during parsing, and HTReply100Continue clears it whether or not it
// sends anything.
TEST_F(ReplyTest, InterimContinueOnlyForHttp11) {
  ASSERT_TRUE(request(request11("Host: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n", "POST / HTTP/1.1")));
  EXPECT_EQ(t->HTExpectContinue, 1);
  HTReply100Continue(req, t);
  // Flushes the interim reply to the socket before it is read back.
  HTRespStream_free(req->head);
  EXPECT_EQ(received(), "HTTP/1.1 100 Continue\r\n\r\n");
  // This zero keeps the second call silent. By then the head stream has been freed, so that call
  // must not write to it.
  EXPECT_EQ(t->HTExpectContinue, 0);
  // Asked once, sent once.
  HTReply100Continue(req, t);
  EXPECT_EQ(received(), "");

  ASSERT_TRUE(request("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  HTReply100Continue(req, t);
  HTRespStream_free(req->head);
  EXPECT_EQ(received(), "");
  // The flag is cleared for HTTP/1.0 too, although such a client gets no interim reply.
  EXPECT_EQ(t->HTExpectContinue, 0);
}

// HTReplyHeaders can be called repeatedly until the PreExit bit is set in apiSteps; from then on
// it gives the section once and null afterwards.
TEST_F(ReplyTest, ReplyHeadersOnceWithPreExit) {
  ASSERT_TRUE(request(request11("Host: h\r\n")));
  t->HTOut = {200, 5, nullptr};
  EXPECT_TRUE(HTReplyHeaders(t));
  EXPECT_TRUE(HTReplyHeaders(t));  // no PreExit step: every call gives it
  cfg->apiSteps |= 1u << 2;        // PreExit
  // The two calls made before the bit was set do not use up this one.
  EXPECT_TRUE(HTReplyHeaders(t));
  EXPECT_EQ(HTReplyHeaders(t), nullptr);
  // Puts the record back to no steps before TearDown detaches and deletes it.
  cfg->apiSteps = 0;
}

}  // namespace
