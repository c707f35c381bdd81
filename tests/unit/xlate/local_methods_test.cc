// GET, PUT and DELETE on local files, driven over a real socket pair with the
// request parsed from the client's bytes; the access check is left out (a
// protection setup would allow these methods).
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvlib/httime.h"
#include "corvlib/pool.h"
#include "server/auth/authorize.h"
#include "server/proxy/request/local_methods.h"
#include "tests/unit/reply/reply_fixture.h"

namespace {

class LocalPut : public ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    char tmpl[] = "/tmp/qelputXXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override {
    ReplyTest::TearDown();
    std::filesystem::remove_all(dir);
  }

  // Parses the request, points it at the file and runs the handler; the
  // reply the client got.
  qeltest::HttpResponse run(const std::string& bytes, const std::string& file, int (*handler)(HTRqstObj*, LTHD*),
                            int64_t ifUnmodifiedSince = 0) {
    HTRqstObj* r = request(bytes);
    EXPECT_TRUE(r);
    if (!r) return {};
    r->buffer = buf;
    t->HTReqBodyRemaining = r->bodyLength;
    std::string path = dir + "/" + file;
    t->HTReqTranslated = HTPool_strdup(path.c_str(), t);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) HTAA_setLengthAndDate(&st, t);  // as the access check does
    sthd()->rq.ifUnmodifiedSince = ifUnmodifiedSince;
    handler(r, t);
    return reply();
  }

  std::string content(const std::string& file) {
    std::ifstream f(dir + "/" + file, std::ios::binary);
    if (!f) return "<missing>";
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void write(const std::string& file, const std::string& text) { std::ofstream(dir + "/" + file) << text; }
  // Files of the directory (temporary files of failed uploads included).
  size_t entries() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
    return n;
  }

  std::string dir;
};

