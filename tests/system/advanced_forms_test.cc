// The advanced forms of the proxy's behaviour through the real server:
// advancedforms run as a CGI program behind Basic authentication, its saves
// then run by the engine: the User-Agent, the headers and the HTTP version
// sent upstream after a restart, the secure listener of a saved key ring,
// and the cache-array members its reader takes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cfg_dump.h"
#include "curl_request.h"
#include "origin_server.h"
#include "qel_server.h"
#include "tls_pki.h"

using namespace qeltest;

namespace {

// A forward proxy for loopback clients with the administration mapping.
std::string proxyAdminConfig(const std::string& more = "") {
  return BaseConfig().text() + more +
         "Protection WebAdmin {\n"
         "  ServerId \"Proxy administration\"\n"
         "  AuthType Basic\n"
         "  PasswdFile @ROOT@/etc/webadmin.passwd\n"
         "  Mask All@127.*\n"
         "}\n"
         "Protect /admin-bin/advancedforms* WebAdmin\n"
         "Exec /admin-bin/* " +
         std::filesystem::canonical(buildProgram("../admin-bin")).string() + "/*\n" + loopbackForwardProxy();
}

class AdvancedFormSaves : public testing::Test {
 protected:
  void start(const std::string& more = "") {
    server_ = std::make_unique<QelServer>(ServerOptions(proxyAdminConfig(more)));
    ASSERT_TRUE(server_->ready()) << server_->stderrText();
    ASSERT_TRUE(addPasswdUser(server_->root() + "/etc/webadmin.passwd", "admin", "adm1n pw"));
  }
  std::string conf() const { return server_->root() + "/etc/qelproxy.conf"; }
  // Posts the body to the form; the page's result code.
  std::string post(const std::string& form, const std::string& body) {
    CurlRequest r;
    r.method = "POST";
    r.path = "/admin-bin/advancedforms/" + form;
    r.credentials = "admin:adm1n pw";
    r.body = body;
    r.headers = {"Origin: http://127.0.0.1:" + std::to_string(server_->port())};
    CurlReply reply = curlSend(server_->port(), r);
    size_t at = reply.body.find("data-code=\"");
    return at == std::string::npos ? reply.body : reply.body.substr(at + 11, 1);
  }
  // Restarts the engine on its saved file, as the restart page asks for it.
  void restart() {
    server_->signal(SIGHUP);
    ASSERT_TRUE(server_->waitMessage(2036, 20000)) << server_->stderrText();
  }
  std::unique_ptr<QelServer> server_;
};

TEST_F(AdvancedFormSaves, TheUserAgentAndTheHeadersSentUpstreamFollowTheSavedForms) {
  OriginServer origin([](const OriginRequest&) { return OriginScript{send(httpResponse(200, {}, "origin\n"))}; });
  start();
  ASSERT_EQ(post("ADVANCED", "ProxySendClientAddress=off&ProxyUserAgent=Qel+Agent%2F1.0+(test)&ProxyFrom="), "1");
  ASSERT_EQ(post("HEADER", "ACTION=1&LIST=1&NOPROXYHEADER=X-Secret"), "1");
  ASSERT_EQ(post("HEADER", "ACTION=2&LIST=1&NOPROXYHEADER=X-Private"), "1");
  ASSERT_EQ(post("JPERFORM",
                 "ACTIONB=1&LISTB=1&SENDHTTP10OUTBOUND=http://127.0.0.1:" + std::to_string(origin.port()) + "/old/*"),
            "1");
  std::string text = readFile(conf());
  EXPECT_NE(text.find("ProxyUserAgent       \"Qel Agent/1.0 (test)\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NoProxyHeader       X-Secret\nNoProxyHeader       X-Private\n"), std::string::npos) << text;
  restart();

  CurlRequest r;
  r.viaProxy = true;
  r.path = "http://127.0.0.1:" + std::to_string(origin.port()) + "/a";
  r.headers = {"User-Agent: client/2", "X-Secret: s1", "X-Private: s2", "X-Kept: k"};
  CurlReply reply = curlSend(server_->port(), r);
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<OriginRequest> seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "Qel Agent/1.0 (test)") << seen[0].head;
  EXPECT_FALSE(seen[0].has("X-Secret")) << seen[0].head;
  EXPECT_FALSE(seen[0].has("X-Private")) << seen[0].head;
  EXPECT_EQ(seen[0].header("X-Kept"), "k") << seen[0].head;
  EXPECT_EQ(seen[0].head.rfind("GET /a HTTP/1.1\r\n", 0), 0u) << seen[0].head;
  // The origin named on the performance page is spoken to with HTTP/1.0.
  r.path = "http://127.0.0.1:" + std::to_string(origin.port()) + "/old/b";
  ASSERT_EQ(curlSend(server_->port(), r).status, 200);
  seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].head.rfind("GET /old/b HTTP/1.0\r\n", 0), 0u) << seen[1].head;
}

