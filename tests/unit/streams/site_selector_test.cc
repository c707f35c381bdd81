// The site selector's response step: which responses passing the rewrite
// stream get the selector cookie and what it says.
#include "server/streams/site_selector.h"

#include <string>
#include <vector>

#include "corvlib/respheader.h"
#include "corvlib/token.h"
#include "server/streams/framing.h"
#include "stream_fixture.h"

namespace {

const char* g_prefix = nullptr;
const char* prefixOf(LTHD*) { return g_prefix; }
const HTSiteSelectorHooks kHooks = {.junctionPrefix = prefixOf, .splitArgument = nullptr};

class SiteSelectorResponse : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    installed_ = HTSiteSelector_setHooks(&kHooks);
  }
  void TearDown() override {
    HTSiteSelector_setHooks(installed_);
    StreamTest::TearDown();
  }
  std::vector<std::string> cookiesSent() const {
    std::vector<std::string> out;
    for (const std::string& l : rec.lines) {
      if (l.rfind("Set-Cookie:", 0) == 0) out.push_back(l);
    }
    return out;
  }
  const HTSiteSelectorHooks* installed_ = nullptr;
};

TEST_F(SiteSelectorResponse, CookieExpiresAnHourLaterInGmt) {
  EXPECT_STREQ(HTSiteSelector_cookie("/app", 0, t),
               "QELPROXY_SERVERSELECTOR=/app; expires=Thu, 01-Jan-1970 01:00:00 GMT; path=/");
  EXPECT_STREQ(HTSiteSelector_cookie("/shop/", 1798761599, t),
               "QELPROXY_SERVERSELECTOR=/shop/; expires=Fri, 01-Jan-2027 00:59:59 GMT; path=/");
}

// A relayed response's own head decides, and carries the cookie beside the
// origin's.
TEST_F(SiteSelectorResponse, HtmlAndCssPassingTheRewriteStreamGetIt) {
  struct Case {
    const char* prefix;
    const char* type;  // NULL: no Content-Type line
    bool cookie;
  } cases[] = {
      {"/app", "TEXT/HTML; charset=ISO-8859-1", true},
      {"/app", "text/css", true},
      {"/app", "image/gif", false},
      {"/app", "application/json", false},
      {"/app", nullptr, false},
      {nullptr, "text/html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type ? c.type : "(no type)");
    reset();
    g_prefix = c.prefix;
    // The request's own type (a posted form) is not the response's.
    t->HTContentType = HTToken_html();
    std::string section = "HTTP/1.1 200 OK\r\nSet-Cookie: session=1\r\n";
    if (c.type) section += std::string("Content-Type: ") + c.type + "\r\n";
    feed(RewriteStream_new(sink, t), section + "Content-Length: 2\r\n\r\n", "ok");
    std::vector<std::string> set = cookiesSent();
    ASSERT_EQ(set.size(), c.cookie ? 2u : 1u);
    EXPECT_EQ(set[0], "Set-Cookie: session=1\r\n");
    if (c.cookie) {
      EXPECT_EQ(set[1].rfind("Set-Cookie: QELPROXY_SERVERSELECTOR=/app; expires=", 0), 0u) << set[1];
    }
    EXPECT_EQ(rec.body, "ok");
  }
  t->HTContentType = nullptr;
}

// Without a head the request's type and reply header lines serve.
TEST_F(SiteSelectorResponse, WithoutAHeadTheReplyHeadersServe) {
  g_prefix = "/app";
  HTRespHeader_clear(t);
  HTRespHeader_set("Content-Type", "image/png", HT_RESPHEADER_REPLACE, t);
  t->HTContentType = HTToken_html();
  HTSiteSelector_response(t, nullptr);
  t->HTContentType = nullptr;
  const char* cookie = HTRespHeader_get("Set-Cookie", t);
  ASSERT_NE(cookie, nullptr);
  EXPECT_EQ(std::string(cookie).rfind("QELPROXY_SERVERSELECTOR=/app; expires=", 0), 0u);
  HTRespHeader_clear(t);
}

}  // namespace
