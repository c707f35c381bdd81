// The compression filter: binding the deflate library, the decision by type,
// agent and coding, the gzip body fed block by block and decompressed again,
// the body limit, compressor failures with and without recover mode, and the
// messages the stream answers.
#include <dlfcn.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "corvlib/accept.h"
#include "gunzip.h"
#include "server/streams/conditional.h"
#include "server/streams/zfilter.h"
#include "server/streams/zfilter_stream.h"
#include "stream_fixture.h"

namespace {

using qeltest::gunzip;

std::string textBody(size_t n) {
  std::string b;
  for (size_t i = 0; b.size() < n; ++i) b += "<p>line " + std::to_string(i % 977) + " of the page</p>\n";
  b.resize(n);
  return b;
}

int* shimSymbol(const char* name) {
  void* h = dlopen(QEL_ZSHIM, RTLD_NOW | RTLD_NOLOAD);
  int* p = h ? static_cast<int*>(dlsym(h, name)) : nullptr;
  if (h) dlclose(h);
  return p;
}

class Zfilter : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    ASSERT_EQ(ZFILTER_enable(0, "libz.so.1"), 0);
    ZFILTER_setMaxBody(8 << 20);
    ZFILTER_addContentTypes(&cfg->compression, "text/html, text/plain");
    accept({{"gzip", 1.0}});
  }
  void TearDown() override {
    ZFILTER_unload();
    StreamTest::TearDown();
  }
  void accept(const std::vector<std::pair<const char*, double>>& items) {
    while (HTList_pop(request->encodings)) {
    }
    for (auto [name, q] : items) HTAccept_addEncoding(request->encodings, name, q, t);
  }
  // Feeds a response through a new compression stream; true when the client
  // got it compressed (and then it must decompress to the body exactly).
  bool run(const std::string& section, const std::string& body, size_t block = 0) {
    reset();
    HTRespStream* z = ZfilterStream_new(sink, t);
    feed(z, section, body, block);
    EXPECT_EQ(rec.heads, 1);
    EXPECT_EQ(rec.frees, 1);
    if (!rec.hasLine("Content-Encoding: gzip")) {
      EXPECT_EQ(rec.body, body);
      return false;
    }
    EXPECT_EQ(rec.line("Content-Length:"), "Content-Length: " + std::to_string(rec.body.size()) + "\r\n");
    EXPECT_EQ(t->HTOut.content_length, static_cast<int64_t>(rec.body.size()));
    EXPECT_GE(rec.body.size(), 18u);
    EXPECT_EQ(rec.body.compare(0, 4, "\x1f\x8b\x08\x00", 4), 0);
    std::string plain;
    EXPECT_TRUE(gunzip(rec.body, &plain));
    EXPECT_EQ(plain, body);
    return true;
  }
};

TEST_F(Zfilter, TheLibraryIsBoundByItsNames) {
  ZFILTER_unload();
  EXPECT_EQ(ZFILTER_enable(0, "/nonexistent/libnothing.so"), ZFILTER_ERR_LIBRARY);
  EXPECT_FALSE(ZFILTER_isEnabled());
  EXPECT_EQ(ZFILTER_enable(0, QEL_ZSHIM_PARTIAL), ZFILTER_ERR_CRC32);
  EXPECT_FALSE(ZFILTER_isEnabled());
  // The six-argument shim is found under its "mod_z_" names first.
  ASSERT_EQ(ZFILTER_enable(1, QEL_ZSHIM), 0);
  EXPECT_TRUE(ZFILTER_isEnabled());
  EXPECT_EQ(ZFILTER_recoverMode(), 1);
  int* inits = shimSymbol("zshim_inits");
  ASSERT_NE(inits, nullptr);
  int before = *inits;
  const std::string body = textBody(5000);
  EXPECT_TRUE(run("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", body));
  EXPECT_EQ(*inits, before + 1);
  // Plain zlib has only deflateInit2_, called with the version and size
  // (the shim is let go).
  ASSERT_EQ(ZFILTER_enable(0, "libz.so.1"), 0);
  EXPECT_EQ(shimSymbol("zshim_inits"), nullptr);
  EXPECT_TRUE(run("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n", body));
}

