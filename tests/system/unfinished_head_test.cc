// A request head that ends without its blank line is never acted on: the
// client half-closes or the input timer trips inside the header section,
// and the proxy answers 400 (or closes without a reply when not even the
// request line came) while nothing goes to the origin. The real server
// program, the raw-socket client and the scriptable origin.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "origin_server.h"
#include "qel_server.h"

using namespace qeltest;

namespace {

std::string proxyConfig(const std::string& extra) {
  return BaseConfig().errorLog("logs/error").text() + loopbackForwardProxy() + "Enable DELETE\n" + extra;
}

TEST(UnfinishedHead, EndOfInputInsideTheHeadIsRefusedAndNothingGoesUpstream) {
  OriginServer origin([](const OriginRequest&) { return OriginScript{send(httpResponse(200, {}, "gone"))}; });
  QelServer server(ServerOptions{proxyConfig("")});
  ASSERT_TRUE(server.ready()) << server.stderrText();
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/item/42";
  const std::string head = "DELETE " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-Match: \"v1\"\r\n";
  struct Case {
    const char* name;
    std::string sent;
    int status;  // 0: the connection closes without a reply
  };
  const Case cases[] = {
      {"a header line cut off", head + "Authoriz", 400},
      {"after a whole header line", head, 400},
      {"after the request line", "DELETE " + url + " HTTP/1.1\r\n", 400},
      {"a request line cut off", "DELETE " + url, 0},
      {"nothing", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.send(c.sent));
    }
    shutdown(client.fd(), SHUT_WR);
    const std::string got = client.readAll(8000);
    if (c.status == 0) {
      EXPECT_EQ(got, "");
    } else {
      HttpResponse r = parseResponse(got);
      ASSERT_TRUE(r.ok) << r.error << "\n" << got;
      EXPECT_EQ(r.status, c.status);
    }
  }
  EXPECT_EQ(origin.requestCount(), 0);

  // The whole request still goes through.
  RawClient whole(server.port());
  whole.send(head + "\r\n");
  HttpResponse r = parseResponse(whole.readResponse(8000));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(origin.requestCount(), 1);
}

TEST(UnfinishedHead, TheInputTimerInsideTheHeadRefusesAndKeepsItsMessage) {
  OriginServer origin([](const OriginRequest&) { return OriginScript{send(httpResponse(200, {}, "gone"))}; });
  QelServer server(ServerOptions{proxyConfig("InputTimeout 1\n")});
  ASSERT_TRUE(server.ready()) << server.stderrText();
  RawClient client(server.port());
  ASSERT_TRUE(client.send("DELETE http://127.0.0.1:" + std::to_string(origin.port()) +
                          "/item/42 HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-Match: \"v1\"\r\nAuthoriz"));
  HttpResponse r = parseResponse(client.readAll(10000));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(origin.requestCount(), 0);
  ASSERT_EQ(server.stop(), 0) << server.stderrText();
  EXPECT_NE(server.logText("logs/error").find("] Timeout for input expired; client, request = 127.0.0.1, "),
            std::string::npos)
      << server.logText("logs/error");
}

}  // namespace
