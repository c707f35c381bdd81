// The scan that tells a select thread when a request head (and a small body
// after it) has come whole.
#include "server/proxy/connections/head_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table below. The loop compares headLength only for rows whose state is complete,
// but body for each row, so a partial head must also report 0 bytes to wait for.
struct HeadCase {
  const char* what;
  std::string bytes;
  int state;
  size_t headLength;  // when complete
  long long body;     // HTHead_bodyToGather with a 64 KB bound
};

// Lengths count from the first byte given, line ends included: the blank-lines row is 4 bytes of
// leading CRLFs, 16 of request line and 2 of closing blank line, so 22. An expected body of 0
// covers both no body and a body left to the worker, such as a chunked one or one of 65537 bytes,
// one over the bound.
TEST(HeadScan, TellsAWholeHeadAndTheBodyToWaitFor) {
  const HeadCase cases[] = {
      {"nothing yet", "", HT_HEAD_PARTIAL, 0, 0},
      {"part of the request line", "GET / HT", HT_HEAD_PARTIAL, 0, 0},
      {"request line, no blank line", "GET / HTTP/1.1\r\nHost: a\r\n", HT_HEAD_PARTIAL, 0, 0},
      {"whole head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", HT_HEAD_COMPLETE, 27, 0},
      {"bare LF line ends", "GET / HTTP/1.0\nHost: a\n\n", HT_HEAD_COMPLETE, 24, 0},
      {"blank lines first", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", HT_HEAD_COMPLETE, 22, 0},
      {"simple request: no header section", "GET /\r\n", HT_HEAD_COMPLETE, 7, 0},
      {"two fields: no header section", "GET /x\r\nHost: a\r\n", HT_HEAD_COMPLETE, 8, 0},
      {"not an HTTP protocol", "GET / FTP/1.0\r\n", HT_HEAD_COMPLETE, 15, 0},
      {"a CR inside a header line ends what is read", "GET / HTTP/1.1\r\nA: b\rc\r\n", HT_HEAD_COMPLETE, 24, 0},
      {"a NUL in a header line", std::string("GET / HTTP/1.1\r\nA: \0b\r\n", 23), HT_HEAD_COMPLETE, 23, 0},
      {"small body announced", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", HT_HEAD_COMPLETE, 38, 5},
      {"header names in any case, spaces around the value", "POST / HTTP/1.1\r\ncontent-length:  12 \r\n\r\n",
       HT_HEAD_COMPLETE, 41, 12},
      {"two equal lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", HT_HEAD_COMPLETE, 57,
       3},
      {"two different lengths: the worker decides", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       HT_HEAD_COMPLETE, 57, 0},
      {"a length that is not a number", "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\n", HT_HEAD_COMPLETE, 39, 0},
      {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", HT_HEAD_COMPLETE, 39, 0},
      {"a body over the bound", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", HT_HEAD_COMPLETE, 42, 0},
      {"a body at the bound", "POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", HT_HEAD_COMPLETE, 42, 65536},
      {"chunked: read on the worker", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       HT_HEAD_COMPLETE, 66, 0},
      {"Expect: read on the worker", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       HT_HEAD_COMPLETE, 60, 0},
      {"a continuation line is no header of its own", "POST / HTTP/1.1\r\nX: a\r\n Content-Length: 5\r\n\r\n",
       HT_HEAD_COMPLETE, 45, 0},
      {"a length without a header section", "GET /\r\nContent-Length: 5\r\n\r\n", HT_HEAD_COMPLETE, 7, 0},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh scan for each row, since a scan carries its state from call to call.
    HTHeadScan scan;
    EXPECT_EQ(HTHead_scan(&scan, c.bytes.data(), c.bytes.size()), c.state);
    if (c.state == HT_HEAD_COMPLETE) {
      EXPECT_EQ(scan.headLength, c.headLength);
    }
    EXPECT_EQ(HTHead_bodyToGather(&scan, HT_HEAD_GATHER_BOUND), c.body);
  }
}

// Fed a byte at a time, as a slow client sends it, the scan finds the same
// end as on the whole text, and stops there: a pipelined request after it
// is not part of this head.
TEST(HeadScan, ByteByByteFindsTheSameEnd) {
  // The head is 50 bytes, its leading blank line included. The body "ok" and a second request
  // follow it, so a scan that ran on would report a larger length.
  const std::string head = "\r\nPOST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n";
  const std::string bytes = head + "okGET /b HTTP/1.1\r\n\r\n";
  HTHeadScan scan;
  size_t seen = 0;
  for (size_t n = 1; n <= bytes.size(); ++n) {
    // The same scan is kept across calls, and each call passes the text from its start with a
    // length one greater, not just the new byte.
    if (HTHead_scan(&scan, bytes.data(), n) == HT_HEAD_COMPLETE) {
      seen = n;
      break;
    }
  }
  // Equality rules out an early end as well as a late one; seen stays 0 if the head never
  // completes.
  EXPECT_EQ(seen, head.size());
  EXPECT_EQ(scan.headLength, head.size());
  EXPECT_EQ(HTHead_bodyToGather(&scan, HT_HEAD_GATHER_BOUND), 2);
  // Scanning again with the body and next request present must leave the finished result
  // unchanged.
  EXPECT_EQ(HTHead_scan(&scan, bytes.data(), bytes.size()), HT_HEAD_COMPLETE);
  EXPECT_EQ(scan.headLength, head.size());
}

TEST(HeadScan, RequestLineAndBound) {
  // Room for 15 characters and the terminating NUL, which is where the long path in the last row
  // is cut.
  char line[16];
  const struct {
    std::string bytes;
    const char* line;
  } cases[] = {
      {"", ""},
      {"GET / HTT", ""},  // not whole yet
      {"\r\n\nGET / HTTP/1.1\r\nHost: a", "GET / HTTP/1.1"},
      {"GET /a-rather-long-path HTTP/1.1\n", "GET /a-rather-l"},  // cut to the room given
  };
  for (const auto& c : cases) {
    // The buffer is not initialised, so the first row passes only if an empty string is written
    // even for empty input.
    HTHead_requestLine(c.bytes.data(), c.bytes.size(), line, sizeof line);
    EXPECT_STREQ(line, c.line) << c.bytes;
  }
  // 64 KB is the floor: 0 and 8192 are raised to it, while 200000 is kept.
  EXPECT_EQ(HTHead_gatherBound(0), 64u * 1024);
  EXPECT_EQ(HTHead_gatherBound(8192), 64u * 1024);
  EXPECT_EQ(HTHead_gatherBound(200000), 200000u);
}

}  // namespace
