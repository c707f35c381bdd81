// Replies written by the engine over a real socket pair: the request is
// parsed by Rqst from the client's bytes, the test's configuration record is
// attached to the request, the reply goes through the client writer stream
// into the socket, and the test reads back what a client would receive.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "../parse/rqst_fixture.h"
#include "corvlib/stream.h"
#include "qel_server.h"
#include "server/config/config.h"
#include "server/proxy/request/error_reply.h"
#include "server/proxy/request/reply_headers.h"

class ReplyTest : public RqstTest {
 protected:
  void SetUp() override {
    RqstTest::SetUp();
    cfg = HTConfigData_new();
    HTServerIdentity_init();
    HTServerIdentity_tokens();
    HTErrorBuilders_register();
  }
  void TearDown() override {
    detach();
    RqstTest::TearDown();
    HTConfigData_delete(cfg, t);
  }

  // Parses the client's bytes and readies the request for a reply: the
  // test's configuration and the client stream on the server's socket.
  HTRqstObj* request(const std::string& bytes, int keepAlive = HT_KA_UNDECIDED) {
    detach();
    parse(bytes);
    if (!req) return nullptr;
    sthd()->currentConfig = cfg;
    req->head = HTRespStream_forSocket(sock, t);
    session.keepAlive = keepAlive;
    return req;
  }

  // Everything the client has received so far (the stream must be flushed).
  std::string received() {
    std::string out;
    char buf[8192];
    while (true) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) break;
      ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // The received reply, parsed strictly; the test fails when bytes are left
  // over or the reply does not parse.
  qeltest::HttpResponse reply(bool head = false) {
    std::string bytes = received();
    qeltest::HttpResponse r = qeltest::parseResponse(bytes, head);
    EXPECT_TRUE(r.ok) << r.error << "\n" << bytes;
    EXPECT_EQ(r.consumed, bytes.size()) << "stray bytes after the reply:\n" << bytes;
    return r;
  }

  // The configuration leaves the request before the request ends, so the
  // configuration manager never counts it as a user.
  void detach() {
    if (sthd()) sthd()->currentConfig = nullptr;
  }

  HTConfigData* cfg = nullptr;
};

// A header section is well formed: every line ends with CR LF, no bare CR
// or LF inside a line, and it ends with an empty line.
inline ::testing::AssertionResult wellFormedSection(const std::string& s) {
  if (s.size() < 4 || s.compare(s.size() - 4, 4, "\r\n\r\n") != 0) {
    return ::testing::AssertionFailure() << "not ended by an empty line: " << s;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return ::testing::AssertionFailure() << "bare LF: " << s;
    if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))
      return ::testing::AssertionFailure() << "bare CR: " << s;
  }
  if (s.find("\r\n\r\n") != s.size() - 4) return ::testing::AssertionFailure() << "empty line inside: " << s;
  return ::testing::AssertionSuccess();
}
