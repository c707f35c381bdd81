// The service exports against a unit directory of the test's own and a
// systemctl that records what it is asked: the unit's text, the commands in
// order, a reconfigure over a unit edited by hand, and refusals.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "qel_server.h"
#include "setuphelp_fixture.h"

namespace setuptest {
namespace {

using qeltest::readFile;
using qeltest::TempDir;

// The environment of one test: the unit directory, a recording systemctl
// and account maker, and the service account (nobody, who exists).
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unitDir = dir.path() + "/units";
    mkdir(unitDir.c_str(), 0755);
    log = dir.path() + "/commands.log";
    const std::string recorder = "#!/bin/sh\necho \"$(basename $0) $*\" >> " + log + "\nexit ${FAKE_RC:-0}\n";
    const std::string systemctl = dir.write("tools/systemctl", recorder);
    const std::string useradd = dir.write("tools/useradd", recorder);
    chmod(systemctl.c_str(), 0755);
    chmod(useradd.c_str(), 0755);
    setenv("QELPROXY_UNIT_DIR", unitDir.c_str(), 1);
    setenv("QELPROXY_SYSTEMCTL", systemctl.c_str(), 1);
    setenv("QELPROXY_USERADD", useradd.c_str(), 1);
    setenv("QELPROXY_SERVICE_USER", "nobody", 1);
    unsetenv("QELPROXY_HOME");
    unsetenv("FAKE_RC");
    binary = dir.path() + "/opt/bin/qelproxy";
  }
  void TearDown() override {
    for (const char* name :
         {"QELPROXY_UNIT_DIR", "QELPROXY_SYSTEMCTL", "QELPROXY_USERADD", "QELPROXY_SERVICE_USER", "FAKE_RC"}) {
      unsetenv(name);
    }
  }
  std::string unit() const { return readFile(unitDir + "/qelproxy.service"); }
  std::string commands() const { return readFile(log); }

  TempDir dir;
  std::string unitDir, log, binary;
};

