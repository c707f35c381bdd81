// The secure listener end to end: the real server program with a key ring
// made by the openssl program, fetched from with the curl program, libcurl
// and openssl s_client; the start-up failures of the TLS settings and of a
// missing TLS library; SSLOnly; certificate labels; many handshakes at once.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"
#include "tls_pki.h"

using namespace qeltest;

namespace {

// Common start of the configurations in these tests. The Pass rule maps the URL /docs/a.html to
// the file docs/a.html that SecureServer writes. SecureServer itself fills in only @SSLPORT@ and
// @PKI@, so @ROOT@ is still in the text it hands to QelServer.
const std::string kBase = BaseConfig().text() + "Pass /docs/* @ROOT@/docs/*\n";

// Output and exit status of a shell command (standard error included).
struct Shell {
  // Stays -1 when popen fails, and is set to -1 when the shell did not exit normally, so a real
  // exit status of 0 to 255 cannot be mistaken for either.
  int status = -1;
  std::string out;
};
Shell run(const std::string& command) {
  Shell r;
  // The redirection is added at the end of the text, so in a pipeline it applies to the last
  // command only, which is also the one whose exit status the shell returns.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The output has been read to its end by now; waiting first could hang on a command blocked by a
  // full pipe.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A server with the secure listener on a port of its own; the text may
// name @SSLPORT@ and @PKI@ (the test authority's directory).
struct SecureServer {
  // Declared with its initializer so that the port is known before the constructor body puts it
  // into the configuration text.
  int sslPort = freePort();
  std::unique_ptr<QelServer> server;

  // Fills in the placeholders, starts the server and then writes the two pages. With waitReady
  // false the constructor does not wait for the start, so the test has to poll the port or call
  // waitExit itself.
  explicit SecureServer(const std::string& extra, std::vector<std::string> env = {}, bool waitReady = true) {
    std::string text = std::string(kBase) + extra;
    replaceAll(text, "@SSLPORT@", std::to_string(sslPort));
    replaceAll(text, "@PKI@", TestPki::get().dir());
    ServerOptions o{text};
    o.env = std::move(env);
    o.waitReady = waitReady;
    server = std::make_unique<QelServer>(o);
    // The pages can be written only now, since the directory is reached through the QelServer
    // object. Tests fetch them after the constructor has returned.
    server->dir().write("docs/a.html", "<p>secure page</p>\n");
    // 200000 bytes do not fit in one TLS record, which carries at most 16384 bytes of content: the
    // page takes at least 13 records.
    server->dir().write("docs/b.txt", std::string(200000, 'b'));
  }
  QelServer& s() { return *server; }
  // The error-log files' text.
  std::string errorLog() const { return server->logText("var/log/error.log"); }
  // The host matters beyond the connection: curl checks it against the names in the certificate
  // the server presents.
  std::string url(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(sslPort) + path;
  }
  // The options -sS drop the progress meter but keep error messages. As run() merges standard
  // error into the output, a successful fetch yields exactly the body, which the tests compare
  // whole. The arguments come last, so a second --max-time among them overrides the 10 seconds.
  std::string curl(const std::string& args) const {
    return "curl -sS --max-time 10 --cacert " + TestPki::get().ca() + " " + args;
  }
};

// The placeholders stay in the text until SecureServer replaces them. Extra lines follow the basic
// four, so they can repeat a setting, as the burst test does with SSLPort.
std::string secureConfig(const std::string& more = "") {
  return "SSLEnable on\nSSLPort @SSLPORT@\nKeyRing @PKI@/server-enc.pem\nKeyRingStash @PKI@/stash\n" + more;
}

class TlsListener : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestPki& pki = TestPki::get();
    ASSERT_TRUE(pki.ok()) << pki.error();
    // Done here, before the burst test starts its threads, because the global set-up of libcurl is
    // not thread-safe in every build.
    curl_global_init(CURL_GLOBAL_ALL);
    ASSERT_EQ(system("curl --version >/dev/null 2>&1"), 0) << "the curl program is missing (Debian package curl)";
    pki.server(true);
    pki.server(false);
    // The mode is part of the fixture: a stash with mode 0644 is refused, as
    // FailedTlsSettingsLeaveTheServerWithoutTls shows.
    pki.stash("stash", TestPki::kPassPhrase, 0600);
    // This certificate names other.test and not localhost, so the label test can tell from curl's
    // name check which certificate was presented.
    pki.keyRing("other", "DNS:other.test", true);
  }
};

