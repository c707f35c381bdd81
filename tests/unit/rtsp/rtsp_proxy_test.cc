// The RTSP redirector's set-up calls, popularity table, message framing and
// request fields.
#include "server/rtsp/rtsp_proxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace {

struct SetUpResults {
  int thresholdTooHigh, threshold, tableTooSmall, table, servers, serverTooMany, runBeforeServers;
  int initAgain, addWhileRunning, thresholdWhileRunning, run, runAgain;
};

// The redirector is process-wide: it is set up once, as a configuration
// would (64 servers s0 to s63, threshold 3), and every test reads it.
const SetUpResults& setUp() {
  static SetUpResults r;
  static std::once_flag once;
  std::call_once(once, [] {
    EXPECT_EQ(RT_ProxyInit(), 0);
    r.runBeforeServers = RT_ProxyRun();
    r.thresholdTooHigh = RT_ProxySetThreshold(256);
    r.threshold = RT_ProxySetThreshold(3);
    r.tableTooSmall = RT_ProxySetURLTableSize(4096);
    r.table = RT_ProxySetURLTableSize(8192);
    for (int i = 0; i < 64; ++i) r.servers += RT_AddProxy(("s" + std::to_string(i)).c_str(), 554, nullptr) == 0;
    r.serverTooMany = RT_AddProxy("s64", 554, nullptr);
    r.run = RT_ProxyRun();
    r.runAgain = RT_ProxyRun();
    r.initAgain = RT_ProxyInit();
    r.addWhileRunning = RT_AddProxy("late", 554, nullptr);
    r.thresholdWhileRunning = RT_ProxySetThreshold(0);
  });
  return r;
}

std::string lookup(const std::string& url) {
  const char* s = RT_lookupURL(url.c_str());
  return s ? s : "-";
}

TEST(RtspSetUp, RefusesBadValuesAndLateCalls) {
  const SetUpResults& r = setUp();
  EXPECT_EQ(r.runBeforeServers, -1);
  EXPECT_EQ(r.thresholdTooHigh, -1);
  EXPECT_EQ(r.threshold, 0);
  EXPECT_EQ(r.tableTooSmall, -1);
  EXPECT_EQ(r.table, 0);
  EXPECT_EQ(r.servers, 64);
  EXPECT_EQ(r.serverTooMany, -1);
  EXPECT_EQ(r.run, 0);
  EXPECT_EQ(r.runAgain, 0);
  EXPECT_EQ(r.initAgain, -1);
  EXPECT_EQ(r.addWhileRunning, -1);
  EXPECT_EQ(r.thresholdWhileRunning, -1);
  EXPECT_EQ(RT_isRunning(), 1);
}

// Threshold 3: a URL is bound at its third DESCRIBE, to the servers in
// turn, and keeps its server; its 256th DESCRIBE wraps the count, so it is
// below the threshold again for two more before its old server returns.
TEST(RtspPopularity, ThresholdRoundRobinAndWrap) {
  setUp();
  const std::string a = "rtsp://media.example/a.rm", b = "rtsp://media.example/b.rm";
  EXPECT_EQ(lookup(a), "-");
  EXPECT_EQ(lookup(a), "-");
  const std::string first = lookup(a);
  ASSERT_NE(first, "-");
  EXPECT_EQ(lookup(b), "-");
  EXPECT_EQ(lookup(b), "-");
  const std::string second = lookup(b);
  ASSERT_NE(second, "-");
  EXPECT_NE(second, first);
  EXPECT_EQ(std::stoi(second.substr(1)), (std::stoi(first.substr(1)) + 1) % 64);
  for (int count = 4; count <= 255; ++count) ASSERT_EQ(lookup(a), first) << count;
  EXPECT_EQ(lookup(a), "-");  // count 0
  EXPECT_EQ(lookup(a), "-");
  EXPECT_EQ(lookup(a), "-");
  EXPECT_EQ(lookup(a), first);  // count 3 again
}

// Two URLs in one bucket share its count and its server.
TEST(RtspPopularity, BucketSharedByTwoUrls) {
  setUp();
  const std::string d = "rtsp://media.example/d.rm";
  const uint32_t bucket = RT_hashString(d.c_str(), static_cast<uint32_t>(d.size())) & 0x1fff;
  std::string c;
  for (int i = 0; c.empty(); ++i) {
    std::string candidate = "rtsp://media.example/c" + std::to_string(i);
    if ((RT_hashString(candidate.c_str(), static_cast<uint32_t>(candidate.size())) & 0x1fff) == bucket &&
        candidate != d) {
      c = candidate;
    }
  }
  EXPECT_EQ(lookup(d), "-");
  EXPECT_EQ(lookup(d), "-");
  const std::string server = lookup(c);  // the bucket's third
  ASSERT_NE(server, "-");
  EXPECT_EQ(lookup(d), server);
}

