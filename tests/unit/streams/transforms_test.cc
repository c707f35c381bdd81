// The per-client transforms fed block by block: the conditional streams and
// their accumulator, and the range stream (single ranges, multipart bodies,
// 416, If-Range, the cache reader's skip questions, 64-bit offsets).
#include <inttypes.h>

#include <string>
#include <vector>

#include "corvlib/libconfig.h"
#include "server/streams/builders.h"
#include "server/streams/conditional.h"
#include "server/streams/range.h"
#include "stream_fixture.h"

namespace {

// The date as header text and the same instant in seconds must stay in step: the rows derive their
// earlier and later dates by adding to or subtracting from the number, while the responses carry
// the text.
constexpr const char* kLastModified = "Mon, 07 Dec 2026 10:00:00 GMT";
constexpr int64_t kLastModifiedTime = 1796637600;  // kLastModified in seconds

// Fills n bytes with a pattern that depends on the position, so a cut that is off by one shows. As
// 7 and 90 share no factor, the pattern repeats after 90 bytes: offset 0 gives '!', offset 1 '('
// and offset 13 '"' (91 % 90 = 1). The values stay within 33 to 122, so no CR or LF occurs and a
// multipart delimiter cannot turn up inside a part.
std::string bodyOf(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('!' + (i * 7) % 90);
  return b;
}

// Fixture that adds two things to StreamTest: tag lists that live until the end of the test, and
// next(), which lets one test run many rows on the same thread data, request and session.
class Transforms : public StreamTest {
 protected:
  // Builds a tag list for a condition or If-Range stream. The list is also noted in made, so
  // callers pass the result on and do not delete it; it outlives the chain of its row, even across
  // next().
  HTList* tags(const std::vector<const char*>& list) {
    HTList* l = HTList_new();
    for (const char* t : list) HTList_append(l, const_cast<char*>(t));
    made.push_back(l);
    return l;
  }
  // The lists go first, while what the base fixture set up still exists.
  void TearDown() override {
    for (HTList* l : made) HTList_delete(l);
    StreamTest::TearDown();
  }
  // A new response and a fresh set of verdicts and ranges.
  void next() {
    // The rows share t, request and session, so whatever one row changes must be put back here.
    // Without this a verdict, a range list, a PUT method or the HT_KA_CLOSE of a multipart answer
    // would leak into the next row.
    reset();
    // -1 stands for no verdict yet.
    for (int& v : t->HTCondVerdict) v = -1;
    // Makes the next HTRange_add start from no list, not append to the ranges of the row before.
    HTSthd(t)->rq.ranges = nullptr;
    request->method = HT_METHOD_GET;
    session.keepAlive = HT_KA_PERSIST;
  }
  std::vector<HTList*> made;
};

// ---- Conditional streams ----

TEST_F(Transforms, ConditionsGiveTheHttp11Verdicts) {
  struct Row {
    const char* what;
    int method;
    // Seconds, or 0 to leave that condition's stream out of the chain. An empty tag list below
    // does the same for its stream.
    int64_t ims, ius;
    std::vector<const char*> ifMatch, ifNoneMatch;
    // The words NOLM and NOTAG in the status line also steer the test: the loop leaves out the
    // Last-Modified or the ETag line when it finds them.
    const char* response;  // status line and extra lines
    int status;            // expected; 0: the response passes as it came
  };
  const int64_t lm = kLastModifiedTime;
  // Unless a row says otherwise the entity is dated lm and tagged "v1". So If-Modified-Since at lm
  // finds nothing newer and gives 304, while lm - 1 lets the entity through; If-Unmodified-Since
  // turns this round, failing with 412 at lm - 1 and holding at lm. The later rows combine
  // conditions to pin down which one wins.
  std::vector<Row> rows = {
      {"IMS equal to Last-Modified", HT_METHOD_GET, lm, 0, {}, {}, "HTTP/1.1 200 OK\r\n", 304},
      {"IMS one second earlier", HT_METHOD_GET, lm - 1, 0, {}, {}, "HTTP/1.1 200 OK\r\n", 0},
      {"IMS without Last-Modified", HT_METHOD_GET, lm, 0, {}, {}, "HTTP/1.1 200 NOLM\r\n", 0},
      {"IUS before Last-Modified", HT_METHOD_GET, 0, lm - 1, {}, {}, "HTTP/1.1 200 OK\r\n", 412},
      {"IUS at Last-Modified", HT_METHOD_GET, 0, lm, {}, {}, "HTTP/1.1 200 OK\r\n", 0},
      {"IUS without Last-Modified", HT_METHOD_GET, 0, lm - 1, {}, {}, "HTTP/1.1 200 NOLM\r\n", 0},
      {"INM * on GET without ETag", HT_METHOD_GET, 0, 0, {}, {"*"}, "HTTP/1.1 200 NOTAG\r\n", 304},
      {"INM * on PUT", HT_METHOD_PUT, 0, 0, {}, {"*"}, "HTTP/1.1 200 NOTAG\r\n", 412},
      {"INM matching", HT_METHOD_GET, 0, 0, {}, {"\"x\"", "\"v1\""}, "HTTP/1.1 200 OK\r\n", 304},
      {"INM weak against strong", HT_METHOD_HEAD, 0, 0, {}, {"W/\"v1\""}, "HTTP/1.1 200 OK\r\n", 304},
      {"INM other tag", HT_METHOD_GET, 0, 0, {}, {"\"v2\""}, "HTTP/1.1 200 OK\r\n", 0},
      {"If-Match without ETag", HT_METHOD_GET, 0, 0, {"\"v1\""}, {}, "HTTP/1.1 200 NOTAG\r\n", 0},
      {"If-Match matching", HT_METHOD_GET, 0, 0, {"\"v1\""}, {}, "HTTP/1.1 200 OK\r\n", 0},
      {"If-Match weak never matches", HT_METHOD_GET, 0, 0, {"W/\"v1\""}, {}, "HTTP/1.1 200 OK\r\n", 412},
      {"If-Match *", HT_METHOD_GET, 0, 0, {"*"}, {}, "HTTP/1.1 200 OK\r\n", 0},
      {"a 404 passes whatever", HT_METHOD_GET, lm, lm - 1, {"\"no\""}, {"*"}, "HTTP/1.1 404 Not Found\r\n", 0},
      // IMS says not modified, INM does not match: the entity is sent,
      // with a 200 status line.
      {"IMS 304 and INM no match", HT_METHOD_GET, lm, 0, {}, {"\"v2\""}, "HTTP/1.1 200 OK\r\n", 0},
      // A failed If-Match counts even when IMS says modified.
      {"IMS modified and If-Match failed", HT_METHOD_GET, lm - 1, 0, {"\"v2\""}, {}, "HTTP/1.1 200 OK\r\n", 412},
      // If-Match holds: If-Unmodified-Since is not looked at.
      {"If-Match holds over IUS", HT_METHOD_GET, 0, lm - 1, {"\"v1\""}, {}, "HTTP/1.1 200 OK\r\n", 0},
      {"INM on POST with IMS not modified", HT_METHOD_POST, lm, 0, {}, {"\"v1\""}, "HTTP/1.1 200 OK\r\n", 412},
      {"IMS on POST is ignored", HT_METHOD_POST, lm, 0, {}, {}, "HTTP/1.1 200 OK\r\n", 0},
      {"IMS not modified, INM matches", HT_METHOD_GET, lm, 0, {}, {"\"v1\""}, "HTTP/1.1 200 OK\r\n", 304},
  };
  const std::string body = bodyOf(3000);
  for (const Row& row : rows) {
    // The verdict must not depend on how the body is cut: in blocks of 7 the 3000 bytes end with a
    // short block of 4.
    for (size_t block : {size_t{0}, size_t{7}}) {
      SCOPED_TRACE(std::string(row.what) + " block " + std::to_string(block));
      next();
      request->method = row.method;
      // The chain grows from the sink upwards. Each constructor takes the stream below it and
      // returns the new top, so the stream built last sees the response first, and feed must be
      // given the final value of chain.
      HTRespStream* chain = sink;
      if (row.ims) chain = IfModifiedSinceStream_new(row.ims, chain, t);
      if (row.ius) chain = IfUnmodifiedSinceStream_new(row.ius, chain, t);
      if (row.ifMatch.size()) chain = IfMatchStream_new(tags(row.ifMatch), chain, t);
      if (row.ifNoneMatch.size()) chain = IfNoneMatchStream_new(tags(row.ifNoneMatch), chain, t);
      std::string status = row.response;
      std::string section = status;
      if (status.find("NOLM") == std::string::npos) section += std::string("Last-Modified: ") + kLastModified + "\r\n";
      if (status.find("NOTAG") == std::string::npos) section += "ETag: \"v1\"\r\n";
      // The entity headers are here to be removed by a 304 or 412; X-Kept stands for the headers
      // that have to survive either one.
      section += "Content-Type: text/plain\r\nContent-Length: 3000\r\nContent-Language: en\r\nX-Kept: 1\r\n\r\n";
      // Set to the full length beforehand, so that the 0 expected after a verdict proves that the
      // streams changed it.
      t->HTOut.content_length = 3000;
      feed(chain, section, body, block);
      EXPECT_EQ(rec.heads, 1);
      EXPECT_EQ(rec.frees, 1);
      EXPECT_TRUE(rec.hasLine("X-Kept:"));
      // A pass means untouched: even the odd NOLM and NOTAG status lines must arrive as they were
      // sent.
      if (row.status == 0) {
        EXPECT_EQ(rec.status, status);
        EXPECT_EQ(rec.body, body);
        EXPECT_TRUE(rec.hasLine("Content-Length: 3000"));
        continue;
      }
      EXPECT_EQ(rec.status,
                row.status == 304 ? "HTTP/1.1 304 Not modified\r\n" : "HTTP/1.1 412 Precondition Failed\r\n");
      // The status is kept in two places, the head that goes to the sink and the thread's HTOut,
      // and both have to change together.
      EXPECT_EQ(t->HTOut.status, row.status);
      EXPECT_EQ(rec.body, "");
      EXPECT_EQ(t->HTOut.content_length, 0);
      EXPECT_FALSE(rec.hasLine("Content-Type:") || rec.hasLine("Content-Language:"));
      // A 304 has no body by definition; a 412 says that its body is empty.
      EXPECT_EQ(rec.hasLine("Content-Length: 0\r\n"), row.status == 412);
      // The old length must be gone from both answers; a 304 that kept it would fail here.
      EXPECT_EQ(rec.hasLine("Content-Length: 3000"), false);
    }
  }
}

// One accumulator for any number of condition streams; the accumulator
// answers the question and nothing below it hears it; an error page after
// HTMSG_ERROR passes whole even after a 304 verdict.
TEST_F(Transforms, OneAccumulatorAndErrorPages) {
  next();
  // The first condition stream puts an IfAccumStream between itself and the sink. The ones built
  // on top of it must find that one and not add their own.
  HTRespStream* chain = IfModifiedSinceStream_new(kLastModifiedTime, sink, t);
  ASSERT_STREQ(chain->target->cls->name, "IfAccumStream");
  HTRespStream* accum = chain->target;
  chain = IfNoneMatchStream_new(tags({"\"zz\""}), chain, t);
  chain = IfMatchStream_new(tags({"*"}), chain, t);
  EXPECT_STREQ(chain->cls->name, "IfMatchStream");
  // From the top the chain is If-Match, If-None-Match, If-Modified-Since and then the accumulator,
  // three steps down. A second accumulator anywhere in between would break this count.
  EXPECT_EQ(chain->target->target->target, accum);
  // Forgets what the sink recorded while the chain was built, so the checks below see only the two
  // messages sent from here on.
  rec = SinkRecord{};
  int answer = 0;
  // The question travels down through all three condition streams; the accumulator sets the answer
  // to 1 and stops it.
  HTRespStream_message(chain, HTMSG_IFACCUM_QUERY, &answer);
  EXPECT_EQ(answer, 1);
  EXPECT_FALSE(rec.got(HTMSG_IFACCUM_QUERY));
  int id = 5;
  // Nothing in the chain claims this message: the value stays 5, and the sink hears neither this
  // message nor the one before.
  HTRespStream_message(chain, HTMSG_IDENTIFY, &id);
  EXPECT_EQ(id, 5);
  EXPECT_TRUE(rec.messages.empty());

  next();
  chain = IfModifiedSinceStream_new(kLastModifiedTime, sink, t);
  HTRespStream_putHeaders(
      chain, head(std::string("HTTP/1.1 200 OK\r\nLast-Modified: ") + kLastModified + "\r\nContent-Length: 4\r\n\r\n"));
  // The 304 is settled as soon as the head is through, so these four bytes are dropped. The error
  // that follows has to lift that: the second head replaces the first, and the sink ends with
  // "oops!" alone.
  HTRespStream_putBlock(chain, "body", 4);
  EXPECT_EQ(rec.status, "HTTP/1.1 304 Not modified\r\n");
  HTRespStream_message(chain, HTMSG_ERROR, nullptr);
  EXPECT_TRUE(rec.got(HTMSG_ERROR));
  HTRespStream_putHeaders(chain, head("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\n"));
  HTRespStream_putBlock(chain, "oops!", 5);
  HTRespStream_free(chain);
  EXPECT_EQ(rec.status, "HTTP/1.1 500 Internal Server Error\r\n");
  EXPECT_EQ(rec.body, "oops!");
}

// ---- Range stream ----

struct RangeItem {
  // The meaning of the two numbers depends on the kind. A span has both ends, inclusive; an open
  // range has -1 as last; a suffix has 0 as first and the number of bytes wanted as last, so {0,
  // 10} of 1000 bytes means 990-999.
  int64_t first, last;
  int kind;
};

// What a multipart body holds: the parts' Content-Range values and bytes.
struct Part {
  std::string range;
  std::string type;
  std::string bytes;
};

// Splits a multipart body into its parts in the order they were sent. Any malformed spot ends the
// loop early with *closed still false, so callers must check closed as well as the parts. It turns
// true only when the closing delimiter is also the very end of the body.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary, bool* closed) {
  std::vector<Part> parts;
  // The CRLF in front of the dashes belongs to the delimiter, not to the part before it. The body
  // must therefore begin with a CRLF, or the first part is not found.
  const std::string delimiter = "\r\n--" + boundary;
  size_t at = body.find(delimiter);
  *closed = false;
  while (at != std::string::npos) {
    at += delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0) {
      *closed = at + 4 == body.size();
      break;
    }
    if (body.compare(at, 2, "\r\n") != 0) break;
    size_t end = body.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    Part p;
    // Skips the CRLF that ends the delimiter line and keeps the one that ends the last header
    // line, since the lookups below need a CRLF after each value. A part without headers has its
    // blank line right at the delimiter, so end equals at and the result is empty.
    std::string headers = body.substr(at + 2, end - at - 2 + 2);
    size_t cr = headers.find("Content-Range: ");
    // 15 is the length of "Content-Range: ", and 14 below that of "Content-Type: ".
    if (cr != std::string::npos) p.range = headers.substr(cr + 15, headers.find("\r\n", cr) - cr - 15);
    size_t ct = headers.find("Content-Type: ");
    if (ct != std::string::npos) p.type = headers.substr(ct + 14, headers.find("\r\n", ct) - ct - 14);
    size_t next = body.find(delimiter, end + 4);
    if (next == std::string::npos) break;
    p.bytes = body.substr(end + 4, next - end - 4);
    parts.push_back(p);
    // Stays at the start of the delimiter just found, because the top of the loop steps over it
    // and decides whether it is the closing one.
    at = next;
  }
  return parts;
}

