// Starting the daemon program, waiting for its binding file, and ending
// it: only the daemon this process started, or one whose program is the
// configured one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pac_fixture.h"
#include "plugins/pacauth/client/pacauth_daemon.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_timings.h"
#include "qel_server.h"

namespace qeltest {
namespace {

class PacDaemonControl : public PacFixture {
 protected:
  void TearDown() override {
    pacauth_end_own_pacd();
    PacFixture::TearDown();
  }
  void script(const std::string& binding) const {
    root_.script("port " + std::to_string(freePort()) + "\nbinding " + binding + "\n");
  }
  std::string trace() const { return root_.pacLog("PacTra"); }
};

TEST_F(PacDaemonControl, StartReportAndEnd) {
  script("complete");
  ASSERT_EQ(pacauth_start_pacd(root_.program().c_str(), root_.path().c_str()), 0);
  int pid = pacauth_own_pacd();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pacauth_wait_for_binding_file(root_.bindingFile().c_str()), 0);
  EXPECT_EQ(root_.daemonPid(), pid);
  // A daemon in a session of its own, with only the standard descriptors.
  EXPECT_EQ(getsid(pid), pid);
  std::error_code ec;
  int fds = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    (void)e;
    ++fds;
  }
  EXPECT_LE(fds, 3 + 2);  // 0-2, its listening socket, and the one it may be accepting on
  // Ending it through its binding file: it is this process's own child.
  EXPECT_EQ(pacauth_kill_old_pacd(root_.bindingFile().c_str(), root_.program().c_str()), 0);
  EXPECT_EQ(pacauth_own_pacd(), 0);
  EXPECT_FALSE(processAlive(pid));
  EXPECT_FALSE(std::filesystem::exists(root_.bindingFile()));
}

TEST_F(PacDaemonControl, BadReports) {
  // "ERROR:" in the binding file.
  script("error");
  ASSERT_EQ(pacauth_start_pacd(root_.program().c_str(), root_.path().c_str()), 0);
  EXPECT_EQ(pacauth_wait_for_binding_file(root_.bindingFile().c_str()), -1);
  EXPECT_NE(trace().find("Server: pacd has not initialized properly\n"), std::string::npos);
  // A pid line but never a marker: a failure too, once the reads run out.
  unlink(root_.bindingFile().c_str());
  script("none");
  ASSERT_EQ(pacauth_start_pacd(root_.program().c_str(), root_.path().c_str()), 0);
  EXPECT_EQ(pacauth_wait_for_binding_file(root_.bindingFile().c_str()), -1);
  EXPECT_EQ(pacauth_end_own_pacd(), 0);
  // No file at all.
  EXPECT_EQ(pacauth_wait_for_binding_file((root_.path() + "/no-such-file").c_str()), 2);
  // Programs that cannot be started.
  EXPECT_EQ(pacauth_start_pacd((root_.path() + "/bin/none").c_str(), root_.path().c_str()), 2);
  root_.write("bin/plain", "not a program\n");
  chmod((root_.path() + "/bin/plain").c_str(), 0644);
  EXPECT_EQ(pacauth_start_pacd((root_.path() + "/bin/plain").c_str(), root_.path().c_str()), 13);
  EXPECT_EQ(pacauth_start_pacd((root_.program() + "/x").c_str(), root_.path().c_str()), 20);
}

TEST_F(PacDaemonControl, StaleBindingFiles) {
  // A pid that is now some other program's is left alone.
  ChildProcess other({"/bin/sleep", "30"});
  root_.write("server_root/pac/data/bindingFile", "COMPLETE: \nmypid:" + std::to_string(other.pid()) + "\n");
  EXPECT_EQ(pacauth_kill_old_pacd(root_.bindingFile().c_str(), root_.program().c_str()), -1);
  EXPECT_TRUE(other.running());
  EXPECT_NE(trace().find("Kill Pacd failed, pid:" + std::to_string(other.pid()) + "\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root_.bindingFile()));
  // A pid of no process at all.
  root_.write("server_root/pac/data/bindingFile", "mypid:999999999\n");
  EXPECT_EQ(pacauth_kill_old_pacd(root_.bindingFile().c_str(), root_.program().c_str()), -1);
  EXPECT_FALSE(std::filesystem::exists(root_.bindingFile()));
  // A daemon an earlier server left running (not this process's child)
  // that runs the configured program is ended.
  script("complete");
  ChildProcess left({root_.program(), "-h", root_.path()});
  ASSERT_TRUE(eventually([&] { return root_.daemonPid() == left.pid(); }, 5000));
  EXPECT_EQ(pacauth_kill_old_pacd(root_.bindingFile().c_str(), root_.program().c_str()), 0);
  EXPECT_FALSE(processAlive(left.pid()));
  // A missing file: nothing to stop.
  EXPECT_EQ(pacauth_kill_old_pacd(root_.bindingFile().c_str(), root_.program().c_str()), 0);
}

}  // namespace
}  // namespace qeltest