TEST_F(Zfilter, TheDecision) {
  HTZFilterConfig& z = cfg->compression;
  ZFILTER_addExcludeUAPattern(&z, "*Bot*");
  ZFILTER_addHtmlTxtOnlyUAPattern(&z, "Lynx*");
  struct Row {
    const char* what;
    const char* agent;
    std::vector<std::pair<const char*, double>> accept;
    const char* lines;  // after the status line
    bool compressed;
    int method = HT_METHOD_GET;
    const char* status = "HTTP/1.1 200 OK\r\n";
  };
  std::vector<Row> rows = {
      {"MSIE and text/html", "Mozilla/4.0 (compatible; MSIE 6.0)", {{"gzip", 1}}, "Content-Type: text/html\r\n", true},
      {"Mozilla/4.07 never", "Mozilla/4.07 [en]", {{"gzip", 1}}, "Content-Type: text/html\r\n", false},
      {"Mozilla/4.5 and HTML", "Mozilla/4.5 [en]", {{"gzip", 1}}, "Content-Type: text/html\r\n", true},
      {"Mozilla/4.5 and text", "Mozilla/4.5 [en]", {{"gzip", 1}}, "Content-Type: text/plain\r\n", false},
      {"no agent", nullptr, {{"gzip", 1}}, "Content-Type: text/plain\r\n", true},
      {"gzip;q=0", "curl/8", {{"gzip", 0}}, "Content-Type: text/html\r\n", false},
      {"x-gzip", "curl/8", {{"x-gzip", 0.5}}, "Content-Type: text/html\r\n", true},
      {"any coding", "curl/8", {{"*", 1}}, "Content-Type: text/html\r\n", true},
      {"any but not gzip", "curl/8", {{"*", 1}, {"gzip", 0}}, "Content-Type: text/html\r\n", false},
      {"only deflate", "curl/8", {{"deflate", 1}}, "Content-Type: text/html\r\n", false},
      {"already br", "curl/8", {{"gzip", 1}}, "Content-Type: text/html\r\nContent-Encoding: br\r\n", false},
      {"identity coding", "curl/8", {{"gzip", 1}}, "Content-Type: text/html\r\nContent-Encoding: identity\r\n", true},
      {"No-Transform",
       "curl/8",
       {{"gzip", 1}},
       "Content-Type: text/html\r\nCache-Control: public, No-Transform\r\n",
       false},
      {"type in capitals", "curl/8", {{"gzip", 1}}, "Content-Type: TEXT/HTML; charset=utf-8\r\n", true},
      {"type not listed", "curl/8", {{"gzip", 1}}, "Content-Type: image/png\r\n", false},
      {"no type", "curl/8", {{"gzip", 1}}, "X-None: 1\r\n", false},
      {"excluded agent", "GoodBot/2", {{"gzip", 1}}, "Content-Type: text/html\r\n", false},
      {"html-only agent and text", "Lynx/2.8", {{"gzip", 1}}, "Content-Type: text/plain\r\n", false},
      {"html-only agent and HTML", "Lynx/2.8", {{"gzip", 1}}, "Content-Type: text/html\r\n", true},
      {"HEAD", "curl/8", {{"gzip", 1}}, "Content-Type: text/html\r\n", false, HT_METHOD_HEAD},
      {"a 404",
       "curl/8",
       {{"gzip", 1}},
       "Content-Type: text/html\r\n",
       false,
       HT_METHOD_GET,
       "HTTP/1.1 404 Not Found\r\n"},
      {"a 206",
       "curl/8",
       {{"gzip", 1}},
       "Content-Type: text/html\r\n",
       false,
       HT_METHOD_GET,
       "HTTP/1.1 206 Partial Content\r\n"},
  };
  const std::string body = textBody(3000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    t->HTUserAgent = const_cast<char*>(row.agent);
    accept(row.accept);
    request->method = row.method;
    std::string section = std::string(row.status) + row.lines + "Content-Length: 3000\r\n\r\n";
    EXPECT_EQ(run(section, body), row.compressed);
  }
}

