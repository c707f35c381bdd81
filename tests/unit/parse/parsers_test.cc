// The small parsers of request parsing, the instance tag and the request
// header buffer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/socket.h"
#include "rqst_fixture.h"
#include "server/auth/authorize.h"
#include "server/proxy/request/request_parse.h"
#include "server/streams/range.h"
#include "server/utils/hbuf.h"
#include "server/utils/instance_tag.h"

namespace {

// Runs the parsers over tables of inputs and expected results, then checks the instance tag and
// the thread's list of header lines. Parsers that advance a cursor get a writable copy of the
// text, and the tests check both the pieces returned and where the cursor stops. Cases that touch
// request state in the thread context run between the begin and end of a request activity. The
// replaced clock and request settings are taken back before a test ends. This helper turns null
// into a printable word, so a null result and an empty one compare as different.
std::string str(const char* s) { return s ? s : "<null>"; }

TEST(RqstParsers, NextToken) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;  // token and its delimiter, as "token|d"
  } cases[] = {
      {"a, b;c", {"a|,", "b|;", "c|"}},
      {"  spaced out \t;", {"spaced out|;", "|"}},
      {",,", {"|,", "|,", "|"}},
      {"", {"|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string work = c.text;
    char* cur = work.data();
    std::vector<std::string> got;
    // Starts as a value no case expects, so a call that fails to store the delimiter shows up as
    // "a|x".
    char d = 'x';
    // Counts calls instead of waiting for null: at the end of the text the parser still returns an
    // empty token with a NUL delimiter. So ",," gives three empty tokens, and a text ending in ";"
    // gives one more after it.
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      char* tok = HTRqst_nextToken(&cur, &d);
      ASSERT_NE(tok, nullptr);
      got.push_back(std::string(tok) + "|" + (d ? std::string(1, d) : ""));
    }
    EXPECT_EQ(got, c.tokens);
    EXPECT_EQ(*cur, '\0');  // at the end the cursor stays on the terminator
  }
  EXPECT_EQ(HTRqst_nextToken(nullptr, nullptr), nullptr);
}

TEST(RqstParsers, NextItem) {
  // The first element carries parameters in mixed case and with blanks around "=". In the second,
  // "Q=x" and "noeq" contribute nothing and the later q=0.2 counts.
  std::string work = "text/html;q=0.5;mxs=3 ;MXB = 100, image/png ; Q=x; noeq ; q=0.2, , after";
  char* cur = work.data();
  char* item;
  double q, mxs, mxb;
  ASSERT_STREQ(HTRqst_nextItem(&cur, &item, &q, &mxs, &mxb), "text/html");
  EXPECT_STREQ(item, "text/html");
  EXPECT_DOUBLE_EQ(q, 0.5);
  EXPECT_DOUBLE_EQ(mxs, 3);
  EXPECT_DOUBLE_EQ(mxb, 100);
  // A value that is no number and a parameter without "=" are skipped.
  ASSERT_STREQ(HTRqst_nextItem(&cur, &item, &q, &mxs, &mxb), "image/png");
  EXPECT_DOUBLE_EQ(q, 0.2);
  // The 3 read for text/html must not carry over to an element without mxs.
  EXPECT_DOUBLE_EQ(mxs, 0);
  // An empty element ends the list.
  EXPECT_EQ(HTRqst_nextItem(&cur, &item, &q, &mxs, &mxb), nullptr);
  EXPECT_EQ(item, nullptr);
  // The outputs are reset even when nothing is found: q returns to its default of 1 instead of
  // keeping 0.2.
  EXPECT_DOUBLE_EQ(q, 1);
}

