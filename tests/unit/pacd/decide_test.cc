// The daemon's decisions over real binds to slapd: authentication,
// the policies of every entry type with their exceptions, stop patterns
// and defaults, the client addresses the requests come from (127.0.0.1,
// 127.0.0.2 and 127.0.0.3), the sequences, the caches and a directory
// that goes away and comes back.
#include <gtest/gtest.h>

#include <string>

#include "pacd_fixture.h"
#include "plugins/pacauth/daemon/pacd_cache.h"
#include "plugins/pacauth/pac/pac_sys.h"

namespace qeltest {
namespace {

const char kPolicies[] =
    "[POLICY01]\n"
    "pac_client_hostname: 127.0.0.2\n"
    "default_policy: grant\n"
    "\n"
    "[POLICY01]\n"
    "type: 0\n"
    "id: cn=contractors,ou=groups,dc=example,dc=test\n"
    "grant: false\n"
    "\n"
    "[POLICY01]\n"
    "type: 4\n"
    "id: http://blocked.test/*\n"
    "grant: false\n"
    "exception_type: 2\n"
    "exception_entry: 10.0.0.7\n"
    "\n"
    "[POLICY01]\n"
    "type: 4\n"
    "id: http://open.test/*\n"
    "grant: true\n"
    "exception_type: 1\n"
    "exception_entry: uid=dave, ou=people, dc=example, dc=test\n"
    "\n"
    "[POLICY02]\n"
    "pac_client_hostname: 127.0.0.3\n"
    "default_policy: refuse\n"
    "\n"
    "[POLICY02]\n"
    "type: 2\n"
    "id: 10.1.*\n"
    "grant: true\n"
    "propagate: true\n"
    "stop_entry: 10.1.9.*\n"
    "\n"
    "[POLICY02]\n"
    "type: 2\n"
    "id: 10.2.0.1\n"
    "grant: true\n"
    "\n"
    "[POLICY03]\n"
    "pac_client_hostname: localhost\n"
    "default_policy: grant\n"
    "\n"
    "[POLICY03]\n"
    "type: 3\n"
    "id: *.example.com\n"
    "grant: false\n"
    "propagate: true\n"
    "\n"
    "[POLICY03]\n"
    "type: 3\n"
    "id: exact.host\n"
    "grant: false\n";

// The six characters of the reply's PS field: the status and the policy index.
std::string psField(const std::string& text) {
  size_t at = text.find("|PS:");
  return at == std::string::npos ? "" : text.substr(at + 4, 6);
}

struct Case {
  const char* from;
  const char* uid;
  const char* pw;
  const char* ip;
  const char* host;
  const char* url;
  int gs, cc, cs, pc;
  const char* ps;
};

class PacdDecisions : public PacdFixture {
 protected:
  void SetUp() override {
    PacdFixture::SetUp();
    directory();
  }
  void check(const Case& c) {
    SCOPED_TRACE(std::string(c.from) + " " + c.uid + "/" + c.pw + " " + c.ip + " " + c.host + " " + c.url);
    Outcome o = authorize(c.from, c.uid, c.pw, c.ip, c.host, c.url);
    ASSERT_TRUE(o.parsed) << o.text;
    EXPECT_EQ(o.gs, c.gs);
    EXPECT_EQ(o.cc, c.cc);
    EXPECT_EQ(o.cs, c.cs);
    EXPECT_EQ(o.pc, c.pc);
    EXPECT_EQ(psField(o.text), c.ps) << o.text;
  }
  // Writes pac.conf and has the running daemon reload it.
  void reload(const std::string& server, const std::string& cache = "") {
    config(server, cache);
    PacAnswer a = request(kPacReconfigure);
    ASSERT_TRUE(a.parsed) << a.text;
    EXPECT_EQ(a.reply.generalStatus, 1);
    pac_reply_free(&a.reply);
  }
};

TEST_F(PacdDecisions, PoliciesOverRealBinds) {
  config();
  policies(kPolicies);
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  const char* origin = "http://origin.test/x";
  const Case cases[] = {
      // Policy 1 (for 127.0.0.2): refuse contractors, refuse blocked.test but
      // for 10.0.0.7, grant open.test but not to dave; grant by default.
      {"127.0.0.2", "alice", "alicepw", "10.9.9.9", "", origin, 1, 1, 0, 1, "990000"},
      {"127.0.0.2", "alice", "wrong", "10.9.9.9", "", origin, 0, 0, 58, 0, "000000"},
      {"127.0.0.2", "bob", "bobpw", "10.9.9.9", "", origin, 0, 1, 0, 0, "000201"},
      {"127.0.0.2", "carol", "carolpw", "10.9.9.9", "", origin, 0, 1, 0, 0, "000201"},
      {"127.0.0.2", "alice", "alicepw", "10.0.0.5", "", "http://blocked.test/a", 0, 1, 0, 0, "000301"},
      {"127.0.0.2", "alice", "alicepw", "10.0.0.7", "", "http://blocked.test/a", 1, 1, 0, 1, "990000"},
      // An address exception without "*" is the whole address only.
      {"127.0.0.2", "alice", "alicepw", "10.0.0.70", "", "http://blocked.test/a", 0, 1, 0, 0, "000301"},
      {"127.0.0.2", "alice", "alicepw", "10.9.9.9", "", "http://open.test/p", 1, 1, 0, 1, "990000"},
      {"127.0.0.2", "dave", "davepw", "10.9.9.9", "", "http://open.test/p", 0, 1, 0, 0, "980401"},
      // Policy 2 (for 127.0.0.3): grant 10.1.* but stop at 10.1.9.*, grant
      // 10.2.0.1 alone (without propagate, on the address it tested); refuse by default.
      {"127.0.0.3", "alice", "alicepw", "10.1.2.3", "", origin, 1, 1, 0, 1, "990000"},
      {"127.0.0.3", "alice", "alicepw", "10.1.9.4", "", origin, 0, 1, 0, 0, "970202"},
      {"127.0.0.3", "alice", "alicepw", "10.2.0.1", "", origin, 1, 1, 0, 1, "990000"},
      {"127.0.0.3", "alice", "alicepw", "10.2.0.10", "", origin, 0, 1, 0, 0, "990002"},
      {"127.0.0.3", "alice", "alicepw", "10.10.0.1", "", origin, 0, 1, 0, 0, "990002"},
      // Policy 3 (for localhost: connections through 127.0.0.1): refuse the
      // hosts of example.com and exact.host itself.
      {"127.0.0.1", "alice", "alicepw", "", "www.example.com", origin, 0, 1, 0, 0, "000203"},
      {"127.0.0.1", "alice", "alicepw", "", "badexample.com", origin, 1, 1, 0, 1, "990000"},
      {"127.0.0.1", "alice", "alicepw", "", "exact.host", origin, 0, 1, 0, 0, "000303"},
      {"127.0.0.1", "alice", "alicepw", "", "my.exact.host", origin, 1, 1, 0, 1, "990000"},
      // Users the directory does not know, and passwords it is never asked about.
      {"127.0.0.1", "nobody", "x", "", "", origin, 0, 0, 0, 0, "000000"},
      {"127.0.0.1", "st*", "stonerpw", "", "", origin, 0, 0, 0, 0, "000000"},
      {"127.0.0.1", "st*r", "starpw", "", "", origin, 1, 1, 0, 1, "990000"},
      {"127.0.0.1", "alice", "", "", "", origin, 0, 0, 0, 0, "000000"},
  };
  for (const Case& c : cases) check(c);
  Outcome wrong = authorize("127.0.0.2", "alice", "wrong", "", "", origin);
  EXPECT_EQ(wrong.rs, 49);  // invalid credentials
  EXPECT_NE(wrong.text.find("|UI:alice|"), std::string::npos) << wrong.text;
}

TEST_F(PacdDecisions, Sequences) {
  config();
  policies(kPolicies);
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  const char* origin = "http://origin.test/x";
  // Neither: every request is granted, the directory is not asked.
  reload("authentication_sequence: none\nauthorization_sequence: none\n");
  check({"127.0.0.2", "nobody", "x", "", "", origin, 1, 1, 0, 1, "000000"});
  // Policies first: a refused user's password is not checked; a granted
  // user's wrong password still refuses.
  reload("authentication_sequence: secondary\nauthorization_sequence: primary\n");
  check({"127.0.0.2", "bob", "wrong", "", "", origin, 0, 0, 0, 0, "000201"});
  check({"127.0.0.2", "alice", "wrong", "", "", origin, 0, 0, 58, 1, "990000"});
  check({"127.0.0.2", "alice", "alicepw", "", "", origin, 1, 1, 0, 1, "990000"});
  // Authentication alone.
  reload("authentication_sequence: primary\nauthorization_sequence: none\n");
  check({"127.0.0.2", "bob", "bobpw", "", "", origin, 1, 1, 0, 1, "000000"});
}

TEST_F(PacdDecisions, CredentialCacheFollowsTheDirectory) {
  config("",
         "cred_cache_enabled: true\ncred_cache_min_size: 100\ncred_cache_max_size: 100\n"
         "cred_cache_expiration: 300\n");
  policies("");
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  const char* origin = "http://origin.test/x";
  Outcome first = authorize("127.0.0.1", "alice", "alicepw", "", "", origin);
  EXPECT_EQ(first.gs, 1);
  EXPECT_EQ(first.cd, 0);
  Outcome cached = authorize("127.0.0.1", "alice", "alicepw", "", "", origin);
  EXPECT_EQ(cached.gs, 1);
  EXPECT_EQ(cached.cd, 1);
  // A wrong password asks the directory and ends the cached entry.
  EXPECT_EQ(authorize("127.0.0.1", "alice", "wrong", "", "", origin).gs, 0);
  EXPECT_EQ(authorize("127.0.0.1", "alice", "alicepw", "", "", origin).cd, 0);
  PacAnswer stats = request(kPacStatistics, 1);
  ASSERT_TRUE(stats.parsed) << stats.text;
  EXPECT_EQ(stats.reply.generalStatus, 1);
  EXPECT_EQ(stats.reply.enabled, 1);
  EXPECT_EQ(stats.reply.entries, 1);
  EXPECT_EQ(stats.reply.chains, 33);
  EXPECT_EQ(stats.reply.minimum, 100);
  EXPECT_EQ(stats.reply.lifetime, 300);
  pac_reply_free(&stats.reply);
  // The policy cache is off: GS 0 and zeros; so is an unknown cache.
  for (int selector : {2, 3}) {
    PacAnswer none = request(kPacStatistics, selector);
    ASSERT_TRUE(none.parsed) << none.text;
    EXPECT_EQ(none.reply.generalStatus, 0);
    EXPECT_EQ(none.reply.entries, 0);
    pac_reply_free(&none.reply);
  }
  // The cache keeps no password: the daemon's record holds a digest.
  PacCacheEntry* e = pacd_cache_find(daemon_->credCache, "alice", pac_time());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e->digest), 7).find("alicepw"), std::string::npos);
}

