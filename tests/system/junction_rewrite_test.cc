// Junction rewriting end to end: rewriteplug.so behind a reverse-proxy rule
// "/app/*" to nginx (and to the scriptable origin) with JunctionRewrite on.
// HTML and CSS links get the junction prefix, whatever blocks the body
// arrives in, and a page keeps its end; other types, requests that came
// through no junction, and junctions with rewriting off pass unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nginx_origin.h"
#include "origin_server.h"
#include "qel_server.h"
#include "tests/system/plugin_test_util.h"

namespace qeltest {
namespace {

using namespace plugintest;

const char* kTypes = "    types { text/html html; text/css css; text/plain txt; application/xhtml+xml xhtml; }\n";

const char kPage[] =
    "<html><head><link rel=stylesheet href=\"/css/site.css\"></head>\n"
    "<body background=/img/bg.gif><a href=\"/docs/a.html\">a</a> <a href=\"http://else.example/\">else</a>\n"
    "<img src=\"/static/logo.gif\" lowsrc=\"/img/lo.gif\"><img src='rel.gif'>\n"
    "<form action=\"/cgi/post\"><input type=image src=\"/img/go.gif\"></form>\n";
const char kPageRewritten[] =
    "<html><head><link rel=stylesheet href=\"/app/css/site.css\"></head>\n"
    "<body background=/app/img/bg.gif><a href=\"/app/docs/a.html\">a</a> <a href=\"http://else.example/\">else</a>\n"
    "<img src=\"/static/logo.gif\" lowsrc=\"/app/img/lo.gif\"><img src='rel.gif'>\n"
    "<form action=\"/app/cgi/post\"><input type=image src=\"/app/img/go.gif\"></form>\n";

const std::string kPlugin = std::string(QEL_BINARY_DIR) + "/lib/rewriteplug.so";

std::string config(int originPort, const char* junction) {
  return withPlugins("ServerInit " + kPlugin + ":rewriteplug_init\n" + "Transmogrifier " + kPlugin +
                     ":rewriteplug_open:rewriteplug_write:rewriteplug_close:rewriteplug_error\n" + junction +
                     "NoJunctionUrlPrefix /static/\n" + "Proxy /app/* http://127.0.0.1:" + std::to_string(originPort) +
                     "/*\n" + loopbackForwardProxy());
}

class JunctionRewrite : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NGINX(nginx);
    nginx.put("page.html", kPage);
    nginx.put("site.css", "body { background-image: url(\"/img/bg.png\") }\n.x { color: red }\n");
    nginx.put("links.txt", "<a href=\"/docs/a.html\">\n");
    nginx.put("page.xhtml", kPage);
    nginx.put("cut.html", "<p><a href=\"/x.html\">x</a> <img src=\"/y.gif\"");
    // Large enough to reach the transmogrifier in many blocks.
    std::string big, bigRewritten;
    for (int i = 0; i < 4000; ++i) {
      std::string n = std::to_string(i);
      big += "<li><a href=\"/item/" + n + ".html\">item " + n + "</a></li>\n";
      bigRewritten += "<li><a href=\"/app/item/" + n + ".html\">item " + n + "</a></li>\n";
    }
    nginx.put("big.html", big);
    expectedBig = bigRewritten;
  }
  Nginx nginx{"", kTypes};
  std::string expectedBig;
};

TEST_F(JunctionRewrite, LinksGetTheJunctionPrefix) {
  QelServer server(options(config(nginx.port(), "JunctionRewrite on\n")));
  ASSERT_TRUE(server.ready()) << server.stderrText();
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/app/page.html", kPageRewritten},
      {"/app/site.css", "body { background-image: url(\"/app/img/bg.png\") }\n.x { color: red }\n"},
      {"/app/links.txt", "<a href=\"/docs/a.html\">\n"},
      {"/app/page.xhtml", kPage},
      // A document that ends inside a tag keeps its tail.
      {"/app/cut.html", "<p><a href=\"/app/x.html\">x</a> <img src=\"/y.gif\""},
      {"/app/big.html", expectedBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = fetch(server.port(), c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(JunctionRewrite, ARequestThroughNoJunctionPassesUnchanged) {
  QelServer server(options(config(nginx.port(), "JunctionRewrite on\n")));
  ASSERT_TRUE(server.ready()) << server.stderrText();
  RawClient c(server.port());
  c.send("GET http://127.0.0.1:" + std::to_string(nginx.port()) + "/page.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  HttpResponse r = parseResponse(c.readResponse(8000));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, kPage);
}

// Responses of the scriptable origin: the type given and a body sent in the
// pieces given.
TEST(JunctionRewriteOrigin, TypesAndPiecesOfTheOriginsWrites) {
  const std::string page = "<p><a href=\"/x.html\">x</a><img src=\"/y.gif\"></p>";
  const std::string rewritten = "<p><a href=\"/app/x.html\">x</a><img src=\"/app/y.gif\"></p>";
  OriginServer origin([&](const OriginRequest& r) {
    std::string type = "text/html";
    if (r.target == "/upper") type = "TEXT/HTML; charset=ISO-8859-1";
    if (r.target == "/blank") type = " \ttext/css";
    std::string response = httpResponse(200, {"Content-Type: " + type}, page);
    // The tag is cut between two writes of the origin.
    if (r.target == "/cut") return splitAt(response, response.size() - page.size() + 12, 50);
    return OriginScript{send(response)};
  });
  QelServer server(options(config(origin.port(), "JunctionRewrite on\n")));
  ASSERT_TRUE(server.ready()) << server.stderrText();
  for (const char* path : {"/app/upper", "/app/cut", "/app/blank"}) {
    SCOPED_TRACE(path);
    Reply r = fetch(server.port(), path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, rewritten);
  }
}

TEST_F(JunctionRewrite, NothingChangesWithRewritingOff) {
  QelServer server(options(config(nginx.port(), "JunctionRewrite off\n")));
  ASSERT_TRUE(server.ready()) << server.stderrText();
  Reply r = fetch(server.port(), "/app/page.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPage);
}

}  // namespace
}  // namespace qeltest