TEST_F(Transforms, RangesAreCutFromTheWholeBody) {
  struct Row {
    const char* what;
    std::vector<RangeItem> ranges;
    int64_t length;
    const char* extra;  // response lines besides Content-Length
    int status;         // 0: the response passes whole
    // single range: the Content-Range; multipart: the parts in order
    std::vector<std::pair<int64_t, int64_t>> served;
  };
  // Ranges that merge into one get the plain single range answer: 0-9 and 5-19 become 0-19,
  // without multipart. In "three joined by the last", 5-25 bridges the gap between 0-9 and 20-29
  // and leaves 0-29. A PDF differs in one point: 0-9 and 10-19 only touch and stay two parts,
  // while 0-99 and 50-149 overlap and are joined.
  std::vector<Row> rows = {
      {"0-99 of 1000", {{0, 99, HT_RANGE_SPAN}}, 1000, "", 206, {{0, 99}}},
      {"suffix longer than the body", {{0, 100, HT_RANGE_SUFFIX}}, 50, "", 206, {{0, 49}}},
      {"suffix", {{0, 10, HT_RANGE_SUFFIX}}, 1000, "", 206, {{990, 999}}},
      {"open end", {{995, -1, HT_RANGE_FROM}}, 1000, "", 206, {{995, 999}}},
      {"last clamped", {{900, 5000, HT_RANGE_SPAN}}, 1000, "", 206, {{900, 999}}},
      {"beyond the end", {{2000, -1, HT_RANGE_FROM}}, 1000, "", 416, {}},
      {"overlapping ones merge", {{0, 9, HT_RANGE_SPAN}, {5, 19, HT_RANGE_SPAN}}, 1000, "", 206, {{0, 19}}},
      {"adjacent ones merge", {{0, 9, HT_RANGE_SPAN}, {10, 19, HT_RANGE_SPAN}}, 1000, "", 206, {{0, 19}}},
      {"three joined by the last",
       {{0, 9, HT_RANGE_SPAN}, {20, 29, HT_RANGE_SPAN}, {5, 25, HT_RANGE_SPAN}},
       1000,
       "",
       206,
       {{0, 29}}},
      {"apart, in order",
       {{0, 9, HT_RANGE_SPAN}, {20, 29, HT_RANGE_SPAN}, {-0, 5, HT_RANGE_SUFFIX}},
       1000,
       "",
       206,
       {{0, 9}, {20, 29}, {995, 999}}},
      {"out of order, by position",
       {{500, 599, HT_RANGE_SPAN}, {0, 99, HT_RANGE_SPAN}},
       1000,
       "",
       206,
       {{0, 99}, {500, 599}}},
      {"unsatisfiable one dropped", {{0, 9, HT_RANGE_SPAN}, {5000, 5001, HT_RANGE_SPAN}}, 1000, "", 206, {{0, 9}}},
      {"pdf: adjacent stay apart",
       {{0, 9, HT_RANGE_SPAN}, {10, 19, HT_RANGE_SPAN}},
       1000,
       "Content-Type: application/pdf\r\n",
       206,
       {{0, 9}, {10, 19}}},
      {"pdf: overlapping are joined",
       {{0, 99, HT_RANGE_SPAN}, {50, 149, HT_RANGE_SPAN}},
       1000,
       "Content-Type: application/pdf\r\n",
       206,
       {{0, 149}}},
      {"origin already partial", {{0, 9, HT_RANGE_SPAN}}, 1000, "Content-Range: bytes 0-999/2000\r\n", 0, {}},
      {"multipart 200 is a whole body",
       {{0, 9, HT_RANGE_SPAN}},
       1000,
       "Content-Type: multipart/mixed; boundary=x\r\n",
       206,
       {{0, 9}}},
  };
  for (const Row& row : rows) {
    // One byte blocks put every range edge on a block edge; with 64 an edge falls inside a block,
    // as for 0-99, which ends within the second one.
    for (size_t block : {size_t{0}, size_t{1}, size_t{64}}) {
      SCOPED_TRACE(std::string(row.what) + " block " + std::to_string(block));
      next();
      for (const RangeItem& r : row.ranges) HTRange_add(r.first, r.last, r.kind, t);
      // The ranges reach the stream through t, not as arguments. The 0 and nullptr are the
      // If-Range date and tag list, here none.
      HTRespStream* chain = RangeStream_new(sink, 0, nullptr, t);
      const std::string body = bodyOf(static_cast<size_t>(row.length));
      std::string section = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(row.length) + "\r\n" + row.extra;
      if (!strstr(row.extra, "Content-Type")) section += "Content-Type: text/plain\r\n";
      // The head asks for a lasting connection, so that the multipart rows show the stream
      // replacing it with close.
      section += "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n\r\n";
      t->HTOut.status = 200;
      feed(chain, section, body, block);
      EXPECT_EQ(rec.heads, 1);
      EXPECT_EQ(rec.frees, 1);
      if (row.status == 0) {
        EXPECT_EQ(rec.status, "HTTP/1.1 200 OK\r\n");
        EXPECT_EQ(rec.body, body);
        continue;
      }
      if (row.status == 416) {
        EXPECT_EQ(rec.status, "HTTP/1.1 416 Requested range not satisfiable\r\n");
        EXPECT_EQ(rec.line("Content-Range:"), "Content-Range: bytes */" + std::to_string(row.length) + "\r\n");
        EXPECT_EQ(rec.line("Content-Length:"), "Content-Length: 0\r\n");
        EXPECT_EQ(rec.body, "");
        continue;
      }
      EXPECT_EQ(rec.status, "HTTP/1.1 206 Partial Content\r\n");
      EXPECT_EQ(t->HTOut.status, 206);
      // Counts only the bytes of the ranges, not the delimiters and part headers: 0-9, 20-29 and
      // 995-999 give 10 + 10 + 5 = 25.
      int64_t total = 0;
      for (auto [a, b] : row.served) total += b - a + 1;
      EXPECT_EQ(t->HTOut.content_length, total);
      if (row.served.size() == 1) {
        auto [a, b] = row.served[0];
        char cr[96];
        snprintf(cr, sizeof cr, "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", a, b, row.length);
        EXPECT_EQ(rec.line("Content-Range:"), cr);
        EXPECT_EQ(rec.line("Content-Length:"), "Content-Length: " + std::to_string(b - a + 1) + "\r\n");
        EXPECT_EQ(rec.body, body.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
        // The length of a single range is known, so the connection can stay open, unlike in the
        // multipart case below.
        EXPECT_EQ(session.keepAlive, HT_KA_PERSIST);
        continue;
      }
      // Multipart: no length, the connection ends, parts by position.
      EXPECT_FALSE(rec.hasLine("Content-Length:"));
      EXPECT_EQ(rec.line("Connection:"), "Connection: close\r\n");
      EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
      std::string type = rec.line("Content-Type:");
      bool pdf = strstr(row.extra, "pdf") != nullptr;
      // A PDF gets the x- form of the multipart type; other types get the standard one.
      std::string prefix =
          pdf ? "Content-Type: multipart/x-byteranges; boundary=" : "Content-Type: multipart/byteranges; boundary=";
      ASSERT_EQ(type.compare(0, prefix.size(), prefix), 0) << type;
      // rec.line gives the whole header line, so its final CRLF is cut off too. Left on, the
      // boundary would match no delimiter.
      std::string boundary = type.substr(prefix.size(), type.size() - prefix.size() - 2);
      EXPECT_GE(boundary.size(), 32u);
      bool closed = false;
      std::vector<Part> parts = parseMultipart(rec.body, boundary, &closed);
      EXPECT_TRUE(closed);
      ASSERT_EQ(parts.size(), row.served.size());
      for (size_t i = 0; i < parts.size(); ++i) {
        auto [a, b] = row.served[i];
        EXPECT_EQ(parts[i].range,
                  "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(row.length));
        // The response's own Content-Type now names the multipart format, so the type of the
        // entity has to move into each part.
        EXPECT_EQ(parts[i].type, pdf ? "application/pdf" : "text/plain");
        EXPECT_EQ(parts[i].bytes, body.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)));
      }
    }
  }
}