TEST_F(Zfilter, TheCompressedHead) {
  const std::string body = textBody(20000);
  ASSERT_TRUE(
      run("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nVary: Cookie\r\nETag: \"abc\"\r\n"
          "Content-Length: 20000\r\n\r\n",
          body));
  EXPECT_EQ(rec.line("Vary:"), "Vary: Cookie, Accept-Encoding\r\n");
  EXPECT_EQ(rec.line("ETag:"), "ETag: W/\"abc\"\r\n");
  EXPECT_LT(rec.body.size(), body.size() / 4);
  // With user-agent rules the agent is named in Vary too; a weak tag stays.
  ZFILTER_addExcludeUAPattern(&cfg->compression, "*Bot*");
  ASSERT_TRUE(run("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nETag: W/\"abc\"\r\n\r\n", body));
  EXPECT_EQ(rec.line("Vary:"), "Vary: Accept-Encoding, User-Agent\r\n");
  EXPECT_EQ(rec.line("ETag:"), "ETag: W/\"abc\"\r\n");
}

// A 304 the conditional streams make in place of a response that would be
// compressed names the compressed form's validators; one for a response
// that would not be compressed keeps them.
TEST_F(Zfilter, NotModifiedNamesTheCompressedForm) {
  for (const char* type : {"text/html", "image/png"}) {
    SCOPED_TRACE(type);
    reset();
    for (int& v : t->HTCondVerdict) v = -1;
    HTList* tags = HTList_new();
    HTList_append(tags, const_cast<char*>("W/\"v1\""));
    HTRespStream* chain = IfNoneMatchStream_new(tags, ZfilterStream_new(sink, t), t);
    feed(chain,
         std::string("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Type: ") + type + "\r\nContent-Length: 5\r\n\r\n",
         "hello");
    HTList_delete(tags);
    EXPECT_EQ(rec.status, "HTTP/1.1 304 Not modified\r\n");
    EXPECT_EQ(rec.body, "");
    bool compressible = strcmp(type, "text/html") == 0;
    EXPECT_EQ(rec.line("ETag:"), compressible ? "ETag: W/\"v1\"\r\n" : "ETag: \"v1\"\r\n");
    EXPECT_EQ(rec.hasLine("Vary: Accept-Encoding"), compressible);
    EXPECT_FALSE(rec.hasLine("Content-Encoding:"));
  }
}

