// Helpers of the cache store tests: a scratch directory in the build tree
// (device files need a file system that allows O_DIRECT, which /tmp may
// not), printers that collect what the store prints, and a runner for the
// real programs of the build.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "server/cache/cache_instance.h"
#include "server/cache/store_hooks.h"

namespace cachetest {

// A new instance's container writer takes its first container just after
// the instance comes online; waits for it (at most 5 seconds).
inline void waitForWriter(HTCFsHandle* fs) {
  for (int i = 0; i < 5000; ++i) {
    HTCFs_LockInstance(fs);
    bool ready = fs->readyWriters != nullptr;
    HTCFs_UnlockInstance(fs);
    if (ready) return;
    usleep(1000);
  }
}

inline std::string binaryDir() {
  const char* env = getenv("QEL_BINARY_DIR");
  return env && *env ? env : QEL_BINARY_DIR;
}

// A fresh directory under the build tree, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    path_ = binaryDir() + "/tests/cache-scratch";
    mkdir(path_.c_str(), 0700);
    path_ += "/" + name + "-" + std::to_string(getpid());
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)!system(cmd.c_str());
    mkdir(path_.c_str(), 0700);
  }
  ~ScratchDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)!system(cmd.c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects the lines handed to the store's printers.
struct Printed {
  std::mutex mutex;
  std::vector<std::string> info, error, trace;
};

inline Printed& printed() {
  static Printed p;
  return p;
}

inline int infoPrinter(const char* text) {
  std::lock_guard<std::mutex> g(printed().mutex);
  printed().info.emplace_back(text);
  return 1;
}
inline int errorPrinter(const char* text) {
  std::lock_guard<std::mutex> g(printed().mutex);
  printed().error.emplace_back(text);
  return 2;
}
inline void tracePrinter(const char* line) {
  std::lock_guard<std::mutex> g(printed().mutex);
  printed().trace.emplace_back(line);
}

// Registers the collecting printers for the life of the object (and the
// trace mask given), and removes them after.
class CollectPrinters {
 public:
  explicit CollectPrinters(uint32_t traceMask = 0) {
    clear();
    HTCFs_SetEventLogCallbacks(infoPrinter, errorPrinter);
    HTCFs_SetTraceCallback(tracePrinter);
    HTCFs_SetTraceMask(traceMask);
  }
  ~CollectPrinters() {
    HTCFs_SetTraceMask(0);
    HTCFs_SetTraceCallback(nullptr);
    HTCFs_SetEventLogCallbacks(nullptr, nullptr);
  }
  static void clear() {
    std::lock_guard<std::mutex> g(printed().mutex);
    printed().info.clear();
    printed().error.clear();
    printed().trace.clear();
  }
  static std::vector<std::string> info() { return copy(&Printed::info); }
  static std::vector<std::string> error() { return copy(&Printed::error); }
  static std::vector<std::string> trace() { return copy(&Printed::trace); }
  // Non-zero when some trace line contains `text`.
  static bool traced(const std::string& text) {
    for (const std::string& line : trace()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::vector<std::string> copy(std::vector<std::string> Printed::*which) {
    std::lock_guard<std::mutex> g(printed().mutex);
    return printed().*which;
  }
};

struct RunResult {
  int exitCode = -1;
  std::string out, err;
};

// Runs a program with arguments, feeds `input` to its standard input and
// closes it, and collects its output. `env` entries ("NAME=value") are
// added to the environment.
inline RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                     const std::vector<std::string>& env = {}) {
  int in[2], out[2], err[2];
  RunResult r;
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  // The input is small: a pipe holds it whole, so writing it all before
  // reading cannot block.
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // A program that hangs is killed after two minutes (its pipes then
  // close), so that it fails its test instead of stopping the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool killed = false;
  while (open > 0) {
    int ready = poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (!killed && std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        killed = true;
      }
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace cachetest