TEST_F(PacdDecisions, GroupRulesFailClosed) {
  config("", PacRoot::bothCaches());
  policies(kPolicies);
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  const char* origin = "http://origin.test/x";
  // A full policy cache leaves the groups uncached, and the rules stand.
  daemon_->policyCache->maximum = 1;
  EXPECT_EQ(authorize("127.0.0.2", "alice", "alicepw", "", "", origin).gs, 1);
  Outcome bob = authorize("127.0.0.2", "bob", "bobpw", "", "", origin);
  EXPECT_EQ(bob.gs, 0);
  EXPECT_EQ(psField(bob.text), "000201");
  EXPECT_EQ(bob.pd, 0);
  EXPECT_EQ(authorize("127.0.0.2", "dave", "davepw", "", "", origin).gs, 1);
  EXPECT_NE(serverLog("PacErr").find("Policy Cache is full\n"), std::string::npos);

  // Without the directory alice is decided from the caches alone. bob and
  // dave are known from the credential cache, but their groups are not:
  // the group rule refuses them.
  slapd_->stop();
  Outcome alice = authorize("127.0.0.2", "alice", "alicepw", "", "", origin);
  EXPECT_EQ(alice.gs, 1);
  EXPECT_EQ(alice.pd, 1);
  for (const char* uid : {"bob", "dave"}) {
    SCOPED_TRACE(uid);
    Outcome o = authorize("127.0.0.2", uid, std::string(uid) + "pw", "", "", origin);
    EXPECT_EQ(o.gs, 0);
    EXPECT_EQ(o.cd, 1);
    EXPECT_EQ(psField(o.text), "000201") << o.text;
  }
}