// Responses the stream leaves whole, and If-Range.
TEST_F(Transforms, RangesStandOnlyWhenTheyCan) {
  struct Row {
    const char* what;
    const char* section;
    int64_t ifRangeDate;
    std::vector<const char*> ifRangeTags;
    bool cut;
  };
  const std::string lm = std::string("Last-Modified: ") + kLastModified + "\r\n";
  // The rows keep pointers into this string and into weakTag, so both must stay alive and
  // unchanged for as long as rows is used.
  std::string withValidators = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nETag: \"v1\"\r\n" + lm + "\r\n";
  std::string weakTag = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nETag: W/\"v1\"\r\n\r\n";
  // If-Range is strict. The date has to equal Last-Modified, and one a minute later fails just
  // like an earlier one; a weak tag fails even against the identical weak tag. A failed If-Range
  // is no error: the client gets the whole body with a 200.
  std::vector<Row> rows = {
      {"no Content-Length", "HTTP/1.1 200 OK\r\n\r\n", 0, {}, false},
      {"a 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n", 0, {}, false},
      {"an origin 206", "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n", 0, {}, false},
      {"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", 0, {}, false},
      {"If-Range tag matches", withValidators.c_str(), 0, {"\"v1\""}, true},
      {"If-Range other tag", withValidators.c_str(), 0, {"\"v2\""}, false},
      {"If-Range weak tag", weakTag.c_str(), 0, {"W/\"v1\""}, false},
      {"If-Range date equal", withValidators.c_str(), kLastModifiedTime, {}, true},
      {"If-Range date later", withValidators.c_str(), kLastModifiedTime + 60, {}, false},
      {"If-Range date earlier", withValidators.c_str(), kLastModifiedTime - 60, {}, false},
      {"If-Range date, no Last-Modified", weakTag.c_str(), kLastModifiedTime, {}, false},
  };
  const std::string body = bodyOf(100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    next();
    HTRange_add(10, 19, HT_RANGE_SPAN, t);
    HTList* list = row.ifRangeTags.size() ? tags(row.ifRangeTags) : nullptr;
    HTRespStream* chain = RangeStream_new(sink, row.ifRangeDate, list, t);
    std::string section = row.section;
    // With blocks of 9 the range 10-19 begins inside the second block (9-17) and ends inside the
    // third (18-26).
    feed(chain, section, body, 9);
    if (row.cut) {
      EXPECT_EQ(rec.status, "HTTP/1.1 206 Partial Content\r\n");
      EXPECT_EQ(rec.body, body.substr(10, 10));
    } else {
      EXPECT_EQ(rec.status, section.substr(0, section.find("\r\n") + 2));
      EXPECT_EQ(rec.body, body);
    }
  }
  // A range beyond the end with an If-Range that fails gets the whole body,
  // not a 416.
  next();
  // Shows the order of the two decisions: If-Range is judged before the ranges are held against
  // the length of 100.
  HTRange_add(500, 600, HT_RANGE_SPAN, t);
  feed(RangeStream_new(sink, 0, tags({"\"v2\""}), t), withValidators, body);
  EXPECT_EQ(rec.status, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(rec.body, body);
  // Told to pass through (the origin was asked for the range itself).
  next();
  HTRange_add(0, 9, HT_RANGE_SPAN, t);
  HTRespStream* chain = RangeStream_new(sink, 0, nullptr, t);
  // Must come before the head, where the stream decides whether to cut. The stream keeps the
  // message to itself, and the whole body passes although 0-9 would fit.
  HTRespStream_message(chain, HTMSG_RANGE_PASSTHROUGH, nullptr);
  EXPECT_FALSE(rec.got(HTMSG_RANGE_PASSTHROUGH));
  feed(chain, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", body);
  EXPECT_EQ(rec.body, body);
}

// The cache reader's questions, on a body far beyond 32-bit offsets: the
// blocks outside the ranges may be skipped, and what is sent is exact.
TEST_F(Transforms, LargeBodiesAndTheSkipQuestions) {
  const int64_t length = 5'000'000'000;
  // At 1 MiB, 2^32 is exactly the start of block 4096, and the last of the 4769 blocks is a short
  // one.
  const int block = 1 << 20;
  std::string data(static_cast<size_t>(block), 'x');
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode == 0 ? "one range" : "two ranges");
    next();
    HTRange_add(0, 5, HT_RANGE_SUFFIX, t);
    // Eleven bytes on both sides of 2^32 (4294967296), so an offset kept in 32 bits would wrap in
    // the middle of the range. It is added after the suffix but lies before it, so the parts also
    // have to be sorted.
    if (mode == 1) HTRange_add(4'294'967'290, 4'294'967'300, HT_RANGE_SPAN, t);
    HTRespStream* chain = RangeStream_new(sink, 0, nullptr, t);
    int enabled = 0;
    // Until the head has been seen the stream cannot know whether it will cut, so it leaves the 0
    // as it is.
    HTRespStream_message(chain, HTMSG_RANGE_ENABLED, &enabled);
    EXPECT_EQ(enabled, 0) << "undecided";
    HTRespStream_putHeaders(chain, head("HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n"));
    HTRespStream_message(chain, HTMSG_RANGE_ENABLED, &enabled);
    EXPECT_EQ(enabled, 1);
    if (mode == 0) {
      EXPECT_EQ(rec.line("Content-Range:"), "Content-Range: bytes 4999999995-4999999999/5000000000\r\n");
    }
    int needed = 0;
    for (int64_t at = 0; at < length; at += block) {
      int n = static_cast<int>(std::min<int64_t>(block, length - at));
      // The question takes the size of the block about to come and is answered in the same
      // variable, 0 if no byte of it is needed. It has to be asked before the block is put, since
      // the stream judges it from its current position.
      int io = n;
      HTRespStream_message(chain, HTMSG_INRANGE, &io);
      needed += io;
      // A skipped block is still passed, with bytes that do not matter.
      for (int i = 0; i < n; i += 1 << 16)
        data[static_cast<size_t>(i)] = io ? static_cast<char>('a' + (at + i) % 26) : '?';
      // Only needed blocks are filled in full, which spares writing five billion bytes. The letter
      // comes from the absolute offset; a block starts 22 letters on from the one before (2^20 %
      // 26), so bytes left from another block would not match.
      if (io) {
        for (int i = 0; i < n; ++i) data[static_cast<size_t>(i)] = static_cast<char>('a' + (at + i) % 26);
      }
      HTRespStream_putBlock(chain, data.data(), n);
    }
    HTRespStream_free(chain);
    // The last five bytes lie in the final block, which makes one. The range across 2^32 adds
    // blocks 4095 and 4096, which makes three. The sum also requires the answer for a needed block
    // to be exactly 1.
    EXPECT_EQ(needed, mode == 0 ? 1 : 3);  // the second range spans two blocks
    int io = 100;
    HTRespStream_message(chain, HTMSG_INRANGE, &io);
    EXPECT_EQ(io, 0) << "done";
    // Rebuilds the bytes of an inclusive range from their offsets alone, as the body is never held
    // in full.
    auto expect = [&](int64_t a, int64_t b) {
      std::string s;
      for (int64_t i = a; i <= b; ++i) s.push_back(static_cast<char>('a' + i % 26));
      return s;
    };
    if (mode == 0) {
      EXPECT_EQ(rec.body, expect(4'999'999'995, 4'999'999'999));
      EXPECT_EQ(t->HTOut.content_length, 5);
    } else {
      // The response had no Content-Type, so the blank line follows Content-Range directly. The
      // delimiter start after the bytes proves that the part ends where it should.
      EXPECT_NE(rec.body.find("Content-Range: bytes 4294967290-4294967300/5000000000\r\n\r\n" +
                              expect(4'294'967'290, 4'294'967'300) + "\r\n--"),
                std::string::npos);
      EXPECT_NE(rec.body.find("Content-Range: bytes 4999999995-4999999999/5000000000\r\n\r\n" +
                              expect(4'999'999'995, 4'999'999'999) + "\r\n--"),
                std::string::npos);
      // 11 bytes of the span and 5 of the suffix.
      EXPECT_EQ(t->HTOut.content_length, 16);
    }
  }
}

