// Rqst end to end over a socket pair: request lines, header marks, the
// connection's keep-alive decision, cache controls, preconditions, strict
// framing headers, loop tags, limits and hard caps.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "corvlib/accept.h"
#include "corvlib/list.h"
#include "corvlib/methods.h"
#include "corvlib/respheader.h"
#include "corvlib/socket.h"
#include "corvlib/token.h"
#include "rqst_fixture.h"
#include "server/streams/range.h"
#include "server/utils/instance_tag.h"

namespace {

// Short names for the four HTHBUF bits, so that the expected marks of a header can be written as a
// union such as C | P | R in the tables below.
constexpr unsigned F = HTHBUF_FORWARD, C = HTHBUF_CGI, P = HTHBUF_PLUGIN, R = HTHBUF_CONDITIONAL;

// Keeps null apart from an empty string, so a test can tell "not set" from "set to nothing". It
// also lets both sides of a comparison be null, since building a std::string from a null pointer
// is undefined.
std::string str(const char* s) { return s ? s : "<null>"; }

// The "from" types of a conversion list with their q values.
std::string conversions(const HTList* list) {
  std::string out;
  // The walk moves this local cursor and leaves the list as it is; the cast is there because the
  // iterator takes the address of a non-const pointer.
  HTList* cur = const_cast<HTList*>(list);
  while (auto* c = static_cast<HTConversion*>(HTList_nextObject(&cur))) {
    if (!out.empty()) out += ",";
    char q[32];
    // %g writes the shortest form, so 1 gives "1", 0.7 gives "0.7" and 0.00001 gives "1e-05",
    // which is how the expected strings below spell the lowest quality.
    snprintf(q, sizeof q, "%g", c->quality.q);
    out += std::string(c->from) + "@" + q;
  }
  return out;
}

// Joins the C strings of a list with single spaces in list order, so one comparison checks
// content, order and count together.
std::string texts(const HTList* list) {
  std::string out;
  HTList* cur = const_cast<HTList*>(list);
  while (auto* s = static_cast<const char*>(HTList_nextObject(&cur))) {
    if (!out.empty()) out += " ";
    out += s;
  }
  return out;
}

// The engine's part of the thread record carries two eye-catchers, the
// second behind most of its fields: an overrun of either, or of the
// runtime's record itself, ends the process at the next fetch.
TEST_F(RqstTest, AnOverwrittenThreadRecordEndsTheProcessAtItsNextFetch) {
  // In this style the death test child runs the test binary anew instead of going on from a bare
  // fork. The child therefore builds its own records, perhaps at other addresses, and the messages
  // match the address by pattern.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  STHD* s = sthd();
  ASSERT_NE(s, nullptr);
  struct Case {
    // The byte to spoil. The rows take the first, ninth and fourth byte of their marks, so a check
    // that looked at the start of a mark alone would not pass.
    char* byte;
    const char* message;
  } cases[] = {
      {&s->eye1[0], "Fatal: bad mark of STHD at 0x[0-9a-f]+: first eye-catcher overwritten"},
      {&s->eye2[8], "Fatal: bad mark of STHD at 0x[0-9a-f]+: second eye-catcher overwritten"},
      {&t->eye[3], "Fatal: bad mark of LTHD at 0x[0-9a-f]+: eye-catcher overwritten"},
  };
  for (const Case& c : cases) {
    // The write happens in the child process. The parent's records stay whole, so each row meets
    // exactly one spoiled mark and its message can name which one it was.
    EXPECT_DEATH(
        {
          *c.byte = '#';
          HTSthd(t);
        },
        c.message);
  }
  EXPECT_EQ(sthd(), s);  // the parent's records are whole
}

TEST_F(RqstTest, RequestLines) {
  // One row for each form of request line. A line without a protocol, or with a word in its place
  // that is not HTTP, counts as version 0.9, while extra words before a real protocol are refused.
  // The last row gives its length of 20 because the text holds a NUL, and a plain C string would
  // end at "GET /".
  struct Case {
    std::string bytes;
    int method;
    const char* arg;
    int major, minor;
    const char* host;  // HTReqHost
    // 0 means accepted. For a refused row the loop checks the refusal and leaves the other columns
    // unread, so their values there are fillers.
    int status;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", HT_METHOD_GET, "/", 1, 0, "0.0.0.0", 0},
      {"HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", HT_METHOD_HEAD, "/x", 1, 1, "h", 0},
      {"\r\n\r\nPOST /p HTTP/1.1\r\nHost: h\r\n\r\n", HT_METHOD_POST, "/p", 1, 1, "h", 0},
      {"GET http://u:pw@Example.COM:8080/a HTTP/1.1\r\nHost: other\r\n\r\n", HT_METHOD_GET,
       "http://u:pw@Example.COM:8080/a", 1, 1, "Example.COM", 0},
      {"FROB / HTTP/1.1\r\nHost: h\r\n\r\n", HT_METHOD_UNKNOWN, "/", 1, 1, "h", 0},
      {"GET\r\n", HT_METHOD_GET, nullptr, 0, 9, "0.0.0.0", 0},
      {"GET / FOO/1.0\r\n", HT_METHOD_GET, "/", 0, 9, "0.0.0.0", 0},
      {"GET /a b HTTP/1.1\r\n\r\n", HT_METHOD_GET, "/a", 0, 9, nullptr, 400},
      {std::string("GET /\0x HTTP/1.1\r\n\r\n", 20), 0, nullptr, 0, 9, nullptr, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A refused request still comes back as an object, with the refusal in its status and flags. A
    // null result is kept for input that ends before a request line does.
    ASSERT_NE(parse(c.bytes), nullptr);
    EXPECT_EQ(t->HTOut.status, c.status);
    if (c.status) {
      EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
      EXPECT_EQ(t->HTErrorInfo, HT_ERRINFO_BAD_REQUEST);
      EXPECT_TRUE(req->refused);
      // This skips the session reset at the end of the loop, so a row placed after a refused one
      // would start with HT_KA_CLOSE. Rows that are accepted belong before the refused ones.
      continue;
    }
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->methodReceived, c.method);
    // Both sides go through str() because the bare "GET" row has no argument and expects a null
    // pointer here.
    EXPECT_EQ(str(t->HTReqArg), str(c.arg));
    EXPECT_EQ(str(t->HTReqArgAsSent), str(c.arg));
    EXPECT_EQ(t->HTClientProtocolMajor, c.major);
    EXPECT_EQ(t->HTClientProtocolMinor, c.minor);
    EXPECT_EQ(str(t->HTReqHost), str(c.host));
    EXPECT_EQ(t->HTReason, 0);
    session = SessionInfo{};
  }
}

TEST_F(RqstTest, EndOfInputGivesNothing) {
  // Nothing at all, blank lines alone, and a request line cut off before its line end. In each
  // case the peer is gone without having asked for anything, so there is no request and no error
  // status either.
  for (const char* bytes : {"", "\r\n\r\n\n", "GET / HT"}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(parse(bytes), nullptr);
    EXPECT_EQ(sthd()->rq.request, nullptr);
    EXPECT_EQ(t->HTOut.status, 0);
  }
}

TEST_F(RqstTest, NoProtocolReadsNoHeaders) {
  ASSERT_NE(parse("GET /\r\nHost: h\r\n\r\n"), nullptr);
  // With no headers to read, the accepted types are this fixed pair, both at 0.7.
  EXPECT_EQ(conversions(req->conversions), "application/octet-stream@0.7,www/source@0.7");
  EXPECT_EQ(t->HTHbuf.count, 0);
  // The header line is still waiting on the connection, which shows that parsing stopped right
  // after the request line instead of reading the line and dropping it.
  EXPECT_EQ(nextLine(), "Host: h");
  // A missing protocol is kept as an empty string, not as null.
  EXPECT_EQ(str(t->HTClientProtocol), "");
}

TEST_F(RqstTest, ProxiedArgumentsGetTheirSchemeLowerCased) {
  HTRqstSettings s;
  s.proxying = 1;
  s.acceptHack = 1;
  HTRqst_setSettings(&s);
  ASSERT_NE(parse(request11("Host: h\r\n", "GET HTTP://Example.COM/A HTTP/1.1")), nullptr);
  // The scheme alone changes case; host and path keep theirs. The argument as sent is held
  // separately, so the rewriting must not touch that copy.
  EXPECT_EQ(str(t->HTReqArg), "http://Example.COM/A");
  EXPECT_EQ(str(t->HTReqArgAsSent), "HTTP://Example.COM/A");
  // The proxy accepts anything; the text defaults of AcceptHack stay out.
  EXPECT_EQ(conversions(req->conversions), "*/*@1,*/*@1e-05");

  // Neither a path nor a URL: left alone, and AcceptHack adds its defaults.
  ASSERT_NE(parse(request11("Host: h\r\n", "OPTIONS * HTTP/1.1")), nullptr);
  EXPECT_EQ(str(t->HTReqArg), "*");
  EXPECT_EQ(conversions(req->conversions), "text/x-ssi-html@1,text/html@0.1,text/plain@0.1,*/*@1e-05");
}

// Each row sends one header after a fixed Host line and checks the marks its stored line gets.
// Lines about a single connection lose F, body headers such as Content-Length lose C, and the
// conditional and range headers gain R in place of F.
TEST_F(RqstTest, HeaderMarks) {
  struct Case {
    const char* line;
    const char* name;
    unsigned marks;
    // Changes the fresh settings of a row before they are installed; null means the defaults. Rows
    // that repeat a header show how one setting turns its F bit on or off.
    std::function<void(HTRqstSettings&)> configure;
  } cases[] = {
      {"Accept: text/html", "Accept", F | C | P, nullptr},
      {"X-Custom: 1", "X-Custom", F | C | P, nullptr},
      {"Authorization: Basic eA==", "Authorization", F | C | P, nullptr},
      {"Connection: close", "Connection", C | P, nullptr},
      {"Keep-Alive: 300", "Keep-Alive", C | P, nullptr},
      {"Upgrade: h2c", "Upgrade", C | P, nullptr},
      {"TE: trailers", "TE", C | P, nullptr},
      {"Host: h", "Host", C | P, nullptr},
      {"User-Agent: ua", "User-Agent", C | P, nullptr},
      {"Via: 1.0 a", "Via", C | P, nullptr},
      {"Max-Forwards: 3", "Max-Forwards", C | P, nullptr},
      {"If-Modified-Since: x", "If-Modified-Since", C | P, nullptr},
      {"Proxy-Connection: keep-alive", "Proxy-Connection", C | P, nullptr},
      {"$JXRA: 10.0.0.1", "$JXRA", C | P, nullptr},
      {"Content-Length: 0", "Content-Length", F | P, nullptr},
      {"Content-Range: bytes 0-1/2", "Content-Range", F | P, nullptr},
      {"Content-Type: text/plain", "Content-Type", P, nullptr},
      {"If-Match: \"a\"", "If-Match", C | P | R, nullptr},
      {"If-None-Match: \"a\"", "If-None-Match", C | P | R, nullptr},
      {"If-Unmodified-Since: x", "If-Unmodified-Since", C | P | R, nullptr},
      {"If-Range: \"a\"", "If-Range", C | P | R, nullptr},
      {"Range: bytes=0-1", "Range", C | P | R, nullptr},
      {"Request-Range: bytes=0-1", "Request-Range", C | P | R, nullptr},
      {"Proxy-Authorization: Basic eA==", "Proxy-Authorization", C | P, nullptr},
      {"Proxy-Authorization: Basic eA==", "Proxy-Authorization", F | C | P,
       [](HTRqstSettings& s) { s.forwardProxyAuthHeader = 1; }},
      {"From: a@b", "From", F | C | P, nullptr},
      {"From: a@b", "From", C | P, [](HTRqstSettings& s) { s.proxyFrom = "me@here"; }},
      // The configuration's NoProxyHeader list stops a header when proxying.
      {"X-Secret: 1", "X-Secret", C | P,
       [](HTRqstSettings& s) {
         // The settings carry just a pointer to this list, and they stay installed after the
         // lambda returns. Being static, the list is built once and outlives each parse that may
         // look at it.
         static HTList* list = [] {
           HTList* l = HTList_new();
           HTList_append(l, const_cast<char*>("X-Secret"));
           return l;
         }();
         s.proxying = 1;
         s.noProxyHeaders = list;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // New settings for each row, so that a change made by one row's function does not reach the
    // rows after it.
    HTRqstSettings s;
    if (c.configure) c.configure(s);
    HTRqst_setSettings(&s);
    ASSERT_NE(parse(request11(std::string("Host: h\r\n") + c.line + "\r\n")), nullptr);
    EXPECT_EQ(t->HTOut.status, 0);
    int n = strcmp(c.name, "Host") == 0 ? 1 : 0;  // the first Host line is the fixture's
    EXPECT_EQ(marks(c.name, n), static_cast<int>(c.marks));
  }
}

TEST_F(RqstTest, MalformedHeaderLinesEndTheSection) {
  // A space or a tab inside the name, no colon, an empty name, and a line that starts with a
  // space. The last is refused as well; it is not joined to the header before it.
  for (const char* line : {"Bad Name: x", "NoColon", ": empty name", " folded: x", "Tab\tName: x"}) {
    SCOPED_TRACE(line);
    ASSERT_NE(parse(request11(std::string("A: 1\r\n") + line + "\r\nAfter: 2\r\n")), nullptr);
    EXPECT_EQ(t->HTOut.status, 400);
    EXPECT_EQ(t->HTErrorInfo, HT_ERRINFO_BAD_REQUEST);
    EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
    // The bad line ends the reading of headers, so the line after it is not in the buffer. The
    // next check finds it unread on the connection.
    EXPECT_EQ(HTHbuf_findNth("After", 0, t), nullptr);
    EXPECT_EQ(nextLine(), "After: 2");
    session = SessionInfo{};
  }
  // A CR or NUL inside a header line.
  ASSERT_NE(parse(request11(std::string("A: 1\rB: 2\r\n"))), nullptr);
  // A lone CR is no line end. Taking it for one would turn the rest of the line into a header of
  // its own.
  EXPECT_EQ(t->HTOut.status, 400);
}

TEST_F(RqstTest, KeepAliveDecisions) {
  // The states are 1 for persistent, 0 for not persistent and -1 for refused. Plain HTTP/1.1 and
  // 1.2 become persistent when proxyPersistence is on, while 1.0 has to ask. "close" wins over
  // "keep-alive" in the same list, and Proxy-Connection with persistence off turns the connection
  // down with -1.
  struct Case {
    const char* line;
    const char* headers;
    int proxyPersistence;
    int before;  // keep-alive when the request starts
    int after;
  } cases[] = {
      {"GET / HTTP/1.1", "", 1, 0, 1},
      {"GET / HTTP/1.1", "", 0, 0, 0},
      {"GET / HTTP/1.2", "", 1, 0, 1},
      {"GET / HTTP/2.0", "", 1, 0, 0},
      {"GET / HTTP/1.0", "", 1, 1, 0},
      {"GET / HTTP/1.0", "Connection: Keep-Alive\r\n", 0, 0, 1},
      {"GET / HTTP/1.1", "Connection: close\r\n", 1, 1, -1},
      {"GET / HTTP/1.1", "Connection: keep-alive, close\r\n", 1, 0, -1},
      // A connection already refused stays refused.
      {"GET / HTTP/1.1", "Connection: keep-alive\r\n", 1, -1, -1},
      {"GET / HTTP/1.0", "Proxy-Connection: keep-alive\r\n", 1, 0, 1},
      {"GET / HTTP/1.1", "Proxy-Connection: Keep-Alive\r\n", 0, 0, -1},
      {"GET /", "", 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " | " + c.headers);
    HTRqstSettings s;
    s.proxyPersistence = c.proxyPersistence;
    HTRqst_setSettings(&s);
    session = SessionInfo{};
    session.keepAlive = c.before;
    if (c.before == 1) HTConn_persistentUp();  // as the session does for a persistent connection
    // Taken after the step up above, so the baseline already holds the connection when the row
    // starts as persistent.
    int counted = HTConn_countPersistent();
    // A line that ends in "/" has no protocol and is sent alone, because no headers are read after
    // it. The other rows end in a version digit and get a Host line and their own headers.
    std::string bytes = c.line[strlen(c.line) - 1] == '/' ? std::string(c.line) + "\r\n"
                                                          : request11(std::string("Host: h\r\n") + c.headers, c.line);
    ASSERT_NE(parse(bytes), nullptr);
    EXPECT_EQ(session.keepAlive, c.after);
    // Every step up or down is counted once.
    int expect = counted + (c.after == 1 ? 1 : 0) - (c.before == 1 ? 1 : 0);
    EXPECT_EQ(HTConn_countPersistent(), expect);
    // Gives back the step that parsing took, so the shared counter does not carry this connection
    // into later rows or tests.
    if (c.after == 1) HTConn_persistentDown();
  }
}

TEST_F(RqstTest, ConnectionNamedHeadersAreNotForwarded) {
  // X-Hop comes once before the Connection line that names it and once after, the second time in
  // lower case. X-Hopper merely starts with the same letters and must not be caught.
  ASSERT_NE(parse(request11("Host: h\r\nX-Hop: 1\r\nConnection: keep-alive, X-Hop\r\n"
                            "x-hop: 2\r\nX-Hopper: 3\r\n")),
            nullptr);
  // The named headers are gathered apart from keep-alive, which is a wish about the connection and
  // not the name of a header.
  EXPECT_EQ(texts(core()->connTokens), "X-Hop");
  EXPECT_EQ(str(req->connectionToken), "keep-alive");
  // This line was stored before its name was known to be bound to the connection, so its F bit has
  // to be cleared afterwards. The next one arrives when the name is already known.
  EXPECT_EQ(marks("X-Hop", 0), static_cast<int>(C | P));
  EXPECT_EQ(marks("X-Hop", 1), static_cast<int>(C | P));
  EXPECT_EQ(marks("X-Hopper"), static_cast<int>(F | C | P));
  // The question can also be put for a line that is not in the buffer. It takes the whole line,
  // matches the complete name against the gathered ones and answers 0 or 1.
  EXPECT_EQ(HTHbuf_mayForward("X-Hop: again", t), 0);
  EXPECT_EQ(HTHbuf_mayForward("X-Hopper: 3", t), 1);
}

TEST_F(RqstTest, CacheControlAndPragma) {
  // The Set columns tell a directive that was given from a value of 0. "max-stale" alone sets its
  // flag with 0, whereas "max-age" without a number is ignored. A number too large for 64 bits
  // becomes INT64_MAX, and no-store also turns on noCache.
  struct Case {
    const char* headers;
    int noCache, noStore, maxAgeSet;
    int64_t maxAge;
    int maxStaleSet;
    int64_t maxStale;
    int minFreshSet;
    int64_t minFresh;
    int onlyIfCached;
    std::function<void(HTRqstSettings&)> configure;
  } cases[] = {
      {"Cache-Control: no-cache", 1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {"Cache-Control: no-store", 1, 1, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {"Cache-Control: max-age=60, max-stale, min-fresh=5", 0, 0, 1, 60, 1, 0, 1, 5, 0, nullptr},
      {"Cache-Control: max-age, max-stale=7, only-if-cached", 0, 0, 0, 0, 1, 7, 0, 0, 1, nullptr},
      {"Cache-Control: MAX-AGE=99999999999999999999", 0, 0, 1, INT64_MAX, 0, 0, 0, 0, 0, nullptr},
      {"Pragma: no-cache, foo", 1, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {"Pragma: no-cache\r\nCache-Control: no-cache", 0, 0, 0, 0, 0, 0, 0, 0, 0,
       [](HTRqstSettings& s) { s.proxyIgnoreNoCache = 1; }},
      {"Pragma: no-cache\r\nCache-Control: no-store, max-age=3", 0, 0, 0, 0, 0, 0, 0, 0, 0,
       [](HTRqstSettings& s) { s.ignoreClientSideCacheControl = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    HTRqstSettings s;
    if (c.configure) c.configure(s);
    HTRqst_setSettings(&s);
    ASSERT_NE(parse(request11(std::string("Host: h\r\n") + c.headers + "\r\n")), nullptr);
    EXPECT_EQ(t->HTNoCache, c.noCache);
    // One column serves this and the next two checks, because no-store sets the request, reply and
    // cache flags together.
    EXPECT_EQ(t->HTNoStore, c.noStore);
    EXPECT_EQ(t->HTNoStoreReply, c.noStore);
    EXPECT_EQ(t->HTNoStoreCache, c.noStore);
    EXPECT_EQ(t->HTReqMaxAgeSet, c.maxAgeSet);
    EXPECT_EQ(t->HTReqMaxAge, c.maxAge);
    EXPECT_EQ(t->HTReqMaxStaleSet, c.maxStaleSet);
    EXPECT_EQ(t->HTReqMaxStale, c.maxStale);
    EXPECT_EQ(t->HTReqMinFreshSet, c.minFreshSet);
    EXPECT_EQ(t->HTReqMinFresh, c.minFresh);
    EXPECT_EQ(t->HTReqOnlyIfCached, c.onlyIfCached);
    // Cache controls stay on the lines: they are forwarded.
    EXPECT_EQ(marks(strchr(c.headers, 'C') == c.headers ? "Cache-Control" : "Pragma"), static_cast<int>(F | C | P));
  }
}

TEST_F(RqstTest, PreconditionsAndRanges) {
  HTRqstSettings s;
  // Ranges and If-Range are gathered when caching is on; the loop at the end of this test shows
  // them missing without it.
  s.caching = 1;
  HTRqst_setSettings(&s);
  ASSERT_NE(parse(request11("Host: h\r\nIf-Match: \"a\", W/\"b\\\"c\", *\r\n"
                            "If-None-Match: \"x\" , broken\r\n"
                            "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                            "If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n"
                            "If-Range: W/\"r\"\r\nRange: bytes=0-99, 200-, -5, x-1, 7-8\r\n")),
            nullptr);
  // The escaped quote does not end the second tag, the weak prefix stays part of the text, and "*"
  // is kept as an item like the others.
  EXPECT_EQ(texts(sthd()->rq.ifMatch), "\"a\" W/\"b\\\"c\" *");
  // An item without quotes is no tag and is left out, while the valid one before it stays.
  EXPECT_EQ(texts(sthd()->rq.ifNoneMatch), "\"x\"");
  // This date, the old form with a two-digit year in the next check and the asctime form further
  // down name the same second. All three must give 784111777, so "94" has to be read as 1994.
  EXPECT_EQ(sthd()->rq.ifUnmodifiedSince, 784111777);
  EXPECT_EQ(t->HTIfModifiedSince, 784111777);
  EXPECT_EQ(t->HTIfModifiedSinceSet, 1);
  EXPECT_EQ(texts(sthd()->rq.ifRangeTags), "W/\"r\"");
  auto* ranges = static_cast<HTRangeList*>(sthd()->rq.ranges);
  ASSERT_NE(ranges, nullptr);
  // Five items were sent. The walk takes "0-99", "200-" and "-5", stops at "x-1", and so never
  // reaches the valid "7-8".
  ASSERT_EQ(ranges->count, 3);  // the invalid item ends the walk
  EXPECT_EQ(ranges->head->kind, HT_RANGE_SPAN);
  EXPECT_EQ(ranges->head->last, 99);
  EXPECT_EQ(ranges->head->next->kind, HT_RANGE_FROM);
  EXPECT_EQ(ranges->tail->kind, HT_RANGE_SUFFIX);
  // For a suffix range this field holds a length, not a position: "-5" means the final five bytes.
  EXPECT_EQ(ranges->tail->last, 5);

  // An If-Range date; an unparsable If-Modified-Since gives 0 with its flag.
  ASSERT_NE(parse(request11("Host: h\r\nIf-Range: Sun Nov  6 08:49:37 1994\r\n"
                            "If-Modified-Since: yesterday\r\n")),
            nullptr);
  // If-Range carries either a tag or a date. A date lands in this field instead of the tag list
  // used above.
  EXPECT_EQ(sthd()->rq.ifRangeDate, 784111777);
  EXPECT_EQ(t->HTIfModifiedSince, 0);
  EXPECT_EQ(t->HTIfModifiedSinceSet, 1);

  // Caching off, or CONNECT with SSL tunneling: no range list, no If-Range.
  for (auto [line, tunneling] : {std::pair{"GET / HTTP/1.1", 0}, std::pair{"CONNECT h:443 HTTP/1.1", 1}}) {
    // The one flag drives both settings. The first round has caching and tunneling off; the second
    // has both on with CONNECT, so each reason for leaving the lists out is tried without the
    // other.
    s.caching = tunneling;
    s.sslTunneling = tunneling;
    HTRqst_setSettings(&s);
    ASSERT_NE(parse(request11("Host: h\r\nRange: bytes=0-1\r\nIf-Range: \"a\"\r\n", line)), nullptr);
    EXPECT_EQ(sthd()->rq.ranges, nullptr);
    EXPECT_EQ(sthd()->rq.ifRangeTags, nullptr);
    // The lists are not built, yet the Range line stays in the buffer with its usual marks.
    EXPECT_EQ(marks("Range"), static_cast<int>(C | P | R));
  }
}

TEST_F(RqstTest, FramingHeadersAreStrict) {
  // maxForwards is -1 when no valid header set it, so "Max-Forwards: -1" is told from an absent
  // header by its status of 400. A second Content-Length is refused even when it repeats the
  // first, and the value 5 of the first line stays on the request.
  struct Case {
    const char* headers;
    int status;
    int hasLength;
    int64_t length;
    long maxForwards;
  } cases[] = {
      {"Content-Length: 42", 0, 1, 42, -1},
      {"Content-Length:  7 ", 0, 1, 7, -1},
      {"Content-Length: -1", 400, 0, 0, -1},
      {"Content-Length: +5", 400, 0, 0, -1},
      {"Content-Length: 10abc", 400, 0, 0, -1},
      {"Content-Length: 1 2", 400, 0, 0, -1},
      {"Content-Length: 99999999999999999999", 400, 0, 0, -1},
      {"Content-Length:", 400, 0, 0, -1},
      {"Content-Length: 5\r\nContent-Length: 5", 400, 1, 5, -1},
      {"Max-Forwards: 3", 0, 0, 0, 3},
      {"Max-Forwards: -1", 400, 0, 0, -1},
      {"Max-Forwards: 3x", 400, 0, 0, -1},
      {"Max-Forwards: 99999999999999999999", 400, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    session = SessionInfo{};
    ASSERT_NE(parse(request11(std::string("Host: h\r\n") + c.headers + "\r\nLater: 1\r\n", "POST / HTTP/1.1")),
              nullptr);
    EXPECT_EQ(t->HTOut.status, c.status);
    EXPECT_EQ(req->hasContentLength, c.hasLength);
    EXPECT_EQ(req->contentLength, c.length);
    EXPECT_EQ(core()->maxForwards, c.maxForwards);
    if (c.status) {
      EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
      EXPECT_TRUE(req->refused);
      // As with a malformed line, a refused framing header ends the reading, and the header behind
      // it is not stored.
      EXPECT_EQ(HTHbuf_findNth("Later", 0, t), nullptr);
    } else {
      // Without a transfer coding the body is as long as Content-Length says, or 0 when there is
      // none.
      EXPECT_EQ(req->bodyLength, c.length);
    }
  }
}

TEST_F(RqstTest, TransferEncodingWinsOverContentLength) {
  // Transfer-Encoding first: a later Content-Length line is dropped.
  ASSERT_NE(parse(request11("Host: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n", "POST / HTTP/1.1")),
            nullptr);
  EXPECT_EQ(t->HTOut.status, 0);
  EXPECT_EQ(req->hasContentLength, 0);
  EXPECT_EQ(req->transferCoded, 1);
  EXPECT_EQ(str(req->transferEncoding), "chunked");
  // The late line remains in the buffer with its F bit cleared. A next hop that received it beside
  // Transfer-Encoding could frame the body in another way.
  EXPECT_EQ(marks("Content-Length"), static_cast<int>(P));
  EXPECT_EQ(marks("Transfer-Encoding"), static_cast<int>(F | C | P));

  // Content-Length first: every Content-Length line goes from the buffer.
  ASSERT_NE(
      parse(request11("Host: h\r\nContent-Length: 10\r\nTransfer-Encoding: gzip, chunked\r\n", "POST / HTTP/1.1")),
      nullptr);
  EXPECT_EQ(t->HTOut.status, 0);
  EXPECT_EQ(req->hasContentLength, 0);
  EXPECT_EQ(req->bodyLength, 0);
  // In this order the line was stored with its F bit before the coding was seen, so it is taken
  // out of the buffer and the request's length fields go back to 0.
  EXPECT_EQ(HTHbuf_findNth("Content-Length", 0, t), nullptr);
  EXPECT_EQ(t->HTHbuf.count, 2);
  // Each stored line counts with its text plus 3 bytes: 7 + 3 for Host and 32 + 3 for
  // Transfer-Encoding make 45. Removing a line must take its share off again.
  EXPECT_EQ(t->HTHbuf.total, static_cast<long>(strlen("Host: h") + 3 + strlen("Transfer-Encoding: gzip, chunked") + 3));
  // This compares pointers, not texts: after the removal the tail must be the very line that the
  // search by name finds.
  EXPECT_EQ(t->HTHbuf.tail->text, HTHbuf_findNth("Transfer-Encoding", 0, t));

  // Identity is no transfer coding.
  ASSERT_NE(parse(request11("Host: h\r\nContent-Length: 3\r\nTransfer-Encoding: identity\r\n", "POST / HTTP/1.1")),
            nullptr);
  EXPECT_EQ(req->contentLength, 3);
  EXPECT_EQ(req->transferCoded, 0);
}

// Transfer codings frame a body only when chunked is the last of them:
// the lines of a request are one list, a lone identity is none, a body
// whose end cannot be told is refused, and one that another server might
// frame otherwise (with Content-Length too, or in HTTP/1.0) ends the
// connection after its reply. A header name must be a token.
TEST_F(RqstTest, FramingTheBodyByItsTransferCodings) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;           // 0: accepted
    int transferCoded;    // for an accepted request
    const char* codings;  // the request's joined value
    // Whether the connection ends after the reply. It is true for each refused row, but also for
    // accepted ones where Content-Length came along or the version is 1.0.
    bool closes;
  } cases[] = {
      {"chunked", request11("Host: h\r\nTransfer-Encoding: chunked\r\n", "POST / HTTP/1.1"), 0, 1, "chunked", false},
      {"gzip before chunked", request11("Host: h\r\nTransfer-Encoding: gzip, chunked\r\n", "POST / HTTP/1.1"), 0, 1,
       "gzip, chunked", false},
      {"two lines are one list",
       request11("Host: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "POST / HTTP/1.1"), 0, 1,
       "gzip, chunked", false},
      {"a lone identity is no coding",
       request11("Host: h\r\nContent-Length: 3\r\nTransfer-Encoding: identity\r\n", "POST / HTTP/1.1"), 0, 0,
       "identity", false},
      {"identity before chunked", request11("Host: h\r\nTransfer-Encoding: identity, chunked\r\n", "POST / HTTP/1.1"),
       0, 1, "identity, chunked", false},
      {"with Content-Length after",
       request11("Host: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", "POST / HTTP/1.1"), 0, 1, "chunked",
       true},
      {"with Content-Length before",
       request11("Host: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", "POST / HTTP/1.1"), 0, 1, "chunked",
       true},
      {"in HTTP/1.0", request11("Host: h\r\nTransfer-Encoding: chunked\r\n", "POST / HTTP/1.0"), 0, 1, "chunked", true},
      {"chunked, identity", request11("Host: h\r\nTransfer-Encoding: chunked, identity\r\n", "POST / HTTP/1.1"), 400, 0,
       nullptr, true},
      {"chunked then identity",
       request11("Host: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "POST / HTTP/1.1"), 400, 0,
       nullptr, true},
      {"xchunked", request11("Host: h\r\nTransfer-Encoding: xchunked\r\n", "POST / HTTP/1.1"), 400, 0, nullptr, true},
      {"chunkedx", request11("Host: h\r\nTransfer-Encoding: chunkedx\r\n", "POST / HTTP/1.1"), 400, 0, nullptr, true},
      {"gzip alone", request11("Host: h\r\nTransfer-Encoding: gzip\r\n", "PUT / HTTP/1.1"), 400, 0, nullptr, true},
      {"a name byte that is no token", request11("Host: h\r\nX\x80Y: 1\r\n"), 400, 0, nullptr, true},
      {"a name with a slash", request11("Host: h\r\nX/Y: 1\r\n"), 400, 0, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session = SessionInfo{};
    ASSERT_NE(parse(c.bytes), nullptr);
    EXPECT_EQ(t->HTOut.status, c.status);
    // Compared as a yes or no, because a connection that is not closed may be in either of the
    // other two states.
    EXPECT_EQ(session.keepAlive == HT_KA_CLOSE, c.closes);
    if (c.status) {
      EXPECT_TRUE(req->refused);
      continue;
    }
    EXPECT_EQ(req->transferCoded, c.transferCoded);
    // Lines of the same name are joined with a comma and a space in the order received, so gzip
    // and chunked on two lines read "gzip, chunked". An identity stays in this text even though it
    // is no coding.
    EXPECT_EQ(str(req->transferEncoding), str(c.codings));
    if (c.transferCoded) {
      EXPECT_EQ(req->hasContentLength, 0);
      // Which of the two holds depends on the order of the lines: a Content-Length before the
      // coding is removed, and one after it is kept without F. Either way it is not forwarded.
      EXPECT_TRUE(HTHbuf_findNth("Content-Length", 0, t) == nullptr || (marks("Content-Length") & F) == 0);
    }
  }
}

TEST_F(RqstTest, ValuesKeptOnTheRequest) {
  HTRqstSettings s;
  // The cookie is kept for this log format; the second request of this test has it off and finds
  // none.
  s.logFormatCombined = 1;
  s.webMasterEMail = "admin@example.org";
  HTRqst_setSettings(&s);
  ASSERT_NE(parse(request11("Host:  Example.org:8080 \r\nUser-Agent:  Agent/1 \r\nReferer: /r\r\n"
                            "Cookie: c=1\r\nVia: 1.1 up\r\nFrom: me@x\r\nTE: trailers\r\n"
                            "Authorization: Basic dXNlcjpwdw==\r\n"
                            "Proxy-Authorization: basic cHJveHk=\r\n"
                            "Content-Type: text/plain;charset=utf-8\r\n"
                            "Content-Range: bytes 0-9/100\r\nNegotiate: trans\r\n"
                            "X-QEL_RCA_REQUEST: YES\r\nExpect: 100-continue\r\n"
                            "Accept-Language: de;q=0.5, en\r\nAccept-Encoding: gzip;q=0\r\n"
                            "Accept-Charset: utf-8\r\n")),
            nullptr);
  EXPECT_EQ(str(req->host), "Example.org");
  // The port keeps its colon, so host and port can be put together again as they came. The blanks
  // around the value are gone.
  EXPECT_EQ(str(req->hostPort), ":8080");
  EXPECT_EQ(req->hostPresent, 1);
  EXPECT_EQ(str(t->HTReqHost), "Example.org");
  EXPECT_EQ(str(t->HTUserAgent), "Agent/1");
  EXPECT_EQ(str(req->userAgent), "Agent/1");
  EXPECT_EQ(str(t->HTReferer), "/r");
  EXPECT_EQ(str(t->HTCookie), "c=1");
  EXPECT_EQ(str(t->HTReqVia), "1.1 up");
  EXPECT_EQ(str(req->from), "me@x");
  EXPECT_EQ(req->tePresent, 1);
  EXPECT_EQ(str(req->authorization), "Basic dXNlcjpwdw==");
  EXPECT_EQ(req->authScheme, HT_AUTH_BASIC);
  EXPECT_EQ(str(t->HTAuthParams), "dXNlcjpwdw==");
  // The scheme was sent as "basic" here and as "Basic" in Authorization; letter case does not
  // matter for its name.
  EXPECT_EQ(t->HTProxyAuthScheme, HT_AUTH_BASIC);
  EXPECT_EQ(str(t->HTProxyAuthParams), "cHJveHk=");
  EXPECT_EQ(req->contentType, HTToken_plain());
  EXPECT_EQ(str(req->contentTypeParams), "charset=utf-8");
  EXPECT_EQ(req->contentRange.invalid, 0);
  EXPECT_EQ(req->contentRange.total, 100);
  EXPECT_EQ(t->HTNegotiate, 1);
  EXPECT_EQ(t->HTFromArrayPeer, 1);
  EXPECT_EQ(t->HTExpectContinue, 1);
  EXPECT_EQ(t->HTExpectFailed, 0);
  EXPECT_EQ(str(req->webmaster), "admin@example.org");
  ASSERT_EQ(HTList_length(req->languages), 2);
  // The list keeps the order of the header and does not sort by quality: "de" at 0.5 stays ahead
  // of "en".
  auto* de = static_cast<HTAcceptItem*>(HTList_slot(req->languages, 0));
  EXPECT_STREQ(de->name, "de");
  EXPECT_DOUBLE_EQ(de->q, 0.5);
  // A quality of 0 is a refusal by the client, so the item must be kept with its 0 and not dropped
  // as if it had never been named.
  EXPECT_DOUBLE_EQ(static_cast<HTAcceptItem*>(HTList_slot(req->encodings, 0))->q, 0);
  EXPECT_EQ(HTList_length(req->charsets), 1);
  // The lines themselves stay as received.
  EXPECT_STREQ(HTHbuf_findNth("Host", 0, t), "Host:  Example.org:8080 ");

  // Without LogFormat combined no cookie is kept; other expectations fail;
  // credentials without both parts are ignored.
  HTRqst_setSettings(nullptr);
  ASSERT_NE(parse(request11("Host: [::1]\r\nCookie: c=1\r\nExpect: 100-continue, fancy\r\n"
                            "Authorization: Basic\r\n")),
            nullptr);
  EXPECT_EQ(t->HTCookie, nullptr);
  // One unknown expectation is enough to fail the header, even with 100-continue beside it.
  EXPECT_EQ(t->HTExpectFailed, 1);
  EXPECT_EQ(req->authScheme, -1);
  EXPECT_EQ(t->HTAuthParams, nullptr);
  // The colons inside the brackets belong to the address and must not be taken for the start of a
  // port.
  EXPECT_EQ(str(req->host), "[::1]");
  EXPECT_EQ(req->hostPort, nullptr);
  EXPECT_EQ(req->webmaster, nullptr);
}

TEST_F(RqstTest, AcceptLists) {
  HTRqstSettings s;
  s.acceptHack = 1;
  HTRqst_setSettings(&s);
  ASSERT_NE(parse(request11("Host: h\r\nAccept: text/html;q=0.5, image/*;mxs=3;mxb=100;q=x,"
                            " www/source\r\n")),
            nullptr);
  EXPECT_EQ(req->anyType, 0);
  // text/html named: only the text/plain default and the catch-all follow.
  EXPECT_EQ(conversions(req->conversions), "text/html@0.5,image/*@1,*/*@1,text/plain@0.1,*/*@1e-05");
  auto* image = static_cast<HTConversion*>(HTList_slot(req->conversions, 1));
  EXPECT_DOUBLE_EQ(image->quality.mxs, 3);
  EXPECT_DOUBLE_EQ(image->quality.mxb, 100);
  EXPECT_STREQ(image->to, "www/present");
  auto* last = static_cast<HTConversion*>(HTList_slot(req->conversions, 4));
  EXPECT_NE(last->converter, image->converter);  // the accept-hack converter

  // "*/*" without parameters: any type, no list, no defaults.
  ASSERT_NE(parse(request11("Host: h\r\nAccept: text/html, */*\r\n")), nullptr);
  EXPECT_EQ(req->anyType, 1);
  EXPECT_NE(req->anyTypeConverter, nullptr);
  EXPECT_EQ(HTList_length(req->conversions), 0);

  // "*/*;q=..." is an ordinary element.
  ASSERT_NE(parse(request11("Host: h\r\nAccept: */*;q=0.1, TEXT/PLAIN\r\n")), nullptr);
  EXPECT_EQ(req->anyType, 0);
  // TEXT/PLAIN keeps its spelling in the list but still counts as text/plain, so that default is
  // not added a second time.
  EXPECT_EQ(conversions(req->conversions), "*/*@0.1,TEXT/PLAIN@1,text/x-ssi-html@1,text/html@0.1,*/*@1e-05");
}

TEST_F(RqstTest, InstanceTagDetectsLoops) {
  const char* tag = HTMakeInstanceTag();
  ASSERT_NE(tag, nullptr);
  HTRqstSettings s;
  s.breakRequestLoop = 3;
  HTRqst_setSettings(&s);
  ASSERT_NE(parse(request11("Host: h\r\n")), nullptr);
  // Without a tag in the request the count starts at the configured limit.
  EXPECT_EQ(t->HTLoopCount, 3);

  // An accepted count is the received value less one, so "5" gives 4. The values 9 and 12 come out
  // as 0, not 8 and 11. "x" reads as 0, and a result below zero means the request has gone round
  // too often and is refused with 400.
  struct Case {
    const char* value;
    int loopCount;
    int status;
  } cases[] = {{"1", 0, 0},  {"5", 4, 0},    {"8", 7, 0},     {" 9", 0, 0},
               {"12", 0, 0}, {"0", -1, 400}, {"-2", -3, 400}, {"x", -1, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    session = SessionInfo{};
    std::string line = std::string(tag) + ": " + c.value + "\r\n";
    ASSERT_NE(parse(request11("Host: h\r\n" + line + "After: 1\r\n")), nullptr);
    EXPECT_EQ(t->HTLoopCount, c.loopCount);
    EXPECT_EQ(t->HTOut.status, c.status);
    EXPECT_EQ(marks(tag), static_cast<int>(C | P));
    // A refused tag ends the header section, so After is stored exactly when the status is 0.
    EXPECT_EQ(HTHbuf_findNth("After", 0, t) == nullptr, c.status != 0);
  }
  HTRqst_setSettings(nullptr);
  ASSERT_NE(parse(request11("Host: h\r\n")), nullptr);
  // With no limit configured the count is -1. The same number follows from a received "0", but
  // there the status is 400.
  EXPECT_EQ(t->HTLoopCount, -1);
}

TEST_F(RqstTest, HardCaps) {
  // A request line over the cap: 414, nothing kept of it.
  std::string longArg(HT_REQUEST_LINE_CAP + 10, 'a');
  ASSERT_NE(parse("GET /" + longArg + " HTTP/1.1\r\nHost: h\r\n\r\n"), nullptr);
  EXPECT_EQ(t->HTOut.status, 414);
  EXPECT_EQ(t->HTErrorInfo, HT_ERRINFO_URI_TOO_LONG);
  EXPECT_EQ(t->HTReqLine, nullptr);
  EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);

  // A header line over the cap: 431.
  session = SessionInfo{};
  // The value alone is as long as the cap, so the name and its separator push the line over.
  ASSERT_NE(parse(request11("Host: h\r\nX-Big: " + std::string(HT_HEADER_LINE_CAP, 'b') + "\r\n")), nullptr);
  EXPECT_EQ(t->HTOut.status, 431);
  EXPECT_EQ(t->HTErrorInfo, HT_ERRINFO_HEADERS_TOO_LARGE);
  EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
  EXPECT_TRUE(req->refused);

  // A header section over the cap made of lines that each fit.
  session = SessionInfo{};
  std::string many;
  std::string value(60000, 'c');
  // Runs until the values alone exceed the section cap by at least one whole value, so the cap is
  // passed whatever the names and separators add.
  for (int i = 0; i * 60000 < HT_HEADER_SECTION_CAP + 60000; ++i)
    many += "X-" + std::to_string(i) + ": " + value + "\r\n";
  ASSERT_NE(parse(request11(many)), nullptr);
  EXPECT_EQ(t->HTOut.status, 431);
  // The buffer's total includes 3 bytes for each line, which the cap does not count, so they are
  // allowed for here.
  EXPECT_LE(t->HTHbuf.total, HT_HEADER_SECTION_CAP + 3 * t->HTHbuf.count);

  // Endless blank lines before a request line are refused, not waited out.
  session = SessionInfo{};
  // A few blank lines ahead of a request are skipped, as the POST row of RequestLines shows. This
  // run is longer than a whole header section may be, and the answer is 400 although no request
  // line ever came.
  ASSERT_NE(parse(std::string(HT_HEADER_SECTION_CAP + 100, '\n')), nullptr);
  EXPECT_EQ(t->HTOut.status, 400);
}

TEST_F(RqstTest, TimeStampHeader) {
  HTRqstSettings s;
  s.timeStamp = HT_TIMESTAMP_ENABLE;
  s.timeStampId = "node7";
  HTRqst_setSettings(&s);
  ASSERT_NE(parse(request11("Host: h\r\n")), nullptr);
  EXPECT_EQ(t->HTTimeStampWanted, 1);
  EXPECT_EQ(str(t->HTTimeStampHeader), "TS-ZKT-node7");
  // The reply line exists already but its value is still empty; str() would show "<null>" if the
  // line were missing.
  EXPECT_EQ(str(HTRespHeader_get("TS-ZKT-node7", t)), "");

  s.timeStamp = HT_TIMESTAMP_REQUEST;
  HTRqst_setSettings(&s);
  ASSERT_NE(parse(request11("Host: h\r\n")), nullptr);
  // In this mode the client has to ask. Without a "TS-" header there is no reply line at all, and
  // the request after this one, which sends the header, turns the stamp on.
  EXPECT_EQ(t->HTTimeStampWanted, 0);
  EXPECT_EQ(HTRespHeader_first(t), nullptr);
  ASSERT_NE(parse(request11("Host: h\r\nTS-: 1\r\n")), nullptr);
  EXPECT_EQ(t->HTTimeStampWanted, 1);
  EXPECT_EQ(marks("TS-"), static_cast<int>(F | C | P));
}

TEST_F(RqstTest, ArgumentIsSplit) {
  // One argument holds dot segments, an escaped blank, a parameter and a query, so each derived
  // field shows which of the steps it went through.
  ASSERT_NE(parse(request11("Host: h\r\n", "GET /a/./b/../c%20d;p=%41?x=%41&y HTTP/1.1")), nullptr);
  // The query is cut off, the escapes are decoded and "/./" and "b/../" are resolved; the
  // parameters stay attached.
  EXPECT_EQ(str(t->HTReqArgPath), "/a/c d;p=A");
  // The query keeps its escapes. Decoding it here would make an escaped "&" look like a separator.
  EXPECT_EQ(str(t->HTReqQuery), "x=%41&y");
  // Cut at the semicolon and decoded, but the dot segments remain, unlike in the path above.
  EXPECT_EQ(str(t->HTReqParamPath), "/a/./b/../c d");
  EXPECT_EQ(str(t->HTReqParams), "p=A");
}

}  // namespace
