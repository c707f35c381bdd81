// The pac configuration files: the shared line syntax, the clients'
// daemon list and the daemon side's reader with its validation messages.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "pac_root.h"
#include "plugins/pacauth/pac/pac_conf.h"
#include "plugins/pacauth/pac/pac_conf_daemon.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "qel_server.h"

namespace qeltest {
namespace {

// Messages go to the log files of a fresh directory for each case.
class PacConf : public testing::Test {
 protected:
  void SetUp() override { restartLogs("6"); }
  // The logs are closed while their directory object still exists, since logs_ is destroyed only
  // after TearDown. The debug level is put back to 1 for the tests that follow.
  void TearDown() override {
    pac_close_logs();
    pac_set_debug_level(1);
  }
  // Replaces the log directory and points the messages at the new one, so a message from an
  // earlier case cannot satisfy a later check.
  void restartLogs(const char* level) {
    logs_ = std::make_unique<TempDir>();
    pac_msg_init(level, logs_->path().c_str(), "Server", 0);
  }
  std::string errors() const { return PacRoot::pacLog(logs_->path(), "PacErr", "Server"); }
  std::string trace() const { return PacRoot::pacLog(logs_->path(), "PacTra", "Server"); }
  // Every call takes a new file name, f1.conf, f2.conf and so on, so a test can hold several files
  // at a time.
  std::string file(const std::string& text) { return files_.write("f" + std::to_string(++n_) + ".conf", text); }

  std::unique_ptr<TempDir> logs_;
  TempDir files_;
  int n_ = 0;
};

struct Daemon {
  int number, port;
  std::string host;
};

// Copies the list in its own order, which is the last stanza first. The host names become strings
// of their own, so the result stays usable after the list is freed.
std::vector<Daemon> daemons(const PacServerList& list) {
  std::vector<Daemon> out;
  for (const PacServerEntry* e = list.first; e; e = e->next) out.push_back({e->number, e->port, e->hostname});
  return out;
}

TEST_F(PacConf, ClientDaemonList) {
  // A result of 0 means the file was read and 1 that it was refused. A refused file must leave no
  // entry, even when a good stanza came before the bad one, as in the NO_SUCH row.
  struct Case {
    std::string text;
    int result;
    std::vector<std::pair<int, std::string>> daemons;  // number, host (first entry first)
    // The value is matched without regard to case, TRUE as well as true. After a true, a later yes
    // changes nothing, while a later false switches the check off again.
    int hostnameCheck;
    std::string message;  // in the error log
  };
  const std::string one = "[PAC_MAN_SERVER]\nhostname: a\nport: 1000\n";
  const std::vector<Case> cases = {
      {one, 0, {{1, "a"}}, 0, ""},
      // Two stanzas make two entries, the second one first.
      {one + "\n[PAC_MAN_SERVER]\nhostname: b\nport: 2000\n", 0, {{2, "b"}, {1, "a"}}, 0, ""},
      // A stanza without key lines makes no entry but counts.
      {"[PAC_MAN_SERVER]\n[PAC_MAN_SERVER]\nhostname: b\nport: 1\n", 0, {{2, "b"}}, 0, ""},
      // Values may hold blanks and colons; leading blanks go; CR LF line ends.
      {"# comment\nport: 9\n[PAC_MAN_SERVER]\r\nhostname:  h:x y\r\nport:\t80\r\n", 0, {{1, "h:x y"}}, 0, ""},
      {one + "[PACAUTH_PLUGIN]\nhostname_check: TRUE\n", 0, {{1, "a"}}, 1, ""},
      {one + "[PACAUTH_PLUGIN]\nhostname_check: true\nhostname_check: yes\n", 0, {{1, "a"}}, 1, ""},
      {one + "[PACAUTH_PLUGIN]\nhostname_check: true\nhostname_check: false\n", 0, {{1, "a"}}, 0, ""},
      // A blank before the colon: not the key hostname.
      {"[PAC_MAN_SERVER]\nhostname : a\nport: 1\n",
       1,
       {},
       0,
       "The config file stanza: [PAC_MAN_SERVER]  field: hostname does not have a value\n"},
      // A key line that begins with a blank ends the stanza.
      {"[PAC_MAN_SERVER]\nhostname: a\n port: 1\n",
       1,
       {},
       0,
       "The config file stanza: [PAC_MAN_SERVER]  field: port does not have a value\n"},
      {"[PAC_MAN_SERVER]\nhostname: a\nport: 70000\n",
       1,
       {},
       0,
       "The config file field: port  of stanza: [PAC_MAN_SERVER]  is out of range\n"
       "Value: 70000  is not in the acceptable range of:  1  to  65535\n"},
      {"[PAC_MAN_SERVER]\nhostname: a\nport: 0\n", 1, {}, 0, "Value: 0  is not in the acceptable range"},
      {one + "[NO_SUCH]\n", 1, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    restartLogs("1");
    PacServerList list;
    EXPECT_EQ(pacauth_read_server_list(&list, file(c.text).c_str()), c.result);
    std::vector<Daemon> got = daemons(list);
    ASSERT_EQ(got.size(), c.daemons.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].number, c.daemons[i].first);
      EXPECT_EQ(got[i].host, c.daemons[i].second);
    }
    // Reading the file opens no connection: each slot of each entry starts out enabled and with -1
    // for its socket.
    for (const PacServerEntry* e = list.first; e; e = e->next) {
      for (const PacAuthSocBind& s : e->slots) {
        EXPECT_EQ(s.enabled.load(), 1);
        EXPECT_EQ(s.socket.load(), -1);
      }
    }
    EXPECT_EQ(list.hostnameCheck, c.hostnameCheck);
    // An empty message means that the row does not look at the log, not that the log must be
    // empty.
    if (!c.message.empty()) {
      EXPECT_NE(errors().find(c.message), std::string::npos) << errors();
    }
    pacauth_free_server_list(&list);
  }
  PacServerList list;
  EXPECT_EQ(pacauth_read_server_list(&list, (files_.path() + "/missing.conf").c_str()), 1);
  EXPECT_NE(errors().find("Could not open file " + files_.path() + "/missing.conf\n"), std::string::npos);
}

// Shows the order of the search: a given path that exists comes back unchanged, and otherwise
// pac.conf is looked for in the directory PAC_CONFIG names. The result belongs to the caller, who
// releases it with free.
TEST_F(PacConf, FindingTheDaemonFile) {
  std::string given = file("x");
  char* found = pac_conf_find_file(given.c_str(), 1);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), given);
  free(found);
  files_.write("confdir/pac.conf", "");
  setenv("PAC_CONFIG", (files_.path() + "/confdir").c_str(), 1);
  found = pac_conf_find_file((files_.path() + "/none").c_str(), 1);
  // Unset before the first check, so that a failing ASSERT cannot leave the variable set for later
  // tests.
  unsetenv("PAC_CONFIG");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), files_.path() + "/confdir/pac.conf");
  free(found);
  EXPECT_NE(PacRoot::pacLog(logs_->path(), "PacLog", "Server")
                .find("Checking filesystem for file: " + files_.path() + "/none\n"),
            std::string::npos);
}