TEST_F(Transforms, ResolvingTheRangeList) {
  next();
  HTRange_add(0, 9, HT_RANGE_SPAN, t);
  HTRange_add(5000, -1, HT_RANGE_FROM, t);
  HTRange_add(0, 20, HT_RANGE_SUFFIX, t);
  // Resolving rewrites the list in place for a body of 100 bytes: 0-9 stays, the range from 5000
  // is taken out, and the suffix of 20 becomes 80-99.
  EXPECT_EQ(HTRange_resolve(100, 1, t), HT_RANGES_ORDERED);
  auto* list = static_cast<HTRangeList*>(HTSthd(t)->rq.ranges);
  ASSERT_EQ(list->count, 2);
  EXPECT_EQ(list->head->first, 0);
  EXPECT_EQ(list->head->last, 9);
  EXPECT_EQ(list->tail->first, 80);
  EXPECT_EQ(list->tail->last, 99);

  next();
  HTRange_add(5000, -1, HT_RANGE_FROM, t);
  // A list whose ranges all lie beyond the end is told apart from one with no ranges at all,
  // below: the first leads to a 416, the second leaves the body whole.
  EXPECT_EQ(HTRange_resolve(100, 1, t), HT_RANGES_NONE_FITS);
  next();
  HTRange_newList(t);
  EXPECT_EQ(HTRange_resolve(100, 1, t), HT_RANGES_EMPTY);
  // More parts than one response serves: the whole body.
  next();
  // Runs one past the limit. The ranges are two bytes long and start ten apart, so none can merge
  // and bring the count back down.
  for (int i = 0; i <= kHTRangeMaxParts; ++i) HTRange_add(i * 10, i * 10 + 1, HT_RANGE_SPAN, t);
  EXPECT_EQ(HTRange_resolve(10000, 1, t), HT_RANGES_EMPTY);
}