TEST(RqstParsers, NextEntityTag) {
  struct Case {
    const char* text;
    // Tags keep their quotes and the W/ prefix, which is case-sensitive. An escaped quote does not
    // end a tag, empty elements before a tag are passed over, and a malformed one ends the loop
    // with no tag.
    std::vector<std::string> tags;
  } cases[] = {
      {" \"a\", W/\"b\" ,*", {"\"a\"", "W/\"b\"", "*"}},
      {"\"with \\\" quote\"", {"\"with \\\" quote\""}},
      {"\"unterminated", {}},
      {"bare", {}},
      {"w/\"lower\"", {}},
      {",,\"x\"", {"\"x\""}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string work = c.text;
    char* cur = work.data();
    const char* end = work.data() + work.size();
    std::vector<std::string> got;
    while (char* tag = HTRqst_nextEntityTag(&cur)) {
      got.emplace_back(tag);
      ASSERT_LE(cur, end);  // never beyond the end of the text
    }
    EXPECT_EQ(got, c.tags);
  }
}

TEST(RqstParsers, ParseProtocol) {
  // One context serves all cases, so both numbers must be written on each call: "HTTP/x.y" follows
  // 12.34 and still has to give 1.0.
  LTHD t{};
  struct Case {
    const char* text;
    // No text at all means 0.9. Otherwise an unreadable major number becomes 1 and an unreadable
    // minor 0, each on its own, so "HTTP/.5" is 1.5. A major number too large for an int is held
    // at INT_MAX.
    int major, minor;
  } cases[] = {
      {nullptr, 0, 9},
      {"HTTP/1.0", 1, 0},
      {"HTTP/1.1", 1, 1},
      {"http/1.1", 1, 1},
      {"HTTP/1.2", 1, 2},
      {"HTTP/2.0", 2, 0},
      {"HTTP/12.34", 12, 34},
      {"HTTP/x.y", 1, 0},
      {"HTTP/1.x", 1, 0},
      {"HTTP/1", 1, 0},
      {"HTTP", 1, 0},
      {"HTTP/.5", 1, 5},
      {"HTTP/99999999999.1", INT_MAX, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str(c.text));
    HTRqst_parseProtocol(c.text, &t);
    EXPECT_EQ(t.HTClientProtocolMajor, c.major);
    EXPECT_EQ(t.HTClientProtocolMinor, c.minor);
  }
}

TEST(RqstParsers, GetParamValue) {
  std::string work = "Digest realm=\"a b\"; nonce = abc;qop=auth";
  char* cur = work.data();
  EXPECT_STREQ(HTGetParamValue(&cur, "realm"), "a b");
  // A quoted value leaves the cursor just after its closing quote, so the ";" is still there for
  // the next call to skip. A bare value, as with nonce below, consumes its ";".
  EXPECT_STREQ(cur, "; nonce = abc;qop=auth");
  EXPECT_STREQ(HTGetParamValue(&cur, "nonce"), "abc");
  EXPECT_STREQ(cur, "qop=auth");
  EXPECT_STREQ(HTGetParamValue(&cur, "qop"), "auth");
  EXPECT_STREQ(cur, "");

  struct Case {
    const char* text;
    const char* name;
    // Null means the parameter was not found or is malformed, while "a=" is a valid empty value.
    // Names are case-sensitive here, and a bare value ends at a blank.
    const char* value;
  } cases[] = {
      {"a=\"open", "a", nullptr}, {"a b", "a", nullptr}, {"x=1", "y", nullptr}, {"A=1", "a", nullptr}, {"a=", "a", ""},
      {"a=\"\"", "a", ""},        {"k = v x", "k", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string w = c.text;
    char* p = w.data();
    char* v = HTGetParamValue(&p, c.name);
    EXPECT_EQ(str(v), str(c.value));
    EXPECT_LE(p, w.data() + w.size());
  }
}

TEST(RqstParsers, PathHasDotDot) {
  struct Case {
    const char* path;
    // Only a complete ".." segment counts, bounded by slashes or the ends of the path. Longer
    // names such as "..." or "..b" are ordinary.
    int has;
  } cases[] = {
      {"/a/../b", 1}, {"/..", 1},   {"/../x", 1},  {"/...", 0}, {"/.../x", 0},  {"..", 1}, {"../x", 1},
      {"...", 0},     {"/a/..", 1}, {"/a/..b", 0}, {"/a..", 0}, {"/a/.b/c", 0}, {"", 0},   {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(str(c.path));
    EXPECT_EQ(HTPathHasDotDot(c.path) != 0, c.has != 0);
  }
}

TEST_F(RqstTest, ReqArgSplit) {
  struct Case {
    const char* arg;
    const char* path;
    const char* query;
    const char* paramPath;
    // Parameters are split at a literal ";" before decoding: "/x%20y%3b;z%3d" gives "/x y;" and
    // "z=", while the path holds the whole decoded text. The query stays encoded. Dot segments are
    // folded before decoding, so "%2e%2e" remains as "..". A ";" right after a slash, at the very
    // start or in an absolute URL yields no parameters.
    const char* params;
  } cases[] = {
      {"/a/b?c=%41", "/a/b", "c=%41", nullptr, nullptr},
      {"/a;p=1", "/a;p=1", nullptr, "/a", "p=1"},
      {"/a/;p", "/a/;p", nullptr, nullptr, nullptr},
      {";p", ";p", nullptr, nullptr, nullptr},
      {"/a?x;y", "/a", "x;y", nullptr, nullptr},
      {"http://h/a/../b;p?q", "http://h/b;p", "q", nullptr, nullptr},
      {"/%2e%2e/x", "/../x", nullptr, nullptr, nullptr},
      {"/a/b/../../../c", "/../c", nullptr, nullptr, nullptr},
      {"/a/./", "/a/", nullptr, nullptr, nullptr},
      {"/a/b/..", "/a/", nullptr, nullptr, nullptr},
      {"/x%20y%3b;z%3d", "/x y;;z=", nullptr, "/x y;", "z="},
      {"", nullptr, nullptr, nullptr, nullptr},
  };
  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    t->HTReqArg = HTPool_strdup(c.arg, t);
    // The empty argument expects a null path, so the path from the round before must not be left
    // standing.
    t->HTReqArgPath = nullptr;
    // Stand for leftovers of an earlier request; they are set in each round because the split
    // clears both.
    t->HTScriptName = strdup("/cgi-bin/old");
    t->HTScriptPathInfo = strdup("/info");
    HTReqArg_split(t);
    EXPECT_EQ(str(t->HTReqArgPath), str(c.path));
    // The query is not reset by the test, so the null expected for "/a;p=1" also proves that the
    // split drops the "c=%41" of the case before.
    EXPECT_EQ(str(t->HTReqQuery), str(c.query));
    EXPECT_EQ(str(t->HTReqParamPath), str(c.paramPath));
    EXPECT_EQ(str(t->HTReqParams), str(c.params));
    EXPECT_EQ(t->HTScriptName, nullptr);
    EXPECT_EQ(t->HTScriptPathInfo, nullptr);
    EXPECT_EQ(str(t->HTReqArg), c.arg);  // the argument itself is untouched
  }
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
}

TEST(RqstParsers, InstanceTag) {
  HTHostName_set("node.example");
  // A fixed time makes the tag repeatable. The microseconds pointer may be null, so it is tested
  // before the write.
  HTTime_setClock([](int32_t* us) -> int64_t {
    if (us) *us = 0;
    return 0x5f00ab01;
  });
  const char* tag = HTMakeInstanceTag();
  HTTime_setClock(nullptr);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag, HTInstanceTag_get());
  // Kept as a copy because the pointer is the shared current tag, which later calls may rewrite.
  std::string s(tag);
  ASSERT_EQ(s.rfind("QELPROXY", 0), 0u);
  EXPECT_EQ(HTInstanceTag_length(), s.size());
  std::string id = HTInstanceTag_id();
  // The prefix checked above is 8 characters long, and all that follows it is the id.
  EXPECT_EQ(s.substr(8), id);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GE(id.size(), 2u);
  EXPECT_LE(id.size(), 16u);
  EXPECT_NE(id[0], '0');

  // The same time and host give the same tag; another host another one.
  HTTime_setClock([](int32_t* us) -> int64_t {
    if (us) *us = 0;
    return 0x5f00ab01;
  });
  EXPECT_EQ(std::string(HTMakeInstanceTag()), s);
  HTHostName_set("other.example");
  // The clock is still fixed, so the host name alone accounts for the difference.
  EXPECT_NE(std::string(HTMakeInstanceTag()), s);
  HTTime_setClock(nullptr);
}

TEST_F(RqstTest, HeaderBuffer) {
  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
  HTHbuf_markLocal(t);  // no lines: nothing to mark
  HTHbuf_addLine("Accept: a", t);
  // Empty and null lines are ignored, which is why the count below is 4 after six calls.
  HTHbuf_addLine("", t);
  HTHbuf_addLine(nullptr, t);
  HTHbuf_addLine("X-A: 1", t);
  // A mark applies to the line added last, so it has to come before the next addLine.
  HTHbuf_markConditional(t);
  HTHbuf_addLine("x-a:2", t);
  HTHbuf_markNoEnv(t);
  HTHbuf_addLine("X-AB: 3", t);
  HTHbuf_markLocal(t);
  EXPECT_EQ(t->HTHbuf.count, 4);
  // Each line counts its length plus 3, here 12 + 9 + 8 + 10 = 39.
  EXPECT_EQ(t->HTHbuf.total, 9 + 3 + 6 + 3 + 5 + 3 + 7 + 3);
  EXPECT_EQ(t->HTHbuf.head->marks, HTHBUF_FORWARD | HTHBUF_CGI | HTHBUF_PLUGIN);
  // A new line starts with the forward, CGI and plug-in marks. Conditional trades forward for its
  // own mark, no-env removes CGI, and local removes forward.
  EXPECT_EQ(t->HTHbuf.head->next->marks, HTHBUF_CGI | HTHBUF_PLUGIN | HTHBUF_CONDITIONAL);
  EXPECT_EQ(t->HTHbuf.head->next->next->marks, HTHBUF_FORWARD | HTHBUF_PLUGIN);
  EXPECT_EQ(t->HTHbuf.tail->marks, HTHBUF_CGI | HTHBUF_PLUGIN);

  // Names match with their colon, in any case; "X-A" does not find "X-AB".
  EXPECT_STREQ(HTHbuf_findNth("x-a", 0, t), "X-A: 1");
  EXPECT_STREQ(HTHbuf_findNth("X-A:", 1, t), "x-a:2");
  EXPECT_EQ(HTHbuf_findNth("X-A", 2, t), nullptr);
  EXPECT_EQ(HTHbuf_findNth("X-A", -1, t), nullptr);
  EXPECT_STREQ(HTHbuf_findNth("x-ab", 0, t), "X-AB: 3");

  // Deleting the last lines finds the tail again and keeps the total.
  EXPECT_EQ(HTHbuf_deleteAll("X-AB", t), 1);
  EXPECT_STREQ(t->HTHbuf.tail->text, "x-a:2");
  EXPECT_EQ(HTHbuf_deleteAll("x-A", t), 2);
  EXPECT_EQ(t->HTHbuf.tail, t->HTHbuf.head);
  EXPECT_EQ(t->HTHbuf.count, 1);
  // "Accept: a" is left, 9 characters plus 3.
  EXPECT_EQ(t->HTHbuf.total, 12);
  EXPECT_EQ(HTHbuf_deleteAll("Missing", t), 0);
  EXPECT_EQ(HTHbuf_deleteAll("Accept", t), 1);
  EXPECT_EQ(t->HTHbuf.head, nullptr);
  EXPECT_EQ(t->HTHbuf.tail, nullptr);
  EXPECT_EQ(t->HTHbuf.total, 0);
  HTHbuf_addLine("After: 1", t);
  // Adding to an emptied list must set both ends again, or the new line could not be reached from
  // the head.
  EXPECT_EQ(t->HTHbuf.head, t->HTHbuf.tail);
  HTHbuf_clear(t);
  EXPECT_EQ(t->HTHbuf.head, nullptr);
  EXPECT_EQ(t->HTHbuf.count, 0);
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
}

TEST_F(RqstTest, ForwardingChecks) {
  HTList* entries = HTList_new();
  HTList_append(entries, const_cast<char*>("X-Priv"));
  HTRqstSettings s;
  s.noProxyHeaders = entries;
  HTRqst_setSettings(&s);
  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
  HTConnToken_add("X-Hop", t);
  HTConnToken_add("", t);
  // The empty token was not stored; otherwise the length would be 2.
  EXPECT_EQ(HTList_length(core()->connTokens), 1);
  struct Case {
    const char* line;
    // Two rules differ here: the configured entry "X-Priv" blocks any line that starts with it,
    // while the connection token "X-Hop" must match the whole name, so "X-Hopper" and "X-Ho" pass.
    // Both ignore case.
    int may;
  } cases[] = {
      {"X-Private: 1", 0},  // NoProxyHeader entries match the start of the line
      {"x-priv", 0},       {"X-Hop: 1", 0},  {"x-hop", 0},       {"X-Hopper: 1", 1},
      {"X-Ho: 1", 1},      {"Accept: a", 1}, {"User-agent:", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(HTHbuf_mayForward(c.line, t), c.may);
  }
  HTHbuf_addLine("X-Hop: 1", t);
  HTHbuf_addLine("X-Hop: 2", t);
  HTHbuf_markConditional(t);
  HTHbuf_addLine("X-Hopper: 3", t);
  HTHbuf_dropConnTokens(t);
  EXPECT_EQ(t->HTHbuf.head->marks, HTHBUF_CGI | HTHBUF_PLUGIN);
  // This line was conditional, so dropping the connection tokens removes that mark as well as the
  // forward mark.
  EXPECT_EQ(t->HTHbuf.head->next->marks, HTHBUF_CGI | HTHBUF_PLUGIN);
  EXPECT_EQ(t->HTHbuf.tail->marks, HTHBUF_FORWARD | HTHBUF_CGI | HTHBUF_PLUGIN);
  HTConnToken_clear(t);
  EXPECT_EQ(core()->connTokens, nullptr);
  // With the tokens cleared, the same line that was held back above may be forwarded again.
  EXPECT_EQ(HTHbuf_mayForward("X-Hop: 1", t), 1);
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
  // The settings refer to the list and to a local object, so they are withdrawn before the list is
  // deleted.
  HTRqst_setSettings(nullptr);
  HTList_delete(entries);
}

}  // namespace
