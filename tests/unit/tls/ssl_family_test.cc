// The runtime's TLS family over the real OpenSSL: loading, the result codes
// of HTSSL_init with real key rings, server and client handshakes over
// loopback sockets with certificate labels per local address, and the
// socket I/O that runs through a session.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <thread>

#include "corvlib/socket.h"
#include "corvlib/ssl.h"
#include "tls_pki.h"

namespace {

using qeltest::TestPki;

// Settings of one HTSSL_init call; the defaults are the configuration's.
struct Init {
  // Brace lists in the tests fill these members by position, so their order is part of the
  // interface: {plain, "", "ALL", "TLSV9"} puts TLSV9 into tlsVersion, a fifth value lands in v3
  // and a seventh in v12. A member inserted in between would silently shift the later ones.
  std::string keyRing;
  std::string stash;
  std::string sslVersion = "ALL";
  std::string tlsVersion = "ALL";
  std::string v3 = "", v11 = "", v12 = "";
  int tlsV1Enable = 0;
  int fips = 0;
  // The two travel as separate arguments: card number 2 is refused with cardOn 1 and has no effect
  // with cardOn 0.
  int card = 0, cardOn = 0;

  int run() const {
    return HTSSL_init(sslVersion.c_str(), 1, keyRing.c_str(), stash.c_str(), 50, 1000, nullptr, v3.c_str(), fips,
                      tlsV1Enable, 1, 1, tlsVersion.c_str(), v11.c_str(), v12.c_str(), card, cardOn, nullptr, nullptr,
                      nullptr);
  }
};

class TlsFamily : public testing::Test {
 protected:
  // Runs once for the whole suite. SIGPIPE is ignored because several tests write to or shut down
  // connections whose other end may be gone, and the signal's default action would end the
  // process. SSL_CERT_FILE points OpenSSL's default trust store at the test authority, which is
  // what lets the client handshakes accept the generated certificates.
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    TestPki& pki = TestPki::get();
    ASSERT_TRUE(pki.ok()) << pki.error();
    setenv("SSL_CERT_FILE", pki.ca().c_str(), 1);
    ASSERT_EQ(HTSSL_load(), 0);
    HTSSL_markLoaded();
  }
  TestPki& pki = TestPki::get();
  // The mode matters as much as the content: the same pass phrase in a 0644 file gives
  // HTSSL_INIT_STASH_EXPOSED.
  std::string stash() { return pki.stash("stash", TestPki::kPassPhrase, 0600); }
};

// A connected pair of socket records over loopback; the accepted side is
// bound to `address` (any 127/8 address works on Linux).
struct Pair {
  HTSocket* server = nullptr;
  HTSocket* client = nullptr;
  // Either pointer may be null here, after a connect that failed early or when a test closed the
  // client itself, so HTSocket_close has to accept null.
  ~Pair() {
    HTSocket_close(client, __FILE__, __LINE__, nullptr);
    HTSocket_close(server, __FILE__, __LINE__, nullptr);
  }
};

// Returns void because the ASSERT macros need it; the records come back through `p`. The whole
// exchange runs on one thread: the kernel completes a connection into the listen backlog, so the
// connect returns before anyone has called accept.
void connectPair(const char* address, Pair* p) {
  HTSocket* l = HTSocket_create(AF_INET, SOCK_STREAM, 0, __FILE__, __LINE__, nullptr);
  ASSERT_NE(l, nullptr);
  // The zeroed port makes bind pick a free one, which is read back from the listener's record
  // below. Fixed ports could collide between runs.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  ASSERT_EQ(HTSocket_bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(HTSocket_listen(l, 4), 0);
  a.sin_port = l->local.sin_port;
  p->client = HTSocket_create(AF_INET, SOCK_STREAM, 0, __FILE__, __LINE__, nullptr);
  ASSERT_EQ(HTSocket_connect(p->client, reinterpret_cast<sockaddr*>(&a), sizeof a, nullptr), 0);
  HTConnRecord record{};
  // The accepted socket's local address is `address`, and that is the key by which the server side
  // finds its certificate label.
  p->server = HTSocket_accept(l, &record, nullptr);
  HTSocket_close(l, __FILE__, __LINE__, nullptr);
  ASSERT_NE(p->server, nullptr);
}