// Enough to pass validation with no policy at all. The rows below append stanzas to it, and a
// repeated stanza adds to or replaces what the first one set: a second [PAC_MAN_SERVER] with port
// 99999 overrides 4000.
const char* kGoodDaemon =
    "[PAC_MAN_SERVER]\nhostname: localhost\nport: 4000\n"
    "[LDAP_SERVER]\nhostname: localhost\nport: 389\nadmin_dn: cn=admin\nsearch_key: uid\nsearch_base: NULL\n";

// Both are 0 on success. valid also stays 0 when the read failed, because validation is then not
// run, so it means something only with read at 0.
struct DaemonRead {
  int read = 0, valid = 0;
};

class PacDaemonConf : public PacConf {
 protected:
  // Reads the two files into a fresh record and validates it when both read.
  DaemonRead read(const std::string& pac, const std::string& policy = "") {
    // The rows of a table share one config_, so what the previous row read has to be released
    // before the next read.
    pacd_free_config(&config_);
    DaemonRead r;
    for (const std::string* text : {&pac, &policy}) {
      FILE* f = fopen(file(*text).c_str(), "r");
      // The results are combined with or, so a failure in the first file is not lost when the
      // second one reads well.
      r.read |= pacd_read_config_file(&config_, f);
      fclose(f);
    }
    if (r.read == 0) r.valid = pacd_validate_config(&config_);
    return r;
  }
  void TearDown() override {
    pacd_free_config(&config_);
    PacConf::TearDown();
  }
  PacDaemonConfig config_ = defaults();
  static PacDaemonConfig defaults() {
    PacDaemonConfig c;
    pacd_config_defaults(&c);
    return c;
  }
};

