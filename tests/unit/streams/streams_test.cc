// The response streams fed block by block: the message rule, the chunked
// receive stream (de-chunking, relaying, segmentation, errors), the framing
// streams and the HEAD stream.
#include <algorithm>
#include <string>
#include <vector>

#include "server/streams/builders.h"
#include "server/streams/chunked.h"
#include "server/streams/framing.h"
#include "server/streams/head_streams.h"
#include "stream_fixture.h"

namespace {

class Streams : public StreamTest {};

// The message rule for the response streams of this folder.
TEST_F(Streams, MessagesFollowTheRule) {
  const MessageRow rows[] = {
      {"ReceiveChunkedData", [](HTRespStream* s, HTRqstObj* r, LTHD* l) { return RChunk_new(s, r, 0, l); }, 4},
      {"HeadStream", [](HTRespStream* s, HTRqstObj*, LTHD* l) { return HeadStream_new(s, l); }, -1},
      {"HiddenProxy", [](HTRespStream* s, HTRqstObj*, LTHD* l) { return HiddenProxy_new(s, 0, l); }, -1},
      {"ContentCounter", [](HTRespStream* s, HTRqstObj* r, LTHD* l) { return ContentCounter_new(r, s, l); }, 2},
      {"ChunkBlower", [](HTRespStream* s, HTRqstObj* r, LTHD* l) { return ChunkBlower_new(r, s, l); }, 0},
      {"RewriteStream", [](HTRespStream* s, HTRqstObj*, LTHD* l) { return RewriteStream_new(s, l); }, 0},
  };
  for (const MessageRow& row : rows) expectMessageRule(row);
}

// The same chunked body in every segmentation gives the same result, both
// de-chunked (an HTTP/1.0 client) and relayed (HTTP/1.1).
TEST_F(Streams, ChunkedBodiesParseTheSameWhateverTheSegmentation) {
  const std::string wire =
      "5;name=\"va;lue\"\r\nHello\r\n1b \t; ext\r\n, chunked world, 26 bytes!!\r\n"
      "3\r\n..!\r\n0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n";
  const std::string decoded = "Hello, chunked world, 26 bytes!!..!";
  for (int minor : {0, 1}) {
    for (size_t block : {1, 2, 3, 7, 19, 1000}) {
      SCOPED_TRACE("HTTP/1." + std::to_string(minor) + " blocks of " + std::to_string(block));
      reset();
      t->HTClientProtocolMinor = minor;
      t->HTBodyPending = 1;
      HTRespStream* r = RChunk_new(sink, request, 0, t);
      feed(r, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", wire, block);
      EXPECT_EQ(t->HTBodyPending, 0);
      EXPECT_EQ(rec.frees, 1);
      EXPECT_NE(rec.line("Content-Length:"), "Content-Length: 3\r\n");
      if (minor == 0) {
        EXPECT_EQ(rec.body, decoded);
        EXPECT_EQ(rec.line("Content-Length:"), "Content-Length: 35\r\n");
        EXPECT_FALSE(rec.hasLine("Transfer-Encoding:"));
      } else {
        EXPECT_EQ(rec.body, wire);
        EXPECT_TRUE(rec.hasLine("Transfer-Encoding: chunked"));
        EXPECT_EQ(t->HTChunkedRelay, 1);
      }
    }
  }
}

// Errors of the chunked syntax, and what comes of each.
TEST_F(Streams, ChunkedSyntaxErrors) {
  struct Row {
    std::string name;
    std::string body;
    int minor;         // 0 de-chunk (head held), 1 relay
    int status;        // the status the sink got (500: the error page)
    std::string sent;  // body bytes the sink got
    int aborts;
  };
  std::vector<Row> rows = {
      // A size of 16 hex digits is beyond any body.
      {"overflow", "1\r\na\r\n1000000000000000\r\nx", 0, 500, "", 0},
      {"junk-after-data", "3\r\nabcX\r\n", 0, 500, "", 0},
      // Once the head went on, the response ends instead.
      {"junk-relayed", "3\r\nabc\r\nzz\r\n", 1, 200, "3\r\nabc\r\n", 1},
      // A body whose first size line is none passes as it came, unframed.
      {"not-chunked", "<html>hi</html>", 1, 200, "<html>hi</html>", 0},
      {"not-chunked-held", "hello there", 0, 200, "hello there", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset();
    t->HTClientProtocolMinor = row.minor;
    t->HTChunkedRelay = 0;
    t->HTOriginClose = 0;
    request->originUnchunked = 0;
    HTRespStream* r = RChunk_new(sink, request, 0, t);
    HTRespStream_putHeaders(r, head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    if (row.name == "junk-relayed") {
      HTRespStream_putBlock(r, row.body.data(), 8);  // the first chunk passes
      HTRespStream_putBlock(r, row.body.data() + 8, static_cast<int>(row.body.size() - 8));
    } else {
      HTRespStream_putBlock(r, row.body.data(), static_cast<int>(row.body.size()));
    }
    HTRespStream_free(r);
    ASSERT_GE(rec.status.size(), 12u);
    EXPECT_EQ(rec.status.substr(9, 3), std::to_string(row.status)) << rec.status;
    if (row.status == 500) {
      EXPECT_NE(rec.body.find("Unchunking stream"), std::string::npos) << rec.body;
    } else {
      EXPECT_EQ(rec.body, row.sent);
    }
    EXPECT_EQ(rec.aborts, row.aborts);
    if (row.name.compare(0, 11, "not-chunked") == 0) {
      EXPECT_FALSE(rec.hasLine("Transfer-Encoding:"));
      EXPECT_FALSE(rec.hasLine("Content-Length:"));
      EXPECT_EQ(request->originUnchunked, 1);
      EXPECT_EQ(t->HTChunkedRelay, 1);  // never stored
    }
  }
}

TEST_F(Streams, ChunkedEndsAndLimits) {
  // Bodiless statuses pass their head without a Content-Length and drop
  // chunk data.
  t->HTClientProtocolMinor = 0;
  HTRespStream* r = RChunk_new(sink, request, 0, t);
  feed(r, "HTTP/1.1 304 Not modified\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
       "4\r\nabcd\r\n0\r\n\r\n");
  EXPECT_EQ(rec.body, "");
  EXPECT_FALSE(rec.hasLine("Content-Length:"));
  EXPECT_TRUE(rec.hasLine("Transfer-Encoding:"));

  // An empty chunked body de-chunked gets no length line.
  reset();
  r = RChunk_new(sink, request, 0, t);
  feed(r, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n");
  EXPECT_EQ(rec.heads, 1);
  EXPECT_FALSE(rec.hasLine("Content-Length:"));
  EXPECT_FALSE(rec.hasLine("Transfer-Encoding:"));

  // Past MaxContentLengthBuffer the body goes on de-chunked without a
  // length, the part held first.
  reset();
  cfg->maxContentLengthBuffer = 10;
  r = RChunk_new(sink, request, 0, t);
  feed(r, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "6\r\nabcdef\r\n6\r\nghijkl\r\n3\r\nmno\r\n0\r\n\r\n", 4);
  EXPECT_EQ(rec.body, "abcdefghijklmno");
  EXPECT_FALSE(rec.hasLine("Content-Length:"));

  // Bytes after the end of the message belong to no response: the origin
  // connection is not used again.
  reset();
  t->HTClientProtocolMinor = 1;
  t->HTOriginClose = 0;
  r = RChunk_new(sink, request, 0, t);
  feed(r, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\na\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n");
  EXPECT_EQ(rec.body, "1\r\na\r\n0\r\n\r\n");
  EXPECT_EQ(t->HTOriginClose, 1);
}

TEST_F(Streams, ContentCounterSendsALength) {
  struct Row {
    std::string body;
    int maxBuffer;
    std::string length;  // "" none
    bool closes;
  };
  std::vector<Row> rows = {
      {"0123456789", 51200, "10", false}, {"", 51200, "0", false}, {std::string(20000, 'x'), 10000, "", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.size());
    reset();
    session.keepAlive = HT_KA_PERSIST;
    cfg->maxContentLengthBuffer = row.maxBuffer;
    HTRespStream* c = ContentCounter_new(request, sink, t);
    // The engine's own replies give their head as text before the body.
    std::string section = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    HTRespStream_putBlock(c, section.data(), static_cast<int>(section.size()));
    for (size_t at = 0; at < row.body.size(); at += 7) {
      HTRespStream_putBlock(c, row.body.data() + at, static_cast<int>(std::min<size_t>(7, row.body.size() - at)));
    }
    HTRespStream_free(c);
    EXPECT_EQ(rec.heads, 1);
    EXPECT_EQ(rec.body, row.body);
    EXPECT_EQ(rec.line("Content-Length:"), row.length.empty() ? "" : "Content-Length: " + row.length + "\r\n");
    EXPECT_EQ(session.keepAlive == HT_KA_CLOSE, row.closes);
  }
}

TEST_F(Streams, ChunkBlowerFramesWhatItWasGiven) {
  HTRespStream* b = ChunkBlower_new(request, sink, t);
  HTRespStream_putHeaders(b, head("HTTP/1.1 100 Continue\r\n\r\n"));
  HTRespStream_putHeaders(b, head("HTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n"));
  HTRespStream_message(b, HTMSG_FILTER_PRESENT, const_cast<char*>("late"));  // the framing is fixed
  HTRespStream_putBlock(b, "0123456789abcdef", 16);
  HTRespStream_putBlock(b, "ghijk", 5);
  HTRespStream_free(b);
  HTRespStream_free(b);
  EXPECT_EQ(rec.body, "10\r\n0123456789abcdef\r\n5\r\nghijk\r\n0\r\n\r\n");
  EXPECT_TRUE(rec.hasLine("Transfer-Encoding: chunked"));
  EXPECT_FALSE(rec.hasLine("Content-Length:"));
  EXPECT_EQ(rec.frees, 1);

  // No body, no last chunk: 304, and any head of a HEAD request.
  for (int method : {HT_METHOD_GET, HT_METHOD_HEAD}) {
    reset();
    request->method = method;
    b = ChunkBlower_new(request, sink, t);
    std::string status = method == HT_METHOD_GET ? "304 Not modified" : "200 OK";
    HTRespStream_putHeaders(b, head("HTTP/1.1 " + status + "\r\n\r\n"));
    HTRespStream_putBlock(b, "x", 1);
    HTRespStream_free(b);
    EXPECT_EQ(rec.body, "");
  }
}

TEST_F(Streams, HeadStreamDropsTheBodyAndDecidesTheClose) {
  struct Row {
    int minor;
    std::string asked;     // the request's Connection header
    std::string answered;  // the response's
    bool closes;
  };
  std::vector<Row> rows = {{0, "", "", true},
                           {0, "Keep-Alive", "", false},
                           {1, "Keep-Alive", "close", true},
                           {1, "", "", false},
                           {1, "close", "", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.minor) + " [" + row.asked + "] [" + row.answered + "]");
    reset();
    HTHbuf_clear(t);
    if (!row.asked.empty()) HTHbuf_add("Connection", row.asked.c_str(), t);
    t->HTClientProtocolMinor = row.minor;
    session.keepAlive = HT_KA_PERSIST;
    HTRespStream* h = HeadStream_new(sink, t);
    std::string extra = row.answered.empty() ? "" : "Connection: " + row.answered + "\r\n";
    feed(h, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + extra + "\r\n", "hello");
    EXPECT_EQ(rec.body, "");
    EXPECT_EQ(rec.hasLine("Content-Length: 5"), true);
    EXPECT_EQ(rec.got(HTMSG_CLOSE_CONNECTION), row.closes);
    EXPECT_EQ(session.keepAlive == HT_KA_CLOSE, row.closes);
  }
}

}  // namespace