// Both handshakes at once: {server result, client result}. A server that
// gives up shuts its side so that the client does not wait for it.
std::pair<int, int> handshake(Pair* p, const char* host) {
  // Each side waits for the other's messages, so the two handshakes need two threads. The variable
  // is written by the server thread and may be read only after the join.
  int server = -1;
  std::thread t([&] {
    server = HTSSL_handshake(p->server, HTSSL_ROLE_SERVER, nullptr);
    if (server != 0) HTSocket_shutdown(p->server, 2);
  });
  int client = HTSSL_connect(p->client, host, nullptr);
  // The same holds the other way round: if the client refuses the certificate and leaves the
  // connection open, the server could keep waiting for its next message and the join would not
  // return.
  if (client != 0) HTSocket_shutdown(p->client, 2);
  t.join();
  return {server, client};
}

// Uses no fixture, since the fixture's setup loads the real library. The threadsafe style starts
// the test binary afresh for each child, so nothing loaded in this process is carried over.
TEST(TlsLoad, LibrariesThatCannotBeBoundGiveTheirCodes) {
  struct Case {
    // The value of the library variable: the TLS library, then optionally a colon and the crypto
    // library.
    const char* names;
    int code;
  } cases[] = {
      {"/nonexistent/libssl.so.3", HTSSL_NO_SSL_LIBRARY},
      {"libssl.so.3:/nonexistent/libcrypto.so.3", HTSSL_NO_CRYPTO_LIBRARY},
      {"libz.so.1", HTSSL_MISSING_ENTRY},  // loads, but is no TLS library
      {QEL_SSLSHIM_OLD ":" QEL_SSLSHIM_OLD, HTSSL_OLD_LIBRARY},
      {QEL_SSLSHIM_NOSTART ":" QEL_SSLSHIM_NOSTART, HTSSL_LIBRARY_START},
  };
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child packs everything into its exit status: ten times the load result, plus 1 if TLS is
  // available, 2 if it counts as loaded and 4 if the library is still mapped. A code of 3 must
  // therefore exit as 30; 34 would mean the library was not closed. RTLD_NOLOAD only asks whether
  // it is mapped, and only names that begin with a slash are asked about. An exit status keeps
  // eight bits, so codes above 25 would not fit this scheme.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    // In a child of its own: a successful load stays for the process.
    EXPECT_EXIT(
        {
          setenv(HTSSL_LIBRARY_ENV, c.names, 1);
          int rc = HTSSL_load();
          HTSSL_markLoaded();
          // A library that was opened is closed again.
          std::string ssl(c.names, strcspn(c.names, ":"));
          bool stillOpen = ssl[0] == '/' && dlopen(ssl.c_str(), RTLD_NOW | RTLD_NOLOAD);
          exit(rc * 10 + HTSSL_available() + HTSSL_loaded() * 2 + (stillOpen ? 4 : 0));
        },
        testing::ExitedWithCode(c.code * 10), "");
  }
}