TEST_F(PacdDecisions, ADirectoryThatGoesAwayAndComesBack) {
  config();
  policies("");
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  const char* origin = "http://origin.test/x";
  EXPECT_EQ(authorize("127.0.0.1", "alice", "alicepw", "", "", origin).gs, 1);
  slapd_->stop();
  for (int i = 0; i < 3; ++i) {
    Outcome o = authorize("127.0.0.1", "alice", "alicepw", "", "", origin);
    EXPECT_EQ(o.gs, 0);
    EXPECT_TRUE(o.rs == 81 || o.rs == 91) << o.text;
    EXPECT_TRUE(o.cs == 63 || o.cs == 69) << o.text;
  }
  EXPECT_NE(serverLog("PacErr").find("LDAP: server could not be contacted\n"), std::string::npos);
  ASSERT_TRUE(slapd_->start()) << slapd_->error();
  // The sleeper's next pass binds again.
  EXPECT_TRUE(eventually([&] { return authorize("127.0.0.1", "alice", "alicepw", "", "", origin).gs == 1; }, 5000));
}

TEST_F(PacdDecisions, OldBindsAreRenewed) {
  config();
  policies("");
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  pacd_timings().renewSeconds = 1;
  uint32_t first = daemon_->binds[kPacSearchBind].bindTime;
  EXPECT_TRUE(eventually([&] { return daemon_->binds[kPacSearchBind].bindTime > first + 1; }, 6000));
  EXPECT_EQ(authorize("127.0.0.1", "alice", "alicepw", "", "", "http://origin.test/").gs, 1);
}

