// Entity-tag preconditions against the document's metafile.
#include <gtest/gtest.h>

#include <string>

#include "corvlib/pool.h"
#include "reply_fixture.h"
#include "server/proxy/request/precondition.h"

namespace {

// A temporary directory stands in for the document tree, and the test names the document and its
// metafile by path through HTReqTranslated and HTMetaFile. Since either file can be present
// without the other, a case can separate "no document" from "document without a tag".
class PrecondTest : public ReplyTest {
 protected:
  std::string doc() { return dir.path() + "/doc.html"; }
  std::string meta() { return dir.path() + "/doc.html.meta"; }
  qeltest::TempDir dir;
};

// A failed If-Match gives 412 whatever the method, while a matching If-None-Match gives 304 for
// GET and HEAD and 412 for PUT and DELETE. Without a tag in the metafile, listed If-Match tags
// fail and listed If-None-Match tags pass; "*" looks only at whether the document exists.
TEST_F(PrecondTest, CheckAgainstTheMetafile) {
  struct Case {
    const char* name;
    const char* method;
    const char* headers;
    bool document;         // the document exists
    const char* metafile;  // its content, or NULL for none
    int expected;
  } cases[] = {
      {"If-Match * for a missing file", "GET", "If-Match: *\r\n", false, nullptr, 412},
      {"If-Match * for an existing file", "GET", "If-Match: *\r\n", true, nullptr, 200},
      {"If-Match * wins over If-None-Match", "GET", "If-Match: *\r\nIf-None-Match: \"a\"\r\n", true, "ETag: \"a\"\n",
       200},
      {"If-None-Match * for an existing file, GET", "GET", "If-None-Match: *\r\n", true, nullptr, 304},
      {"If-None-Match * for an existing file, PUT", "PUT", "If-None-Match: *\r\n", true, nullptr, 412},
      {"If-None-Match * for a missing file", "GET", "If-None-Match: *\r\n", false, nullptr, 200},
      {"a weak tag with W/ matches If-None-Match", "GET", "If-None-Match: W/\"v1\"\r\n", true,
       "\n   \nContent-Type: text/html\r\nETag: W/\"v1\"\r\n", 304},
      {"If-None-Match that matches, HEAD", "HEAD", "If-None-Match: \"x\", \"v1\"\r\n", true, "etag: \"v1\"\n", 304},
      {"If-None-Match that matches, DELETE", "DELETE", "If-None-Match: \"v1\"\r\n", true, "ETag: \"v1\"\n", 412},
      {"If-None-Match that does not match", "GET", "If-None-Match: \"v2\"\r\n", true, "ETag: \"v1\"\n", 200},
      {"If-Match that matches", "PUT", "If-Match: \"v1\"\r\n", true, "ETag: \"v1\"  \n", 200},
      {"If-Match that does not match", "PUT", "If-Match: \"v2\"\r\n", true, "ETag: \"v1\"\n", 412},
      {"If-Match tags for a document without a metafile", "PUT", "If-Match: \"v1\"\r\n", true, nullptr, 412},
      {"If-Match tags and an ETag line without a tag", "PUT", "If-Match: \"v1\"\r\n", true, "ETag: none\n", 412},
      {"If-None-Match tags for a document without a metafile", "GET", "If-None-Match: \"v1\"\r\n", true, nullptr, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory lasts for the whole loop, so files of the previous case would change the
    // outcome of this one. The result is ignored because there may be nothing to remove.
    std::remove(doc().c_str());
    std::remove(meta().c_str());
    if (c.document) dir.write("doc.html", "x");
    if (c.metafile) dir.write("doc.html.meta", c.metafile);
    std::string line = std::string(c.method) + " /doc.html HTTP/1.1";
    ASSERT_TRUE(request(request11(std::string("Host: h\r\n") + c.headers, line.c_str())));
    t->HTOut.status = 200;
    // doc() returns a temporary string whose characters are gone after this statement, so the
    // field needs a copy; the same holds for meta() below.
    t->HTReqTranslated = HTPool_strdup(doc().c_str(), t);
    t->HTMetaFile = HTPool_strdup(meta().c_str(), t);
    EXPECT_EQ(HTPrecond_check(req, t), c.expected);
  }
}

TEST_F(PrecondTest, NoneMatchThatDecidesNothingOverridesModifiedSince) {
  dir.write("doc.html", "x");
  dir.write("doc.html.meta", "ETag: \"v1\"\n");
  ASSERT_TRUE(
      request(request11("Host: h\r\nIf-None-Match: \"v2\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n")));
  // Shows that the date was parsed, so the zero at the end is the work of HTPrecond_check and not
  // of a header that was never read.
  EXPECT_NE(t->HTIfModifiedSince, 0);
  t->HTOut.status = 200;
  t->HTReqTranslated = HTPool_strdup(doc().c_str(), t);
  t->HTMetaFile = HTPool_strdup(meta().c_str(), t);
  EXPECT_EQ(HTPrecond_check(req, t), 200);
  EXPECT_EQ(t->HTIfModifiedSince, 0);
}

// Here the caller supplies the tag and no metafile is involved. The result is 1 to go on and 0 to
// stop. A null tag fails a listed If-Match but passes "*".
TEST_F(PrecondTest, PluginTagTest) {
  struct Case {
    const char* headers;
    const char* tag;
    int expected;
  } cases[] = {
      {"", "\"a\"", 1},
      {"", nullptr, 1},
      {"If-Match: \"a\"\r\n", "\"a\"", 1},
      {"If-Match: \"a\"\r\n", "\"b\"", 0},
      {"If-Match: \"a\"\r\n", nullptr, 0},
      {"If-Match: *\r\n", nullptr, 1},
      {"If-Match: *\r\n", "\"b\"", 1},
      {"If-None-Match: \"a\"\r\n", "\"a\"", 0},
      {"If-None-Match: *\r\n", "\"z\"", 0},
      {"If-None-Match: \"a\"\r\n", "\"b\"", 1},
      {"If-None-Match: \"a\"\r\n", nullptr, 1},
  };
  for (const Case& c : cases) {
    // A null tag needs replacement text, since appending a null pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string(c.headers) + " / " + (c.tag ? c.tag : "no tag"));
    ASSERT_TRUE(request(request11(std::string("Host: h\r\n") + c.headers)));
    EXPECT_EQ(HTPrecond_etagMatches(c.tag, t), c.expected);
  }
}

}  // namespace
