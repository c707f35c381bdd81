// Fixtures of the pac tests: a product root laid out as the plug-in
// expects it (bin/pacd, etc/paccp.conf, server_root/logs and
// server_root/pac/data), with the scripted daemon as bin/pacd, and the
// pac log files and daemon log to read back.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
  // Takes over a process started otherwise.
  void adopt(pid_t pid) {
    stop();
    pid_ = pid;
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Starts the program; with `output`, its standard output and error go
  // to that file (appended).
  // With `dir`, it starts in that working directory.
  void start(const std::vector<std::string>& argv, const std::string& output = "", const std::string& dir = "") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Waits for the process to end by itself: its exit status, or -1 when
  // it did not end in time (it then still runs).
  int wait(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // Sends a signal and waits for the end.
  int end(int sig, int timeoutMs = 10000) {
    if (pid_ > 0) kill(pid_, sig);
    return wait(timeoutMs);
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
  // Which program is <root>/bin/pacd: the scripted daemon (a copy), the
  // real one (a link to the build's, which finds its libraries beside it)
  // or none.
  enum Daemon { kScripted, kReal, kNoDaemon };
  explicit PacRoot(Daemon daemon = kScripted) {
    namespace fs = std::filesystem;
    for (const char* dir : {"bin", "etc", "server_root/logs", "server_root/pac/data", "server_root/pac/creds"}) {
      fs::create_directories(path() + "/" + dir);
    }
    if (daemon == kScripted) fs::copy_file(QEL_SCRIPTED_PACD, program());
    if (daemon == kReal) fs::create_symlink(QEL_PACD, program());
  }
  const std::string& path() const { return dir_.path(); }
  std::string program() const { return path() + "/bin/pacd"; }
  std::string bindingFile() const { return path() + "/server_root/pac/data/bindingFile"; }
  std::string logDir() const { return path() + "/server_root/logs"; }
  std::string credsFile(const std::string& name) const { return path() + "/server_root/pac/creds/" + name; }
  // A file of the credentials directory with the text and mode.
  void creds(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    dir_.write("server_root/pac/creds/" + name, text);
    chmod(credsFile(name).c_str(), mode);
  }
  // The daemon's etc/pac.conf: it listens on 127.0.0.1:port (or the
  // host) and binds to the directory on 127.0.0.1:ldapPort as `adminDn`
  // below `base`; with the extra lines of [PAC_MAN_SERVER] and
  // [LDAP_SERVER], and the lines of a [CACHE] stanza.
  void daemonConfig(int port, int ldapPort, const std::string& adminDn, const std::string& base,
                    const std::string& server = "", const std::string& cache = "", const std::string& ldap = "",
                    const std::string& host = "127.0.0.1") const {
    dir_.write("etc/pac.conf", "[PAC_MAN_SERVER]\nhostname: " + host + "\nport: " + std::to_string(port) + "\n" +
                                   server + "\n[LDAP_SERVER]\nhostname: 127.0.0.1\nport: " + std::to_string(ldapPort) +
                                   "\nadmin_dn: " + adminDn + "\nsearch_base: " + base + "\nsearch_key: uid\n" + ldap +
                                   (cache.empty() ? "" : "\n[CACHE]\n" + cache));
  }
  void policies(const std::string& text) const { dir_.write("etc/pacpolicy.conf", text); }
  // Both caches on, with room for 100 entries kept 300 seconds.
  static std::string bothCaches() {
    std::string text;
    for (const char* cache : {"cred", "policy"}) {
      std::string c = cache;
      text += c + "_cache_enabled: true\n" + c + "_cache_min_size: 100\n" + c + "_cache_max_size: 100\n" + c +
              "_cache_expiration: 300\n";
    }
    return text;
  }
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