// The same body in every segmentation, with and without a known length and
// in recover mode, decompresses to itself.
TEST_F(Zfilter, EverySegmentationGivesTheSameBody) {
  std::string body = textBody(300000);
  for (size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>(i * 31);  // less compressible
  for (int recover = 0; recover < 2; ++recover) {
    ASSERT_EQ(ZFILTER_enable(recover, "libz.so.1"), 0);
    for (size_t block : {size_t{1}, size_t{1000}, size_t{40001}, size_t{0}}) {
      if (block == 1 && recover) continue;
      for (bool known : {true, false}) {
        SCOPED_TRACE("recover " + std::to_string(recover) + " block " + std::to_string(block) +
                     (known ? " known" : ""));
        std::string section = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
        if (known) section += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        EXPECT_TRUE(run(section + "\r\n", body, block));
      }
    }
  }
  // An empty body is a valid gzip member too.
  EXPECT_TRUE(run("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n", ""));
}

TEST_F(Zfilter, LongBodiesPassAsTheyAre) {
  ZFILTER_setMaxBody(10000);
  const std::string body = textBody(50000);
  // Known to be too long: never held.
  EXPECT_FALSE(run("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 50000\r\n\r\n", body, 3000));
  EXPECT_EQ(rec.line("Content-Length:"), "Content-Length: 50000\r\n");
  // Of unknown length: held until it passes the limit, then sent as it came.
  EXPECT_FALSE(run("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Mark: 1\r\n\r\n", body, 3000));
  EXPECT_TRUE(rec.hasLine("X-Mark: 1"));
  EXPECT_FALSE(rec.hasLine("Content-Length:"));
  // Up to the limit it is compressed.
  EXPECT_TRUE(run("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", body.substr(0, 10000), 3000));
}

TEST_F(Zfilter, CompressorFailures) {
  const std::string body = textBody(100000);
  const std::string known = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n";
  for (int at : {1, 3}) {
    SCOPED_TRACE(at);
    // Recover mode: the response goes out whole and uncompressed.
    ASSERT_EQ(ZFILTER_enable(1, QEL_ZSHIM), 0);
    int* failAt = shimSymbol("zshim_failAt");
    ASSERT_NE(failAt, nullptr);
    *failAt = at;
    EXPECT_FALSE(run(known, body, 7000));
    EXPECT_EQ(rec.status, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(rec.line("Content-Length:"), "Content-Length: 100000\r\n");
    // Without it nothing held can be sent: the client gets an error reply
    // and never a body without its head or its start.
    ASSERT_EQ(ZFILTER_enable(0, QEL_ZSHIM), 0);
    failAt = shimSymbol("zshim_failAt");
    ASSERT_NE(failAt, nullptr);
    *failAt = at;
    reset();
    HTRespStream* z = ZfilterStream_new(sink, t);
    feed(z, known, body, 7000);
    EXPECT_EQ(rec.heads, 1);
    EXPECT_EQ(rec.status.compare(0, 12, "HTTP/1.1 500"), 0) << rec.status;
    EXPECT_EQ(rec.body.find("line 1 of the page"), std::string::npos);
    EXPECT_EQ(rec.frees, 1);
    *failAt = 0;
  }
}

TEST_F(Zfilter, Messages) {
  const std::string body = textBody(1000);
  const std::string section = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n";
  reset();
  HTRespStream* z = ZfilterStream_new(sink, t);
  int id = 9;
  HTRespStream_message(z, HTMSG_IDENTIFY, &id);
  EXPECT_EQ(id, 0);
  // A filter that changes the body comes first: nothing is compressed.
  HTRespStream_message(z, HTMSG_FILTER_PRESENT, const_cast<char*>("someplugin"));
  feed(z, section, body);
  EXPECT_FALSE(rec.hasLine("Content-Encoding:"));
  EXPECT_FALSE(rec.got(HTMSG_FILTER_PRESENT));

  // The chunked-receive stream's question is answered from the head it
  // gives; while compressing, the cache reader may skip nothing.
  reset();
  z = ZfilterStream_new(sink, t);
  HTCompressQuery q{0, head("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n")};
  HTRespStream_message(z, HTMSG_COMPRESS_QUERY, &q);
  EXPECT_EQ(q.answer, 1);
  HTRespStream_putHeaders(z, head("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"));
  int enabled = 0;
  HTRespStream_message(z, HTMSG_RANGE_ENABLED, &enabled);
  int needed = 0;
  HTRespStream_message(z, HTMSG_INRANGE, &needed);
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(needed, 1);
  EXPECT_FALSE(rec.got(HTMSG_COMPRESS_QUERY) || rec.got(HTMSG_RANGE_ENABLED) || rec.got(HTMSG_INRANGE));
  // An error page after the head was held: the page passes, nothing held.
  HTRespStream_putBlock(z, body.data(), 500);
  HTRespStream_message(z, HTMSG_ERROR, nullptr);
  HTRespStream_putHeaders(z, head("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\n"));
  HTRespStream_putBlock(z, "bad", 3);
  HTRespStream_free(z);
  EXPECT_EQ(rec.heads, 1);
  EXPECT_EQ(rec.status, "HTTP/1.1 502 Bad Gateway\r\n");
  EXPECT_EQ(rec.body, "bad");
}

}  // namespace
