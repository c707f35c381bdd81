// Squid as a real ICP peer for tests: an HTTP port and an ICP port on a
// loopback address (127.0.0.2 unless another is given: Squid drops ICP
// datagrams that come from its own address, whatever their port), a memory
// cache, its
// own configuration, logs and service name in a temporary directory, in the
// foreground as one process. It answers ICP and HTTP from loopback
// addresses only and asks no name server but 127.0.0.1.
// The ports are chosen at construction, so that a configuration can name
// them before Squid starts (a Squid with siblings must start after them:
// it probes their HTTP ports at start). `directives` are added to its
// configuration (cache_peer lines, for example). The access log has
// Squid's native format, with ICP queries logged too.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel_server.h"

extern char** environ;

namespace qeltest {

class SquidPeer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/squid";

  explicit SquidPeer(const std::string& directives = "", const std::string& address = "127.0.0.2") : address_(address) {
    static std::atomic<int> instances{0};
    name_ = "qel" + std::to_string(getpid()) + "n" + std::to_string(++instances);
    httpPort_ = freePort();
    icpPort_ = freeUdpPort();
    // Squid runs as its own user when started as root: it must write here.
    chmod(dir_.path().c_str(), 0777);
    const std::string d = dir_.path();
    std::string conf = "http_port " + address + ":" + std::to_string(httpPort_) +
                       "\n"
                       "icp_port " +
                       std::to_string(icpPort_) +
                       "\n"
                       "udp_incoming_address " +
                       address + "\nudp_outgoing_address " + address +
                       "\n"
                       "acl loopback src 127.0.0.0/8\n"
                       "icp_access allow loopback\nicp_access deny all\n"
                       "http_access allow loopback\nhttp_access deny all\n"
                       "visible_hostname " +
                       name_ +
                       ".squid.test\n"
                       "cache_mem 16 MB\nmaximum_object_size_in_memory 1 MB\n"
                       "pid_filename " +
                       d +
                       "/squid.pid\n"
                       "access_log stdio:" +
                       d + "/access.log\ncache_log " + d +
                       "/cache.log\ncache_store_log none\n"
                       "coredump_dir " +
                       d +
                       "\nshutdown_lifetime 0 seconds\n"
                       "pinger_enable off\ndns_nameservers 127.0.0.1\ndigest_generation off\nlog_icp_queries on\n" +
                       directives;
    confPath_ = dir_.write("squid.conf", conf);
  }
  ~SquidPeer() { stop(); }
  SquidPeer(const SquidPeer&) = delete;
  SquidPeer& operator=(const SquidPeer&) = delete;

  // Starts Squid; true once it accepts HTTP connections and ICP messages.
  bool start() {
    if (access(kProgram, X_OK) != 0) return false;
    std::vector<std::string> args = {kProgram, "-N", "-n", name_, "-f", confPath_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = dir_.path() + "/squid.out";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      if (canConnectTo(address_, httpPort_) && cacheLog().find("Accepting ICP messages") != std::string::npos) {
        ready_ = true;
        break;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready_;
  }

  void stop() {
    if (pid_ <= 0) return;
    endChild(pid_, SIGTERM, 15000);
    pid_ = -1;
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  int httpPort() const { return httpPort_; }
  int icpPort() const { return icpPort_; }
  std::string accessLog() const { return readFile(dir_.path() + "/access.log"); }
  std::string cacheLog() const { return readFile(dir_.path() + "/cache.log"); }
  std::string output() const { return readFile(dir_.path() + "/squid.out"); }
  // Access-log lines that hold every one of the texts, waiting a moment for
  // lines Squid writes after its reply.
  int logged(const std::vector<std::string>& texts, int atLeast = 1) const {
    int n = 0;
    for (int i = 0; i < 100; ++i) {
      n = 0;
      std::istringstream log(accessLog());
      for (std::string line; std::getline(log, line);) {
        bool all = true;
        for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
        n += all ? 1 : 0;
      }
      if (n >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return n;
  }

 private:
  static bool canConnectTo(const std::string& address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
  }

  TempDir dir_;
  std::string address_;
  std::string name_;
  std::string confPath_;
  int httpPort_ = 0;
  int icpPort_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

#define REQUIRE_SQUID(s)                                                                               \
  ASSERT_TRUE((s).start()) << "Squid (Debian package squid) did not start; scripts/deps installs it\n" \
                           << (s).output() << (s).cacheLog()

}  // namespace qeltest
