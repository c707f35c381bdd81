// Starting, watching and ending the pac daemon.
#include "plugins/pacauth/client/pacauth_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "corvlib/spawn.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_sys.h"
#include "plugins/pacauth/pac/pac_timings.h"

// Spawns the daemon, waits for its binding file to report, and ends it by signal, with two
// separate paths for a child of this process and for a foreign pid. A spawn records the child in
// g_own and hands it to a detached reaper thread; the starting, waiting and ending functions then
// meet that thread through g_own's mutex and condition. Stopping reads the pid from the binding
// file, compares it with g_own to pick the path, and removes the file last, whether or not a
// process was ended.
extern char** environ;

namespace {

constexpr int kAfterKillMs = 2000;
// The line buffers are two bytes larger than these limits, for the newline and the zero byte. A
// longer line arrives from fgets in several pieces, and each piece is compared as if it began a
// line.
constexpr int kBindingLine = 128;
constexpr int kPidLine = 80;

// The daemon this process started. The reaper thread reaps it under the
// mutex, so that while `reaped` is false its pid cannot have been reused.
struct OwnDaemon {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  // It has no static initializer because its timed waits run on the monotonic clock. The functions
  // that start or end the daemon therefore run makeCondition through g_once before they touch it.
  pthread_cond_t changed;
  pid_t pid = 0;
  bool reaped = true;
};
OwnDaemon g_own;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void makeCondition() { pac_cond_init_monotonic(&g_own.changed); }

void* reaper(void* arg) {
  pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  siginfo_t info{};
  // WNOWAIT leaves the ended child a zombie, so the long wait needs no lock and the pid stays
  // taken. The waitpid below frees the pid under the mutex, in the same critical section that sets
  // `reaped`.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  pthread_mutex_lock(&g_own.mutex);
  waitpid(pid, nullptr, WNOHANG);
  // A later start may have put a newer daemon into g_own; the reaper of the earlier one must not
  // mark that one as reaped.
  if (g_own.pid == pid) g_own.reaped = true;
  pthread_cond_broadcast(&g_own.changed);
  pthread_mutex_unlock(&g_own.mutex);
  return nullptr;
}

// Waits (holding the mutex) until the own daemon is reaped or `ms` pass.
bool waitReaped(int ms) {
  // The deadline is an absolute time computed once, so spurious wake-ups do not lengthen the wait.
  // The condition wait releases the mutex, which is what lets the reaper get in.
  struct timespec until = pac_monotonic_after(ms);
  while (!g_own.reaped) {
    if (pthread_cond_timedwait(&g_own.changed, &g_own.mutex, &until) == ETIMEDOUT) break;
  }
  return g_own.reaped;
}

bool ownDaemonEnded() {
  pthread_mutex_lock(&g_own.mutex);
  // A pid of 0 means that nothing was started here. The answer is then false, and a wait for
  // another process's daemon runs through all its attempts.
  bool ended = g_own.pid != 0 && g_own.reaped;
  pthread_mutex_unlock(&g_own.mutex);
  return ended;
}

// Whether the process runs `program` (the same file, however named).
bool runsProgram(int pid, const char* program) {
  char exe[64];
  snprintf(exe, sizeof exe, "/proc/%d/exe", pid);
  struct stat running, wanted;
  // stat follows the /proc link to the executable itself, so comparing device and inode sees
  // through symbolic links and differing paths. A process that is gone or may not be inspected
  // counts as no match.
  if (stat(exe, &running) != 0 || stat(program, &wanted) != 0) return false;
  return running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino;
}

int pidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Whether the process behind the pidfd ends within `ms` (0: has ended).
bool pidfdEnds(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// Ends a daemon this process did not start, once its program is known to
// be ours: the pidfd holds on to that very process, so the signals cannot
// reach another one that has taken over its pid.
int endForeignDaemon(int pid, const char* program) {
  int fd = pidfdOpen(pid);
  // The order matters: the pidfd is opened first, then the program is checked by pid, then the
  // process must still be alive. If it is, the pid cannot have changed hands in between, and the
  // program seen belongs to the process behind the pidfd.
  if (fd < 0 || !runsProgram(pid, program) || pidfdEnds(fd, 0)) {
    if (fd >= 0) close(fd);
    pac_msg(6, 17, pid);
    return -1;
  }
  bool ended = false;
  if (pidfdSignal(fd, SIGTERM) == 0) {
    ended = pidfdEnds(fd, pac_timings().killGraceMs);
    if (!ended && pidfdSignal(fd, SIGKILL) == 0) ended = pidfdEnds(fd, kAfterKillMs);
  }
  close(fd);
  if (!ended) pac_msg(6, 17, pid);
  return ended ? 0 : -1;
}

}  // namespace

extern "C" {

int pacauth_start_pacd(const char* program, const char* root) {
  pthread_once(&g_once, makeCondition);
  pac_debug_sleep(0);
  posix_spawn_file_actions_t actions;
  HTSpawn_initQuietActions(&actions);
  posix_spawnattr_t attr;
  HTSpawn_initAttributes(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("-h"), const_cast<char*>(root), nullptr};
  pid_t pid = 0;
  // The lock is held across the spawn so that no other thread sees the new pid together with the
  // old `reaped` flag.
  pthread_mutex_lock(&g_own.mutex);
  int rc = posix_spawn(&pid, program, &actions, &attr, argv, environ);
  if (rc == 0) {
    g_own.pid = pid;
    g_own.reaped = false;
  }
  pthread_mutex_unlock(&g_own.mutex);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc == ENOENT ? 2 : rc == EACCES ? 13 : rc == ENOTDIR ? 20 : 11;
  pthread_t thread;
  // The pid travels inside the pointer argument itself, so the detached thread depends on no
  // memory of this call.
  if (pthread_create(&thread, nullptr, reaper, reinterpret_cast<void*>(static_cast<intptr_t>(pid))) == 0) {
    pthread_detach(thread);
  }
  return 0;
}

int pacauth_own_pacd(void) {
  pthread_mutex_lock(&g_own.mutex);
  int pid = g_own.reaped ? 0 : g_own.pid;
  pthread_mutex_unlock(&g_own.mutex);
  return pid;
}

int pacauth_end_own_pacd(void) {
  pthread_once(&g_once, makeCondition);
  pthread_mutex_lock(&g_own.mutex);
  bool ended = true;
  if (!g_own.reaped) {
    // Signalling by plain pid is sound here because the mutex is held and `reaped` is false: the
    // child is running or a zombie, and its pid is not free. The same holds for the SIGKILL, since
    // waitReaped returns with the mutex locked again.
    kill(g_own.pid, SIGTERM);
    if (!waitReaped(pac_timings().killGraceMs)) {
      kill(g_own.pid, SIGKILL);
      waitReaped(kAfterKillMs);
    }
    ended = g_own.reaped;
  }
  pthread_mutex_unlock(&g_own.mutex);
  return ended ? 0 : -1;
}

int pac_remove_file(const char* path) {
  const PacTimings& t = pac_timings();
  int rc = 0;
  for (int i = 0; i < t.removeAttempts; ++i) {
    // A file that is already missing counts as removed, so callers need not check for it first.
    if (unlink(path) == 0 || errno == ENOENT) return 0;
    rc = errno;
    if (i + 1 < t.removeAttempts) pac_sleep_ms(t.removeStepMs);
  }
  pac_msg(1, 42, path);
  return rc;
}

int pacauth_wait_for_binding_file(const char* path) {
  const PacTimings& t = pac_timings();
  int rc = ENOENT;
  bool exists = false;
  for (int i = 0; i < t.bindingAttempts && !exists; ++i) {
    if (i) pac_sleep_ms(t.bindingStepMs);
    struct stat st;
    exists = stat(path, &st) == 0;
    if (!exists) {
      // errno is saved before the next call can change it; it is the result if the file never
      // appears.
      rc = errno;
      // A daemon that has ended writes no binding file any more.
      if (ownDaemonEnded()) break;
    }
  }
  if (!exists) return rc;
  for (int i = 0; i < t.bindingAttempts; ++i) {
    // The pause comes before each read, the first included, to give the daemon time to write past
    // its first lines. The file is reopened each time, so a replaced file is noticed too.
    pac_sleep_ms(t.bindingStepMs);
    FILE* f = fopen(path, "re");
    if (!f) continue;
    char line[kBindingLine + 2];
    // 1 means no marker yet, 0 complete, -1 error. The first marker line ends the reading; with
    // neither, the outer loop tries again.
    int marker = 1;
    while (marker == 1 && fgets(line, sizeof line, f)) {
      if (strncmp(line, "ERROR:", 6) == 0) marker = -1;
      if (strncmp(line, "COMPLETE:", 9) == 0) marker = 0;
    }
    fclose(f);
    if (marker == 0) return 0;
    if (marker < 0) break;
    if (ownDaemonEnded()) break;
  }
  pac_msg(1, 48, "pacd");
  return -1;
}

int pacauth_kill_old_pacd(const char* binding_file, const char* program) {
  FILE* f = fopen(binding_file, "re");
  if (!f) return 0;
  int pid = 0;
  char line[kPidLine + 2];
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "mypid:", 6) == 0) {
      pid = atoi(line + 6);
      break;
    }
  }
  fclose(f);
  int rc = 0;
  // The own daemon is a child that the reaper must collect, so it is ended through g_own and its
  // condition, without a pidfd. A missing or non-positive pid signals nothing and leaves the
  // result 0.
  if (pid > 0 && pid == pacauth_own_pacd()) {
    rc = pacauth_end_own_pacd();
  } else if (pid > 0) {
    rc = endForeignDaemon(pid, program);
  }
  pac_remove_file(binding_file);
  return rc;
}

}  // extern "C"