TEST_F(TlsListener, CurlFetchesPagesOverTheSecureListener) {
  SecureServer t(secureConfig());
  ASSERT_TRUE(t.s().ready()) << t.s().stderrText();
  Shell r = run(t.curl(t.url("/docs/a.html")));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "<p>secure page</p>\n");
  // Two requests on one connection: the session stays up between them.
  r = run(t.curl("-v -o /dev/null -o /dev/null " + t.url("/docs/b.txt") + " " + t.url("/docs/a.html")));
  EXPECT_EQ(r.status, 0) << r.out;
  // The bodies went to /dev/null, one -o for each URL, so the output searched here is what -v
  // reports about the connection.
  EXPECT_NE(r.out.find("SSL connection using TLSv1.3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
  // The address in the certificate verifies too; the plain port still serves.
  EXPECT_EQ(run(t.curl(t.url("/docs/a.html", "127.0.0.1"))).out, "<p>secure page</p>\n");
  EXPECT_EQ(run("curl -sS http://127.0.0.1:" + std::to_string(t.s().port()) + "/docs/a.html").out,
            "<p>secure page</p>\n");
  EXPECT_EQ(t.s().stop(), 0);
}

TEST_F(TlsListener, AJunctionTellsItsServerAboutTheSecureConnection) {
  OriginServer origin([](const OriginRequest&) { return OriginScript{send(httpResponse(200, {}, "junction\n"))}; });
  std::string to = "127.0.0.1:" + std::to_string(origin.port());
  SecureServer t(secureConfig("ProxyDNX /dnx/* http://" + to + "/*\n"));
  ASSERT_TRUE(t.s().ready()) << t.s().stderrText();
  // Two requests over one TLS session, then one over plain HTTP.
  Shell r = run(t.curl(t.url("/dnx/a") + " " + t.url("/dnx/b")));
  EXPECT_EQ(r.out, "junction\njunction\n");
  EXPECT_EQ(run("curl -sS http://127.0.0.1:" + std::to_string(t.s().port()) + "/dnx/c").out, "junction\n");
  std::vector<OriginRequest> seen = origin.requests();
  // The loop and the checks below index up to seen[2], so a wrong count has to end the test here.
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(seen[i].head);
    EXPECT_EQ(seen[i].header("$JXSC"), "https");
    EXPECT_EQ(seen[i].header("$JXIS"), "true");
    EXPECT_EQ(seen[i].header("$JXAT"), "SSL");
    // rfind with position 0 tests for a prefix: the result is 0 only if the value starts with
    // "TLS_".
    EXPECT_EQ(seen[i].header("$JXCS").rfind("TLS_", 0), 0u);
    EXPECT_EQ(seen[i].header("$JXCS"), seen[0].header("$JXCS"));
    std::string id = seen[i].header("$JXSI");
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(id, seen[0].header("$JXSI")) << "one session";
  }
  EXPECT_EQ(seen[2].header("$JXSC"), "http");
  EXPECT_EQ(seen[2].header("$JXIS"), "false");
  // The cipher and session headers must be absent on a plain connection, not merely empty.
  EXPECT_FALSE(seen[2].has("$JXCS"));
  EXPECT_FALSE(seen[2].has("$JXSI"));
}

