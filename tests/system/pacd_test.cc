// The real pacd against a slapd started by the test: curl through
// qelproxy with pacauth.so, granted and refused by the daemon the plug-in
// starts; pactest and pacctl against a daemon of their own; the daemon's
// command line, signals and failed starts; and a peer on another host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "curl_request.h"
#include "origin_server.h"
#include "pac_root.h"
#include "pac_wire.h"
#include "qel_server.h"
#include "slapd_server.h"
#include "test_net.h"

namespace qeltest {
namespace {

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Runs a program to its end in a directory; its exit status, and its
// standard output and error into *output.
int runTool(const std::vector<std::string>& argv, const std::string& dir, std::string* output) {
  std::string file = dir + "/tool.out";
  unlink(file.c_str());
  ChildProcess p;
  p.start(argv, file, dir);
  int status = p.wait(60000);
  *output = readFile(file);
  return status;
}

class PacdSystem : public testing::Test {
 protected:
  void SetUp() override {
    slapd_ = std::make_unique<SlapdServer>(pacTestDirectory());
    ASSERT_TRUE(slapd_->ok()) << slapd_->error();
    port_ = freePort();
    root_.creds("pac_ldap.cred", std::string(SlapdServer::kAdminPassword) + "\n");
  }
  void daemonFiles(const std::string& cache = "", const std::string& host = "127.0.0.1", int ldapPort = 0) {
    root_.daemonConfig(port_, ldapPort ? ldapPort : slapd_->port(), SlapdServer::kAdminDn, SlapdServer::kBase, "",
                       cache, "", host);
  }
  // The daemon the tools talk to, started as the plug-in starts it.
  void startDaemon(const std::string& level = "4") {
    daemon_.start({root_.program(), "-h", root_.path(), "-d", level}, root_.path() + "/pacd.out");
    ASSERT_TRUE(eventually([&] { return readFile(root_.bindingFile()).rfind("COMPLETE:", 0) == 0; }, 15000))
        << readFile(root_.path() + "/pacd.out") << serverLog("PacErr");
  }
  // paccp.conf in the tools' working directory.
  void toolConfig(const std::string& host = "127.0.0.1") {
    work_.write("paccp.conf", "[PAC_MAN_SERVER]\nhostname: " + host + "\nport: " + std::to_string(port_) + "\n");
  }
  std::string serverLog(const std::string& kind) const { return PacRoot::pacLog(root_.logDir(), kind, "Server"); }

