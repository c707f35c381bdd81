// The request header buffer: edits with their running total, the CGI and
// plug-in views, and the header block of the outgoing request.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "corvlib/assoc.h"
#include "corvlib/list.h"
#include "corvlib/pool.h"
#include "reply_fixture.h"
#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "server/proxy/request/request_headers.h"
#include "server/utils/credentials.h"
#include "server/utils/hbuf.h"
#include "server/utils/instance_tag.h"
#include "server/utils/sthd.h"

namespace {

// These tests change the header line list in t->HTHbuf and check the three forms made from it: CGI
// variables, the plug-in views and the header block for the origin server. Edits must keep the
// list, its running total, its count and its tail in step, which expectConsistent() recomputes
// from the lines. The output depends on two configurations: cfg, which freshConfig() replaces
// before the next request(), and the process-wide HTMyStaticConfig, which TearDown() puts back. A
// request is parsed first, then marks, rules or fields are set, and only then is a view built.
class HbufTest : public ReplyTest {
 protected:
  // HTMyStaticConfig outlives the fixture object, so values left in it would reach later tests.
  // Resetting here also covers a test that an ASSERT ends early.
  void TearDown() override {
    HTMyStaticConfig.sendRevProxyName = 0;
    HTMyStaticConfig.breakRequestLoop = -1;
    HTMyStaticConfig.forwardProxyAuthHeader = 0;
    ReplyTest::TearDown();
  }
  // A new configuration record with its defaults for the next request.
  void freshConfig() {
    // The record is detached before it is deleted, so that the thread does not keep using it;
    // request() has to follow before t is used again.
    detach();
    HTConfigData_delete(cfg, t);
    cfg = HTConfigData_new();
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (HTHbufLine* l = t->HTHbuf.head; l; l = l->next) out.push_back(l->text);
    return out;
  }
  // The running total, the count and the tail agree with the list.
  void expectConsistent() {
    long total = 0;
    int count = 0;
    HTHbufLine* last = nullptr;
    for (HTHbufLine* l = t->HTHbuf.head; l; l = l->next) {
      // Each line counts its length plus 3: "Host: h" has 7 characters and adds 10.
      total += static_cast<long>(strlen(l->text)) + 3;
      ++count;
      last = l;
    }
    EXPECT_EQ(t->HTHbuf.total, total);
    EXPECT_EQ(t->HTHbuf.count, count);
    // For an empty list last stays null, so the tail must be null as well, with total and count 0.
    EXPECT_EQ(t->HTHbuf.tail, last);
  }
};

TEST_F(HbufTest, EditsByName) {
  ASSERT_TRUE(request(request11("Host: h\r\nX-A:1\r\nX-B: 3\r\n")));
  // A line without a blank after its colon is not found by set: a second
  // line is appended.
  EXPECT_EQ(HTHbuf_set("X-A", "9", t), 0);
  // Lookup ignores case, takes the name with or without its colon, counts from 0, and also finds
  // the line without a blank that set passed over.
  EXPECT_STREQ(HTHbuf_findNth("x-a", 0, t), "X-A:1");
  EXPECT_STREQ(HTHbuf_findNth("X-A:", 1, t), "X-A: 9");
  // Now "X-A: 9" has the blank, so set replaces it and returns 1 instead of appending and
  // returning 0. The first line, "X-A:1", stays as it is.
  EXPECT_EQ(HTHbuf_set("X-A", "10", t), 1);
  EXPECT_STREQ(HTHbuf_findNth("X-A", 1, t), "X-A: 10");
  expectConsistent();

  // Replacing keeps the line's marks; a name with its colon gets a blank.
  HTHbufLine* b = t->HTHbuf.head->next->next;
  b->marks = HTHBUF_PLUGIN;
  EXPECT_EQ(HTHbuf_replaceNth("X-B:", "4", 0, t), 1);
  // The same list node is edited, not exchanged: b was taken before the call and already shows the
  // new text.
  EXPECT_STREQ(b->text, "X-B: 4");
  EXPECT_EQ(b->marks, HTHBUF_PLUGIN);
  // There is only one X-B, so index 1 finds nothing; the result is 0 and no line is added.
  EXPECT_EQ(HTHbuf_replaceNth("X-B", "5", 1, t), 0);
  expectConsistent();

  // Removing the tail, then appending: the new line is the tail.
  EXPECT_EQ(HTHbuf_deleteNth("X-A", 1, t), 1);
  expectConsistent();
  // With a stale tail this line would be linked behind the removed one and be lost from the list.
  HTHbuf_addLine("X-C: c", t);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Host: h", "X-A:1", "X-B: 4", "X-C: c"}));
  EXPECT_EQ(HTHbuf_deleteNth("X-Missing", 0, t), 0);

  HTHbuf_add("X-A", "2", t);
  // Both X-A lines go, with and without the blank, and one new line is put at the end; the result
  // counts the 2 old ones.
  EXPECT_EQ(HTHbuf_replaceAll("X-A", "z", t), 2);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Host: h", "X-B: 4", "X-C: c", "X-A: z"}));
  EXPECT_EQ(HTHbuf_deleteAll("x-c", t), 1);
  EXPECT_EQ(HTHbuf_deleteAll("X-A", t), 1);
  expectConsistent();
  // X-A was the last line, so deleting it must move the tail back to the line before.
  EXPECT_EQ(t->HTHbuf.tail->text, std::string("X-B: 4"));

  // A line break in an edit would put a line of its own into the request.
  EXPECT_EQ(HTHbuf_add("X-D", "a\r\nEvil: 1", t), -1);
  EXPECT_EQ(HTHbuf_set("X-D\n", "a", t), -1);
  EXPECT_EQ(HTHbuf_replaceAll("X-B", "a\nb", t), -1);
  // replaceNth reports a refused value as 0, the same as a line not found, while add, set and
  // replaceAll return -1.
  EXPECT_EQ(HTHbuf_replaceNth("X-B", "a\rb", 0, t), 0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Host: h", "X-B: 4"}));

  HTHbuf_clear(t);
  EXPECT_EQ(t->HTHbuf.head, nullptr);
  expectConsistent();
}

// Collects the list as a set, so a comparison ignores order and would not notice duplicates. Only
// the cursor moves; the list stays usable.
std::set<std::string> texts(HTList* list) {
  std::set<std::string> out;
  HTList* cur = list;
  while (auto* s = static_cast<const char*>(HTList_nextObject(&cur))) out.insert(s);
  return out;
}

TEST_F(HbufTest, CgiVariables) {
  const std::string headers =
      "Host: h\r\nAccept-Language: en\r\nUser-Agent: ua\r\nAccept-Language: fr\r\nAuthorization: Basic YTpi\r\n"
      "Proxy-Authorization: Basic eDp5\r\nX.Odd=Name: v\r\nContent-Type: text/plain\r\n";
  ASSERT_TRUE(request(request11(headers, "POST / HTTP/1.1")));
  HTList* env = HTHbuf_cgiEnv(t);
  // Names are put in upper case, other characters become underscores and HTTP_ goes in front:
  // "X.Odd=Name" gives HTTP_X_ODD_NAME. The two Accept-Language lines are joined although another
  // line stands between them. Content-Type yields no HTTP_ variable, and the proxy credentials are
  // held back by default.
  EXPECT_EQ(texts(env), (std::set<std::string>{"HTTP_HOST=h", "HTTP_ACCEPT_LANGUAGE=en, fr", "HTTP_USER_AGENT=ua",
                                               "HTTP_AUTHORIZATION=Basic YTpi", "HTTP_X_ODD_NAME=v"}));
  HTList_delete(env);
  // The lines were handed out once.
  env = HTHbuf_cgiEnv(t);
  // An empty list, not null. Since the lines are used up, the next part needs a new request with
  // the same headers.
  EXPECT_TRUE(HTList_isEmpty(env));
  HTList_delete(env);

  // An authenticated user's credentials stay with the server; proxy
  // credentials go to scripts only when the configuration forwards them.
  ASSERT_TRUE(request(request11(headers, "POST / HTTP/1.1")));
  auto* cred = static_cast<HTAuthCredentials*>(calloc(1, sizeof(HTAuthCredentials)));
  cred->decoded = strdup("a");
  cred->user = cred->decoded;
  // Attaching the record is what makes the request count as authenticated; in the part above,
  // without it, the same Authorization line was handed out.
  sthd()->rq.credentials = cred;
  HTMyStaticConfig.forwardProxyAuthHeader = 1;
  env = HTHbuf_cgiEnv(t);
  std::set<std::string> vars = texts(env);
  HTList_delete(env);
  EXPECT_EQ(vars.count("HTTP_AUTHORIZATION=Basic YTpi"), 0u);
  EXPECT_EQ(vars.count("HTTP_PROXY_AUTHORIZATION=Basic eDp5"), 1u);
}

TEST_F(HbufTest, PluginViews) {
  ASSERT_TRUE(request(request11("Host: h\r\nX-A: 1\r\nX-B: b\r\nX-A: 2\r\n")));
  // Lines start out with the mark set, so clearing this one bit hides X-B from both views and
  // leaves its other marks alone.
  t->HTHbuf.head->next->next->marks &= ~HTHBUF_PLUGIN;  // X-B is not shown
  HTAssoc* env = HTHbuf_envList(t);
  // Repeated names are not folded into one entry: Host is 0, the first X-A is 1 with the joined
  // value "1, 2", and the second X-A is 2 with its own value. The count is asserted because the
  // reads below rely on these indexes.
  ASSERT_EQ(HTAssoc_count(env), 3);
  EXPECT_STREQ(HTAssoc_name(env, 1), "HTTP_X_A");
  EXPECT_STREQ(HTAssoc_value(env, 1), "1, 2");
  EXPECT_STREQ(HTAssoc_value(env, 2), "2");
  HTAssoc_delete(env);

  std::string port = std::to_string(HTMyStaticConfig.port);
  // A Host without a port gets the server's port here, while "h:81" below keeps its own. Unlike in
  // the list above, the X-A values are not joined.
  EXPECT_EQ(std::string(HTHbuf_toString(t)), "Host: h:" + port + "\r\nX-A: 1\r\nX-A: 2\r\n");
  ASSERT_TRUE(request(request11("Host: h:81\r\n")));
  EXPECT_STREQ(HTHbuf_toString(t), "Host: h:81\r\n");

  const char* joined[] = {"A: 1", "B:\t 2", "C:"};
  // The blank or tab after the colon is dropped. "C:" has an empty value but still gets its
  // separator, hence the trailing ", ".
  EXPECT_STREQ(HTHbuf_joinValues("v=", joined, 3, t), "v=1, 2, ");
}

// The lines of an outgoing block; the test fails unless each ends in CR LF.
std::vector<std::string> blockLines(const char* block) {
  std::vector<std::string> out;
  std::string b = block ? block : "";
  size_t pos = 0;
  while (pos < b.size()) {
    size_t e = b.find("\r\n", pos);
    EXPECT_NE(e, std::string::npos) << "unterminated line in " << b;
    // EXPECT does not stop the function, and npos + 2 would wrap around to 1, so the loop would
    // start over without end.
    if (e == std::string::npos) break;
    out.push_back(b.substr(pos, e - pos));
    pos = e + 2;
  }
  return out;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

bool hasName(const std::vector<std::string>& lines, const std::string& name) {
  for (const auto& l : lines) {
    // The colon is part of the comparison, so "TE" does not match a longer name such as "Test".
    if (strncasecmp(l.c_str(), (name + ":").c_str(), name.size() + 1) == 0) return true;
  }
  return false;
}

TEST_F(HbufTest, OutgoingBlock) {
  // A null host name must not reach the std::string constructor; the expected Via line then holds
  // an empty name.
  std::string me = HTHostName() ? HTHostName() : "";
  struct Case {
    const char* name;
    std::string request;
    // Run after request(), because it changes the record, session and configuration that belong to
    // that request.
    std::function<void()> setup;
    std::vector<std::string> present;
    // Header names only, so the row fails whatever value such a line has.
    std::vector<std::string> absentNames;
    bool conditions;
  } cases[] = {
      {"the translated URL's host replaces the client's",
       request11("Host: client.example\r\n"),
       [this] { t->HTReqTranslated = HTPool_strdup("http://u@origin.example:8080/x", t); },
       {"Host: origin.example:8080", "Connection: Close, TE", "TE: chunked"},
       {},
       false},
      {"SendRevProxyName keeps the client's host and port",
       request11("Host: client.example:81\r\n"),
       [this] {
         // Without this flag the Host would come from the translated URL, as in the row before.
         HTMyStaticConfig.sendRevProxyName = 1;
         t->HTReqTranslated = HTPool_strdup("http://origin.example/x", t);
       },
       {"Host: client.example:81"},
       {},
       false},
      {"a GET's Content-Length is not forwarded",
       request11("Host: h\r\nContent-Length: 5\r\nX-Keep: 1\r\n"),
       [] {},
       {"X-Keep: 1"},
       {"Content-Length"},
       false},
      {"a POST's chunked Transfer-Encoding is not forwarded",
       request11("Host: h\r\nTransfer-Encoding: gzip, chunked\r\n", "POST / HTTP/1.1"),
       [] {},
       {},
       {"Transfer-Encoding"},
       false},
      {"a POST's length and content type go",
       request11("Host: h\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n", "POST / HTTP/1.1"),
       [] {},
       {"Content-Length: 2", "Content-Type: text/plain; charset=utf-8"},
       {},
       false},
      {"ProxyVia both: the client's Via and this proxy on one line",
       request11("Host: h\r\nVia: 1.0 a\r\n"),
       [this] { cfg->proxyVia = 0x33; },
       {"Via: 1.0 a, HTTP/1.1 " + me + " (QEL-ZKT)"},
       {},
       false},
      {"ProxyVia block: no Via at all",
       request11("Host: h\r\nVia: 1.0 a\r\n"),
       [this] { cfg->proxyVia = 0; },
       {},
       {"Via"},
       false},
      {"TRACE with Max-Forwards 3 goes with 2",
       request11("Host: h\r\nMax-Forwards: 3\r\n", "TRACE / HTTP/1.1"),
       [] {},
       {"Max-Forwards: 2"},
       {},
       false},
      {"a persistent outgoing connection",
       request11("Host: h\r\n"),
       [this] { session.keepAlive = HT_KA_PERSIST; },
       {"Connection: Keep-Alive, TE", "TE: chunked"},
       {},
       false},
      {"no connection headers when the proxy asks for none",
       request11("Host: h\r\n"),
       [this] { req->noConnectionHeaders = 1; },
       {},
       {"Connection", "TE"},
       false},
      {"the client's conditions only with conditions",
       request11("Host: h\r\nIf-None-Match: \"a\"\r\n"),
       [] {},
       {},
       {"If-None-Match"},
       false},
      {"the client's conditions with conditions",
       request11("Host: h\r\nIf-None-Match: \"a\"\r\n"),
       [] {},
       {"If-None-Match: \"a\""},
       {},
       true},
      {"the engine's own revalidation",
       request11("Host: h\r\nIf-Modified-Since: x\r\n"),
       [this] {
         // The time becomes the If-Modified-Since date and the tag becomes If-None-Match. Both go
         // out even though this row passes no conditions.
         req->revalidationTime = 784111777;
         req->revalidationETag = HTPool_strdup("\"r\"", t);
       },
       {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", "If-None-Match: \"r\""},
       {},
       false},
      {"From, User-Agent and the client address from the configuration",
       request11("Host: h\r\nUser-Agent: ua\r\nFrom: c@x\r\n"),
       [this] {
         cfg->proxyFrom = {strdup("proxy@x"), 1};
         cfg->proxyUserAgent = {strdup("agent/1"), 1};
         cfg->proxySendClientAddress = {strdup("Client-IP: "), 1};
         strcpy(t->HTClientAddr, "10.1.2.3");
       },
       {"From: proxy@x", "User-Agent: agent/1", "Client-IP: 10.1.2.3"},
       {},
       false},
      {"the client's User-Agent otherwise",
       request11("Host: h\r\nUser-Agent: ua\r\n"),
       [] {},
       {"User-Agent: ua"},
       {"From"},
       false},
      {"hidden-proxy credentials the engine checked stay",
       request11("Host: h\r\nAuthorization: Basic YTpi\r\n"),
       [this] { t->HTHiddenProxyAuth = 1; },
       {},
       {"Authorization"},
       false},
      {"other credentials go",
       request11("Host: h\r\nAuthorization: Basic YTpi\r\n"),
       [] {},
       {"Authorization: Basic YTpi"},
       {},
       false},
      {"an array owner gets the marker",
       request11("Host: h\r\n"),
       [this] { t->HTOwnerAddress = HTPool_strdup("10.0.0.2:80", t); },
       {"X-QEL_RCA_REQUEST: YES"},
       {},
       false},
      {"a ProxyDNX rule adds the forwarding headers",
       request11("Host: h\r\n"),
       [this] {
         // The rule kind alone turns these lines on. $JXRA and $JXRH both show the client address,
         // $JXSN the name from Host, and $JXSP the server's own port since Host gives none.
         t->HTProxyRuleKind = HT_RULE_PROXYDNX;
         strcpy(t->HTClientAddr, "10.1.2.3");
       },
       {"$JXRA: 10.1.2.3", "$JXRH: 10.1.2.3", "$JXSC: http", "$JXIS: false", "$JXSN: h",
        "$JXSP: " + std::to_string(HTMyStaticConfig.port)},
       {"$JXAT"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A setting such as proxyVia = 0 would otherwise carry over into the next row. Only cfg is
    // renewed: sendRevProxyName is not reset until TearDown(), so a row that needs the translated
    // host has to stand before the one that sets it.
    freshConfig();
    ASSERT_TRUE(request(c.request));
    c.setup();
    char* block = HTHbuf_buildProxyHeaders(req, c.conditions, t);
    // The strlen() below needs a block.
    ASSERT_TRUE(block);
    EXPECT_EQ(t->HTProxyHeaders, block);
    // The block is also left on the record with its length, and both must describe the very string
    // returned.
    EXPECT_EQ(t->HTProxyHeadersLen, strlen(block));
    std::vector<std::string> got = blockLines(block);
    for (const auto& line : c.present) {
      EXPECT_TRUE(hasLine(got, line)) << "missing \"" << line << "\" in\n" << block;
    }
    for (const auto& name : c.absentNames) EXPECT_FALSE(hasName(got, name)) << name << " in\n" << block;
    // Whatever a row changes, the outgoing request must keep a Host line.
    EXPECT_EQ(hasName(got, "Host") ? 1 : 0, 1) << block;
  }
}

TEST_F(HbufTest, OutgoingBlockOfARelayAndTheLoopTag) {
  ASSERT_TRUE(request(request11("Host: h\r\nX-A: 1\r\nConnection: close\r\n")));
  t->HTForwardToOwner = 1;
  // A relay to the owner passes the lines on as they came: the client's Connection stays, and no
  // TE or other proxy line is added.
  EXPECT_STREQ(HTHbuf_buildProxyHeaders(req, 0, t), "Host: h\r\nX-A: 1\r\nConnection: close\r\n");

  HTMyStaticConfig.breakRequestLoop = 3;
  // The limit is set before the tag is made, and the request that should carry the tag is parsed
  // after both.
  HTMakeInstanceTag();
  freshConfig();
  ASSERT_TRUE(request(request11("Host: h\r\n")));
  t->HTLoopCount = 3;
  std::vector<std::string> got = blockLines(HTHbuf_buildProxyHeaders(req, 0, t));
  // The tag is made at run time, so its text is asked for rather than written here; the value
  // behind it is the loop count.
  EXPECT_TRUE(hasLine(got, std::string(HTInstanceTag_get()) + ": 3"));
}

// Needs no fixture, as the lookup works on its argument alone. Hex digits are taken in either
// case, and "30" and "3A" give the same names as "00" and "0A". Text without an entry, such as
// "1F", "3B", "-1" or a full suite name, comes back unchanged.
TEST(CipherNames, Table) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"00", "SSL_NULL_WITH_NULL_NULL"},
      {"0A", "SSL_RSA_WITH_3DES_EDE_CBC_SHA"},
      {"1e", "SSL_FORTEZZA_KEA_WITH_RC4_128_SHA"},
      {"30", "SSL_NULL_WITH_NULL_NULL"},
      {"3A", "SSL_RSA_WITH_3DES_EDE_CBC_SHA"},
      {"62", "TLS_RSA_EXPORT1024_WITH_RC4_56_SHA"},
      {"64", "TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA"},
      {"FE", "SSL_RSA_FIPS_WITH_DES_CBC_SHA"},
      {"ff", "SSL_RSA_FIPS_WITH_3DES_EDE_CBC_SHA"},
      {"1F", "1F"},
      {"3B", "3B"},
      {"-1", "-1"},
      {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
  };
  for (const Case& c : cases) EXPECT_STREQ(HTCipher_suiteName(c.text), c.name) << c.text;
}

}  // namespace
