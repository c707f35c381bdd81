// Fixtures of the pac tests: a product root laid out as the plug-in
// expects it (bin/pacd, etc/paccp.conf, server_root/logs and
// server_root/pac/data), with the scripted daemon as bin/pacd, and the
// pac log files and daemon log to read back.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qel_server.h"

extern char** environ;

namespace qeltest {

// A child process of the test, ended and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(const std::vector<std::string>& argv) { start(argv); }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  void start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class PacRoot {
 public:
  PacRoot() {
    namespace fs = std::filesystem;
    fs::create_directories(path() + "/bin");
    fs::create_directories(path() + "/server_root/logs");
    fs::create_directories(path() + "/server_root/pac/data");
    fs::copy_file(QEL_SCRIPTED_PACD, program());
  }
  const std::string& path() const { return dir_.path(); }
  std::string program() const { return path() + "/bin/pacd"; }
  std::string bindingFile() const { return path() + "/server_root/pac/data/bindingFile"; }
  std::string logDir() const { return path() + "/server_root/logs"; }
  void script(const std::string& text) const { dir_.write("pacd.script", text); }
  // paccp.conf naming one daemon on the port, and the extra lines.
  void clientConfig(int port, const std::string& extra = "") const {
    dir_.write("etc/paccp.conf", "[PAC_MAN_SERVER]\nhostname: 127.0.0.1\nport: " + std::to_string(port) + "\n" + extra);
  }
  void write(const std::string& relative, const std::string& text) const { dir_.write(relative, text); }
  // The lines the scripted daemon logged.
  std::vector<std::string> daemonLog() const { return lines(readFile(path() + "/pacd.log")); }
  // A pac log file ("PacErr", "PacLog", "PacPac", "PacTra") of the
  // component in the directory; "" when there is none.
  static std::string pacLog(const std::string& dir, const std::string& kind, const std::string& component = "Client") {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(kind + "_" + component + ".", 0) == 0) return readFile(e.path().string());
    }
    return "";
  }
  std::string pacLog(const std::string& kind) const { return pacLog(logDir(), kind); }
  // The pid the binding file names, 0 when none.
  int daemonPid() const {
    for (const std::string& line : lines(readFile(bindingFile()))) {
      if (line.rfind("mypid:", 0) == 0) return atoi(line.c_str() + 6);
    }
    return 0;
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

 private:
  TempDir dir_;
};

// Whether a process exists (a zombie counts as gone).
inline bool processAlive(int pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// Waits until the predicate holds; false when the time runs out.
template <typename F>
bool eventually(F f, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qeltest
