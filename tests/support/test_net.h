// A private network for tests that need addresses that are not this
// host's: a network namespace joined to this one by a veth pair.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qeltest {

// Starts a program found on the PATH; its pid, or -1.
inline pid_t spawnSearched(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// A network namespace joined to this one by a veth pair. The far end has
// an IPv4 and an IPv6 address of its own; the near end's addresses are
// this host's. Each instance has its own names and subnets, derived from
// the process id, so tests running side by side never meet.
class TestNet {
 public:
  TestNet() {
    if (getuid() != 0) {
      error_ = "network namespaces need root (ip netns from iproute2)";
      return;
    }
    static std::atomic<int> counter{0};
    unsigned index = (static_cast<unsigned>(getpid()) * 4 + static_cast<unsigned>(counter++ % 4)) & 0x1FFFFF;
    name_ = "qeltun" + std::to_string(getpid()) + "x" + std::to_string(index % 4);
    std::string tag = std::to_string(index);
    std::string nearIf = "qtn" + tag, farIf = "qtf" + tag;
    uint32_t base = 0x0A000000u | (index << 3);  // a /29 of 10/8
    auto dotted = [](uint32_t a) {
      in_addr in{htonl(a)};
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &in, text, sizeof text);
      return std::string(text);
    };
    nearV4_ = dotted(base + 1);
    farV4_ = dotted(base + 2);
    silentV4_ = dotted(base + 3);  // on the link, but nobody has it
    otherNearV4_ = dotted(base + 4);
    char prefix[64];
    snprintf(prefix, sizeof prefix, "fd51:7e57:%x:%x::", index >> 16, index & 0xFFFF);
    nearV6_ = std::string(prefix) + "1";
    farV6_ = std::string(prefix) + "2";
    shell("ip netns del " + name_);
    const std::string ns = "ip netns exec " + name_ + " ";
    const std::vector<std::string> steps = {
        "ip netns add " + name_,
        "ip link add " + nearIf + " type veth peer name " + farIf,
        "ip link set " + farIf + " netns " + name_,
        "ip addr add " + nearV4_ + "/29 dev " + nearIf,
        "ip addr add " + otherNearV4_ + "/29 dev " + nearIf,
        "ip -6 addr add " + nearV6_ + "/64 dev " + nearIf + " nodad",
        "ip link set " + nearIf + " up",
        ns + "ip addr add " + farV4_ + "/29 dev " + farIf,
        ns + "ip -6 addr add " + farV6_ + "/64 dev " + farIf + " nodad",
        ns + "ip link set " + farIf + " up",
        ns + "ip link set lo up",
    };
    made_ = true;
    for (const std::string& s : steps) {
      if (!shell(s)) {
        error_ = "could not set up the test network: " + s;
        return;
      }
    }
  }
  ~TestNet() {
    if (made_) shell("ip netns del " + name_);  // takes the veth pair with it
  }
  TestNet(const TestNet&) = delete;
  TestNet& operator=(const TestNet&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  const std::string& farV4() const { return farV4_; }
  const std::string& farV6() const { return farV6_; }
  const std::string& nearV4() const { return nearV4_; }
  const std::string& nearV6() const { return nearV6_; }
  const std::string& silentV4() const { return silentV4_; }
  // A second address of this host on the link, which connections to the
  // namespace come from only when they are bound to it.
  const std::string& otherNearV4() const { return otherNearV4_; }

  // A listening socket on every address of the namespace (both families).
  // A socket belongs to the namespace it was made in, so a thread that
  // joins the namespace makes it and any thread may use it afterwards.
  int listenInside(int port) const {
    int fd = -1;
    std::thread t([&] {
      int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      int joined = setns(ns, CLONE_NEWNET);
      close(ns);
      if (joined != 0) return;
      int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int off = 0, on = 1;
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_any;
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
        close(s);
        return;
      }
      fd = s;
    });
    t.join();
    return fd;
  }

  // Starts a program inside the namespace.
  pid_t spawnInside(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"ip", "netns", "exec", name_};
    all.insert(all.end(), args.begin(), args.end());
    return spawnSearched(all);
  }

 private:
  static bool shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string error_;
  bool made_ = false;
  std::string name_, nearV4_, farV4_, silentV4_, otherNearV4_, nearV6_, farV6_;
};

// A network namespace of its own, with its loopback up, that the calling
// thread joins for the object's life: the sockets it makes and the programs
// it starts (a server on a privileged port, a second TestNet joined to it
// by a veth pair) live there, apart from this host's and other tests'.
class PrivateNet {
 public:
  PrivateNet() {
    if (getuid() != 0) {
      error_ = "network namespaces need root (ip netns from iproute2)";
      return;
    }
    static std::atomic<int> counter{0};
    name_ = "qelown" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    shell("ip netns del " + name_);
    if (!shell("ip netns add " + name_)) {
      error_ = "could not make the namespace " + name_;
      return;
    }
    made_ = true;
    if (!shell("ip netns exec " + name_ + " ip link set lo up")) {
      error_ = "could not bring up the loopback of " + name_;
      return;
    }
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ns < 0 || setns(ns, CLONE_NEWNET) != 0) error_ = "could not join the namespace " + name_;
    if (ns >= 0) close(ns);
  }
  ~PrivateNet() {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (made_) shell("ip netns del " + name_);
  }
  PrivateNet(const PrivateNet&) = delete;
  PrivateNet& operator=(const PrivateNet&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  static bool shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }
  std::string error_;
  std::string name_;
  bool made_ = false;
  int home_ = -1;
};

}  // namespace qeltest
