// The secure-socket directives: values kept for start-up, the certificate
// and revocation-list entries handed to the TLS family, their refusals,
// the first-load rule and the secrets kept out of traces.
#include <filesystem>
#include <string>
#include <thread>

#include "config_fixture.h"
#include "corvlib/libconfig.h"
#include "corvlib/ssl.h"
#include "corvlib/trace.h"

namespace {

using qeltest::ConfigTest;
using qeltest::occurrences;

HTStaticConfig& S() { return HTMyStaticConfig; }
HTRuntimeConfig& R(HTConfigData* c) { return c->libConfig->runtime; }

class SslParser : public ConfigTest {
 protected:
  // Loads text as a first load; the error-log lines into *errors.
  HTConfigData* first(const std::string& text, std::string* errors = nullptr) {
    reset();
    return loadText(text, errors);
  }
  // A restart of the configuration with text, on a thread of its own.
  std::string restart(const std::string& text) {
    dir.write("qelproxy.conf", text);
    return reload();
  }
  // A restart of the files as they are.
  std::string reload() {
    return qeltest::errorLines([] {
      std::thread control([] {
        LTHD* t = HTThreadCtx_setKind(HT_KIND_CONTROL);
        HTConfig_loadAll(t);
        HTThreadCtx_exit(HT_KIND_CONTROL, t);
      });
      control.join();
    });
  }
  // The label of an address in the newest configuration's table.
  std::string label(const char* address, int* mode = nullptr, HTConfigData* c = HTConfig_newest()) {
    char buf[64];
    int m = -1;
    if (HTSSL_certTableFindIn(R(c).sslTables, address, buf, sizeof buf, &m) != 0) return "";
    if (mode) *mode = m;
    return buf;
  }
};

TEST_F(SslParser, StartUpValuesAndTheirDefaults) {
  std::string errors;
  HTConfigData* c = first(
      "SSLEnable on\nSSLPort 8443 threadnum 3\nSSLRenegotiation off\nSSLV2Timeout 20\nSSLV3Timeout 600\n"
      "SSLVersion TLS\nTLSVersion TLSV1.2 TLSV1.3\nTLSV1Enable on\nTLSOnly off\nTLSCBCPadding off\n"
      "KeyRing /etc/keys/ring.pem\nKeyRingStash /etc/keys/ring.sth\nSSLOnly on\nFIPSEnable on\nSSLCaching on\n"
      "V3CipherSpecs AES128-SHA AES256-SHA\nTLSV12CipherSpecs ECDHE-RSA-AES128-GCM-SHA256\n"
      "SSLCryptoCard nciphernfast on\n",
      &errors);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(occurrences(errors, "Bad configuration directive"), 0) << errors;
  EXPECT_EQ(S().sslEnable, 1);
  EXPECT_EQ(S().sslPort, 8443);
  EXPECT_EQ(S().sslPortCopy, 8443);
  EXPECT_EQ(S().sslAcceptThreads, 3);
  EXPECT_EQ(S().sslRenegotiation, 0);
  EXPECT_EQ(S().sslV2Timeout, 20);
  EXPECT_EQ(S().sslV3Timeout, 600);
  EXPECT_STREQ(S().sslVersion, "TLS");
  EXPECT_STREQ(S().tlsVersion, "TLSV1.2");  // a text of one word
  EXPECT_EQ(S().tlsV1Enable, 1);
  EXPECT_EQ(S().tlsOnly, 0);
  EXPECT_EQ(S().tlsCbcPadding, 0);
  EXPECT_STREQ(S().keyRing, "/etc/keys/ring.pem");
  EXPECT_STREQ(S().keyRingStash, "/etc/keys/ring.sth");
  EXPECT_EQ(S().sslOnly, 1);
  EXPECT_EQ(R(c).fipsEnable, 1);
  EXPECT_EQ(R(c).sslCaching, 1);
  EXPECT_STREQ(R(c).v3CipherSpecs, "AES128-SHA AES256-SHA");
  EXPECT_STREQ(R(c).tlsV12CipherSpecs, "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(S().cryptoHardware, 2);
  EXPECT_EQ(S().cryptoHardwareParam, 1);

  first("Port 8080\n");
  EXPECT_EQ(S().sslEnable, 0);
  EXPECT_EQ(S().sslPort, 443);
  EXPECT_EQ(S().sslAcceptThreads, 1);
  EXPECT_EQ(S().sslRenegotiation, 1);
  EXPECT_STREQ(S().sslVersion, "ALL");
  EXPECT_STREQ(S().tlsVersion, "ALL");
  EXPECT_EQ(S().tlsOnly, 1);
}

TEST_F(SslParser, PortAndThreadCountCorrections) {
  HTTrace_setComponent(HT_TRACE_ARGUMENTS, 1);
  std::string trace;  // traces go to standard error with the error log
  first("SSLPort 0\nSSLEnable on threadnum 0\n", &trace);
  HTTrace_setComponent(HT_TRACE_ARGUMENTS, 0);
  EXPECT_EQ(S().sslPort, 443);
  EXPECT_EQ(S().sslAcceptThreads, 1);
  EXPECT_NE(trace.find("SSL Port reset to........ 443"), std::string::npos) << trace;
}

TEST_F(SslParser, RefusedLinesGiveTheirMessages) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"SSLCertificate 127.0.1.1\n", "Incorrect SSLCertificate directive"},
      {"SSLCertificate no-such-host.invalid label\n", "Domain no-such-host.invalid not found"},
      {"SSLCertificate 300.0.0.1 label\n", "Invalid IP address found for domain 300.0.0.1"},
      {"SSLCryptoCard RainbowCS on\n", "Incorrect SSLCRYPTOCARD directive or card not supported"},
      {"SSLCryptoCard othercard on\n", "Incorrect SSLCRYPTOCARD directive or card not supported"},
      {"SSLCRLLDAPServer ldap.example 389 reader\n", "Incorrect SSL CRL LDAP Server directive"},
      {"SSLCRLLDAPServer ldap.example 0 reader pass\n", "Incorrect SSL CRL LDAP Server directive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string errors;
    first(c.text, &errors);
    EXPECT_EQ(occurrences(errors, c.message), 1) << errors;
    EXPECT_EQ(occurrences(errors, "Bad configuration directive"), 0) << errors;
  }
  EXPECT_EQ(S().cryptoHardware, 0);
  EXPECT_EQ(label("127.0.1.1"), "");
}