TEST_F(PacDaemonConf, ValidationMessages) {
  // read and valid are the results expected from reading and from validation. Unknown stanzas,
  // unknown keys and keys without a value are found while reading (1, 0); wrong ranges, bad words
  // and misplaced wildcards only by validation (0, 1).
  struct Case {
    std::string pac, policy;
    int read, valid;
    std::string message;
  };
  const std::string good = kGoodDaemon;
  const std::string head = "[POLICY01]\npac_client_hostname: localhost\n";
  const std::vector<Case> cases = {
      {good, "", 0, 0, ""},
      {good + "[PAC_MAN_SERVER]\nport: 99999\n", "", 0, 1,
       "The config file field: port  of stanza: [PAC_MAN_SERVER]  is out of range\nValue: 99999  is not in the "
       "acceptable range of:  1  to  65535\n"},
      {good + "[PAC_MAN_SERVER]\nauthorization_sequence: primary\n", "", 0, 1,
       "Both attributes authentication_sequence and authorization_sequence cannot be set to value: PRIMARY\n"},
      {good + "[PAC_MAN_SERVER]\nauthentication_sequence: sometimes\n", "", 0, 1,
       "A config file value is invalid  ( stanza: [PAC_MAN_SERVER]  field: authentication_sequence )\n"},
      {"[LDAP_SERVER]\nport: 389\n", "", 0, 1,
       "The config file stanza: [LDAP_SERVER]  field: admin_dn does not have a value\n"},
      {good + "[LDAP_SERVER]\nssl_port: 0\n", "", 0, 1, "field: ssl_port  of stanza: [LDAP_SERVER]  is out of range"},
      {good + "[CACHE]\ncred_cache_enabled: yes\n", "", 0, 1,
       "A config file value is invalid  ( stanza: [CACHE]  field: cred_cache_enabled )\n"},
      {good + "[CACHE]\npolicy_cache_enabled: TRUE\npolicy_cache_min_size: 500\npolicy_cache_max_size: 400\n"
              "policy_cache_expiration: 300\n",
       "", 0, 1, "The config file value: 500 is invalid  ( stanza: [CACHE]  field: policy_cache_min_size )\n"},
      {good + "[CACHE]\ncred_cache_enabled: true\ncred_cache_min_size: 100\ncred_cache_max_size: 200\n"
              "cred_cache_expiration: 299\n",
       "", 0, 1, "The config file value: 299 is invalid  ( stanza: [CACHE]  field: cred_cache_expiration )\n"},
      {good, head + "[POLICY01]\ntype: 5\nid: x\n", 0, 1,
       "The config file field: type  of stanza: [POLICY]  is out of range\nValue: 5  is not in the acceptable range "
       "of:  0  to  4\n"},
      {good, head + "[POLICY01]\ntype: 4\ngrant: TRUE\n", 0, 1,
       "The config file stanza: [POLICY]  field: id does not have a value\n"},
      {good, head + "[POLICY01]\ntype: 2\nid: 10.*.1\n", 0, 1,
       "The wildcard '*' is in the wrong position of the ip address or hostname: 10.*.1 in the policy\n"},
      {good, head + "[POLICY01]\ntype: 3\nid: *.example.com\nexception_entry: a*\n", 0, 1,
       "The wildcard '*' is not supported in execption entry for ip address or hostname: a* in the policy\n"},
      {good, head + "[POLICY01]\ntype: 4\nid: *x\n", 0, 1,
       "The wildcard '*' is in the wrong position of the URL: *x in the policy\n"},
      {good, head + "[POLICY01]\ntype: 4\nid: x\npropagate: maybe\n", 0, 1,
       "A config file value is invalid  ( stanza: [POLICY]  field: propagate )\n"},
      {good, "[POLICY01]\npac_client_hostname: no-such-host.invalid\n", 0, 1,
       "Cannot resolve hostname: no-such-host.invalid\n"},
      {good, head + "[POLICY01]\ncolour: blue\n", 1, 0,
       "Config file has invalid entry for:   stanza: [POLICY01]   descriptor: colour   value: blue\n"},
      {good, head + "[POLICY01]\ntype:\n", 1, 0,
       "Config file has a null value for:   stanza: [POLICY01]   descriptor: type\n"},
      {good, "[POLICE]\ndefault_policy: grant\n", 1, 0,
       "A config file value is invalid  ( stanza: [POLICE]  field: POLICY )\n"},
      {good, "[POLICY]\n", 1, 0, ""},
      {good + "[UNKNOWN]\n", "", 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pac + "--\n" + c.policy);
    restartLogs("6");
    DaemonRead r = read(c.pac, c.policy);
    EXPECT_EQ(r.read, c.read);
    EXPECT_EQ(r.valid, c.valid);
    if (!c.message.empty()) {
      EXPECT_NE(trace().find(c.message), std::string::npos) << trace();
    }
  }
}

