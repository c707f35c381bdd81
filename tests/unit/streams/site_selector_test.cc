// The site selector's response step: which responses get the selector
// cookie and what it says.
#include "server/streams/site_selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvlib/lthd.h"
#include "corvlib/respheader.h"
#include "corvlib/token.h"

namespace {

const char* g_prefix = nullptr;
const char* prefixOf(LTHD*) { return g_prefix; }
const HTSiteSelectorHooks kHooks = {.junctionPrefix = prefixOf, .splitArgument = nullptr};

std::vector<std::string> cookiesSet(LTHD* l) {
  std::vector<std::string> out;
  for (const HTRespHeaderLine* h = HTRespHeader_first(l); h; h = h->next) {
    if (std::string(h->name) == "Set-Cookie") out.push_back(h->value);
  }
  return out;
}

TEST(SiteSelectorCookie, ExpiresAnHourLaterInGmt) {
  LTHD* l = HTThreadCtx_setKind(HT_KIND_REQUEST);
  EXPECT_STREQ(HTSiteSelector_cookie("/app", 0, l),
               "QELPROXY_SERVERSELECTOR=/app; expires=Thu, 01-Jan-1970 01:00:00 GMT; path=/");
  EXPECT_STREQ(HTSiteSelector_cookie("/shop/", 1798761599, l),
               "QELPROXY_SERVERSELECTOR=/shop/; expires=Fri, 01-Jan-2027 00:59:59 GMT; path=/");
}

TEST(SiteSelectorCookie, OnlyHtmlAndCssWithAPrefixGetIt) {
  LTHD* l = HTThreadCtx_setKind(HT_KIND_REQUEST);
  HTSiteSelector_setHooks(&kHooks);
  struct Case {
    const char* prefix;
    const char* type;
    bool cookie;
  } cases[] = {
      {"/app", " TEXT/HTML; charset=ISO-8859-1", true},
      {"/app", "text/css", true},
      {"/app", "image/gif", false},
      {"/app", "application/json", false},
      {"/app", nullptr, false},
      {nullptr, "text/html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type ? c.type : "(no type)");
    HTRespHeader_clear(l);
    l->HTContentType = nullptr;
    HTRespHeader_set("Set-Cookie", "session=1", HT_RESPHEADER_APPEND, l);
    if (c.type) HTRespHeader_set("Content-Type", c.type, HT_RESPHEADER_REPLACE, l);
    g_prefix = c.prefix;
    HTSiteSelector_response(l);
    std::vector<std::string> set = cookiesSet(l);
    ASSERT_EQ(set.size(), c.cookie ? 2u : 1u);
    EXPECT_EQ(set[0], "session=1");  // another line, the origin's stays
    if (c.cookie) {
      EXPECT_EQ(set[1].rfind("QELPROXY_SERVERSELECTOR=/app; expires=", 0), 0u) << set[1];
    }
  }
  // The record's type comes before the reply header's.
  HTRespHeader_clear(l);
  HTRespHeader_set("Content-Type", "image/png", HT_RESPHEADER_REPLACE, l);
  l->HTContentType = HTToken_html();
  g_prefix = "/app";
  HTSiteSelector_response(l);
  EXPECT_EQ(cookiesSet(l).size(), 1u);
  l->HTContentType = nullptr;
  HTSiteSelector_setHooks(nullptr);
}

}  // namespace
