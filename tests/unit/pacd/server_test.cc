// The daemon's server side against slapd: requests as TCP delivers them,
// the replies to requests it cannot serve, the binding file, the packet
// log, the stashed pass-phrase files, SSL to the directory and the stop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "pacd_fixture.h"
#include "plugins/pacauth/daemon/pac_stash.h"
#include "tls_pki.h"

namespace qeltest {
namespace {

const std::string kPing = "SQ:0001|BM:01|MJ:02|MN:41|MC:A|EM:00|";

class PacdServer : public PacdFixture {
 protected:
  void start(const std::string& level = "2") {
    directory();
    config();
    policies("");
    ASSERT_TRUE(startDaemon(level)) << serverLog("PacErr");
  }
};

TEST_F(PacdServer, RequestsAsTheyArrive) {
  start();
  PacWire w("127.0.0.1", port_);
  ASSERT_TRUE(w.connected());
  // One block in two pieces; two requests in one piece (the first padded
  // to its block); a request of two blocks.
  std::string auth = PacWire::authorization("alice", "alicepw", "10.0.0.1", "", "http://origin.test/");
  ASSERT_TRUE(w.sendBytes(auth.substr(0, 100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  PacAnswer a = w.exchange(auth.substr(100));
  EXPECT_TRUE(a.parsed) << a.text;
  EXPECT_EQ(a.reply.generalStatus, 1);
  pac_reply_free(&a.reply);
  ASSERT_TRUE(w.sendBytes(PacWire::block(kPing) + kPing));
  for (int i = 0; i < 2; ++i) {
    PacAnswer p = w.read();
    EXPECT_EQ(p.text, "BM:01|GS:0001|MJ:02|MN:41|MC:A|EM:02|");
  }
  std::string longUrl = "http://origin.test/" + std::string(600, 'p');
  std::string two = PacWire::authorization("alice", "alicepw", "10.0.0.1", "", longUrl);
  ASSERT_EQ(two.size(), 1024u);
  PacAnswer b = w.exchange(two);
  EXPECT_TRUE(b.parsed) << b.text;
  EXPECT_EQ(b.reply.generalStatus, 1);
  pac_reply_free(&b.reply);
}

TEST_F(PacdServer, RequestsItCannotServe) {
  start();
  const std::string v = "MJ:02|MN:41|MC:A|";
  struct Case {
    std::string request;
    std::string reply;
    bool closes;
  };
  const Case cases[] = {
      {"BM:01|MJ:02|MN:41|MC:A|EM:00|", "SQ:0000|BM:05|GS:00|" + v + "EM:06|", true},     // no "SQ:" field
      {"SQ:0001|XX:1|EM:00|", "SQ:0000|BM:09|GS:00|" + v + "EM:10|", true},               // does not parse
      {"SQ:0001|BM:04|" + v + "EM:00|", "SQ:0000|BM:09|GS:00|" + v + "EM:10|", true},     // an unknown kind
      {"SQ:0001|BM:11|" + v + "EM:00|", "BM:11|GS:0001|" + v + "EM:12|", true},           // close
      {"SQ:0001|BM:07|MJ:02|MN:40|MC:A|EM:00|", "BM:07|GS:0000|" + v + "EM:06|", false},  // back-level
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    PacWire w("127.0.0.1", port_);
    PacAnswer a = w.exchange(PacWire::block(c.request));
    EXPECT_EQ(a.text, c.reply);
    pac_reply_free(&a.reply);
    EXPECT_EQ(w.closedByPeer(c.closes ? 5000 : 300), c.closes);
  }
  EXPECT_NE(serverLog("PacErr").find("The Pac Client: v2.64A is backlevel from Pac Server: v2.41A\n"),
            std::string::npos);
  // A back-level authorization is answered, and not granted.
  PacWire w("127.0.0.1", port_);
  std::string old = PacWire::authorization("alice", "alicepw", "", "", "http://origin.test/");
  old.replace(old.find("MN:41"), 5, "MN:40");
  PacAnswer a = w.exchange(old);
  EXPECT_TRUE(a.parsed);
  EXPECT_EQ(a.reply.generalStatus, 0);
  pac_reply_free(&a.reply);
}

TEST_F(PacdServer, BindingFileAndPacketLog) {
  start("4");
  std::string binding = readFile(root_.path() + "/server_root/pac/data/bindingFile");
  EXPECT_EQ(binding, "COMPLETE: \nmypid:" + std::to_string(getpid()) + "\n");
  EXPECT_EQ(authorize("127.0.0.1", "alice", "alicepw", "", "", "http://origin.test/").gs, 1);
  // The packet log shows the request with the password masked, and the
  // reply (logged once it is sent).
  EXPECT_TRUE(
      eventually([&] { return serverLog("PacPac").find("Sent     [BM:05 GS:0001") != std::string::npos; }, 5000));
  std::string packets = serverLog("PacPac");
  EXPECT_NE(packets.find(" UI:alice PW:xxxx IP: "), std::string::npos) << packets;
  for (const std::string& log : {std::string("PacErr"), std::string("PacLog"), std::string("PacPac")}) {
    EXPECT_EQ(serverLog(log).find("alicepw"), std::string::npos) << log;
  }
  // The working directory is the data directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), std::filesystem::canonical(root_.path() + "/server_root/pac/data").string());
}

TEST_F(PacdServer, AListenerThatCannotBindWritesError) {
  directory();
  int busy = -1;
  int fd = loopbackSocket(&busy, 1);
  ASSERT_GE(fd, 0);
  port_ = busy;
  config();
  policies("");
  EXPECT_FALSE(startDaemon());
  listener_.join();
  EXPECT_EQ(listenResult_, -1);
  EXPECT_EQ(readFile(root_.path() + "/server_root/pac/data/bindingFile").rfind("ERROR: \nmypid:", 0), 0u);
  close(fd);
}

TEST_F(PacdServer, TheStopEndsItsConnections) {
  start();
  PacWire w("127.0.0.1", port_);
  PacAnswer a = w.exchange(PacWire::block(kPing));
  EXPECT_TRUE(a.parsed);
  stopDaemon();
  EXPECT_TRUE(w.closedByPeer());
  EXPECT_FALSE(canConnect(port_));
}

TEST_F(PacdServer, StashedPassPhrases) {
  directory();
  config();
  policies("");
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  stopDaemon();
  // The plain pass phrase was replaced by its stash: the file is the
  // daemon's alone, and the next start reads it.
  std::string stashed = readFile(credsFile("pac_ldap.cred"));
  EXPECT_EQ(stashed.rfind(kPacStashMarker, 0), 0u) << stashed;
  EXPECT_EQ(stashed.find(SlapdServer::kAdminPassword), std::string::npos);
  EXPECT_EQ(stashed.back(), '\n');
  EXPECT_EQ(stashed.find('\n'), stashed.size() - 1);
  struct stat st;
  ASSERT_EQ(stat(credsFile("pac_ldap.cred").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  EXPECT_EQ(authorize("127.0.0.1", "alice", "alicepw", "", "", "http://origin.test/").gs, 1);
  stopDaemon();
  EXPECT_EQ(readFile(credsFile("pac_ldap.cred")), stashed);

  // A key file of the installation: the old stash does not decode under
  // it, so the start fails until the plain phrase is written again.
  creds("pac_stash.key", "this installation's own key material\n");
  EXPECT_FALSE(startDaemon("6"));
  dropDaemon();
  EXPECT_NE(serverLog("PacErr").find("Could not read file " + credsFile("pac_ldap.cred")), std::string::npos);
  passPhrase(SlapdServer::kAdminPassword);
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  stopDaemon();
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  stopDaemon();

  // Files that group or others may read are refused.
  for (const char* file : {"pac_ldap.cred", "pac_stash.key"}) {
    SCOPED_TRACE(file);
    chmod(credsFile(file).c_str(), 0640);
    EXPECT_FALSE(startDaemon("6"));
    dropDaemon();
    EXPECT_NE(serverLog("PacErr").find("Could not open file " + credsFile(file)), std::string::npos);
    EXPECT_NE(serverLog("PacTra").find("mode 0640 lets group or others read it"), std::string::npos);
    chmod(credsFile(file).c_str(), 0600);
  }
  // A missing pass-phrase file.
  unlink(credsFile("pac_ldap.cred").c_str());
  EXPECT_FALSE(startDaemon());
  dropDaemon();
}

TEST_F(PacdServer, SslToTheDirectory) {
  TestPki& pki = TestPki::get();
  ASSERT_TRUE(pki.ok()) << pki.error();
  directory(pacTestDirectory(), pki.server(false));
  config("conn_type: ssl\n", "", "ssl_port: " + std::to_string(slapd_->sslPort()) + "\n");
  policies("");
  creds("pac_keyring.pwd", "ring phrase\n");
  // The key ring holds the authority that verifies the directory.
  creds("pac_keyring.kdb", readFile(pki.ca()));
  ASSERT_TRUE(startDaemon("7")) << serverLog("PacErr");
  EXPECT_EQ(authorize("127.0.0.1", "alice", "alicepw", "", "", "http://origin.test/").gs, 1);
  EXPECT_NE(serverLog("PacTra").find("Socket connection has been established with SSL enabled\n"), std::string::npos);
  // Its pass phrase was read and stashed.
  EXPECT_EQ(readFile(credsFile("pac_keyring.pwd")).rfind(kPacStashMarker, 0), 0u);
  stopDaemon();

  // An authority that does not verify the directory: no bind, no grant.
  creds("pac_keyring.kdb", readFile(pki.path("rogue.pem")));
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  Outcome o = authorize("127.0.0.1", "alice", "alicepw", "", "", "http://origin.test/");
  EXPECT_EQ(o.gs, 0);
  EXPECT_TRUE(o.cs == 63 || o.cs == 69) << o.text;
  stopDaemon();

  // A key ring that is not there fails the start and is named.
  unlink(credsFile("pac_keyring.kdb").c_str());
  EXPECT_FALSE(startDaemon("8"));
  dropDaemon();
  EXPECT_NE(serverLog("PacTra").find("looking for credentials in:\n\t\t\t\t" + credsFile("pac_keyring.kdb")),
            std::string::npos)
      << serverLog("PacTra");
}

}  // namespace
}  // namespace qeltest
