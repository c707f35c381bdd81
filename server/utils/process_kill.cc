// Ending child processes: SIGTERM to the process (its group when it leads
// one), SIGKILL after a grace, and never a process that is not an unreaped
// child of this one.
#include "server/utils/process_kill.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "corvlib/threadlib.h"
#include "corvlib/trace.h"

namespace {

constexpr int kTrace = 74;
constexpr int kPollMs = 10;

std::atomic<int> g_graceMs{HT_PROCESS_KILL_GRACE_MS};

enum ChildState { NOT_OURS, RUNNING, EXITED };

// What the process is to us, without reaping it. While a child is unreaped
// (running or a zombie) neither its id nor its group id can be reused.
ChildState childState(int pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return NOT_OURS;
  return info.si_pid == pid ? EXITED : RUNNING;
}

// The id to signal: the whole group of a child that leads its own group.
int target(int pid) { return getpgid(pid) == pid && pid != getpgrp() ? -pid : pid; }

// Waits out the grace, then kills what is left while the child is still
// unreaped (so its group id cannot have been reused meanwhile).
void finish(int pid, int to) {
  for (int waited = 0; waited < g_graceMs.load(); waited += kPollMs) {
    if (childState(pid) != RUNNING) break;
    HTThreadLib_sleep(kPollMs);
  }
  ChildState state = childState(pid);
  if (state == RUNNING || (state == EXITED && to < 0)) {
    if (kill(to, SIGKILL) == 0) HTTRACE(kTrace, "Process..... %d did not end; sent SIGKILL.\n", pid);
  }
}

}  // namespace

int HTProcess_terminate(int pid) {
  if (pid <= 0) return 0;
  ChildState state = childState(pid);
  if (state == NOT_OURS) {
    HTTRACE(kTrace, "Process..... %d is not a child of this process; not signalled.\n", pid);
    return 0;
  }
  if (state == EXITED) return 1;
  int to = target(pid);
  if (kill(to, SIGTERM) != 0 && errno != ESRCH) return 0;
  std::thread(finish, pid, to).detach();
  return 1;
}

int HTProcess_kill(int pid, int signal) {
  if (signal != SIGINT && signal != SIGTERM && signal != SIGQUIT) return -1;
  return HTProcess_terminate(pid) ? 0 : -1;
}

void HTScript_kill(int pid) {
  HTTRACE(kTrace, "Sending..... KILL signal to script %d\n", pid);
  HTProcess_kill(pid, SIGTERM);
  HTTRACE(kTrace, "Script is... dead.  Long live The Script.\n");
}

void HTProcess_setKillGrace(int ms) { g_graceMs.store(ms < 0 ? 0 : ms); }
