// Runs cfgdump (tests/support/cfgdump) on a configuration file set: what the
// engine's reader loaded from it, and the error lines of the load.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qel_server.h"

namespace qeltest {

struct CfgDump {
  std::string out;     // the dump
  std::string errors;  // the engine's error lines (the main file's directory shown as ".")
  int status = -1;     // the exit status
  bool hasParser(const std::string& label) const { return out.find("parser " + label + "\n") != std::string::npos; }
};

inline CfgDump cfgDump(const std::string& mainFile) {
  CfgDump result;
  char outName[] = "/tmp/cfgdump-outXXXXXX";
  char errName[] = "/tmp/cfgdump-errXXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string program = QEL_CFGDUMP;
  char* argv[] = {program.data(), const_cast<char*>(mainFile.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) {
    int status = waitChild(pid);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  close(errFd);
  auto slurp = [](const char* name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    unlink(name);
    return all.str();
  };
  result.out = slurp(outName);
  result.errors = slurp(errName);
  return result;
}

}  // namespace qeltest
