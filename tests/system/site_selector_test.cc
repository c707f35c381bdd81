// The junction selector cookie end to end: curl sends its cookies to a
// reverse proxy in the cookie mode of junction rewriting, and the origin
// shows which path and which Cookie header reached it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "curl_request.h"
#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

// The cookies as curl's own Cookie line, or, given as a whole header line,
// as they stand.
CurlReply get(int port, const std::string& path, const std::string& cookies) {
  CurlRequest r;
  r.path = path;
  if (!cookies.empty()) r.headers.push_back(cookies.rfind("Cookie:", 0) == 0 ? cookies : "Cookie: " + cookies);
  return curlSend(port, r);
}

class SiteSelector : public ::testing::Test {
 protected:
  virtual std::string extra() const { return ""; }
  void SetUp() override {
    // Pages, style sheets and images, each with a cookie of the origin's.
    origin_ = std::make_unique<OriginServer>([](const OriginRequest& r) {
      std::string type = "Content-Type: TEXT/HTML; charset=ISO-8859-1";
      if (r.target.find(".css") != std::string::npos) type = "Content-Type: text/css";
      if (r.target.find(".gif") != std::string::npos) type = "Content-Type: image/gif";
      return OriginScript{send(httpResponse(200, {type, "Set-Cookie: session=1"}, "<p>x</p>"))};
    });
    const std::string target = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/*";
    server_ =
        std::make_unique<QelServer>(ServerOptions{BaseConfig().text() + extra() + "JunctionRewrite on usecookie\n" +
                                                  "Proxy /app/* " + target + "\nProxy /shop/* " + target + "\n"});
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
  }

 public:
  // What the origin got for a request, or an empty target when the request
  // did not reach it.
  OriginRequest reached(const std::string& path, const std::string& cookies) {
    const int before = origin_->requestCount();
    CurlReply f = get(server_->port(), path, cookies);
    EXPECT_NE(f.status, 0);
    if (origin_->requestCount() == before) return OriginRequest{};
    EXPECT_EQ(f.status, 200);
    return origin_->last();
  }

 protected:
  std::unique_ptr<OriginServer> origin_;
  std::unique_ptr<QelServer> server_;
};

// The rule tree matches the rules instead of the list walk; the selector
// lists every rule's template all the same.
class SiteSelectorOptimized : public SiteSelector {
 protected:
  std::string extra() const override { return "OptimizeRuleMapping on\n"; }
};

// A path no rule matches is steered into the cookie's junction, with one
// slash at the join; the cookie itself is never forwarded.
void checkSteering(SiteSelector* t) {
  struct Case {
    std::string path, cookies, target, forwarded;
  } cases[] = {
      {"/page.html", "QELPROXY_SERVERSELECTOR=/app; other=1", "/page.html", "other=1"},
      {"/img/a.gif", "a=b; QELPROXY_SERVERSELECTOR=/shop/", "/img/a.gif", "a=b"},
      {"/page.html", "$Version=1; QELPROXY_SERVERSELECTOR=/app; $Path=/; a=b", "/page.html", "$Version=1; a=b"},
      {"/page.html", "Cookie:a=b;QELPROXY_SERVERSELECTOR=/app;c=d", "/page.html", "a=b;c=d"},
      // A path a rule matches keeps its path; the cookie still goes.
      {"/shop/cart", "QELPROXY_SERVERSELECTOR=/app; id=7", "/cart", "id=7"},
      // Only the selector cookie: an empty Cookie header goes on.
      {"/app/x.css", "QELPROXY_SERVERSELECTOR=/shop", "/x.css", ""},
      // A cookie whose name only ends in the selector's is not it.
      {"/app/x.css", "XQELPROXY_SERVERSELECTOR=/shop", "/x.css", "XQELPROXY_SERVERSELECTOR=/shop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " with " + c.cookies);
    OriginRequest r = t->reached(c.path, c.cookies);
    EXPECT_EQ(r.target, c.target);
    EXPECT_TRUE(r.has("Cookie")) << r.head;
    EXPECT_EQ(r.header("Cookie"), c.forwarded) << r.head;
  }
}

TEST_F(SiteSelector, PathWithoutRuleGoesToTheCookiesJunction) { checkSteering(this); }
TEST_F(SiteSelectorOptimized, PathWithoutRuleGoesToTheCookiesJunction) { checkSteering(this); }

// The root, a path with no cookie, and cookies that name no junction (a
// full URL, a junction not configured) are not steered anywhere.
TEST_F(SiteSelector, CookieLeadsOnlyIntoAJunction) {
  for (const std::string& cookies :
       {std::string("QELPROXY_SERVERSELECTOR=/app"), std::string("other=1"),
        "QELPROXY_SERVERSELECTOR=http://127.0.0.1:" + std::to_string(origin_->port()),
        std::string("QELPROXY_SERVERSELECTOR=/nowhere"), std::string("QELPROXY_SERVERSELECTOR=app")}) {
    for (const std::string& path : {std::string("/"), std::string("/page.html")}) {
      if (path == "/page.html" && cookies == "QELPROXY_SERVERSELECTOR=/app") continue;
      SCOPED_TRACE(path + " with " + cookies);
      EXPECT_EQ(reached(path, cookies).target, "");
    }
  }
}

// Pages and style sheets of a junction carry its prefix in the cookie,
// beside the origin's own; images do not.
TEST_F(SiteSelector, JunctionPagesSetTheCookie) {
  struct Case {
    std::string path, cookie;
  } cases[] = {
      {"/app/index.html", "/app"},
      {"/shop/site.css", "/shop"},
      {"/app/logo.gif", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CurlReply f = get(server_->port(), c.path, "");
    EXPECT_EQ(f.status, 200);
    EXPECT_NE(f.headers.find("Set-Cookie: session=1\r\n"), std::string::npos) << f.headers;
    const size_t at = f.headers.find("Set-Cookie: QELPROXY_SERVERSELECTOR=");
    if (c.cookie.empty()) {
      EXPECT_EQ(at, std::string::npos) << f.headers;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << f.headers;
    const std::string line = f.headers.substr(at, f.headers.find("\r\n", at) - at);
    EXPECT_EQ(line.rfind("Set-Cookie: QELPROXY_SERVERSELECTOR=" + c.cookie + "; expires=", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 12), " GMT; path=/") << line;
  }
}

}  // namespace
