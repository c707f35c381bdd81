// The translate-and-authorize step: CONNECT targets, ".." refusals, PUT and
// DELETE without protection, rule refusals and their statuses.
#include <sys/stat.h>

#include <fstream>

#include "tests/unit/xlate/xlate_fixture.h"

namespace qeltest {
namespace {

class Authorize : public XlateTest {
 protected:
  void SetUp() override {
    XlateTest::SetUp();
    root = dir.path() + "/root";
    mkdir(root.c_str(), 0755);
    std::ofstream(root + "/a.txt") << "a";
  }
  std::string root;
};

TEST_F(Authorize, ConnectTargetsAreParsedAndVettedStrictly) {
  ASSERT_TRUE(loadText("Enable CONNECT outgoingports 443,8443 incomingips 127.*\n"));
  struct Case {
    const char* target;
    int status;
    const char* vetted;  // what the tunnel is handed
  } cases[] = {
      {"192.0.2.10:443", 200, "192.0.2.10:443"},
      {"192.0.2.10", 200, "192.0.2.10:443"},  // no port means 443
      {"192.0.2.10:8080", 403, nullptr},      // not a listed port
      {"192.0.2.10:443junk", 403, nullptr},
      {"192.0.2.10:", 403, nullptr},
      {"192.0.2.10:0", 403, nullptr},
      {"192.0.2.10:70000", 403, nullptr},
      {"127.0.0.1:443", 403, nullptr},  // this host
      {"0.0.0.0:443", 403, nullptr},    // 0.0.0.0/8 counts as local
      {"[::1]:443", 403, nullptr},      // IPv6 loopback, not mis-parsed as port 0
      {"::1:443", 403, nullptr},        // an IPv6 literal needs its brackets
      {"[2001:db8::10]:443", 200, "[2001:db8::10]:443"},
      {"[::ffff:192.0.2.10]:443", 200, "192.0.2.10:443"},  // a mapped address is its IPv4 address
      {"[::ffff:127.0.0.1]:443", 403, nullptr},
      {"[::]:443", 403, nullptr},
      {"[fe80::1]:443", 403, nullptr},  // link-local
      {"169.254.169.254:443", 403, nullptr},
      {"[2001:db8::10:443", 403, nullptr},
  };
  for (const Case& c : cases) {
    Outcome o;
    int status = authorize(c.target, "CONNECT", &o);
    EXPECT_EQ(status, c.status) << c.target;
    if (c.vetted) {
      EXPECT_EQ(o.translated, c.vetted) << c.target;
      EXPECT_EQ(o.reason, 1);
    } else {
      EXPECT_NE(o.reason, 1) << c.target;  // a refusal never reads "proxy, access granted"
    }
  }
  clientAddress = "10.0.0.5";
  begin("CONNECT", "192.0.2.10:443");
  EXPECT_EQ(HTAA_checkAuth(request, lthd), 403);  // a client outside incomingips
  EXPECT_EQ(lthd->HTReason, 6);
}

TEST_F(Authorize, DotDotIsRefusedAlsoWhenEncodedAndForReverseProxies) {
  ASSERT_TRUE(loadText("Proxy /app/* http://backend.example/*\nPass /* " + root + "/*\n"));
  struct Case {
    const char* arg;
    int status, reason;
  } cases[] = {
      {"/a.txt", 200, 0},           {"/x/../a.txt", 403, 11},        {"/x/%2e%2e/a.txt", 403, 11},
      {"/x/%2E%2e/a.txt", 403, 11}, {"/app/x/../../admin", 403, 11}, {"/app/%2e%2e/admin", 403, 11},
      {"/app/ok", 200, 1},
  };
  for (const Case& c : cases) {
    Outcome o;
    EXPECT_EQ(authorize(c.arg, "GET", &o), c.status) << c.arg;
    EXPECT_EQ(o.reason, c.reason) << c.arg;
  }
}

TEST_F(Authorize, LocalDocumentsTheirObjectInfoAndRefusals) {
  ASSERT_TRUE(
      loadText("Enable PUT\nEnable DELETE\nRedirect /moved/* http://new.example/* REDIRECTCODE:301\n"
               "Pass /* " +
               root + "/*\n"));
  Outcome o;
  EXPECT_EQ(authorize("/a.txt", "GET", &o), 200);
  EXPECT_EQ(o.translated, root + "/a.txt");
  EXPECT_EQ(lthd->HTOut.content_length, 1);
  EXPECT_STREQ(HTToken_text(static_cast<HTToken>(lthd->HTContentType)), "text/plain");
  EXPECT_NE(lthd->HTLastModified.seconds, -1);
  EXPECT_EQ(authorize("/missing.txt", "GET", &o), 404);
  EXPECT_EQ(o.reason, 17);
  // PUT and DELETE need a protection setup.
  EXPECT_EQ(authorize("/a.txt", "PUT", &o), 403);
  EXPECT_EQ(o.reason, 15);
  EXPECT_EQ(authorize("/a.txt", "DELETE", &o), 403);
  EXPECT_EQ(o.reason, 15);
  EXPECT_EQ(authorize("/moved/x", "GET", &o), 301);
  EXPECT_EQ(o.reason, 2);
  EXPECT_EQ(o.translated, "http://new.example/x");
}

}  // namespace
}  // namespace qeltest