  PacRoot root_{PacRoot::kReal};
  TempDir work_;
  std::unique_ptr<SlapdServer> slapd_;
  ChildProcess daemon_;
  int port_ = 0;
};

const char kRefuseContractors[] =
    "[POLICY00]\n"
    "pac_client_hostname: localhost\n"
    "default_policy: grant\n"
    "\n"
    "[POLICY00]\n"
    "type: 0\n"
    "id: cn=contractors,ou=groups,dc=example,dc=test\n"
    "grant: false\n";

TEST_F(PacdSystem, CurlThroughTheProxy) {
  daemonFiles(
      "cred_cache_enabled: true\ncred_cache_min_size: 100\ncred_cache_max_size: 100\n"
      "cred_cache_expiration: 300\n");
  root_.policies(kRefuseContractors);
  root_.clientConfig(port_);
  OriginServer origin([](const OriginRequest&) {
    return OriginScript{send(httpResponse(200, {"Content-Type: text/plain"}, "from origin\n"))};
  });
  std::string plugin = QEL_PACAUTH_PLUGIN;
  ServerOptions o;
  o.config = BaseConfig().text() + "ServerInit " + plugin + ":pacauth_auth_init " + root_.path() +
             "\n"
             "Authorization /* " +
             plugin +
             ":pacauth_auth_policy\n"
             "Authorization http://* " +
             plugin +
             ":pacauth_auth_policy\n"
             "ServerTerm " +
             plugin +
             ":pacauth_shutdown\n"
             "Protection pacarea {\n  ServerId \"Pac users\"\n  AuthType Basic\n  Mask All\n}\n"
             "Protect /* pacarea\nProtect http://* pacarea\n"
             "Proxy http://* http://*\nPass /* @ROOT@/docs/*\n";
  o.readyTimeoutMs = 60000;
  o.env = {"PAC_DEBUG_LEVEL=6"};
  QelServer server(o);
  ASSERT_TRUE(server.ready()) << server.stderrText();
  server.dir().write("docs/doc.html", "a local document\n");
  auto proxied = [&](const std::string& credentials) {
    CurlRequest r;
    r.path = origin.url("/x");
    r.credentials = credentials;
    r.viaProxy = true;
    return curlSend(server.port(), r);
  };
  auto local = [&](const std::string& credentials) {
    CurlRequest r;
    r.path = "/doc.html";
    r.credentials = credentials;
    return curlSend(server.port(), r);
  };

  CurlReply granted = proxied("alice:alicepw");
  EXPECT_EQ(granted.status, 200) << granted.headers;
  EXPECT_EQ(granted.body, "from origin\n");
  for (const char* refused : {"alice:wrong", "bob:bobpw", "nobody:x"}) {
    SCOPED_TRACE(refused);
    CurlReply r = proxied(refused);
    EXPECT_EQ(r.status, 407);
    EXPECT_NE(r.headers.find("Proxy-Authenticate: Basic realm=\"Pac users\"\r\n"), std::string::npos) << r.headers;
  }
  EXPECT_EQ(local("alice:alicepw").status, 200);
  CurlReply refusedDoc = local("alice:wrong");
  EXPECT_EQ(refusedDoc.status, 401);
  EXPECT_NE(refusedDoc.headers.find("WWW-Authenticate: Basic realm=\"Pac users\"\r\n"), std::string::npos);

  // A password changed in the directory: the new one works at once, and
  // its first use ends the old one, which the cache held until then (the
  // wrong password above ended what it held before).
  EXPECT_EQ(proxied("alice:alicepw").status, 200);
  std::string out;
  ASSERT_EQ(runTool({"/usr/bin/ldappasswd", "-x", "-H", slapd_->url(), "-D", SlapdServer::userDn("alice"), "-w",
                     "alicepw", "-s", "newsecret", SlapdServer::userDn("alice")},
                    work_.path(), &out),
            0)
      << out;
  EXPECT_EQ(proxied("alice:alicepw").status, 200);
  EXPECT_EQ(proxied("alice:newsecret").status, 200);
  EXPECT_EQ(proxied("alice:alicepw").status, 407);
  EXPECT_EQ(proxied("alice:newsecret").status, 200);

  // The logs (and the daemon's binding file) are their owner's alone and
  // hold no password in clear.
  int daemon = root_.daemonPid();
  EXPECT_TRUE(processAlive(daemon));
  std::vector<std::string> files = {root_.bindingFile()};
  for (const auto& e : std::filesystem::directory_iterator(root_.logDir())) files.push_back(e.path().string());
  EXPECT_GE(files.size(), 9u);  // four logs each of the plug-in and the daemon
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = readFile(f);
    for (const char* secret : {"alicepw", "newsecret", "bobpw", SlapdServer::kAdminPassword}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_NE(serverLog("PacPac").find("PW:xxxx"), std::string::npos);
  EXPECT_EQ(server.stdoutText().find("alicepw"), std::string::npos);

  EXPECT_EQ(server.stop(), 0) << server.stderrText();
  EXPECT_TRUE(eventually([&] { return !processAlive(daemon); }, 10000));
}

TEST_F(PacdSystem, TheTools) {
  daemonFiles(PacRoot::bothCaches());
  root_.policies("");
  startDaemon();
  toolConfig();
  work_.write("tests.txt",
              "# user password address host number URL\n"
              "alice alicepw 10.0.0.1 client.test 0 http://origin.test/1\n"
              "bob bobpw 10.0.0.2 client.test 0 http://origin.test/2\n"
              "carol\n"
              "dave davepw 10.0.0.4 client.test 0 http://origin.test/4\n");
  std::string out;
  // Four threads, each sending the first three lines.
  EXPECT_EQ(runTool({QEL_PACTEST, "-i", work_.path() + "/tests.txt", "-t", "4", "-n", "3", "-o", work_.path()},
                    work_.path(), &out),
            0)
      << out;
  EXPECT_EQ(count(out, "has entered pactest_perform_tests"), 4) << out;
  EXPECT_NE(out.find("Finished joining all threads \n\n"), std::string::npos);
  std::string packets = serverLog("PacPac");
  EXPECT_EQ(count(packets, "Received [BM:05"), 12) << packets;
  EXPECT_EQ(count(packets, " UI:alice PW:xxxx IP:10.0.0.1 HN:client.test QC:00 UR:http://origin.test/1 EM:00"), 4);
  EXPECT_EQ(count(packets, " UI:carol PW:xxxx IP: HN: QC:00 UR: EM:00"), 4);
  EXPECT_EQ(packets.find("UI:dave"), std::string::npos);

  // Statistics of both caches: alice and bob bound, and no policy asked
  // for anyone's groups.
  for (auto [cache, entries] : {std::pair{"c", "000002"}, std::pair{"p", "000000"}}) {
    SCOPED_TRACE(cache);
    EXPECT_EQ(runTool({QEL_PACCTL, "-s", cache}, work_.path(), &out), 0) << out;
    EXPECT_NE(out.find(std::string("Received [BM:03|GS:0001|MJ:02|MN:41|MC:A|EN:01|CR:") + entries +
                       "|CP:000033|MN:000100|MX:000100|EX:000300|EM:04|]"),
              std::string::npos)
        << out;
  }

  // A changed policy file takes effect at the reconfigure.
  auto bob = [&] {
    PacWire w("127.0.0.1", port_);
    PacAnswer a = w.exchange(PacWire::authorization("bob", "bobpw", "", "", "http://origin.test/"));
    pac_reply_free(&a.reply);
    return a.reply.generalStatus;
  };
  EXPECT_EQ(bob(), 1);
  root_.policies(kRefuseContractors);
  EXPECT_EQ(runTool({QEL_PACCTL, "-r"}, work_.path(), &out), 0) << out;
  EXPECT_NE(out.find("Received [BM:07|GS:0001|"), std::string::npos) << out;
  EXPECT_EQ(bob(), 0);
  EXPECT_TRUE(daemon_.running());

  // A reload that fails ends the daemon.
  root_.policies("[POLICY00]\npac_client_hostname: localhost\n\n[POLICY00]\ncolour: blue\n");
  EXPECT_EQ(runTool({QEL_PACCTL, "-r"}, work_.path(), &out), 1) << out;
  EXPECT_EQ(daemon_.wait(10000), 1);
  EXPECT_NE(serverLog("PacErr").find("descriptor: colour   value: blue"), std::string::npos);
}

TEST_F(PacdSystem, CommandLines) {
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  };
  const std::string pacctlUsage = std::string("\nUsage:\n\n\t") + QEL_PACCTL +
                                  "  -r | -s [c p]\n\n\tWhere: \n\n\t\t-r \t\t- reconfig pacd server\n"
                                  "\t\t-s [args] \t- gather stats  args:  c=cred cache  p=policy cache\n";
  const Case cases[] = {
      {{QEL_PACCTL}, pacctlUsage},
      {{QEL_PACCTL, "-s", "x"}, pacctlUsage},
      {{QEL_PACCTL, "-d", "5"}, pacctlUsage},
      {{QEL_PACCTL, "-q"}, pacctlUsage},
      {{QEL_PACTEST},
       "\nUsage:\n\n\tpactest\t-i[input file]* -o[output dir] -t[number of threads] -n[tests] "
       "-d[debug level] -v -p\n\n\tWhere: \n\n\t\t-i [input file] \t- file containing line item test data\n"},
      {{QEL_PACTEST, "-t", "2"}, "\t\t* Required Input\n\n"},
      {{QEL_PACD, "-x"},
       "\t-b <BindingFile>  -c <ConfFile>  -h <ZKTHome>  -d <DebugLevel>  -p <CredsDir> -D DataDir "
       "-L LogDir -v\n\nWhere: \n\n\t\t-C [Conf Dir]\t- Conf File Directory\n"},
      {{QEL_PACD, "-d"}, "\t\t-a             \t\t- About Pacd: Version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    std::string out;
    EXPECT_EQ(runTool(c.argv, work_.path(), &out), 1);
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
  // Without a daemon list the tools end with status 1.
  std::string out;
  EXPECT_EQ(runTool({QEL_PACCTL, "-v", "-s", "c"}, work_.path(), &out), 1);
  EXPECT_NE(out.find("Pac 10/08/2001  Version: 02.41A"), std::string::npos) << out;
  EXPECT_NE(out.find("Could not read file paccp.conf"), std::string::npos) << out;
}

TEST_F(PacdSystem, SignalsAndFailedStarts) {
  daemonFiles();
  root_.policies("");
  startDaemon("2");
  EXPECT_EQ(daemon_.end(SIGTERM), 0);
  EXPECT_NE(serverLog("PacLog").find("pacd caught signal: 15 \n"), std::string::npos);
  EXPECT_NE(serverLog("PacLog").find("pacd shutdown procedure has been initiated\n"), std::string::npos);

  // A start that fails says so in the binding file at once.
  unlink(root_.credsFile("pac_ldap.cred").c_str());
  unlink(root_.bindingFile().c_str());
  daemon_.start({root_.program(), "-h", root_.path()});
  pid_t pid = daemon_.pid();
  EXPECT_EQ(daemon_.wait(15000), 1);
  EXPECT_EQ(readFile(root_.bindingFile()), "ERROR: \nmypid:" + std::to_string(pid) + "\n");
}

TEST_F(PacdSystem, StatisticsAndReconfigureOnlyFromThisMachine) {
  TestNet net;
  ASSERT_TRUE(net.ok()) << net.error();
  // The daemon lives in the namespace, where this host's address is a
  // foreign one; its directory is not there (the binds wait for it).
  daemonFiles(PacRoot::bothCaches(), net.farV4(), freePort());
  root_.policies("");
  pid_t pid = net.spawnInside({root_.program(), "-h", root_.path(), "-d", "2"});
  ASSERT_GT(pid, 0);
  daemon_.adopt(pid);
  ASSERT_TRUE(eventually([&] { return readFile(root_.bindingFile()).rfind("COMPLETE:", 0) == 0; }, 15000))
      << serverLog("PacErr");
  toolConfig(net.farV4());
  std::string out;
  EXPECT_EQ(runTool({QEL_PACCTL, "-s", "c"}, work_.path(), &out), 1);
  EXPECT_NE(out.find("Received [BM:03|GS:0000|"), std::string::npos) << out;
  EXPECT_EQ(runTool({QEL_PACCTL, "-r"}, work_.path(), &out), 1);
  EXPECT_NE(out.find("Received [BM:07|GS:0000|"), std::string::npos) << out;
  EXPECT_EQ(count(serverLog("PacLog"), "Opening pac policy file"), 1);
  // From the daemon's own machine both are taken.
  EXPECT_EQ(runTool({"/usr/sbin/ip", "netns", "exec", net.name(), QEL_PACCTL, "-s", "c"}, work_.path(), &out), 0)
      << out;
  EXPECT_EQ(runTool({"/usr/sbin/ip", "netns", "exec", net.name(), QEL_PACCTL, "-r"}, work_.path(), &out), 0) << out;
  EXPECT_EQ(count(serverLog("PacLog"), "Opening pac policy file"), 2);
  EXPECT_EQ(daemon_.end(SIGTERM), 0);
}

}  // namespace
}  // namespace qeltest
