// Rqst under the configured request limits.
#include <gtest/gtest.h>

#include <string>

#include "corvlib/libconfig.h"
#include "rqst_fixture.h"

namespace {

TEST_F(RqstTest, ConfiguredLimits) {
  HTRuntimeConfig rc{};
  limits = &rc;

  // LimitRequestFields 3: three header lines are fine, a fourth is refused
  // with 431 and nothing after it is read.
  rc.limitRequestFields = 3;
  ASSERT_NE(parse(request11("Host: h\r\nA: 1\r\nB: 2\r\n")), nullptr);
  EXPECT_EQ(t->HTOut.status, 0);
  EXPECT_FALSE(req->refused);
  EXPECT_EQ(t->HTHbuf.count, 3);
  session = SessionInfo{};
  ASSERT_NE(parse(request11("Host: h\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n")), nullptr);
  EXPECT_EQ(t->HTOut.status, 431);
  EXPECT_EQ(t->HTErrorInfo, HT_ERRINFO_HEADERS_TOO_LARGE);
  EXPECT_TRUE(req->refused);
  EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
  EXPECT_STREQ(t->HTHbuf.tail->text, "B: 2");  // the third line was handled
  EXPECT_EQ(nextLine(), "D: 4");
  rc.limitRequestFields = 0;

  // LimitRequestBody: a length up to the limit passes, one over it is refused.
  rc.limitRequestBody = 100;
  for (auto [length, status] : {std::pair{"100", 0}, std::pair{"101", 400}}) {
    SCOPED_TRACE(length);
    session = SessionInfo{};
    ASSERT_NE(parse(request11(std::string("Host: h\r\nContent-Length: ") + length + "\r\n", "POST / HTTP/1.1")),
              nullptr);
    EXPECT_EQ(t->HTOut.status, status);
    EXPECT_EQ(req->refused != 0, status != 0);
    EXPECT_EQ(session.keepAlive, status ? HT_KA_CLOSE : HT_KA_UNDECIDED);
  }
  rc.limitRequestBody = 0;

  // LimitRequestFieldSize: a request line over it is 414, a header line 431.
  rc.limitRequestFieldSize = 40;
  ASSERT_NE(parse(request11("Host: h\r\n", "GET /0123456789012345678901234567890123 HTTP/1.1")), nullptr);
  EXPECT_EQ(t->HTOut.status, 414);
  ASSERT_NE(parse(request11("Host: h\r\nX-Long: 012345678901234567890123456789012345\r\n")), nullptr);
  EXPECT_EQ(t->HTOut.status, 431);
  ASSERT_NE(parse(request11("Host: h\r\nX-Fits: 0123456789\r\n")), nullptr);
  EXPECT_EQ(t->HTOut.status, 0);
}

}  // namespace
