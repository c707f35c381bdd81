// Starting and waiting for the installer's commands, and SystemCall.
#include "install/setuphelp/commands.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "corvlib/spawn.h"
#include "install/setuphelp/setuphelp.h"

// The child gets this process's environment as it stands, PATH included.
extern char** environ;

namespace setuphelp {

int runProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> words;
  // The pointers borrow argv's strings, so argv must stay unchanged until the spawn returns.
  for (const std::string& w : argv) words.push_back(const_cast<char*>(w.c_str()));
  words.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  HTSpawn_initQuietActions(&actions);
  posix_spawnattr_t attr;
  HTSpawn_initAttributes(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, words[0], &actions, &attr, words.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn returns its error number instead of setting errno; testing it after both destroy
  // calls frees them on failure too.
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; retrying keeps the child from being left unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace setuphelp

int SystemCall(void*, int*, char* args) {
  if (!args || !*args) return 0;
  // The shell parses args as one script: "exit 3" yields 3, hence 0 here.
  return setuphelp::runProgram({"/bin/sh", "-c", args}) == 0 ? 1 : 0;
}