TEST_F(SslParser, CertificatesWithTheirModes) {
  std::string errors;
  first(
      "SSLCertificate 127.0.1.2 alpha\n"
      "SSLCertificate 127.0.1.3 beta ClientAuthOptional\n"
      "SSLCertificate 127.0.1.4 gamma clientauthrequired  O=Qel, OU=Test \n"
      "SSLCertificate 127.0.1.5 delta SomeOtherMode\n",
      &errors);
  int mode = -1;
  EXPECT_EQ(label("127.0.1.2", &mode), "alpha");
  EXPECT_EQ(mode, HTSSL_CLIENT_AUTH_NONE);
  EXPECT_EQ(label("127.0.1.3", &mode), "beta");
  EXPECT_EQ(mode, HTSSL_CLIENT_AUTH_OPTIONAL);
  EXPECT_EQ(label("127.0.1.4", &mode), "gamma");
  EXPECT_EQ(mode, HTSSL_CLIENT_AUTH_REQUIRED);
  // An unknown mode word is refused and the entry still added with mode 0.
  EXPECT_EQ(label("127.0.1.5", &mode), "delta");
  EXPECT_EQ(mode, HTSSL_CLIENT_AUTH_NONE);
  EXPECT_EQ(occurrences(errors, "Incorrect SSLCertificate directive"), 1) << errors;
}

TEST_F(SslParser, AtMostTenRevocationListServers) {
  std::string text;
  for (int i = 1; i <= 11; ++i) text += "SSLCRLLDAPServer ldap" + std::to_string(i) + ".example 389 reader pw\n";
  // The same server again replaces its entry.
  text += "SSLCRLLDAPServer ldap1.example 389 reader other\n";
  std::string errors;
  first(text, &errors);
  EXPECT_EQ(occurrences(errors, "SSL CRL LDAP Server number over 10, ignore"), 1) << errors;
  EXPECT_EQ(HTSSL_crlServerCount(), 10);
}

