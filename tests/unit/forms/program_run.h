// Runs a program with an argument vector and the test's environment: its
// exit code, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qel_server.h"

namespace formsrun {

// Runs a program to its end and hands back what it printed. The two output streams go to files in
// a temporary directory, which are read after the wait, so a child that prints a lot cannot block
// on a full pipe. exitCode stays -1 when the spawn fails or a signal ends the child.
struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// args[0] must be the program's path, since posix_spawn does not search PATH.
inline ProgramRun runProgram(const std::vector<std::string>& args) {
  qeltest::TempDir dir;
  std::string out = dir.path() + "/stdout";
  std::string err = dir.path() + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv points into these copies, so they must stay unchanged until the spawn.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  ProgramRun r;
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  r.out = qeltest::readFile(out);
  r.err = qeltest::readFile(err);
  return r;
}

}  // namespace formsrun