TEST_F(PacdDecisions, GroupsInTheReplyFitItsBlock) {
  std::string entries = pacTestDirectory();
  std::vector<std::string> all;
  for (int i = 0; i < 30; ++i) {
    std::string cn = "a-rather-long-group-name-number-" + std::to_string(i);
    entries += SlapdServer::group(cn, {"dave"});
  }
  slapd_.reset();
  directory(entries);
  config();
  policies("");
  ASSERT_TRUE(startDaemon()) << serverLog("PacErr");
  // carol's two groups travel in the reply; dave's thirty would not fit.
  Outcome carol = authorize("127.0.0.1", "carol", "carolpw", "", "", "http://origin.test/", 1, 1);
  EXPECT_EQ(carol.gs, 1);
  EXPECT_NE(carol.text.find("GL:cn=staff,ou=groups,dc=example,dc=test"), std::string::npos) << carol.text;
  EXPECT_NE(carol.text.find("GL:cn=contractors,ou=groups,dc=example,dc=test"), std::string::npos) << carol.text;
  Outcome dave = authorize("127.0.0.1", "dave", "davepw", "", "", "http://origin.test/", 1, 9);
  EXPECT_TRUE(dave.parsed) << dave.text;
  EXPECT_EQ(dave.gs, 1);
  EXPECT_LT(dave.text.size(), 512u);
  EXPECT_NE(dave.text.find("|QC:Empty|EM:06|"), std::string::npos) << dave.text;
  EXPECT_NE(serverLog("PacErr").find("The group list exceeded the max allowable size of 1024 bytes \n"),
            std::string::npos);
}

}  // namespace
}  // namespace qeltest