TEST_F(LocalPut, WholeBodiesCreateAndReplaceFiles) {
  qeltest::HttpResponse r =
      run("PUT /n HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "new.txt", HTMethod_put);
  EXPECT_EQ(r.status, 201);
  EXPECT_NE(r.body.find("PUT Successful"), std::string::npos);
  EXPECT_EQ(content("new.txt"), "hello");
  write("old.txt", "old content");
  chmod((dir + "/old.txt").c_str(), 0640);
  r = run("PUT /o HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nnew", "old.txt", HTMethod_put);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(content("old.txt"), "new");
  struct stat st;
  ASSERT_EQ(stat((dir + "/old.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replacement keeps the file's mode
  r = run("PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
          "chunked.txt", HTMethod_put);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(content("chunked.txt"), "hello world");
  EXPECT_EQ(entries(), 3u);
}

TEST_F(LocalPut, FailedUploadsLeaveTheOldFile) {
  write("keep.txt", "precious");
  // The client promises 20 bytes and sends 5 before it closes.
  qeltest::HttpResponse r =
      run("PUT /k HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\nshort", "keep.txt", HTMethod_put);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(content("keep.txt"), "precious");
  r = run("PUT /z HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "keep.txt", HTMethod_put);
  EXPECT_EQ(r.status, 411);
  r = run("PUT /g HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nxxxx", "gz.txt", HTMethod_put);
  EXPECT_EQ(r.status, 501);
  EXPECT_NE(r.body.find("Transfer-Encoding gzip not implemented."), std::string::npos) << r.body;
  EXPECT_EQ(content("gz.txt"), "<missing>");
  EXPECT_EQ(content("keep.txt"), "precious");
  EXPECT_EQ(entries(), 1u);  // no temporary file is left behind
}

TEST_F(LocalPut, RangesUpdateInPlaceOnlyWhenTheyFitTheBody) {
  write("r.txt", "0123456789");
  qeltest::HttpResponse r =
      run("PUT /r HTTP/1.1\r\nHost: x\r\nContent-Range: bytes 2-4/10\r\nContent-Length: 3\r\n\r\nabc", "r.txt",
          HTMethod_put);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(content("r.txt"), "01abc56789");
  r = run("PUT /r HTTP/1.1\r\nHost: x\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 3\r\n\r\nxyz", "r.txt",
          HTMethod_put);
  EXPECT_EQ(r.status, 400);  // the range is longer than the body
  EXPECT_EQ(content("r.txt"), "01abc56789");
  r = run("PUT /m HTTP/1.1\r\nHost: x\r\nContent-Range: bytes 0-2/3\r\nContent-Length: 3\r\n\r\nxyz", "none.txt",
          HTMethod_put);
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(content("none.txt"), "<missing>");
}

// Multipart bodies: the parts are written only when every one of them lies
// inside the Content-Length the request gave.
TEST_F(LocalPut, MultipartRangesMustFitTheBody) {
  // The request with the body; its Content-Length is the body's size less
  // `shortBy`, none when `shortBy` is -1.
  auto put = [](const std::string& body, long shortBy = 0) {
    std::string head = "PUT /p HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/byteranges; boundary=B\r\n";
    if (shortBy >= 0) head += "Content-Length: " + std::to_string(body.size() - shortBy) + "\r\n";
    return head + "\r\n" + body;
  };
  const std::string two =
      "--B\r\nContent-Range: bytes 1-2/10\r\n\r\nab\r\n--B\r\nContent-Range: bytes 7-8/10\r\n\r\nyz\r\n--B--\r\n";
  // The second part claims 8 bytes where 4 are left before the closing line.
  const std::string overlong =
      "--B\r\nContent-Range: bytes 1-2/10\r\n\r\nab\r\n--B\r\nContent-Range: bytes 0-7/10\r\n\r\nyz\r\n--B--\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* after;
  } cases[] = {
      {"two parts", put(two), 204, "0ab3456yz9"},
      {"a part past the body", put(overlong), 400, "0123456789"},
      // The length ends the body inside the second part's bytes.
      {"a body shorter than its parts", put(two, 10), 400, "0123456789"},
      {"no closing boundary", put("--B\r\nContent-Range: bytes 1-2/10\r\n\r\nab\r\n"), 400, "0123456789"},
      {"a part without a range", put("--B\r\n\r\nab\r\n--B--\r\n"), 501, "0123456789"},
      {"no length", put(two, -1), 411, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("p.txt", "0123456789");
    qeltest::HttpResponse r = run(c.request, "p.txt", HTMethod_put);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(content("p.txt"), c.after);
    if (c.status == 400) {
      EXPECT_NE(r.body.find("Content-Range is incorrect"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(entries(), 1u);  // the staged bodies are gone
}

// A file dated after January 2038 stays later than any date a client sends:
// its time is clamped to the request's 32-bit date field, not wrapped into
// the past, so If-Unmodified-Since still sees the change.
TEST_F(LocalPut, FileDatesAfter2038StayLate) {
  write("late.txt", "from the future");
  const time_t year2040 = 2208988800;  // 2040-01-01 00:00:00 UTC
  timespec times[2] = {{year2040, 0}, {year2040, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/late.txt").c_str(), times, 0), 0);
  qeltest::HttpResponse r =
      run("PUT /l HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nnew", "late.txt", HTMethod_put, HTTime_now());
  EXPECT_EQ(t->HTLastModified.seconds, INT32_MAX);
  EXPECT_STREQ(t->HTLastModified.text, "Sun, 01 Jan 2040 00:00:00 GMT");
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(content("late.txt"), "from the future");
}

TEST_F(LocalPut, UnmodifiedSinceAndDelete) {
  write("d.txt", "doomed");
  struct stat st;
  ASSERT_EQ(stat((dir + "/d.txt").c_str(), &st), 0);
  // The document's own date passes; a date before it fails.
  qeltest::HttpResponse r =
      run("PUT /d HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok", "d.txt", HTMethod_put, st.st_mtime);
  EXPECT_EQ(r.status, 204);
  ASSERT_EQ(stat((dir + "/d.txt").c_str(), &st), 0);
  r = run("DELETE /d HTTP/1.1\r\nHost: x\r\n\r\n", "d.txt", HTMethod_delete, st.st_mtime - 10);
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(content("d.txt"), "ok");
  r = run("DELETE /d HTTP/1.1\r\nHost: x\r\n\r\n", "d.txt", HTMethod_delete);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(content("d.txt"), "<missing>");
  r = run("DELETE /d HTTP/1.1\r\nHost: x\r\n\r\n", "d.txt", HTMethod_delete);
  EXPECT_EQ(r.status, 500);
}

}  // namespace
