// Starting and giving back the children of the CGI execution.
#include "server/cgi/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "corvlib/spawn.h"
#include "corvlib/trace.h"
#include "server/utils/host_services.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_SCRIPT;
// How often the reaper looks at the children it holds.
constexpr auto kReapPeriod = std::chrono::milliseconds(50);

// The children given back while they still ran, and the thread that reaps
// them as they end.
struct Reaper {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<int> pids;
  bool running = false;
};

Reaper& reaper() {
  static Reaper* r = new Reaper;  // used by every thread until the process ends
  return *r;
}

void reapLoop() {
  Reaper& r = reaper();
  std::unique_lock<std::mutex> guard(r.lock);
  for (;;) {
    if (r.pids.empty()) {
      r.wake.wait(guard);
      continue;
    }
    std::vector<int> held = r.pids;
    guard.unlock();
    std::vector<int> done;
    for (int pid : held) {
      int status = 0;
      int rc = HTProcess_reap(pid, &status);
      if (rc != 0) {
        if (rc > 0) HTTRACE(kTrace, "Script...... process %d ended (status 0x%x); reaped.\n", pid, status);
        done.push_back(pid);
      }
    }
    guard.lock();
    for (int pid : done) r.pids.erase(std::remove(r.pids.begin(), r.pids.end(), pid), r.pids.end());
    if (!r.pids.empty()) r.wake.wait_for(guard, kReapPeriod);
  }
}

// A descriptor to place on 0, 1 or 2 must not itself be one of them (a
// later placement would replace it first): such a one is copied up.
int above2(int fd, int* copy) {
  *copy = -1;
  if (fd < 0 || fd > 2) return fd;
  *copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return *copy;
}

}  // namespace

int HTChild_spawn(const HTChildSpec& spec) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int copies[3];
  int failed = 0;
  for (int i = 0; i < 3; ++i) {
    int fd = above2(spec.fd[i], &copies[i]);
    if (spec.fd[i] >= 0 && fd < 0) failed = errno;
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, i);
    } else {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (spec.directory && *spec.directory) posix_spawn_file_actions_addchdir_np(&actions, spec.directory);

  posix_spawnattr_t attr;
  HTSpawn_initAttributes(&attr, spec.ownGroup ? POSIX_SPAWN_SETPGROUP : 0);
  if (spec.ownGroup) posix_spawnattr_setpgroup(&attr, 0);

  pid_t pid = 0;
  int rc = failed ? failed : posix_spawn(&pid, spec.path, &actions, &attr, spec.argv, spec.envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  for (int copy : copies) {
    if (copy >= 0) close(copy);
  }
  if (rc != 0) {
    HTTRACE(kTrace, "Script...... \"%s\" could not be started: %s\n", spec.path ? spec.path : "", strerror(rc));
    return -rc;
  }
  HTTRACE(kTrace, "Script...... \"%s\" started as process %d\n", spec.path, static_cast<int>(pid));
  return pid;
}

void HTChild_release(int pid) {
  if (pid <= 0) return;
  if (HTProcess_reap(pid, nullptr) != 0) return;  // ended (now reaped), or not ours
  Reaper& r = reaper();
  std::lock_guard<std::mutex> guard(r.lock);
  r.pids.push_back(pid);
  if (!r.running) {
    std::thread(reapLoop).detach();
    r.running = true;
  }
  r.wake.notify_one();
}

int HTChild_pendingCount(void) {
  Reaper& r = reaper();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<int>(r.pids.size());
}
