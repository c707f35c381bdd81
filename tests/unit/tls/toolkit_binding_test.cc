// The TLS toolkit binding over its adapter libraries: loading the versions,
// contexts that need a key database, and socket objects that carry TLS
// sessions through the binding.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "server/runtime/socket_objects.h"
#include "server/runtime/tls_toolkit.h"
#include "tls_pki.h"

namespace {

using qeltest::TestPki;

class ToolkitBinding : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(TestPki::get().ok()) << TestPki::get().error();
    setenv("SSL_CERT_FILE", TestPki::get().ca().c_str(), 1);
    // The socket objects used by the exchange need this first.
    sockInit();
  }
  TestPki& pki = TestPki::get();
};

TEST_F(ToolkitBinding, VersionsFourAndFiveLoadTheirAdapters) {
  EXPECT_NE(tlsLoadLibrary(4), nullptr);
  EXPECT_NE(tlsLoadLibrary(5), nullptr);
  // Each version has to give a handle of its own; one adapter serving both would fail here.
  EXPECT_NE(tlsLoadLibrary(4), tlsLoadLibrary(5));
  EXPECT_EQ(tlsLoadLibrary(3), nullptr);
  EXPECT_EQ(tlsLoadLibrary(8), nullptr);
}

TEST_F(ToolkitBinding, ContextsNeedAKeyDatabaseTheyCanUse) {
  std::string ring = pki.server(true);  // label "server-enc", pass phrase "secret"
  pki.keyRing("other", "DNS:other.test", true);
  // One character over the limit, so the label has to be refused rather than cut to fit.
  std::string tooLong(TLS_FIELD_MAX + 1, 'x');
  struct Case {
    const char* what;
    int version;
    const char* file;
    const char* password;
    const char* label;
    // Refusals carry no code: a context either exists or is null, so a row can only tell which of
    // the two happened.
    bool made;
  } cases[] = {
      {"the key ring's own label", 4, ring.c_str(), "secret", "server-enc", true},
      {"a label beside the key ring", 5, ring.c_str(), "secret", "other", true},
      {"no password: no temporary database instead", 4, ring.c_str(), nullptr, "server-enc", false},
      {"no label", 4, ring.c_str(), "secret", nullptr, false},
      {"no file", 4, nullptr, "secret", "server-enc", false},
      {"wrong password", 4, ring.c_str(), "wrong", "server-enc", false},
      {"unknown label", 4, ring.c_str(), "secret", "nobody", false},
      {"over-long label", 4, ring.c_str(), "secret", tooLong.c_str(), false},
      {"missing key database", 4, "/nonexistent/ring.pem", "secret", "ring", false},
      {"unknown version", 6, ring.c_str(), "secret", "server-enc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsContext* ctx = tlsContextNew(TLS_SESSION_SERVER, c.version, c.file, c.password, c.label);
    EXPECT_EQ(ctx != nullptr, c.made);
    if (ctx) {
      EXPECT_NE(ctx->environment, nullptr);
      // A zero here shows that the context uses the named key database and not a temporary one put
      // in its place.
      EXPECT_EQ(ctx->temporaryDb, 0);
    }
    // Also runs for the refused rows, so freeing a null context has to be harmless.
    tlsContextFree(ctx);
  }
  EXPECT_EQ(tlsSessionNew(nullptr, nullptr), nullptr);
}

// A secure listener and client socket object over loopback; the client's
// connect and the accept each run their handshake.
struct Exchange {
  bool connected = false;
  // Set by the acceptor thread, and therefore valid only once that thread has been joined.
  bool accepted = false;
  std::string received;
};

// Sends the message once and returns what was echoed. Both sides receive with a single call into
// 256 bytes, so a longer message would not come back whole.
Exchange exchange(TlsContext* server, TlsContext* client, const std::string& message) {
  Exchange x;
  SocketObject* l = sockCreateSecure(server, AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!l || !sockBind(l, reinterpret_cast<sockaddr*>(&a)) || !sockListen(l, 4)) return x;
  // The bind used port 0; this fills in the port the system chose, which the client needs for its
  // connect.
  sockLocalAddr(l, &a);
  // Has to be running before the client connects: accept and connect each wait for the other's
  // handshake messages.
  std::thread acceptor([&] {
    SocketObject* s = sockAccept(l, nullptr);
    x.accepted = s != nullptr;
    if (!s) return;
    char buf[256];
    long n = sockRecv(s, buf, sizeof buf);
    if (n > 0) sockSendAll(s, buf, n);  // the echo
    sockDestroy(s);
  });
  SocketObject* c = sockCreateSecure(client, AF_INET, SOCK_STREAM, 0);
  x.connected = c && sockConnect(c, reinterpret_cast<sockaddr*>(&a));
  if (x.connected &&
      sockSendAll(c, message.data(), static_cast<long>(message.size())) == static_cast<long>(message.size())) {
    char buf[256];
    long n = sockRecv(c, buf, sizeof buf);
    if (n > 0) x.received.assign(buf, static_cast<size_t>(n));
  }
  // Destroyed before the join: after a failed or partial exchange the acceptor may still be
  // waiting for data, and closing this end lets it finish.
  if (c) sockDestroy(c);
  acceptor.join();
  sockDestroy(l);
  return x;
}

TEST_F(ToolkitBinding, SocketObjectsCarryTlsThroughTheBinding) {
  std::string ring = pki.server(true);
  std::string rogue = pki.keyRing("rogue-server", "DNS:localhost", false, true);
  TlsContext* server = tlsContextNew(TLS_SESSION_SERVER, 4, ring.c_str(), "secret", "server-enc");
  TlsContext* client = tlsContextNew(TLS_SESSION_CLIENT, 4, ring.c_str(), "secret", "server-enc");
  // Uses version 5 while the client below stays on version 4, so the refusal is also tested across
  // two adapters.
  TlsContext* untrusted = tlsContextNew(TLS_SESSION_SERVER, 5, rogue.c_str(), "", "rogue-server");
  ASSERT_TRUE(server && client && untrusted);

  Exchange x = exchange(server, client, "hello over tls");
  EXPECT_TRUE(x.connected);
  EXPECT_TRUE(x.accepted);
  EXPECT_EQ(x.received, "hello over tls");

  // A client context verifies the server's chain: an authority it does not
  // trust ends the connect.
  x = exchange(untrusted, client, "hello");
  EXPECT_FALSE(x.connected);
  EXPECT_EQ(x.received, "");

  // The contexts outlive the sockets made from them, which exchange() has already destroyed by the
  // time it returns.
  tlsContextFree(untrusted);
  tlsContextFree(client);
  tlsContextFree(server);
}

}  // namespace