// A range far into a large document marks the request, so that its
// response is not cached (limit in kilobytes; an open range counts from two
// thirds of it).
TEST_F(Transforms, RangesIntoLargeDocumentsAreMarked) {
  // Lends the thread the runtime settings of the configuration, as HTRange_parse looks up the
  // limit there. The pointer is taken away again at the end of the test.
  t->runtimeConfig = &cfg->libConfig->runtime;
  struct Row {
    const char* item;
    int limit;
    bool marked;
  };
  // With a limit of 100, byte 102400 is still at 100 KB and passes, while 103424 is 101 KB and is
  // marked; a suffix of that many bytes counts alike. For open ranges two thirds of 100 is 66:
  // byte 68607 lies in kilobyte 66, and 68608 begins kilobyte 67. A limit of 0 switches the
  // marking off, however far the range goes.
  std::vector<Row> rows = {
      {"bytes=0-99", 100, false},      {"bytes=0-102400", 100, false}, {"bytes=0-103424", 100, true},
      {"bytes=-103424", 100, true},    {"bytes=68607-", 100, false},   {"bytes=68608-", 100, true},
      {"bytes=0-999999999", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    // The rows share t, so a mark left by the row before would make an unmarked row fail.
    t->HTRangeLargeDoc = 0;
    t->runtimeConfig->largeDocumentLimit = row.limit;
    int64_t first, last;
    int kind;
    // A marked range still parses with success; the mark is a side effect on t and does not refuse
    // the range.
    ASSERT_TRUE(HTRange_parse(row.item, &first, &last, &kind, t));
    EXPECT_EQ(t->HTRangeLargeDoc != 0, row.marked);
  }
  t->runtimeConfig = nullptr;
}

}  // namespace
