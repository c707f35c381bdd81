// Host services on Linux.
#include "server/utils/host_services.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "corvlib/catalog.h"
#include "corvlib/threadlib.h"
#include "corvlib/trace.h"
#include "server/runtime/config_paths.h"
#include "server/utils/engine_messages.h"

namespace {

int store(const std::string& value, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = '\0';
  if (value.empty() || static_cast<int>(value.size()) + 1 > size) return 0;
  memcpy(buffer, value.c_str(), value.size() + 1);
  return static_cast<int>(value.size()) + 1;
}

}  // namespace

int GetWinDirectory(char* buffer, int size) {
  const char* dir = getenv("QELPROXY_SYSCONFDIR");
  int stored = store(dir && *dir ? dir : "/etc", buffer, size);
  return stored ? stored - 1 : 0;
}

int GetWinRegETCPath(char* buffer, int size) {
  const char* env = getenv("QELPROXY_ETC");
  if (env && *env) return store(env, buffer, size);
  return store(HTConfigPath_installEtc(), buffer, size);
}

namespace {

char g_etc[256];

}  // namespace

const char* HTDaemon_getEtc(void) { return g_etc; }

void HTDaemon_initEtc(void) {
  g_etc[0] = '\0';
  if (GetWinRegETCPath(g_etc, sizeof g_etc) == 0) GetWinDirectory(g_etc, sizeof g_etc);
}

void HTGui_setTitle(HTStartupBlock*, LTHD*) {
  // The server program shows no title bar or menu of ours: nothing to set.
}

const char* GetAboutMsgs(const char** title, const char** about, LTHD*) {
  const char* t = HTMsg(HT_MSG_PRODUCT_NAME);
  const char* a = HTMsg(HT_MSG_PRODUCT_TITLE);
  if (title) *title = t;
  if (about) *about = a;
  return a;
}

// Ending child processes.
namespace {

constexpr HTTraceComponent kTraceKill = HT_TRACE_SCRIPT;
constexpr int kPollMs = 10;

std::atomic<int> g_graceMs{HT_PROCESS_KILL_GRACE_MS};
// Held while a child's state is looked at and it is signalled, and while a
// child is reaped: an id is never signalled after it was given back.
std::mutex g_childLock;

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
  std::lock_guard<std::mutex> guard(g_childLock);
  ChildState state = childState(pid);
  if (state == RUNNING || (state == EXITED && to < 0)) {
    if (kill(to, SIGKILL) == 0) HTTRACE(kTraceKill, "Process..... %d did not end; sent SIGKILL.\n", pid);
  }
}

}  // namespace

int HTProcess_terminate(int pid) {
  if (pid <= 0) return 0;
  std::lock_guard<std::mutex> guard(g_childLock);
  ChildState state = childState(pid);
  if (state == NOT_OURS) {
    HTTRACE(kTraceKill, "Process..... %d is not a child of this process; not signalled.\n", pid);
    return 0;
  }
  int to = target(pid);
  // An exited child alone is done; the group of an exited leader may still
  // hold processes it started.
  if (state == EXITED && to > 0) return 1;
  if (kill(to, SIGTERM) != 0) {
    if (errno != ESRCH) return 0;
    if (state == EXITED) return 1;  // the group has ended too
  }
  std::thread(finish, pid, to).detach();
  return 1;
}

int HTProcess_reap(int pid, int* status) {
  if (pid <= 0) return -1;
  std::lock_guard<std::mutex> guard(g_childLock);
  int st = 0;
  pid_t got;
  do {
    got = waitpid(pid, &st, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  if (got == 0) return 0;
  if (status) *status = st;
  return 1;
}

void HTProcess_setKillGrace(int ms) { g_graceMs.store(ms < 0 ? 0 : ms); }

int HTPipe_create(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : -1; }
