// The base of the daemon-side tests: a product root with the daemon's
// configuration, its pass-phrase file and a slapd of the test's people
// and groups; the daemon side runs in the test's process (pacd_start,
// then pacd_listen on a thread of its own) with its waits shortened, and
// raw pac connections (PacWire) talk to it from loopback addresses.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pac_root.h"
#include "pac_wire.h"
#include "plugins/pacauth/daemon/pacd.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "qel_server.h"
#include "slapd_server.h"

namespace qeltest {

class PacdFixture : public testing::Test {
 protected:
  void SetUp() override {
    PacdTimings& t = pacd_timings();
    t.stateStepMs = 100;
    t.sleeperPeriodMs = 200;
    t.stopWaitMs = 5000;
    port_ = freePort();
    passPhrase(SlapdServer::kAdminPassword);
  }
  void TearDown() override {
    stopDaemon();
    pacd_timings() = PacdTimings();
    pac_set_debug_level(1);
  }

  // Starts the directory (with a key ring: also ldaps).
  void directory(const std::string& entries = pacTestDirectory(), const std::string& keyRing = "") {
    slapd_ = std::make_unique<SlapdServer>(entries, keyRing);
    ASSERT_TRUE(slapd_->ok()) << slapd_->error();
  }

  // pac.conf for the test's daemon and directory (see PacRoot::daemonConfig).
  void config(const std::string& server = "", const std::string& cache = "", const std::string& ldap = "") {
    root_.daemonConfig(port_, slapd_ ? slapd_->port() : freePort(), SlapdServer::kAdminDn, SlapdServer::kBase, server,
                       cache, ldap);
  }
  void policies(const std::string& text) { root_.policies(text); }
  std::string credsFile(const std::string& name) const { return root_.credsFile(name); }
  void creds(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    root_.creds(name, text, mode);
  }
  void passPhrase(const std::string& phrase, mode_t mode = 0600) const { creds("pac_ldap.cred", phrase + "\n", mode); }

  // The daemon side in this process, at the debug level; false when its start failed.
  bool startDaemon(const std::string& level = "2") {
    daemon_ = pacd_new();
    std::vector<std::string> args = {"pacd", "-h", root_.path(), "-d", level};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    pacd_parse_arguments(daemon_, static_cast<int>(argv.size()), argv.data());
    pacd_config_defaults(&daemon_->config);
    if (pacd_start(daemon_) != 0) return false;
    listenDone_ = false;
    listener_ = std::thread([this] {
      listenResult_ = pacd_listen(daemon_, 1);
      listenDone_ = true;
    });
    return eventually([&] { return daemon_->state.load() == kPacdRunning || listenDone_.load(); }, 5000) &&
           daemon_->state.load() == kPacdRunning;
  }
  void stopDaemon() {
    if (!daemon_) return;
    pacd_shutdown(daemon_);
    if (listener_.joinable()) listener_.join();
    pacd_free(daemon_);
    daemon_ = nullptr;
  }
  // A start that fails: the daemon record goes again.
  void dropDaemon() {
    if (!daemon_) return;
    pacd_shutdown(daemon_);
    pacd_free(daemon_);
    daemon_ = nullptr;
  }

  // One authorization from a loopback address; the reply's copies are freed.
  struct Outcome {
    bool parsed = false;
    int gs = -1, cc = -1, cs = -1, cd = -1, pc = -1, ps = -1, pd = -1, rs = -1;
    std::string text;
  };
  Outcome authorize(const std::string& from, const std::string& uid, const std::string& pw, const std::string& ip,
                    const std::string& host, const std::string& url, int qc = 0, int dl = 4) {
    PacWire w("127.0.0.1", port_, from);
    Outcome o;
    if (!w.connected()) return o;
    PacAnswer a = w.exchange(PacWire::authorization(uid, pw, ip, host, url, dl, qc));
    o.parsed = a.parsed;
    o.text = a.text;
    const PacReply& r = a.reply;
    o.gs = r.generalStatus;
    o.cc = r.credCheck;
    o.cs = r.credStatus;
    o.cd = r.credCacheHit;
    o.pc = r.policyCheck;
    o.ps = r.policyStatus;
    o.pd = r.policyCacheHit;
    o.rs = r.directoryResult;
    pac_reply_free(&a.reply);
    return o;
  }
  // A one-block request (ping, statistics, reconfigure, close) from 127.0.0.1.
  PacAnswer request(int kind, int cacheSelector = 0) {
    PacWire w("127.0.0.1", port_);
    char block[kPacBlockBuffer];
    pac_write_request(block, kind, cacheSelector);
    return w.exchange(std::string(block, kPacBlockSize));
  }

  std::string serverLog(const std::string& kind) const { return PacRoot::pacLog(root_.logDir(), kind, "Server"); }

  PacRoot root_{PacRoot::kNoDaemon};
  std::unique_ptr<SlapdServer> slapd_;
  PacDaemon* daemon_ = nullptr;
  std::thread listener_;
  int listenResult_ = 0;
  std::atomic<bool> listenDone_{false};
  int port_ = 0;
};

}  // namespace qeltest