TEST_F(PacDaemonConf, SettingsAndPolicies) {
  DaemonRead r = read(std::string(kGoodDaemon) +
                          "[PAC_MAN_SERVER]\nconn_type: ssl\nlog_dir: /var/log/pac\nauthentication_sequence: none\n"
                          "[CACHE]\ncred_cache_enabled: true\ncred_cache_min_size: 300\ncred_cache_max_size: 600\n"
                          "cred_cache_expiration: 3600\n",
                      "[POLICY7]\npac_client_hostname: localhost\ndefault_policy: grant\n"
                      "[POLICY07]\ntype: 0\nid: CN=Staff, O=Acme\ngrant: TRUE\nexception_type: 2\n"
                      "exception_entry: 10.1.1.5\nexception_entry: 10.1.1.6\nstop_entry: cn=temp\n"
                      "[POLICY07]\ntype: 4\nid: *\npropagate: false\n");
  ASSERT_EQ(r.read, 0);
  // Stops here on a failure, since the code below follows pointers that only a complete read
  // fills.
  ASSERT_EQ(r.valid, 0) << trace();
  EXPECT_EQ(config_.useSsl, 1);
  EXPECT_STREQ(config_.logDir, "/var/log/pac");
  // The word NULL in the file stands for an empty search base.
  EXPECT_STREQ(config_.searchBase, "");
  EXPECT_EQ(config_.port, 4000);
  // Authorization secondary with authentication none becomes primary.
  EXPECT_EQ(config_.authenticationSequence, kPacSequenceNone);
  EXPECT_EQ(config_.authorizationSequence, kPacSequencePrimary);
  EXPECT_EQ(config_.credCache.enabled, kPacCacheOn);
  EXPECT_EQ(config_.credCache.lifetime, 3600);
  EXPECT_EQ(config_.policyCache.enabled, kPacCacheOff);

  // [POLICY7] and [POLICY07] are policy 7, stored as 8.
  const PacPolicy& p = config_.policies[8];
  ASSERT_EQ(p.present, 1);
  EXPECT_EQ(p.defaultGrant, 1);
  // The first client is reached through next of the list head, and data is an untyped pointer that
  // has to be cast to what the list holds. The host name was resolved, localhost to 127.0.0.1.
  ASSERT_NE(p.clients.next, nullptr);
  EXPECT_STREQ(static_cast<char*>(p.clients.next->data), "127.0.0.1");
  const PacPolicyEntry* e = p.entries;
  ASSERT_NE(e, nullptr);
  // Numbers count the stanzas of the policy. The first one holds the policy's own settings, so the
  // entries begin at 2.
  EXPECT_EQ(e->number, 2);
  // The id is normalised: CN=Staff, O=Acme loses its capitals and the blank after the comma.
  EXPECT_STREQ(e->id, "cn=staff,o=acme");
  EXPECT_EQ(e->wildcard, 0);
  EXPECT_EQ(e->grant, 1);
  // Each exception_entry line makes a pattern of its own, in file order, with the type from
  // exception_type.
  const auto* x = static_cast<const PacPattern*>(e->exceptions.next->data);
  EXPECT_EQ(x->type, 2);
  EXPECT_STREQ(x->pattern, "10.1.1.5");
  EXPECT_STREQ(static_cast<const PacPattern*>(e->exceptions.next->next->data)->pattern, "10.1.1.6");
  EXPECT_STREQ(static_cast<char*>(e->stops.next->data), "cn=temp");
  // The entries keep the order of the file, unlike the client's daemon list, where the last stanza
  // comes first.
  e = e->next;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number, 3);
  EXPECT_EQ(e->type, 4);
  // The star is not kept in the id: an id of * alone becomes an empty string with wildcard set.
  EXPECT_STREQ(e->id, "");
  EXPECT_EQ(e->wildcard, 1);
  EXPECT_EQ(e->propagate, 0);
  EXPECT_EQ(e->next, nullptr);
  EXPECT_NE(PacRoot::pacLog(logs_->path(), "PacLog", "Server").find("Log directory is set to: /var/log/pac\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qeltest