TEST_F(AdvancedFormSaves, ASavedKeyRingServesHttpsOnceTheEngineStartsOnTheFile) {
  TestPki& pki = TestPki::get();
  ASSERT_TRUE(pki.ok()) << pki.error();
  ASSERT_EQ(system("curl --version >/dev/null 2>&1"), 0) << "the curl program is missing (Debian package curl)";
  std::string ring = pki.server(true), stash = pki.stash("form-stash", TestPki::kPassPhrase, 0600);
  int sslPort = freePort();
  start("SSLPort " + std::to_string(sslPort) + "\n");
  ASSERT_EQ(post("SSL", "SSLEnable=off&SSLEnable=on&SSLCaching=Off&SSLV3Timeout=100&KeyRing=" + ring +
                            "&KeyRingStash=" + stash),
            "1");
  // A refused value writes nothing.
  std::string saved = readFile(conf());
  EXPECT_EQ(post("SSL", "SSLEnable=on&SSLV3Timeout=0"), "3");
  EXPECT_EQ(readFile(conf()), saved);
  server_->dir().write("docs/a.html", "<p>secure page</p>\n");
  ASSERT_EQ(server_->stop(), 0);

  // The saved file, with the documents served from the old root.
  QelServer secure(ServerOptions(saved + "Pass /docs/* " + server_->root() + "/docs/*\n"));
  ASSERT_TRUE(secure.ready()) << secure.stderrText();
  std::string url = "https://localhost:" + std::to_string(sslPort) + "/docs/a.html";
  FILE* p = popen(("curl -sS --max-time 10 --cacert " + pki.ca() + " " + url + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "<p>secure page</p>\n");
}

TEST_F(AdvancedFormSaves, MembersSavedFromTheArrayFormLoadInTheEngine) {
  start();
  const CfgDump before = cfgDump(conf());
  ASSERT_EQ(post("RCA",
                 "ArrayName=array1&ACTION=1&LIST=1&MEMBERNAME=peer1.example&RCAADDR=127.0.0.1&RCAPORT=7001&"
                 "TIMEOUT=1500&BINDSPECIFIC=On&REUSEADDR=Off"),
            "1");
  ASSERT_EQ(post("RCA",
                 "ArrayName=array1&ACTION=2&LIST=1&MEMBERNAME=peer2.example&RCAADDR=localhost&RCAPORT=65534&"
                 "TIMEOUT=&BINDSPECIFIC=Off&REUSEADDR=On"),
            "1");
  std::string saved = readFile(conf());
  // The engine refuses these ports and a template as the address: so do
  // the forms, before writing anything.
  for (const char* body : {"ACTION=1&LIST=1&MEMBERNAME=p3&RCAADDR=127.0.0.1&RCAPORT=1024",
                           "ACTION=1&LIST=1&MEMBERNAME=p3&RCAADDR=127.0.0.1&RCAPORT=65535",
                           "ACTION=1&LIST=1&MEMBERNAME=p3&RCAADDR=127.*&RCAPORT=7003",
                           "ACTION=1&LIST=1&MEMBERNAME=p3&RCAADDR=127.0.0.1&RCAPORT=7003&TIMEOUT=0",
                           "ACTION=1&LIST=1&MEMBERNAME=p3&RCAADDR=127.0.0.1", "ArrayName=a%0D%0Ab&ACTION=0"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("RCA", body), "3");
    EXPECT_EQ(readFile(conf()), saved);
  }
  CfgDump dump = cfgDump(conf());
  ASSERT_EQ(dump.status, 0) << dump.errors;
  EXPECT_EQ(dump.errors, before.errors) << saved;
  EXPECT_NE(dump.out.find(": peer1.example addr=127.0.0.1 port=7001 timeout=1500 bindspecific=1 reuseaddr=0"),
            std::string::npos)
      << dump.out;
  EXPECT_NE(dump.out.find(": peer2.example addr=127.0.0.1 port=65534 timeout=1000 bindspecific=0 reuseaddr=1"),
            std::string::npos)
      << dump.out;
  // A restart loads them without a word of the member checks.
  restart();
  EXPECT_EQ(server_->logText("var/log/error.log").find("RCA:"), std::string::npos)
      << server_->logText("var/log/error.log");

  // Deleting both members removes the array's name with the last.
  ASSERT_EQ(post("RCA", "ArrayName=array1&ACTION=4&LIST=2"), "1");
  EXPECT_NE(readFile(conf()).find("ArrayName"), std::string::npos);
  ASSERT_EQ(post("RCA", "ArrayName=array1&ACTION=4&LIST=1"), "1");
  std::string after = readFile(conf());
  EXPECT_EQ(after.find("ArrayName"), std::string::npos) << after;
  EXPECT_EQ(after.find("Member"), std::string::npos) << after;
}

}  // namespace
