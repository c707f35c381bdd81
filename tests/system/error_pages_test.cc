// Configured error pages and entity-tag preconditions of local documents,
// end to end through the real server program.
#include <gtest/gtest.h>

#include <string>

#include "qel_server.h"

namespace {

using qeltest::BaseConfig;
using qeltest::HttpResponse;
using qeltest::QelServer;
using qeltest::RawClient;
using qeltest::ServerOptions;

// Starts a fresh server for each test, with rules that refuse one path, serve another and name a
// page for each of two errors, then checks raw replies. SetUp writes the pages, the document and
// its metafile below the server's own root, so the tests share no state. Most requests go through
// ask, which opens a new connection each time.
class ConfiguredErrorPages : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o(BaseConfig::rootOnly().text() +
                    "ErrorPage byrule /errors/forbidden.html\n"
                    "ErrorPage multinotfound /errors/missing.html\n"
                    "Fail /secret/*\n"
                    "Pass /errors/* @ROOT@/errors/*\n"
                    "Pass /docs/* @ROOT@/docs/*\n");
    server = std::make_unique<QelServer>(o);
    server->dir().write("errors/forbidden.html", "<p>not for you</p>\n");
    server->dir().write("errors/missing.html", "<p>gone</p>\n");
    server->dir().write("docs/a.txt", "alpha\n");
    // The quotes belong to the tag: a.txt's entity tag is "v1" with them, as the precondition
    // headers below send it.
    server->dir().write("docs/.web/a.txt.meta", "ETag: \"v1\"\n");
    ASSERT_TRUE(server->ready()) << server->stderrText();
  }
  HttpResponse ask(const std::string& request, bool head = false) {
    RawClient c(server->port());
    c.send(request);
    std::string reply = c.readResponse(5000);
    HttpResponse r = qeltest::parseResponse(reply, head);
    // A non-fatal check, since gtest's ASSERT macros can't be used in a function that returns a
    // value; the caller still gets r after a failure.
    EXPECT_TRUE(r.ok) << r.error << "\n" << reply;
    return r;
  }
  std::unique_ptr<QelServer> server;
};

TEST_F(ConfiguredErrorPages, TheConfiguredPageIsSentWithItsStatus) {
  HttpResponse r = ask("GET /secret/x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "<p>not for you</p>\n");
  // The length must be that of the configured page, here 19 bytes with its newline.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // The path matches the Pass rule but no such file was written, so this is the multinotfound
  // case, not byrule.
  HttpResponse m = ask("GET /docs/nothing.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(m.status, 404);
  EXPECT_EQ(m.body, "<p>gone</p>\n");
}

TEST_F(ConfiguredErrorPages, HeadGetsTheHeaderSectionOnly) {
  RawClient c(server->port());
  c.send("HEAD /secret/x HTTP/1.1\r\nHost: h\r\n\r\n");
  // Reads all that arrives instead of one reply as ask does, so that stray body bytes are seen:
  // they would make reply longer than consumed.
  std::string reply = c.readAll(3000);
  HttpResponse r = qeltest::parseResponse(reply, true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.consumed, reply.size()) << "a body followed the head";
}

TEST_F(ConfiguredErrorPages, EntityTagsOfTheMetafileDecidePreconditions) {
  HttpResponse same = ask("GET /docs/a.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: \"v1\"\r\n\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  HttpResponse other = ask("GET /docs/a.txt HTTP/1.1\r\nHost: h\r\nIf-None-Match: \"v0\"\r\n\r\n");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "alpha\n");
  // If-Match is the reverse of If-None-Match: the stale "v0" fails with 412, and the current "v1"
  // lets the document through.
  HttpResponse failed = ask("GET /docs/a.txt HTTP/1.1\r\nHost: h\r\nIf-Match: \"v0\"\r\n\r\n");
  EXPECT_EQ(failed.status, 412);
  HttpResponse matched = ask("GET /docs/a.txt HTTP/1.1\r\nHost: h\r\nIf-Match: \"v1\"\r\n\r\n");
  EXPECT_EQ(matched.status, 200);
}

}  // namespace
