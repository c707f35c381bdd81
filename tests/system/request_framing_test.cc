// How the forward proxy frames what clients send: request bodies framed by
// both Content-Length and Transfer-Encoding, transfer codings that do not
// end with chunked, malformed chunked bodies, header names that are no
// tokens, chunked bodies of methods that take none, and interim replies to
// HTTP/1.0 clients. Raw sockets on both sides, so that the test sees every
// byte: what the client gets, whether its connection ends, and what the
// origin received.
#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

std::string proxyConfig() {
  return BaseConfig().text() + "ReadTimeout 5\n" + loopbackForwardProxy() +
         "Enable PUT\n"
         "Enable DELETE\n";
}

// A request head in absolute form, without its empty line.
std::string head(const std::string& method, const std::string& url, const std::string& version = "HTTP/1.1") {
  std::string host = url.substr(url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  return method + " " + url + " " + version + "\r\nHost: " + host + "\r\n";
}

// Answers with the method, the target and the body the origin received.
OriginScript echo(const OriginRequest& r) {
  return {send(httpResponse(200, {"Content-Type: text/plain"}, r.method + " " + r.target + "\n" + r.body))};
}

int requestsFor(const OriginServer& origin, const std::string& path) {
  int n = 0;
  for (const OriginRequest& r : origin.requests()) n += r.target == path;
  return n;
}

int headerLines(const OriginRequest& r, const std::string& name) {
  int n = 0;
  for (const auto& h : r.headers) n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
  return n;
}

// What one exchange gave: the first reply, whether the proxy then ended the
// connection, and what came after the reply before that.
struct Outcome {
  HttpResponse reply;
  bool closed = false;
  std::string after;
};

// Sends a request with a pipelined GET of /next behind it and reads the
// first reply; on a connection that stays open the second reply is read too.
Outcome exchange(int port, const OriginServer& origin, const std::string& text) {
  RawClient c(port);
  c.send(text + head("GET", origin.url("/next")) + "\r\n");
  Outcome o;
  std::string first = c.readResponse(10000);
  o.reply = parseResponse(first);
  if (o.reply.ok && o.reply.header("Connection") != "close") o.after = c.readResponse(5000);
  o.after += c.readAll(1500);
  o.closed = c.closedByPeer(1000);
  return o;
}

TEST(RequestFraming, AmbiguousOrHostileFramingIsRefusedOrClosed) {
  OriginServer origin(echo);
  QelServer proxy(ServerOptions{proxyConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  struct Row {
    std::string name;
    std::string text;        // the request, head and body
    int status;              // of the reply
    bool closes;             // the proxy ends the connection after it
    bool reaches;            // the origin got the request
    std::string coding;      // the origin's one Transfer-Encoding line
    std::string originBody;  // the body the origin got
  };
  std::string post = head("POST", origin.url("/p"));
  std::vector<Row> rows = {
      {"chunked alone", post + "Transfer-Encoding: chunked\r\n\r\n" + body, 200, false, true, "chunked", "abc"},
      {"length and chunked", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 200, true, true,
       "chunked", "abc"},
      {"chunked then length", post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + body, 200, true, true,
       "chunked", "abc"},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + body, 400, true, false, "", ""},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + body, 400, true, false, "", ""},
      {"two lines ending in identity",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + body, 400, true, false, "", ""},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + body, 200, false, true, "gzip, chunked",
       "abc"},
      {"two lines gzip and chunked", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 200,
       false, true, "gzip, chunked", "abc"},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n\r\n", 400, true, true, "", ""},
      {"bare CR", post + "Transfer-Encoding: chunked\r\n\r\n3\rabc\r\n0\r\n\r\n", 400, true, true, "", ""},
      {"size overflow", post + "Transfer-Encoding: chunked\r\n\r\n1000000000000000000\r\nabc\r\n", 400, true, true, "",
       ""},
      {"header name not a token", head("GET", origin.url("/p")) + "X\x80Y: 1\r\n\r\n", 400, true, false, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int before = requestsFor(origin, "/p");
    Outcome o = exchange(proxy.port(), origin, row.text);
    ASSERT_TRUE(o.reply.ok) << o.reply.error;
    EXPECT_EQ(o.reply.status, row.status) << o.reply.body.substr(0, 300);
    if (row.closes) {
      EXPECT_EQ(o.reply.header("Connection"), "close");
      EXPECT_TRUE(o.closed);
      EXPECT_EQ(o.after, "") << "no byte after the body is served as a request";
    } else {
      EXPECT_NE(o.after.find("GET /next\n"), std::string::npos) << o.after;
    }
    // A request refused by its head never leaves; one whose body breaks
    // off may have gone upstream, but the origin never saw a whole body.
    if (!row.reaches) {
      EXPECT_EQ(requestsFor(origin, "/p"), before);
    }
    if (row.status == 200) {
      ASSERT_EQ(requestsFor(origin, "/p"), before + 1);
      OriginRequest got;
      for (const OriginRequest& r : origin.requests()) {
        if (r.target == "/p") got = r;
      }
      EXPECT_EQ(got.body, row.originBody);
      EXPECT_EQ(headerLines(got, "Transfer-Encoding"), 1) << got.head;
      EXPECT_EQ(got.header("Transfer-Encoding"), row.coding) << got.head;
      EXPECT_FALSE(got.has("Content-Length")) << got.head;
      EXPECT_EQ(o.reply.body, "POST /p\nabc");
    }
  }
  EXPECT_EQ(requestsFor(origin, "/next"), 3) << "only the connections that stayed open served /next";
}

TEST(RequestFraming, AChunkedBodyOfAMethodWithoutOneIsDrainedAndTheConnectionEnds) {
  OriginServer origin(echo);
  QelServer proxy(ServerOptions{proxyConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  for (const char* method : {"GET", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    int before = requestsFor(origin, "/m");
    Outcome o = exchange(proxy.port(), origin,
                         head(method, origin.url("/m")) + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    ASSERT_TRUE(o.reply.ok) << o.reply.error;
    EXPECT_EQ(o.reply.status, 200) << o.reply.body;
    EXPECT_EQ(o.reply.body, std::string(method) + " /m\n");
    EXPECT_EQ(o.reply.header("Connection"), "close");
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.after, "");
    ASSERT_EQ(requestsFor(origin, "/m"), before + 1);
    OriginRequest got = origin.last();
    EXPECT_FALSE(got.has("Transfer-Encoding")) << got.head;
    EXPECT_EQ(got.body, "");
  }
  // A Content-Length body of such a method ends the connection the same way,
  // and the reply says so.
  Outcome o = exchange(proxy.port(), origin, head("GET", origin.url("/m")) + "Content-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(o.reply.ok) << o.reply.error;
  EXPECT_EQ(o.reply.header("Connection"), "close");
  EXPECT_TRUE(o.closed);
  EXPECT_EQ(requestsFor(origin, "/next"), 0);
}

TEST(RequestFraming, InterimRepliesOtherThan100GoOnlyToHttp11Clients) {
  OriginServer origin([](const OriginRequest&) {
    return OriginScript{send("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" +
                             httpResponse(200, {"Content-Type: text/plain"}, "final"))};
  });
  QelServer proxy(ServerOptions{proxyConfig()});
  ASSERT_TRUE(proxy.ready()) << proxy.stderrText();
  struct Row {
    std::string version;
    bool hints;  // the 103 reaches the client
  };
  for (const Row& row : std::vector<Row>{{"HTTP/1.0", false}, {"HTTP/1.1", true}}) {
    SCOPED_TRACE(row.version);
    RawClient c(proxy.port());
    c.send(head("GET", origin.url("/h"), row.version) + "Connection: close\r\n\r\n");
    std::string got = c.readAll(5000);
    size_t final = got.find(" 200 ");
    ASSERT_NE(final, std::string::npos) << got;
    EXPECT_EQ(got.find("103") < final, row.hints) << got;
    if (!row.hints) {
      EXPECT_EQ(got.compare(0, 12, got.substr(final - 8, 12)), 0) << "the final reply comes first: " << got;
    }
    HttpResponse r = parseResponse(got.substr(got.rfind("HTTP/1.", final)));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "final");
  }
}

}  // namespace