TEST_F(ServiceTest, SetupWritesTheUnitReloadsAndEnables) {
  Result r = call("SetupService", binary + " -r /etc/qel/qelproxy.conf+qelmsg.cat+Qel Larkspan 100% proxy", 7);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.n, 7);  // untouched on success
  EXPECT_EQ(unit(),
            "[Unit]\nDescription=Qel Larkspan 100%% proxy\n\n"
            "[Service]\nType=notify\nExecStart=" +
                binary +
                " -r /etc/qel/qelproxy.conf\nUser=nobody\nGroup=nogroup\n"
                "AmbientCapabilities=CAP_NET_BIND_SERVICE\n\n"
                "[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(commands(), "systemctl daemon-reload\nsystemctl enable qelproxy.service\n");
  // The installation's cache, log and run directories belong to the account.
  for (const char* sub : {"/opt/var/cache", "/opt/var/log", "/opt/var/run"}) {
    struct stat st;
    ASSERT_EQ(stat((dir.path() + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_uid, 65534u) << sub;
  }
}

// What the directories already hold goes to the account too, but a link
// placed in them never hands the file it names to the account.
TEST_F(ServiceTest, LinksInTheDirectoriesKeepTheirTargetsOwners) {
  const std::string old = dir.write("opt/var/log/error.log", "old\n");
  const std::string precious = dir.write("precious", "x");
  ASSERT_EQ(symlink(precious.c_str(), (dir.path() + "/opt/var/log/soft").c_str()), 0);
  ASSERT_EQ(link(precious.c_str(), (dir.path() + "/opt/var/log/hard").c_str()), 0);
  ASSERT_EQ(call("SetupService", binary + "+m.cat+Proxy").rc, 1);
  struct stat st;
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(stat(precious.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(lstat((dir.path() + "/opt/var/log/soft").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(ServiceTest, ASecondSetupChangesOnlyDescriptionAndExecStart) {
  ASSERT_EQ(call("SetupService", binary + "+m.cat+Old").rc, 1);
  // Edited by hand.
  std::string edited = unit();
  qeltest::replaceAll(edited, "User=nobody", "User=proxyrun");
  qeltest::replaceAll(edited, "[Install]", "Restart=on-failure\n# local change\n\n[Install]");
  dir.write("units/qelproxy.service", edited);
  Result r = call("SetupService", dir.path() + "/new/bin/qelproxy -p 8080+m.cat+New description", 5);
  EXPECT_EQ(r.rc, 1);
  std::string expected = edited;
  qeltest::replaceAll(expected, "Description=Old", "Description=New description");
  qeltest::replaceAll(expected, "ExecStart=" + binary, "ExecStart=" + dir.path() + "/new/bin/qelproxy -p 8080");
  EXPECT_EQ(unit(), expected);
  EXPECT_EQ(commands(),
            "systemctl daemon-reload\nsystemctl enable qelproxy.service\n"
            "systemctl daemon-reload\nsystemctl enable qelproxy.service\n");
}

TEST_F(ServiceTest, RefusedFieldsAndFailuresSayWhetherTheUnitExisted) {
  // A field holding a control character could add lines to the unit.
  Result newLine = call("SetupService", binary + "+m.cat+Proxy\nExecStartPre=/bin/evil", 9);
  EXPECT_EQ(newLine.rc, 0);
  EXPECT_EQ(newLine.n, 0);
  EXPECT_EQ(call("SetupService", "qelproxy+m.cat+Relative binary", 9).n, 0);
  EXPECT_EQ(call("SetupService", binary + "+m.cat", 9).n, 0);
  EXPECT_EQ(unit(), "");
  EXPECT_EQ(commands(), "");

  ASSERT_EQ(call("SetupService", binary + "+m.cat+Proxy").rc, 1);
  const std::string before = unit();
  Result tab = call("SetupService", binary + "+m.cat+Pro\txy", 9);
  EXPECT_EQ(tab.rc, 0);
  EXPECT_EQ(tab.n, 1);
  EXPECT_EQ(unit(), before);
  // systemctl fails: reported.
  setenv("FAKE_RC", "1", 1);
  Result failed = call("SetupService", binary + "+m.cat+Proxy", 9);
  EXPECT_EQ(failed.rc, 0);
  EXPECT_EQ(failed.n, 1);
}

TEST_F(ServiceTest, AMissingAccountIsMadeAsASystemAccount) {
  setenv("QELPROXY_SERVICE_USER", "qelsetup-none", 1);
  // The recorder makes no account, so the set-up cannot go on.
  Result r = call("SetupService", binary + "+m.cat+Proxy", 9);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(commands(),
            "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
            "qelsetup-none\n");
  EXPECT_EQ(unit(), "");
  // A group of the account's name is taken as its group.
  setenv("QELPROXY_SERVICE_USER", "nogroup", 1);
  EXPECT_EQ(call("SetupService", binary + "+m.cat+Proxy").rc, 0);
  EXPECT_NE(commands().find("useradd --system --gid nogroup --no-create-home --home-dir /nonexistent --shell "
                            "/usr/sbin/nologin nogroup\n"),
            std::string::npos)
      << commands();
}

TEST_F(ServiceTest, StopStartAndUninstall) {
  ASSERT_EQ(call("SetupService", binary + "+m.cat+Proxy").rc, 1);
  EXPECT_EQ(call("StopService", "").rc, 1);
  EXPECT_EQ(call("StartupService", "").rc, 1);
  auto uninstall = reinterpret_cast<int (*)(int)>(symbol("UninstInitialize"));
  ASSERT_NE(uninstall, nullptr);
  EXPECT_EQ(uninstall(0), 0);
  EXPECT_EQ(commands(),
            "systemctl daemon-reload\nsystemctl enable qelproxy.service\n"
            "systemctl stop qelproxy.service\nsystemctl start --no-block qelproxy.service\n"
            "systemctl stop qelproxy.service\nsystemctl disable qelproxy.service\nsystemctl daemon-reload\n");
  struct stat st;
  EXPECT_NE(stat((unitDir + "/qelproxy.service").c_str(), &st), 0);
  // A stop or start systemctl refuses is reported.
  setenv("FAKE_RC", "5", 1);
  EXPECT_EQ(call("StopService", "").rc, 0);
  EXPECT_EQ(call("StartupService", "").rc, 0);
}

}  // namespace
}  // namespace setuptest
