// A real directory for the pac tests: Debian's slapd, started by the test
// in the foreground on loopback ports with its own configuration and an
// mdb database in a temporary directory, filled by slapadd from an LDIF
// of people (inetOrgPerson with uid and userPassword) and groups
// (groupOfNames and groupOfUniqueNames) below "dc=example,dc=test".
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pac_root.h"
#include "qel_server.h"

namespace qeltest {

class SlapdServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/slapd";
  static constexpr const char* kSlapadd = "/usr/sbin/slapadd";
  static constexpr const char* kBase = "dc=example,dc=test";
  static constexpr const char* kAdminDn = "cn=admin,dc=example,dc=test";
  static constexpr const char* kAdminPassword = "adminpw";

  // One person's entry: uid=<uid>,ou=people,<base>.
  static std::string person(const std::string& uid, const std::string& password) {
    return "dn: " + userDn(uid) + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid + "\nsn: " + uid +
           "\nuserPassword: " + password + "\n\n";
  }
  static std::string userDn(const std::string& uid) { return "uid=" + uid + ",ou=people," + kBase; }
  static std::string groupDn(const std::string& cn) { return "cn=" + cn + ",ou=groups," + kBase; }
  // A group of the members' uids: groupOfNames ("member") or, with
  // `unique`, groupOfUniqueNames ("uniqueMember").
  static std::string group(const std::string& cn, const std::vector<std::string>& uids, bool unique = false) {
    std::string text = "dn: " + groupDn(cn) + "\nobjectClass: " + (unique ? "groupOfUniqueNames" : "groupOfNames") +
                       "\ncn: " + cn + "\n";
    for (const std::string& uid : uids)
      text += std::string(unique ? "uniqueMember: " : "member: ") + userDn(uid) + "\n";
    return text + "\n";
  }

  // With a key ring (certificate and key, PEM) slapd also listens for
  // ldaps on sslPort().
  explicit SlapdServer(const std::string& entries, const std::string& keyRing = "") : keyRing_(keyRing) {
    if (access(kProgram, X_OK) != 0 || access(kSlapadd, X_OK) != 0) {
      error_ = "slapd is not installed (Debian packages slapd and ldap-utils; scripts/deps installs them)";
      return;
    }
    port_ = freePort();
    if (!keyRing.empty()) sslPort_ = freePort();
    std::filesystem::create_directories(dir_.path() + "/db");
    std::string conf =
        "include /etc/ldap/schema/core.schema\n"
        "include /etc/ldap/schema/cosine.schema\n"
        "include /etc/ldap/schema/inetorgperson.schema\n"
        "pidfile " +
        dir_.path() +
        "/slapd.pid\n"
        "argsfile " +
        dir_.path() +
        "/slapd.args\n"
        "modulepath /usr/lib/ldap\n"
        "moduleload back_mdb\n";
    if (!keyRing.empty()) conf += "TLSCertificateFile " + keyRing + "\nTLSCertificateKeyFile " + keyRing + "\n";
    conf += std::string("database mdb\nmaxsize 10485760\nsuffix \"") + kBase + "\"\nrootdn \"" + kAdminDn +
            "\"\nrootpw " + kAdminPassword + "\ndirectory " + dir_.path() + "/db\n" +
            "access to attrs=userPassword by self write by anonymous auth by * none\n"
            "access to * by * read\n";
    dir_.write("slapd.conf", conf);
    std::string base = std::string("dn: ") + kBase +
                       "\nobjectClass: dcObject\nobjectClass: organization\no: Example\n" +
                       "dc: example\n\ndn: ou=people," + kBase + "\nobjectClass: organizationalUnit\nou: people\n\n" +
                       "dn: ou=groups," + kBase + "\nobjectClass: organizationalUnit\nou: groups\n\n";
    dir_.write("data.ldif", base + entries);
    ChildProcess add;
    add.start({kSlapadd, "-q", "-f", conf_(), "-l", dir_.path() + "/data.ldif"}, log());
    if (add.wait(30000) != 0) {
      error_ = "slapadd failed: " + readFile(log());
      return;
    }
    start();
  }
  ~SlapdServer() { stop(); }
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  int sslPort() const { return sslPort_; }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

  // Starts slapd (again) on the same ports and database; false when it
  // does not accept connections in time.
  bool start() {
    std::string urls = url() + "/";
    if (sslPort_) urls += " ldaps://127.0.0.1:" + std::to_string(sslPort_) + "/";
    process_.start({kProgram, "-d", "0", "-h", urls, "-f", conf_()}, log());
    bool up = eventually([&] { return canConnect(port_) && (!sslPort_ || canConnect(sslPort_)); }, 15000);
    if (!up) error_ = "slapd did not start: " + readFile(log());
    return up;
  }
  // Ends slapd at once, as a failing directory would.
  void stop() { process_.stop(); }

 private:
  std::string conf_() const { return dir_.path() + "/slapd.conf"; }
  std::string log() const { return dir_.path() + "/slapd.log"; }
  TempDir dir_;
  std::string keyRing_;
  std::string error_;
  int port_ = 0;
  int sslPort_ = 0;
  ChildProcess process_;
};

// The people and groups of the pac tests: alice, bob, carol, dave, "st*r"
// and stoner, each with the password "<uid>pw" ("st*r": "starpw"); the
// groupOfNames staff (alice, carol) and the groupOfUniqueNames
// contractors (bob, carol).
inline std::string pacTestDirectory() {
  std::string people;
  for (const char* uid : {"alice", "bob", "carol", "dave", "st*r", "stoner"}) {
    people += SlapdServer::person(uid, std::string(uid == std::string("st*r") ? "star" : uid) + "pw");
  }
  return people + SlapdServer::group("staff", {"alice", "carol"}) +
         SlapdServer::group("contractors", {"bob", "carol"}, true);
}

}  // namespace qeltest
