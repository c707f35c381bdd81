// Ending processes: which signals end a process, and which ids are never
// signalled at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/utils/host_services.h"
#include "server/utils/user_dirs.h"
#include "tests/unit/timers/timer_fixture.h"

using timertest::waitChild;

namespace {

// A child in a process group of its own that waits to be ended.
pid_t sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (;;) pause();
  }
  setpgid(pid, pid);
  return pid;
}

void reap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ProcessKill, OnlyTheStopSignalsEndAProcess) {
  HTProcess_setKillGrace(200);
  const struct {
    int signal;
    int result;
  } cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGQUIT, 0}, {SIGKILL, -1}, {SIGHUP, -1}, {0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    pid_t child = sleeper();
    EXPECT_EQ(HTProcess_kill(child, c.signal), c.result);
    int status = waitChild(child, c.result == 0 ? 5000 : 300);
    if (c.result == 0) {
      // Ended the ordered way: SIGTERM, which this child does not ignore.
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      EXPECT_EQ(status, -1) << "a refused signal touched the process";
      reap(child);
    }
  }
}

TEST(ProcessKill, IdsThatAreNotUnreapedChildrenAreNeverSignalled) {
  // 0 would be this process's own group: try it from a child in a group of
  // its own, which a signal would end.
  pid_t probe = fork();
  if (probe == 0) {
    setpgid(0, 0);
    _exit(HTProcess_kill(0, SIGTERM) == -1 && HTProcess_terminate(0) == 0 ? 0 : 1);
  }
  int status = waitChild(probe, 5000);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A negative id names a group: a live child's group is left alone.
  pid_t group = sleeper();
  EXPECT_EQ(HTProcess_kill(-group, SIGTERM), -1);
  // A grandchild is not this process's child.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t parent = fork();
  if (parent == 0) {
    setpgid(0, 0);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      for (;;) pause();
    }
    if (write(pipeFds[1], &grandchild, sizeof grandchild) != sizeof grandchild) _exit(1);
    for (;;) pause();
  }
  pid_t grandchild = 0;
  ASSERT_EQ(read(pipeFds[0], &grandchild, sizeof grandchild), static_cast<long>(sizeof grandchild));
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_EQ(HTProcess_kill(grandchild, SIGTERM), -1);
  // A child already reaped: its id may belong to anyone by now.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  EXPECT_EQ(HTProcess_kill(gone, SIGTERM), -1);

  usleep(300 * 1000);
  EXPECT_EQ(kill(group, 0), 0);
  EXPECT_EQ(waitpid(group, &status, WNOHANG), 0) << "the group's leader was signalled";
  EXPECT_EQ(kill(grandchild, 0), 0) << "the grandchild was signalled";
  reap(group);
  reap(parent);
}

}  // namespace