TEST_F(TlsFamily, InitResultCodesOfKeyRingsStashFilesAndSettings) {
  std::string plain = pki.server(false), encrypted = pki.server(true);
  // Called for the files it writes: other.key goes into the mismatched key ring below.
  std::string other = pki.keyRing("other", "DNS:other.test", false);
  // A key ring of one certificate and another certificate's key.
  std::string mismatched =
      pki.file("mismatched.pem", TestPki::slurp(pki.path("server.crt")) + TestPki::slurp(pki.path("other.key")));
  std::string certOnly = pki.file("cert-only.pem", TestPki::slurp(pki.path("server.crt")));
  std::string keyOnly = pki.file("key-only.pem", TestPki::slurp(pki.path("server.key")));
  // A traditional encrypted key ("Proc-Type: 4,ENCRYPTED").
  ASSERT_EQ(system(("openssl ec -in " + pki.path("server.key") + " -aes128 -passout pass:secret -out " +
                    pki.path("traditional.key") + " 2>/dev/null")
                       .c_str()),
            0);
  std::string traditional =
      pki.file("traditional.pem", TestPki::slurp(pki.path("server.crt")) + TestPki::slurp(pki.path("traditional.key")));
  // The traditional key above was encrypted with a literal pass phrase, so its case succeeds only
  // while kPassPhrase is that same text.
  std::string good = stash();
  std::string wrong = pki.stash("wrong-stash", "not-the-pass-phrase", 0600);
  std::string exposed = pki.stash("exposed-stash", TestPki::kPassPhrase, 0644);
  (void)other;
  // The card members come last in Init, so setting them in a brace list would mean spelling out
  // each default before them.
  auto withCard = [](const std::string& ring, int card, int on) {
    Init i{ring, ""};
    i.card = card;
    i.cardOn = on;
    return i;
  };

  struct Case {
    const char* what;
    Init init;
    int code;
    const char* message;  // a text the error log must show, or none
  };
  // The rows separate names that are not known from versions that are known but cannot be offered.
  // An unknown cipher or version name fails the call, even a cipher for a version that is switched
  // off; SSLV3 is understood, so it is only logged and the call still succeeds.
  const Case cases[] = {
      {"plain key", {plain, ""}, HTSSL_OK, nullptr},
      {"encrypted key and its stash", {encrypted, good}, HTSSL_OK, nullptr},
      {"traditional encrypted key", {traditional, good}, HTSSL_OK, nullptr},
      {"encrypted key without stash", {encrypted, ""}, HTSSL_INIT_BAD_KEY, nullptr},
      {"traditional key without stash", {traditional, ""}, HTSSL_INIT_BAD_KEY, nullptr},
      {"wrong pass phrase", {encrypted, wrong}, HTSSL_INIT_BAD_KEY, nullptr},
      {"stash readable by others", {encrypted, exposed}, HTSSL_INIT_STASH_EXPOSED, nullptr},
      {"stash missing", {encrypted, pki.path("no-stash")}, HTSSL_INIT_STASH_UNREADABLE, nullptr},
      {"no key ring", {"", ""}, HTSSL_INIT_NO_KEYRING, nullptr},
      {"key ring missing", {pki.path("nothing.pem"), ""}, HTSSL_INIT_KEYRING_UNREADABLE, nullptr},
      {"certificate only", {certOnly, ""}, HTSSL_INIT_NO_KEY, nullptr},
      {"key only", {keyOnly, ""}, HTSSL_INIT_NO_CERTIFICATE, nullptr},
      {"key of another certificate", {mismatched, ""}, HTSSL_INIT_KEY_MISMATCH, nullptr},
      {"OpenSSL and standard cipher names",
       {plain, "", "ALL", "ALL", "", "", "ECDHE-ECDSA-AES128-GCM-SHA256 TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
       HTSSL_OK,
       nullptr},
      {"unknown cipher",
       {plain, "", "ALL", "ALL", "", "", "ECDHE-ECDSA-AES128-GCM-SHA256,NO-SUCH-CIPHER"},
       HTSSL_INIT_UNKNOWN_CIPHER,
       "Cipher \"NO-SUCH-CIPHER\" of TLSV12CipherSpecs is not known"},
      {"unknown cipher of a version that is off",
       {plain, "", "ALL", "ALL", "RC2-SOMETHING"},
       HTSSL_INIT_UNKNOWN_CIPHER,
       "Cipher \"RC2-SOMETHING\" of V3CipherSpecs"},
      {"SSL 3 asked for", {plain, "", "SSLV3"}, HTSSL_OK, "Protocol version SSLV3 of SSLVersion cannot be offered"},
      {"unknown TLS version",
       {plain, "", "ALL", "TLSV9"},
       HTSSL_INIT_BAD_VERSION,
       "Protocol version \"TLSV9\" of TLSVersion is not understood"},
      {"TLS 1.3 alone", {plain, "", "ALL", "TLSV1.3"}, HTSSL_OK, nullptr},
      {"crypto card on", withCard(plain, 2, 1), HTSSL_INIT_NO_CRYPTO_CARD, nullptr},
      {"crypto card off", withCard(plain, 2, 0), HTSSL_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The error log goes to stderr. gtest allows one capture at a time, so the capture has to be
    // collected in the same pass, before the checks.
    testing::internal::CaptureStderr();
    int code = c.init.run();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << HTSSL_errorText(code, nullptr);
    if (c.message) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    // A code that has no text of its own would get this fallback, so a newly added result code
    // needs its message too.
    EXPECT_STRNE(HTSSL_errorText(code, nullptr), "unknown TLS result code");
  }
}

TEST_F(TlsFamily, FipsModeWithoutTheFipsProviderIsRefused) {
  if (std::filesystem::exists("/usr/lib/x86_64-linux-gnu/ossl-modules/fips.so"))
    GTEST_SKIP() << "FIPS provider present";
  // The plain key ring passes in the table of init cases, so the FIPS setting is the only thing
  // left that can cause the refusal.
  Init i{pki.server(false), ""};
  i.fips = 1;
  EXPECT_EQ(i.run(), HTSSL_INIT_NO_FIPS);
}

TEST_F(TlsFamily, HardwareAndDirectorySettingsRefuseTls) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // A threadsafe child runs the test body again from the top, suite setup included, so it has the
  // library loaded and this key ring made before it reaches its own block.
  std::string ring = pki.server(false);
  // Each in a child: the settings stay for the process once made.
  EXPECT_EXIT(
      {
        HTSSL_setPkcs11Driver("/usr/lib/pkcs11/driver.so");
        exit(Init{ring, ""}.run());
      },
      testing::ExitedWithCode(HTSSL_INIT_NO_PKCS11), "");
  // The CRL table has to be set up before a server is added. Status 99 tells a refused entry apart
  // from the result of the init call that is being tested.
  EXPECT_EXIT(
      {
        HTSSL_crlTableInit();
        if (HTSSL_crlAddLdapServer(nullptr, "ldap.example", 389, "cn=reader", "pass") != 0) exit(99);
        exit(Init{ring, ""}.run());
      },
      testing::ExitedWithCode(HTSSL_INIT_NO_CRL_LDAP), "");
}

TEST_F(TlsFamily, SessionsCarryDataBothWaysAndEndWithCloseNotify) {
  // The parentheses around Init{...} are needed: the preprocessor does not treat braces as
  // grouping, so the comma would split the macro's argument. This one call configures both the
  // server and the client end.
  ASSERT_EQ((Init{pki.server(true), stash()}).run(), 0);
  Pair p;
  connectPair("127.0.0.1", &p);
  ASSERT_EQ(handshake(&p, "localhost"), std::make_pair(0, 0));
  EXPECT_TRUE(HTSSL_isSecure(p.server) && HTSSL_isSecure(p.client));
  // Another handshake on a secure socket changes nothing.
  EXPECT_EQ(HTSSL_handshake(p.server, HTSSL_ROLE_SERVER, nullptr), 0);

  // More than one TLS record each way, read while it is written.
  std::string big(1 << 20, 'x');
  // The text is 1048576 bytes and a TLS record carries at most 16384, so it takes at least 64
  // records. The marks sit 4093 bytes apart, out of step with the record size, and vary: offset
  // 4093 gets 'l' (4093 % 26 = 11), offset 8186 gets 'w'. Lost or reordered pieces thus change the
  // text.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  std::string got;
  // Without a reader the megabyte would fill the socket buffers and block the writer. Until the
  // join this thread alone uses the server's session, while the main thread uses the client's.
  std::thread reader([&] {
    char buf[10000];
    while (got.size() < big.size()) {
      long n = HTSocket_read(p.server, buf, sizeof buf);
      // An early end or an error leaves the loop, so a broken session shows up as a text mismatch
      // instead of a hang.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    HTSocket_writeAll(p.server, "reply", 5);
  });
  EXPECT_EQ(HTSocket_writeAll(p.client, big.data(), big.size()), static_cast<long>(big.size()));
  reader.join();
  // Compared inside EXPECT_TRUE so that a failure does not print two megabyte strings.
  EXPECT_TRUE(got == big);
  char buf[16];
  EXPECT_EQ(HTSocket_waitReadable(p.client, 2000, nullptr), 1);
  EXPECT_EQ(HTSocket_read(p.client, buf, sizeof buf), 5);

  // The client's close sends close_notify: the server reads the end, and
  // its writer would see the session closed.
  EXPECT_EQ(HTSSL_sessionClosed(p.server), 0);
  HTSocket_close(p.client, __FILE__, __LINE__, nullptr);
  // Keeps the destructor of Pair from closing the same record again.
  p.client = nullptr;
  EXPECT_EQ(HTSocket_read(p.server, buf, sizeof buf), 0);
  EXPECT_EQ(HTSSL_sessionClosed(p.server), 1);
}

TEST_F(TlsFamily, CertificateLabelsPerLocalAddressAndPeerVerification) {
  pki.keyRing("other", "DNS:other.test", true);  // read with the key ring's pass phrase
  ASSERT_EQ((Init{pki.server(true), stash()}).run(), 0);
  ASSERT_EQ(HTSSL_certTableInit(), 0);
  ASSERT_EQ(HTSSL_certTableAdd(nullptr, "127.0.0.2", "other", HTSSL_CLIENT_AUTH_NONE, nullptr), 0);
  // Adding a label without a matching certificate succeeds; it is only looked up in a handshake,
  // where this address gives HTSSL_LABEL_MISSING.
  ASSERT_EQ(HTSSL_certTableAdd(nullptr, "127.0.0.3", "absent", HTSSL_CLIENT_AUTH_NONE, nullptr), 0);
  // The test client offers no certificate. Here that ends the server's handshake, while the
  // optional mode of the next entry lets the same client in.
  ASSERT_EQ(HTSSL_certTableAdd(nullptr, "127.0.0.4", "server-enc", HTSSL_CLIENT_AUTH_REQUIRED, "extra"), 0);
  ASSERT_EQ(HTSSL_certTableAdd(nullptr, "127.0.0.5", "server-enc", HTSSL_CLIENT_AUTH_OPTIONAL, nullptr), 0);
  // A later entry for an address replaces the earlier one.
  ASSERT_EQ(HTSSL_certTableAdd(nullptr, "127.0.0.6", "absent", HTSSL_CLIENT_AUTH_NONE, nullptr), 0);
  ASSERT_EQ(HTSSL_certTableAdd(nullptr, "127.0.0.6", "other", HTSSL_CLIENT_AUTH_NONE, nullptr), 0);

  // In TLS 1.3 the client is done once it has sent its Finished message, before the server has
  // judged the missing certificate, so either client result is possible.
  constexpr int kAny = -1;  // the client may finish before the server refuses it
  struct Case {
    const char* address;
    const char* host;
    int server;
    int client;
  } cases[] = {
      {"127.0.0.1", "localhost", 0, 0},
      {"127.0.0.1", "127.0.0.1", 0, 0},
      {"127.0.0.1", "wrong.test", HTSSL_HANDSHAKE_FAILED, HTSSL_VERIFY_FAILED},
      {"127.0.0.2", "other.test", 0, 0},
      {"127.0.0.2", "localhost", HTSSL_HANDSHAKE_FAILED, HTSSL_VERIFY_FAILED},
      {"127.0.0.3", "localhost", HTSSL_LABEL_MISSING, HTSSL_HANDSHAKE_FAILED},
      {"127.0.0.4", "localhost", HTSSL_HANDSHAKE_FAILED, kAny},  // no client certificate
      {"127.0.0.5", "localhost", 0, 0},
      {"127.0.0.6", "other.test", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " as " + c.host);
    Pair p;
    connectPair(c.address, &p);
    auto [server, client] = handshake(&p, c.host);
    EXPECT_EQ(server, c.server);
    if (c.client != kAny) {
      EXPECT_EQ(client, c.client);
    }
    // A failed handshake must leave the record marked as not secure, since a secure record sends
    // its I/O through the session.
    EXPECT_EQ(HTSSL_isSecure(p.server), server == 0 ? 1 : 0);
  }

  // A server certificate from an authority the client does not trust.
  ASSERT_EQ((Init{pki.keyRing("rogue-server", "DNS:localhost", false, true), ""}).run(), 0);
  Pair p;
  connectPair("127.0.0.1", &p);
  EXPECT_EQ(handshake(&p, "localhost").second, HTSSL_VERIFY_FAILED);
}

TEST_F(TlsFamily, CertificateTableRefusals) {
  HTSSL_certTableInit();
  struct Case {
    const char* domain;
    int code;
  } cases[] = {
      {"300.1.2.3", HTSSL_DOMAIN_BAD_ADDRESS},
      {"0.0.0.0", HTSSL_DOMAIN_BAD_ADDRESS},
      {"no-such-host.invalid", HTSSL_DOMAIN_NOT_FOUND},
      {"localhost", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(HTSSL_certTableAdd(nullptr, c.domain, "label", 0, nullptr), c.code);
  }
  char label[16];
  int mode = -1;
  // The entry was added as "localhost" but is found by number: names are resolved when they are
  // added, and lookups go by address.
  EXPECT_EQ(HTSSL_certTableFind("127.0.0.1", label, sizeof label, &mode), 0);
  EXPECT_STREQ(label, "label");
  EXPECT_EQ(HTSSL_certTableFind("300.1.2.3", label, sizeof label, &mode), -1);
}

}  // namespace