TEST_F(TlsListener, PlainHttpOnTheSecurePortEndsOnlyThatConnection) {
  SecureServer t(secureConfig());
  ASSERT_TRUE(t.s().ready()) << t.s().stderrText();
  RawClient raw(t.sslPort);
  ASSERT_TRUE(raw.connected());
  raw.send("GET /docs/a.html HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(raw.closedByPeer(5000));
  EXPECT_EQ(run(t.curl(t.url("/docs/a.html"))).out, "<p>secure page</p>\n");
}

TEST_F(TlsListener, OldTlsVersionsOnlyWhenConfiguredAndNoRenegotiation) {
  // s_client at security level 0, so that the client side would offer TLS 1.1.
  auto tls11 = [](int port) {
    // The echo gives s_client one line and then the end of its input, so it quits after the
    // handshake instead of waiting for more. Its exit status then tells whether the handshake
    // succeeded.
    return run("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " -tls1_1 -cipher DEFAULT@SECLEVEL=0");
  };
  {
    // Renegotiation is switched on here, and still the request that comes from the client must be
    // refused.
    SecureServer t(secureConfig("SSLRenegotiation on\n"));
    ASSERT_TRUE(t.s().ready()) << t.s().stderrText();
    Shell r = tls11(t.sslPort);
    EXPECT_NE(r.status, 0) << r.out;
    // A client that asks to renegotiate ("R" to s_client) is refused.
    r = run("(printf 'R\\n'; sleep 1) | openssl s_client -connect 127.0.0.1:" + std::to_string(t.sslPort) +
            " -tls1_2 -CAfile " + TestPki::get().ca());
    // Shows that s_client took "R" as its command and really asked; the next check is for the
    // server's refusal.
    EXPECT_NE(r.out.find("RENEGOTIATING"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no renegotiation"), std::string::npos) << r.out;
  }
  {
    SecureServer t(secureConfig("TLSVersion TLSV1.1 TLSV1.2\n"));
    ASSERT_TRUE(t.s().ready()) << t.s().stderrText();
    Shell r = tls11(t.sslPort);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Protocol  : TLSv1.1"), std::string::npos) << r.out;
  }
}

TEST_F(TlsListener, FailedTlsSettingsLeaveTheServerWithoutTls) {
  TestPki& pki = TestPki::get();
  // Each stash is wrong in one respect only: this one has the right mode and the wrong phrase, the
  // next the right phrase and too open a mode. That keeps return codes 7 and 6 apart.
  pki.stash("wrong-stash", "not-the-pass-phrase", 0600);
  pki.stash("open-stash", TestPki::kPassPhrase, 0644);
  struct Case {
    const char* what;
    std::string config;
    const char* message;
  } cases[] = {
      {"wrong pass phrase",
       "SSLEnable on\nSSLPort @SSLPORT@\nKeyRing @PKI@/server-enc.pem\nKeyRingStash @PKI@/wrong-stash\n",
       "Return code = 7, message:  \"the private key of the key ring cannot be decrypted"},
      {"missing key ring", "SSLEnable on\nSSLPort @SSLPORT@\nKeyRing @PKI@/absent.pem\n",
       "Return code = 3, message:  \"the key ring file cannot be read\""},
      {"stash readable by others",
       "SSLEnable on\nSSLPort @SSLPORT@\nKeyRing @PKI@/server-enc.pem\nKeyRingStash @PKI@/open-stash\n",
       "Return code = 6, message:  \"the stash file may be read by others"},
      {"unknown cipher", secureConfig("TLSV12CipherSpecs ECDHE-ECDSA-AES128-GCM-SHA256 NO-SUCH-CIPHER\n"),
       "Return code = 10, message:  \"a cipher list names a cipher this server does not know\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // None of these failures may end the start: the plain port has to serve while the secure port
    // stays closed. Return code 4, tested below, does end it.
    SecureServer t(c.config);
    ASSERT_TRUE(t.s().ready()) << t.s().stderrText();
    EXPECT_FALSE(canConnect(t.sslPort));
    EXPECT_EQ(run("curl -sS http://127.0.0.1:" + std::to_string(t.s().port()) + "/docs/a.html").out,
              "<p>secure page</p>\n");
    // The server is stopped before its log is read, so the log is complete.
    EXPECT_EQ(t.s().stop(), 0);
    std::string log = t.errorLog();
    EXPECT_NE(log.find("Could not initialize the security library, assuming nonsecure version."), std::string::npos)
        << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // Only this case logs a second line, naming the cipher. One unknown name is enough to lose
    // TLS, although another cipher stands before it in the list.
    if (std::string(c.what) == "unknown cipher") {
      EXPECT_NE(log.find("Cipher \"NO-SUCH-CIPHER\" of TLSV12CipherSpecs is not known to this server"),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(TlsListener, ALibraryFailureOfCodeFourEndsTheStart) {
  // A configuration of the library that makes every context fail.
  std::string conf = TestPki::get().file("broken-openssl.cnf",
                                         "config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = p\n"
                                         "[p]\nnosuch = nosuch_sect\n[nosuch_sect]\nactivate = 1\n");
  // The configuration activates a provider that does not exist, and config_diagnostics keeps the
  // library from ignoring that error. The server is expected to exit, so there is no waiting for
  // it to become ready.
  SecureServer t(secureConfig(), {"OPENSSL_CONF=" + conf}, false);
  EXPECT_EQ(t.s().waitExit(15000), 1);
  EXPECT_NE(t.errorLog().find("Return code = 4, message:  \"the security library cannot make a TLS context\""),
            std::string::npos)
      << t.errorLog() << t.s().stderrText();
}

TEST_F(TlsListener, WithoutTheTlsLibraryTheServerRunsPlain) {
  // Unlike a library that loads but cannot make a context, a library that cannot be loaded leaves
  // the server running without TLS.
  SecureServer t(secureConfig(), {"QELPROXY_SSL_LIBRARY=/nonexistent/libssl.so.3"});
  ASSERT_TRUE(t.s().ready()) << t.s().stderrText();
  EXPECT_NE(t.s().stderrText().find("Could not load the security library, assuming unsecure version, return code = 1"),
            std::string::npos)
      << t.s().stderrText();
  EXPECT_FALSE(canConnect(t.sslPort));
  EXPECT_EQ(run("curl -sS http://127.0.0.1:" + std::to_string(t.s().port()) + "/docs/a.html").out,
            "<p>secure page</p>\n");
  EXPECT_EQ(t.s().stop(), 0);
}

TEST_F(TlsListener, SslOnlyLeavesNoPlainListener) {
  SecureServer t(secureConfig("SSLOnly on\n"), {}, false);
  // Polls up to 500 times with pauses of 20 ms, about 10 seconds, and gives up early if the server
  // has ended.
  for (int i = 0; i < 500 && !canConnect(t.sslPort) && t.s().running(); ++i) usleep(20000);
  ASSERT_TRUE(canConnect(t.sslPort)) << t.s().stderrText();
  EXPECT_FALSE(canConnect(t.s().port()));
  EXPECT_EQ(run(t.curl(t.url("/docs/a.html"))).out, "<p>secure page</p>\n");
  // The server program is still told the main port.
  ASSERT_TRUE(t.s().waitMessage(2024, 5000));
  bool port = false;
  // The space after the port makes the match exact: port 8080 does not match a message about
  // 80801. Any one matching message is enough.
  for (const auto& m : t.s().messages()) port |= m.rfind("2024 " + std::to_string(t.s().port()) + " ", 0) == 0;
  EXPECT_TRUE(port);

  // Without TLS, SSLOnly would leave no listener at all: the start ends.
  SecureServer none(secureConfig("SSLOnly on\n"), {"QELPROXY_SSL_LIBRARY=/nonexistent/libssl.so.3"}, false);
  EXPECT_EQ(none.s().waitExit(15000), 1);
  EXPECT_NE(none.errorLog().find("SSLOnly is on but TLS is not available: no listener can be made."), std::string::npos)
      << none.s().stderrText();
}

TEST_F(TlsListener, CertificateLabelsOfTheLocalAddress) {
  {
    SecureServer t(secureConfig("SSLCertificate 127.0.0.1 other\n"));
    ASSERT_TRUE(t.s().ready()) << t.s().stderrText();
    std::string resolve = "--resolve other.test:" + std::to_string(t.sslPort) + ":127.0.0.1 ";
    EXPECT_EQ(run(t.curl(resolve + t.url("/docs/a.html", "other.test"))).out, "<p>secure page</p>\n");
    EXPECT_NE(run(t.curl(t.url("/docs/a.html"))).status, 0);  // the label's certificate is not for localhost
    // A restart without the line: the key ring's own certificate again.
    std::string path = t.s().root() + "/etc/qelproxy.conf";
    std::string text = TestPki::slurp(path);
    // The file already holds the real port and paths, so removing this one line leaves the secure
    // listener on the same port.
    replaceAll(text, "SSLCertificate 127.0.0.1 other\n", "");
    t.s().dir().write("etc/qelproxy.conf", text);
    t.s().signal(SIGHUP);
    // Without this wait the next fetch could still meet the old configuration and its certificate.
    ASSERT_TRUE(t.s().waitMessage(2036, 15000)) << t.s().stderrText();  // the replaced configuration is freed
    EXPECT_EQ(run(t.curl(t.url("/docs/a.html"))).out, "<p>secure page</p>\n");
    EXPECT_NE(run(t.curl(resolve + t.url("/docs/a.html", "other.test"))).status, 0);
  }
  {
    SecureServer t(secureConfig("SSLCertificate 127.0.0.1 missing-label\n"));
    ASSERT_TRUE(t.s().ready()) << t.s().stderrText();
    Shell r = run(t.curl(t.url("/docs/a.html")));
    // A missing label fails the connections to that address, but neither the start nor the running
    // server.
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(t.s().running());
    t.s().stop();
    EXPECT_NE(t.errorLog().find("SSL Certificate Label for 127.0.0.1 not found"), std::string::npos) << t.errorLog();
  }
}

// Write callback of libcurl. It must return the full number of bytes given, as any other count
// makes libcurl abort the transfer. Each client passes its own string, so no lock is needed.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST_F(TlsListener, ABurstOfConcurrentHandshakes) {
  SecureServer t(secureConfig("SSLPort @SSLPORT@ threadnum 2\n"));
  ASSERT_TRUE(t.s().ready()) << t.s().stderrText();
  constexpr int kClients = 48;
  std::atomic<int> good{0};
  // Sized in advance, so each thread writes only its own element and the vector never reallocates
  // under them.
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  const std::string ca = TestPki::get().ca(), url = t.url("/docs/b.txt");
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop goes on changing it. Everything else is
    // captured by reference and outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      CURL* c = curl_easy_init();
      std::string body;
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
      // Keeps libcurl from using signals for its time-outs, which is not safe with several
      // threads.
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      CURLcode rc = curl_easy_perform(c);
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(c);
      // CURLE_OK alone is not enough, since libcurl also returns it for an HTTP error status. The
      // whole body is compared to catch data cut short or mixed between connections.
      if (rc == CURLE_OK && status == 200 && body == std::string(200000, 'b')) {
        ++good;
      } else {
        failures[i] = std::string(curl_easy_strerror(rc)) + " status " + std::to_string(status);
      }
    });
  }
  // The failure texts are read without a lock, so every thread has to be finished first.
  for (auto& c : clients) c.join();
  std::string why;
  for (const auto& f : failures) {
    if (!f.empty()) why += f + "\n";
  }
  EXPECT_EQ(good.load(), kClients) << why;
  EXPECT_TRUE(t.s().running());
}

// More slow clients than workers on the secure listener, some stopping
// inside their ClientHello and some after the handshake inside their head:
// their handshakes and heads wait on the select threads, and a new client
// is served at once.
TEST_F(TlsListener, SlowHandshakesAndHeadsHoldNoWorker) {
  // Far longer than the test runs, so that the input time-out does not close the waiting clients
  // and free what they hold.
  SecureServer t(secureConfig("InputTimeout 60 sec\n"));
  ASSERT_TRUE(t.s().ready()) << t.s().stderrText();
  constexpr int kSlow = 30;  // the server has 20 workers
  std::vector<std::unique_ptr<RawClient>> hellos;
  // A TLS record header announcing a ClientHello of 512 bytes, and its start.
  const std::string partialHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  for (int i = 0; i < kSlow; ++i) {
    hellos.push_back(std::make_unique<RawClient>(t.sslPort));
    ASSERT_TRUE(hellos.back()->send(partialHello));
  }
  // Clients that finish the handshake, then send part of a head and wait.
  const std::string script =
      t.s().dir().write("slow_heads.py",
                        "import socket, ssl, sys, time\n"
                        "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                        "held = []\n"
                        "for i in range(int(sys.argv[3])):\n"
                        "    s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))), "
                        "server_hostname='localhost')\n"
                        "    s.sendall(b'GET /docs/a.html HTTP/1.1\\r\\nHost: localhost\\r\\n')\n"
                        "    held.append(s)\n"
                        "print('held', flush=True)\n"
                        "time.sleep(float(sys.argv[4]))\n");
  // The last argument keeps the script's connections open for 6 seconds after it prints "held",
  // longer than the 5 seconds the curl below may take.
  FILE* heads = popen(("python3 " + script + " " + std::to_string(t.sslPort) + " " + TestPki::get().ca() + " " +
                       std::to_string(kSlow) + " 6")
                          .c_str(),
                      "r");
  ASSERT_NE(heads, nullptr);
  char line[32] = {};
  // Blocks until all 30 handshakes are done and the partial heads are sent. A script that fails
  // closes the pipe without a line, and fgets returns null.
  ASSERT_NE(fgets(line, sizeof line, heads), nullptr);
  EXPECT_STREQ(line, "held\n");
  const auto start = std::chrono::steady_clock::now();
  // This --max-time comes after the one in curl() and replaces it.
  Shell r = run(t.curl("--max-time 5 " + t.url("/docs/a.html")));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "<p>secure page</p>\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The fast answer must not come from dropping the waiting clients: each has to be still
  // connected.
  for (auto& h : hellos) EXPECT_FALSE(h->closedByPeer(1)) << "a slow handshake was cut early";
  // The partial handshakes are still open here, and they must not keep the server from ending
  // normally.
  EXPECT_EQ(t.s().stop(), 0);
  // Waits for the script to finish its sleep and exit.
  pclose(heads);
}

}  // namespace