TEST_F(SslParser, SecretsNeverReachTheTrace) {
  HTTrace_setComponent(HT_TRACE_ARGUMENTS, 1);
  std::string trace;
  first(
      "PKCS11TokenPassword tokenSecret42\nSSLCRLLDAPServer ldapx.example 636 cn=reader ldapSecret42\n"
      "PKCS11DriverPath /usr/lib/p11.so\n",
      &trace);
  HTTrace_setComponent(HT_TRACE_ARGUMENTS, 0);
  HTSSL_setPkcs11Driver("");  // no driver for the tests that follow
  EXPECT_NE(trace.find("SSL......... PKCS11 Token Password=xxxxxxxxx\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("ldapx.example"), std::string::npos) << trace;
  EXPECT_NE(trace.find("cn=reader"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Secret42"), std::string::npos) << trace;
}

TEST_F(SslParser, RestartKeepsStartUpValuesAndAppliesTheRest) {
  HTConfigData* c = first("SSLEnable on threadnum 2\nSSLPort 8443\nKeyRing /k/one.pem\nV3CipherSpecs AES128-SHA\n");
  ASSERT_NE(c, nullptr);
  std::string errors = restart(
      "SSLEnable off threadnum 4\nSSLPort 9443\nKeyRing /k/two.pem\nV3CipherSpecs AES256-SHA\n"
      "SSLCertificate 127.0.1.6 later\n");
  EXPECT_EQ(occurrences(errors, "Bad configuration directive"), 0) << errors;
  EXPECT_EQ(S().sslEnable, 1);  // the on/off value only in the first load
  EXPECT_EQ(S().sslAcceptThreads, 4);
  EXPECT_EQ(S().sslPort, 8443);
  EXPECT_STREQ(S().keyRing, "/k/one.pem");
  EXPECT_STREQ(R(HTConfig_newest()).v3CipherSpecs, "AES256-SHA");
  EXPECT_EQ(label("127.0.1.6"), "later");
}

// A restart starts from empty tables: an entry whose line was taken out no
// longer applies, a repeated line gives its new value, and the
// configuration that was in force keeps its entries while it is in use.
TEST_F(SslParser, RestartTablesHoldOnlyTheLinesOfTheNewFile) {
  HTConfigData* c = first(
      "SSLCertificate 127.0.1.7 gone\nSSLCertificate 127.0.1.8 kept\n"
      "SSLCRLLDAPServer ldap1.example 389 reader pw\nSSLCRLLDAPServer ldap2.example 389 reader pw\n");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(HTSSL_crlServerCount(), 2);  // the loading thread runs on the configuration in force
  restart("SSLCertificate 127.0.1.8 renewed\nSSLCRLLDAPServer ldap2.example 389 reader pw\n");
  HTConfigData* now = HTConfig_newest();
  ASSERT_NE(now, c);
  EXPECT_EQ(label("127.0.1.7"), "");
  EXPECT_EQ(label("127.0.1.8"), "renewed");
  EXPECT_EQ(HTSSL_crlServerCountIn(R(now).sslTables), 1);
  EXPECT_EQ(label("127.0.1.7", nullptr, c), "gone");
  EXPECT_EQ(HTSSL_crlServerCountIn(R(c).sslTables), 2);
  // A restart whose file is missing leaves the tables in force as they are.
  std::filesystem::remove(dir.path() + "/qelproxy.conf");
  reload();
  EXPECT_EQ(HTConfig_newest(), now);
  EXPECT_EQ(label("127.0.1.8"), "renewed");
}

TEST_F(SslParser, RtspDirectivesAreClaimedByTheRedirector) {
  std::string errors;
  first("RTSPEnable on\nRTSPProxyServer rtsp.example 554\nRTSPProxyThreshold 300\nRTSPURLListSize 100\n", &errors);
  // Values the redirector refuses are traced, not reported as unknown.
  EXPECT_EQ(occurrences(errors, "Bad configuration directive"), 0) << errors;
  EXPECT_EQ(S().rtspEnable, 1);
}

}  // namespace