TEST(RtspHash, MixesEveryBlock) {
  // Texts that differ only in their 13th byte (a second block) or only in
  // the start value hash apart; equal texts hash alike.
  EXPECT_EQ(RT_hashString("rtsp://host/abcdef", 5), RT_hashString("rtsp://host/abcdef", 5));
  EXPECT_NE(RT_hashString("rtsp://host/a", 5), RT_hashString("rtsp://host/b", 5));
  EXPECT_NE(RT_hashString("rtsp://host/a", 5), RT_hashString("rtsp://host/a", 6));
  EXPECT_NE(RT_hashString("", 0), RT_hashString("", 1));
}

TEST(RtspFraming, MessagesBodiesAndLimits) {
  struct Case {
    std::string data;
    int frame;
    size_t message, head;
  } cases[] = {
      {"OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n", RT_FRAME_MORE, 0, 0},
      {"OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n\r\nDESCRIBE", RT_FRAME_WHOLE, 39, 39},
      {"ANNOUNCE rtsp://h/ RTSP/1.0\r\nContent-Length: 5\r\n\r\nv=0\r\n", RT_FRAME_WHOLE, 55, 50},
      {"ANNOUNCE rtsp://h/ RTSP/1.0\r\ncontent-length :5\r\n\r\nv=", RT_FRAME_MORE, 0, 50},
      {"ANNOUNCE rtsp://h/ RTSP/1.0\r\nContent-Length: x\r\n\r\n", RT_FRAME_TOOLONG, 0, 0},
      {"ANNOUNCE rtsp://h/ RTSP/1.0\r\nContent-Length: 4090\r\n\r\n", RT_FRAME_TOOLONG, 0, 0},
      {std::string(4096, 'a'), RT_FRAME_TOOLONG, 0, 0},
      {std::string(4095, 'a'), RT_FRAME_MORE, 0, 0},
      {"X rtsp://h/ RTSP/1.0\r\n" + std::string(4100, 'a') + "\r\n\r\n", RT_FRAME_TOOLONG, 0, 0},
  };
  for (const Case& c : cases) {
    size_t message = 99, head = 99;
    EXPECT_EQ(RT_nextMessage(c.data.data(), c.data.size(), &message, &head), c.frame) << c.data.substr(0, 60);
    if (c.frame == RT_FRAME_WHOLE) {
      EXPECT_EQ(message, c.message) << c.data;
      EXPECT_EQ(head, c.head) << c.data;
    }
  }
}

TEST(RtspRequest, UrlAndCSeq) {
  struct Case {
    std::string message;
    int rc;
    std::string url, cseq;
  } cases[] = {
      {"DESCRIBE rtsp://h:8554/a/b.rm RTSP/1.0\r\nCSeq: 7\r\n\r\n", 0, "rtsp://h:8554/a/b.rm", " 7"},
      {"DESCRIBE RTSP://H/x RTSP/1.0\r\nCSeq:12\r\n\r\n", 0, "RTSP://H/x", "12"},
      {"DESCRIBE rtsp://h/x rtsp/1.0\nCSeq: 3\n\n", 0, "rtsp://h/x", " 3"},
      {"DESCRIBE rtsp://h/x RTSP/1.0\r\n\r\n", -1, "", ""},
      {"DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq 5\r\n\r\n", -1, "", ""},
      {"DESCRIBE http://h/x HTTP/1.0\r\nCSeq: 1\r\n\r\n", -1, "", ""},
      {"DESCRIBE rtsp://h/x\r\nCSeq: 1\r\n\r\n", -1, "", ""},
      {"DESCRIBE rtsp://h/" + std::string(1020, 'x') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", -1, "", ""},
      {"DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: " + std::string(1030, '1') + "\r\n\r\n", -1, "", ""},
      // A line end inside the URL or a control character in the CSeq
      // would reach the reply as it stands.
      {"DESCRIBE rtsp://h/x\r\nLocation: rtsp://evil/ RTSP/1.0\r\nCSeq: 1\r\n\r\n", -1, "", ""},
      {"DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 1\x01\r\n\r\n", -1, "", ""},
  };
  for (const Case& c : cases) {
    char url[RT_FIELD_MAX + 1], cseq[RT_FIELD_MAX + 1];
    EXPECT_EQ(RTSP_ReadReq(c.message.data(), c.message.size(), url, cseq), c.rc) << c.message.substr(0, 60);
    if (c.rc == 0) {
      EXPECT_EQ(url, c.url);
      EXPECT_EQ(cseq, c.cseq);
    }
  }
}

TEST(RtspRequest, UrlParts) {
  size_t n = 0;
  const char* host = RT_hostOf("rtsp://media:8554/a/b", &n);
  EXPECT_EQ(std::string(host, n), "media:8554");
  host = RT_hostOf("rtsp://media", &n);
  EXPECT_EQ(std::string(host, n), "media");
  EXPECT_STREQ(RT_relativePart("rtsp://media:8554/a/b"), "/a/b");
  EXPECT_STREQ(RT_relativePart("rtsp://media"), "/");
  EXPECT_STREQ(RT_statusReason(305), "Use Proxy");
  EXPECT_STREQ(RT_statusReason(462), "Destination Unreachable");
  EXPECT_EQ(RT_statusReason(306), nullptr);
}

}  // namespace
