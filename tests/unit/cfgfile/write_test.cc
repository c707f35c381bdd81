// Writing a set: all files or none, the files' modes and links kept, and
// the save lock that keeps two writers from losing each other's changes.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "cfg_fixture.h"

namespace {

using cfgtest::Files;
using cfgtest::lines;
using cfgtest::Set;
using cfgtest::SetDir;

// Runs fn in a child process that cannot write where only the owner may:
// as the unprivileged user when the test runs as root. The child's exit
// status is fn's result.
int asUnprivileged(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    }
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Replaces the Port line of a set and writes it: 0 when the write failed
// with -1 as expected of an unwritable set, 1 when it wrote, 2 otherwise.
int editAndWrite(const std::string& main) {
  CfgFile* set = CfgReadFiles(main.c_str());
  if (!set) return 3;
  CfgReplaceLines(set, CFG_KW_PORT, lines({"Port 81\n"}), 1);
  CfgReplaceLines(set, CFG_KW_HOSTNAME, lines({"HostName changed\n"}), 1);
  int rc = CfgWriteFiles(set);
  CfgFreeFiles(set, 0);
  return rc == -1 ? 0 : rc == 0 ? 1 : 2;
}

TEST(CfgWrite, AWriteThatCannotCompleteChangesNoFile) {
  SetDir dir(Files{{"qelproxy.conf", "ConfigFile ro/two.conf\nConfigFile three.conf\nPort 80\n"},
                   {"ro/two.conf", "HostName two\n"},
                   {"three.conf", "Port 8080\n"}});
  chmod(dir.root().c_str(), 0777);
  chmod(dir.path("ro").c_str(), 0555);
  EXPECT_EQ(asUnprivileged([&] { return editAndWrite(dir.path()); }), 0);
  EXPECT_EQ(dir.read(), "ConfigFile ro/two.conf\nConfigFile three.conf\nPort 80\n");
  EXPECT_EQ(dir.read("ro/two.conf"), "HostName two\n");
  EXPECT_EQ(dir.read("three.conf"), "Port 8080\n");
  // No temporary file stays behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.root()))
    entries += e.path().filename().string()[0] == '.';
  EXPECT_EQ(entries, 0);
  // A set wholly in a read-only directory: the same.
  SetDir ro(Files{{"qelproxy.conf", "Port 80\nHostName h\n"}});
  chmod(ro.root().c_str(), 0555);
  EXPECT_EQ(asUnprivileged([&] { return editAndWrite(ro.path()); }), 0);
  EXPECT_EQ(ro.read(), "Port 80\nHostName h\n");
  chmod(ro.root().c_str(), 0755);
  chmod(dir.path("ro").c_str(), 0755);
}

TEST(CfgWrite, ModesAndSymbolicLinksAreKept) {
  SetDir dir(Files{{"real/main.conf", "ConfigFile inc.conf\nPort 80\n"}, {"real/inc.conf", "HostName h\n"}});
  ASSERT_EQ(symlink("real/main.conf", dir.path("qelproxy.conf").c_str()), 0);
  chmod(dir.path("real/main.conf").c_str(), 0640);
  chmod(dir.path("real/inc.conf").c_str(), 0600);
  EXPECT_EQ(editAndWrite(dir.path()), 1);
  struct stat st;
  ASSERT_EQ(lstat(dir.path("qelproxy.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dir.read("real/main.conf"), "ConfigFile inc.conf\nPort 81\n");
  EXPECT_EQ(dir.read("real/inc.conf"), "HostName changed\n");
  ASSERT_EQ(stat(dir.path("real/main.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(dir.path("real/inc.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // CfgFreeFiles writes when asked; a list without a path is refused.
  CfgFile* set = CfgReadFiles(dir.path().c_str());
  ASSERT_NE(set, nullptr);
  CfgReplaceLines(set, CFG_KW_PORT, lines({"Port 82\n"}), 1);
  EXPECT_EQ(CfgFreeFiles(set, 1), 0);
  EXPECT_EQ(dir.read("real/main.conf"), "ConfigFile inc.conf\nPort 82\n");
  EXPECT_EQ(CfgFreeFiles(nullptr, 1), -1);
  EXPECT_EQ(CfgWriteFiles(nullptr), 0);
  CfgFile nameless{};
  EXPECT_EQ(CfgWriteFiles(&nameless), -1);
}

// flock with LOCK_NB on the set's lock file: true when it could be had.
bool lockFree(const std::string& main) {
  int fd = open((main + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

TEST(CfgWrite, TwoWritersBothLand) {
  SetDir dir(Files{{"qelproxy.conf", "Port 80\nHostName h\n"}});
  const std::string main = dir.path();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t first = fork();
  if (first == 0) {
    close(ready[0]);
    CfgFile* set = CfgReadFiles(main.c_str());
    if (write(ready[1], "r", 1) != 1) _exit(2);
    usleep(300 * 1000);  // the second writer reads meanwhile, or waits
    CfgReplaceLines(set, CFG_KW_PORT, lines({"Port 81\n"}), 1);
    int rc = CfgFreeFiles(set, 1);
    _exit(rc == 0 ? 0 : 1);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_FALSE(lockFree(main));
  {
    Set second(main);  // waits for the first writer's set to be released
    ASSERT_NE(second.get(), nullptr);
    CfgReplaceLines(second, CFG_KW_HOSTNAME, lines({"HostName second\n"}), 1);
    ASSERT_EQ(second.write(), 0);
  }
  int status = 0;
  waitpid(first, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.read(), "Port 81\nHostName second\n");
  EXPECT_TRUE(lockFree(main));
}

TEST(CfgWrite, AThreadReadingItsOwnSetAgainSharesTheLock) {
  SetDir dir(Files{{"qelproxy.conf", "Port 80\n"}});
  {
    Set first(dir.path());
    Set second(dir.path());
    ASSERT_NE(first.get(), nullptr);
    ASSERT_NE(second.get(), nullptr);
    EXPECT_FALSE(lockFree(dir.path()));
  }
  EXPECT_TRUE(lockFree(dir.path()));
}

}  // namespace
