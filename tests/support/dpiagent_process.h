// The real dpiagent (build/bin/dpiagent) as a child process of a test:
// started on an address, a UDP port and a community, ready once it names
// its DPI port, stopped with SIGTERM.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel_server.h"

extern char** environ;

namespace qeltest {

class DpiAgentProcess {
 public:
  DpiAgentProcess(const std::string& program, const std::string& logPath) : program_(program), log_(logPath) {}
  ~DpiAgentProcess() { stop(); }
  DpiAgentProcess(const DpiAgentProcess&) = delete;
  DpiAgentProcess& operator=(const DpiAgentProcess&) = delete;

  // Starts it and waits (up to 10 s) until it listens; false when it
  // exited or never said so.
  bool start(const std::string& address, int udpPort, const std::string& community) {
    stop();
    std::vector<std::string> args = {program_, "-a", address, "-p", std::to_string(udpPort), "-c", community};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    const std::regex ready("DPI 2.0 subagents on tcp [0-9.]+:([0-9]+)");
    for (int i = 0; i < 200; ++i) {
      std::smatch m;
      const std::string text = log();
      std::string::const_iterator from = text.begin() + static_cast<long>(std::min(logMark_, text.size()));
      if (std::regex_search(from, text.end(), m, ready)) {
        dpiPort_ = std::stoi(m[1]);
        logMark_ = text.size();
        return true;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // SIGTERM and the exit status (-1 when it was not running).
  int stop() {
    if (pid_ <= 0) return -1;
    int status = endChild(pid_, SIGTERM);
    pid_ = -1;
    return status;
  }
  int dpiPort() const { return dpiPort_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string program_;
  std::string log_;
  pid_t pid_ = -1;
  int dpiPort_ = 0;
  size_t logMark_ = 0;
};

}  // namespace qeltest
