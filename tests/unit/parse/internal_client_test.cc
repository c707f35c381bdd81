// The internal HTTP client's side of a request: request texts parsed in
// place (absolute URLs rebuilt from the Host line, its port kept apart),
// protocol versions, and the "bufwriter" stream that ends the chain in a
// plug-in's buffer.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "server/proxy/plugins/internal_client.h"
#include "server/proxy/startup/bindings.h"
#include "server/proxy/startup/daemon_ctx.h"
#include "server/utils/hbuf.h"
#include "server/utils/sthd.h"

namespace {

class ClientParse : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    HTSRegisterDaemon();
    HTDaemon_bindLayers();
  }
  void SetUp() override {
    t = HTThreadCtx_setKind(HT_KIND_REQUEST);
    HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
  }
  void TearDown() override {
    HTClient_cleanup(t);
    HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
  }
  HTRqstObj* parse(const std::string& text) {
    HTClient_cleanup(t);
    HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
    HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
    copy = text;
    return util_ParseReq(copy.data(), t);
  }
  std::string hostLine() {
    const char* v = HTHbuf_findNth("Host", 0, t);
    return v ? v : "<none>";
  }
  LTHD* t = nullptr;
  std::string copy;
};

TEST_F(ClientParse, UrlFromTheHostLine) {
  HTRqstObj* r = parse("GET /a?q=1 HTTP/1.1\r\nHost: example.com:81\r\nAccept: */*\r\n\r\n");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(t->HTReqArg, "http://example.com:81/a?q=1");
  EXPECT_STREQ(t->HTReqArgPath, "http://example.com:81/a?q=1");
  EXPECT_STREQ(r->host, "example.com");
  EXPECT_STREQ(r->hostPort, ":81");
  EXPECT_EQ(hostLine(), "Host: example.com");
  EXPECT_STREQ(t->HTClientProtocol, "HTTP/1.1");
  EXPECT_EQ(HTSthd(t)->rq.request, r);
  HTClient_translate(t);
  EXPECT_EQ(t->HTReason, 1);
  EXPECT_STREQ(t->HTReqTranslated, "http://example.com:81/a?q=1");

  // An absolute URL is not prefixed again; the body length is taken.
  r = parse("POST http://other.example/x HTTP/1.0\r\nHost: h.example\r\nContent-Length: 12 extra\r\n\r\n");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(t->HTReqArg, "http://other.example/x");
  EXPECT_EQ(r->contentLength, 12);
  EXPECT_EQ(r->method, HT_METHOD_POST);
  EXPECT_EQ(r->hostPort, nullptr);

  // Refused: no Host line, no request line, no line end, no URL.
  for (const char* text :
       {"GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n", "\r\nHost: h\r\n", "GET /a HTTP/1.1", "GET\r\nHost: h\r\n"}) {
    EXPECT_EQ(parse(text), nullptr) << text;
    EXPECT_EQ(HTSthd(t)->rq.request, nullptr);
  }
}

TEST_F(ClientParse, ProtocolVersions) {
  struct Case {
    const char* protocol;
    int major, minor;
  } cases[] = {{"", 0, 9},           {"HTTP/1.0", 1, 0}, {"HTTP/1.1", 1, 1}, {"HTTP/1.2", 1, 2},
               {"HTTP/10.0", 10, 0}, {"http/1.1", 1, 1}, {"FOO/1.0", 0, 9},  {"HTTP/x.y", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    std::string line = std::string("GET /a") + (*c.protocol ? " " : "") + c.protocol + "\r\nHost: h\r\n\r\n";
    ASSERT_NE(parse(line), nullptr);
    EXPECT_STREQ(t->HTClientProtocol, c.protocol);
    EXPECT_EQ(t->HTClientProtocolMajor, c.major);
    EXPECT_EQ(t->HTClientProtocolMinor, c.minor);
  }
}

TEST_F(ClientParse, BufWriterStoresWhatFitsAndNothingAfter) {
  char buffer[11];
  memset(buffer, '#', sizeof buffer);
  int counter = 0, failed = 0;
  HTRespStream* w = bufwriter_new(buffer, 10, &counter, &failed, t);
  EXPECT_EQ(buffer[0], '#');  // nothing before the first piece
  HTRespStream_putBlock(w, "12345", 5);
  w->cls->put_character(w, '6');
  EXPECT_STREQ(buffer, "123456");
  HTRespStream_putString(w, "789");  // 9 bytes and the NUL: fits exactly
  EXPECT_STREQ(buffer, "123456789");
  EXPECT_EQ(failed, 0);
  w->cls->put_character(w, 'x');  // one byte more
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(counter, 10);
  EXPECT_EQ(buffer[10], '#');

  // A block that does not fit stores nothing, and nothing after it either.
  memset(buffer, '#', sizeof buffer);
  counter = failed = 0;
  w = bufwriter_new(buffer, 10, &counter, &failed, t);
  HTRespStream_putBlock(w, "abcd", 4);
  HTRespStream_putBlock(w, "0123456789", 10);
  HTRespStream_putBlock(w, "ef", 2);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(counter, 16);

  // Messages: identity, no-store, and an error page starting over.
  memset(buffer, '#', sizeof buffer);
  counter = failed = 0;
  w = bufwriter_new(buffer, 10, &counter, &failed, t);
  int identity = 0, noStore = 7;
  HTRespStream_message(w, HTMSG_IDENTIFY, &identity);
  HTRespStream_message(w, HTMSG_NOSTORE_QUERY, &noStore);
  EXPECT_EQ(identity, 1);
  EXPECT_EQ(noStore, 0);
  HTRespStream_message(w, HTMSG_NOSTORE, nullptr);
  HTRespStream_message(w, HTMSG_NOSTORE_QUERY, &noStore);
  EXPECT_EQ(noStore, 1);
  HTRespStream_putString(w, "partial");
  HTRespStream_message(w, HTMSG_ERROR, nullptr);
  HTRespStream_putString(w, "err");
  EXPECT_STREQ(buffer, "err");
  EXPECT_EQ(counter, 10);
  int q = 5;
  EXPECT_EQ(w->cls->query(w, &q), HT_STREAM_OK);
  EXPECT_EQ(q, 0);
  EXPECT_EQ(HTRespStream_message(w, 4242, nullptr), HT_STREAM_OK);
}

}  // namespace
