// Test harness implementation.
#include "qel_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

// Runs a proxy server as a child process in a temporary directory and talks to it over raw
// loopback sockets. QelServer picks a port, fills in the configuration, spawns the program and
// polls until it accepts connections; its destructor stops the child and removes its shared-memory
// files. RawClient collects received bytes in pending_ and uses parseResponse to tell where one
// response ends, so that later bytes stay for the next read. An exitStatus_ of -1 means that the
// child has not been reaped, and running() is where the class reaps it. Waits are polling loops
// against a monotonic deadline.
extern char** environ;

namespace qeltest {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Searching resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one matches at every position and
// the loop would not end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// Empty strings and a thread count of 0 are the values for which text() leaves a directive out.
BaseConfig BaseConfig::rootOnly() {
  return BaseConfig().hostName("").bindSpecific("").maxActiveThreads(0).errorLog("").caching("");
}

// @ROOT@ stays in the text as a placeholder; the QelServer constructor puts the directory in once
// it exists.
std::string BaseConfig::text() const {
  std::string text = "ServerRoot @ROOT@\n";
  auto line = [&text](const char* directive, const std::string& value) {
    if (!value.empty()) text += std::string(directive) + " " + value + "\n";
  };
  line("HostName", hostName_);
  line("BindSpecific", bindSpecific_);
  line("MaxActiveThreads", maxActiveThreads_ > 0 ? std::to_string(maxActiveThreads_) : "");
  line("ErrorLog", errorLog_);
  line("EventLog", eventLog_);
  line("AccessLog", accessLog_);
  line("Caching", caching_);
  return text;
}

std::string loopbackForwardProxy() {
  return "Protection loopback {\n"
         "  Mask Anybody@127.*\n"
         "}\n"
         "Protect http://* loopback\n"
         "Proxy http://* http://*\n";
}

// A final newline adds no empty last line: "a\nb\n" gives two entries, while "a\n\nb" gives three.
// A CR before the newline stays in the entry.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

namespace {

std::string slurp(const std::string& path) { return readFile(path); }

// The monotonic clock keeps timeouts right even if the system time is set while a test runs.
int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The environment variable wins over the directory compiled in; an empty value counts as unset.
std::string binaryDir() {
  const char* b = getenv("QEL_BINARY_DIR");
  return b && *b ? b : QEL_BINARY_DIR;
}

}  // namespace

// The probe is a real connection that is closed without sending a byte, so the server under test
// sees it too.
bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Returns the raw wait status, not the exit code: a child that exits with 3 gives 768, to be read
// with WEXITSTATUS. A child still alive at the deadline is killed and reaped, so it does not stay
// behind as a zombie. The result is -1 if there is no such child.
int waitChild(pid_t pid, int timeoutMs) {
  if (pid <= 0) return -1;
  int status = 0;
  const int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (nowMs() > deadline) break;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  pid_t r;
  // SIGKILL cannot be caught, so this blocking wait is expected to be short; it is repeated only
  // when a signal interrupts it.
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return r == pid ? status : -1;
}

// The grace period is enforced by waitChild, which falls back to SIGKILL.
int endChild(pid_t pid, int sig, int graceMs) {
  if (pid <= 0) return -1;
  kill(pid, sig);
  return waitChild(pid, graceMs);
}

// Holds a port on which nobody listens, so connections to it are refused while the descriptor
// stays open. The caller owns the descriptor and must close it.
int reservedPort(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose; getsockname then reads back the choice.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// With a backlog of 0 the socket is bound but does not listen, which is how freePort uses it. The
// caller closes the descriptor.
int loopbackSocket(int* port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (backlog > 0 && listen(fd, backlog) != 0)) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Ports for test servers come from below the kernel's ephemeral range
// (32768 and up), so that no outgoing connection of a test can take a port
// between the choice and the server's bind; each test process walks its
// own sequence, so parallel tests rarely try the same port.
namespace {

// Atomic, so threads of one process draw different numbers. The unsigned product may wrap, which
// does no harm because only its remainder is used.
std::atomic<unsigned> g_nextPort{static_cast<unsigned>(getpid()) * 7919u};

// A port of the range that a socket of the type can bind on the address.
int freePortOf(int type, uint32_t address) {
  for (int tries = 0; tries < 2000; ++tries) {
    // Gives 20000 to 31999. For process 1000 the counter starts at 7919000, whose remainder by
    // 12000 is 11000, so the first try is port 31000 and the next 31001.
    int port = 20000 + static_cast<int>(g_nextPort.fetch_add(1) % 12000u);
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // A failure to create a socket has nothing to do with the port, so trying further ports would
    // not help.
    if (fd < 0) break;
    int one = 1;
    // Old TCP connections in TIME_WAIT then do not make a port look taken, while a listening
    // server still does.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(address);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace

int freeUdpPort() { return freePortOf(SOCK_DGRAM, INADDR_ANY); }

int freePort() {
  // Only when the private range yields nothing does the kernel choose, which may give an ephemeral
  // port. The result is 0 if that fails as well.
  if (int port = freePortOf(SOCK_STREAM, INADDR_LOOPBACK)) return port;
  int port = 0;
  int fd = loopbackSocket(&port, 0);
  if (fd >= 0) ::close(fd);
  return port;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/qeltestXXXXXX";
  char* p = mkdtemp(tmpl);
  // If no directory can be made, /tmp itself is used, and the destructor must then leave it alone.
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  // Takes the error code form of remove_all, because an exception must not leave a destructor.
  std::error_code ec;
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

// Missing parent directories are created and an existing file is replaced. The full path is
// returned, ready for a command line.
std::string TempDir::write(const std::string& relative, const std::string& content) const {
  std::string full = path_ + "/" + relative;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream f(full, std::ios::binary);
  f << content;
  return full;
}

std::string buildProgram(const std::string& name) { return binaryDir() + "/bin/" + name; }

QelServer::QelServer(const ServerOptions& o) {
  // The port must be known before the configuration is written, because @PORT@ in it is replaced
  // by the number.
  port_ = o.port > 0 ? o.port : freePort();
  std::string config = o.config;
  replaceAll(config, "@ROOT@", dir_.path());
  replaceAll(config, "@PORT@", std::to_string(port_));
  std::string confPath = dir_.write("etc/qelproxy.conf", config);
  std::filesystem::create_directories(dir_.path() + "/var/log");
  std::filesystem::create_directories(dir_.path() + "/run");

  std::vector<std::string> args = {o.program.empty() ? buildProgram("qelproxy") : o.program, "-nobg", "-r", confPath};
  if (o.passPort) {
    args.push_back("-p");
    args.push_back(std::to_string(port_));
  }
  args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change or go away before the
  // spawn. The same holds for env and envp below.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The options' variables replace those of the same name (getenv finds
  // the first entry of a name).
  auto overridden = [&o](const char* entry) {
    std::string_view text(entry);
    std::string_view name = text.substr(0, text.find('='));
    for (const auto& e : o.env) {
      // The '=' must follow the whole name, so an option "PATHS=x" does not displace PATH.
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  // The harness's own variables too, so that a test can name another etc
  // directory than the one its configuration file is in.
  for (std::string own :
       {"QELPROXY_RUNDIR=" + dir_.path() + "/run", "QELPROXY_MESSAGE_LOG=" + dir_.path() + "/messages.log",
        "QELPROXY_ETC=" + dir_.path() + "/etc"}) {
    if (!overridden(own.c_str())) env.push_back(own);
  }
  for (const auto& e : o.env) {
    // 20 is the length of "QELPROXY_SHM_PREFIX=", so the value alone is kept.
    if (e.rfind("QELPROXY_SHM_PREFIX=", 0) == 0) shmPrefix_ = e.substr(20);
  }
  // The destructor deletes every entry of /dev/shm that starts with this prefix, and an empty one
  // would match them all. Process id and port, as in "qst4321_20500_", keep servers of parallel
  // tests apart.
  if (shmPrefix_.empty()) {
    shmPrefix_ = "qst" + std::to_string(getpid()) + "_" + std::to_string(port_) + "_";
    env.push_back("QELPROXY_SHM_PREFIX=" + shmPrefix_);
  }
  for (const auto& e : o.env) env.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = dir_.path() + "/stdout.txt", err = dir_.path() + "/stderr.txt";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Changes the directory in the child alone; the test process stays where it is.
  posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
  // posix_spawn returns an error number rather than setting errno. With pid_ at -1 the other
  // methods treat the server as not running.
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ < 0 || !o.waitReady) return;
  // One deadline covers both waits, for the port and then for the cache.
  int64_t deadline = nowMs() + o.readyTimeoutMs;
  while (nowMs() < deadline) {
    if (canConnect(port_)) {
      ready_ = true;
      break;
    }
    // A server that gives up during start ends the wait at once, with ready_ false and its exit
    // status recorded by running().
    if (!running()) return;
    usleep(20000);
  }
  // The cache message can be seen only in an event log, so both directives must be in the
  // configuration. The patterns are anchored at a line start, so "# Caching on" does not count.
  if (!ready_ || !o.waitCache ||
      !std::regex_search(config, std::regex("(^|\n)[ \t]*Caching[ \t]+on", std::regex::icase)) ||
      !std::regex_search(config, std::regex("(^|\n)[ \t]*EventLog[ \t]", std::regex::icase))) {
    return;
  }
  while (nowMs() < deadline && running()) {
    if (eventLogSays("The proxy cache is ready")) return;  // said once the cache is online
    usleep(20000);
  }
}

// Looks at each regular file below the server's directory whose name contains "event", so the
// caller need not know the configured path. The error code keeps a file that vanishes during the
// walk from throwing.
bool QelServer::eventLogSays(const std::string& text) const {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().filename().string().find("event") == std::string::npos) continue;
    if (slurp(it->path().string()).find(text) != std::string::npos) return true;
  }
  return false;
}

std::string QelServer::logText(const std::string& name) const {
  const std::filesystem::path base = std::filesystem::path(dir_.path()) / name;
  const std::string stem = base.filename().string();
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base.parent_path(), ec)) {
    const std::string file = e.path().filename().string();
    // For "access" this takes "access" and "access.1" but not "access2".
    if (file == stem || file.rfind(stem + ".", 0) == 0) files.push_back(e.path().string());
  }
  // The order is that of the names as text: the plain file comes first, and ".10" comes before
  // ".2".
  std::sort(files.begin(), files.end());
  std::string text;
  for (const std::string& f : files) text += slurp(f);
  return text;
}

QelServer::~QelServer() {
  if (pid_ > 0 && exitStatus_ == -1) stop(5000);
  // The shared-memory objects of the server's performance counters.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    if (e.path().filename().string().rfind(shmPrefix_, 0) == 0) std::filesystem::remove(e.path(), ec);
  }
}

void QelServer::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

// Reaps the child as a side effect, so the status must be stored here: a second waitpid could not
// fetch it. Once exitStatus_ is set the process id is not asked for again, since the system may
// have given it to another process.
bool QelServer::running() {
  if (pid_ <= 0 || exitStatus_ != -1) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Death by a signal is told as a shell does it: SIGKILL gives 128 + 9 = 137.
    exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// On a timeout the result is -1 and the child keeps running; what to do with it is left to the
// caller.
int QelServer::waitExit(int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  while (running()) {
    if (nowMs() > deadline) return -1;
    usleep(10000);
  }
  return exitStatus_;
}

// Can be called again after the server has ended and then returns the recorded status. A result of
// 137 after a call shows that SIGTERM was not enough within the timeout.
int QelServer::stop(int timeoutMs) {
  if (!running()) return exitStatus_;
  signal(SIGTERM);
  int st = waitExit(timeoutMs);
  if (st == -1) {
    signal(SIGKILL);
    st = waitExit(5000);
  }
  return st;
}

std::string QelServer::stderrText() const { return slurp(dir_.path() + "/stderr.txt"); }
std::string QelServer::stdoutText() const { return slurp(dir_.path() + "/stdout.txt"); }

std::vector<std::string> QelServer::messages() const {
  std::vector<std::string> out;
  std::istringstream in(slurp(dir_.path() + "/messages.log"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Reads the message file from its start on each pass, so a message written before the call counts
// too. The file is checked at least once, even with a timeout of 0.
bool QelServer::waitMessage(int number, int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  // The space keeps number 12 from matching a line that begins with "120".
  std::string prefix = std::to_string(number) + " ";
  do {
    for (const auto& m : messages()) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    usleep(20000);
  } while (nowMs() < deadline);
  return false;
}

RawClient::RawClient(int port, int timeoutMs) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A timeout of 2500 ms becomes 2 s and 500000 µs. It is set before connect because on Linux it
  // limits connect as well as send.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // The other methods take -1 as a closed connection, so a failed connect shows up as a send
    // that returns false or as an empty read.
    fd_ = -1;
  }
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::send(const std::string& data) {
  size_t done = 0;
  while (fd_ >= 0 && done < data.size()) {
    // One call may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection that the peer has closed could end the test process with SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

// Begins with the bytes that earlier reads left over. The end of the connection, an error and the
// timeout all return what has arrived, with no sign of which it was.
std::string RawClient::readAll(int timeoutMs) {
  std::string out = pending_;
  pending_.clear();
  int64_t deadline = nowMs() + timeoutMs;
  char buf[65536];
  while (fd_ >= 0) {
    int left = static_cast<int>(deadline - nowMs());
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Parses the collected bytes again after each read until they hold a whole response. An interim
// 1xx reply counts as a response of its own. On a timeout the result is empty, and the partial
// bytes stay in pending_.
std::string RawClient::readResponse(int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  char buf[65536];
  for (;;) {
    HttpResponse r = parseResponse(pending_);
    // A response without a length parses as complete at any point after its headers, so it is held
    // back until the peer closes.
    if (r.ok && r.error != "close-delimited") {
      std::string one = pending_.substr(0, r.consumed);
      pending_.erase(0, r.consumed);
      return one;
    }
    int left = static_cast<int>(deadline - nowMs());
    if (fd_ < 0 || left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // Close-delimited body: the whole rest is the response.
      std::string all = pending_;
      pending_.clear();
      return all;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  return "";
}

// Returns the headers with their blank line and leaves body bytes that came along in pending_, for
// instance to check a reply before its body is finished.
std::string RawClient::readHead(int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  char buf[4096];
  for (;;) {
    size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      return head;
    }
    int left = static_cast<int>(deadline - nowMs());
    if (fd_ < 0 || left <= 0) return "";
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return "";
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// Data that arrives during the wait is kept for later reads. A receive error counts as closed; a
// timeout counts as open.
bool RawClient::closedByPeer(int timeoutMs) {
  if (fd_ < 0) return true;
  int64_t deadline = nowMs() + timeoutMs;
  char buf[4096];
  while (nowMs() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline - nowMs())) <= 0) return false;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    pending_.append(buf, static_cast<size_t>(n));
  }
  return false;
}

// Names match in any case and the first one wins. A missing header and an empty one both give "";
// count tells them apart.
std::string HttpResponse::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return "";
}

int HttpResponse::count(const std::string& name) const {
  int n = 0;
  for (const auto& h : headers) n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
  return n;
}

// Sets ok only for a complete response. Incomplete and malformed text both leave it false with a
// reason in error, which lets readResponse simply try again with more bytes. On success consumed
// is the offset just after the response.
HttpResponse parseResponse(const std::string& text, bool headRequest) {
  HttpResponse r;
  size_t eol = text.find("\r\n");
  if (eol == std::string::npos) {
    r.error = "no status line";
    return r;
  }
  std::string status = text.substr(0, eol);
  // "HTTP/1.1 200" is the shortest form taken: 12 characters, the version in 0 to 7 and the code
  // in 9 to 11. Testing the length first keeps the indexes within the string.
  if (status.compare(0, 5, "HTTP/") != 0 || status.size() < 12 || status[8] != ' ' ||
      !isdigit(static_cast<unsigned char>(status[9])) || !isdigit(static_cast<unsigned char>(status[10])) ||
      !isdigit(static_cast<unsigned char>(status[11])) || (status.size() > 12 && status[12] != ' ')) {
    r.error = "bad status line: " + status;
    return r;
  }
  r.version = status.substr(0, 8);
  r.status = std::stoi(status.substr(9, 3));
  r.reason = status.size() > 13 ? status.substr(13) : "";
  size_t pos = eol + 2;
  for (;;) {
    size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) {
      r.error = "header section not terminated";
      return r;
    }
    if (e == pos) {
      pos += 2;
      break;
    }
    std::string line = text.substr(pos, e - pos);
    // Lines are split at CRLF, so a lone CR or LF remains inside a line and is refused here.
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) {
      r.error = "bare CR or LF in header line";
      return r;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || line[colon - 1] == ' ') {
      r.error = "bad header line: " + line;
      return r;
    }
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  // These replies end at the blank line even if they carry a length: a 304 with "Content-Length:
  // 500" has no body to wait for.
  bool noBody = headRequest || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  std::string te = r.header("Transfer-Encoding");
  if (noBody) {
    r.consumed = pos;
    r.ok = true;
    return r;
  }
  if (r.count("Content-Length") > 1) {
    r.error = "several Content-Length headers";
    return r;
  }
  // Tested before Content-Length, so chunked framing decides when both headers are present.
  if (!te.empty()) {
    if (strcasecmp(te.c_str(), "chunked") != 0) {
      r.error = "unknown Transfer-Encoding";
      return r;
    }
    for (;;) {
      size_t e = text.find("\r\n", pos);
      if (e == std::string::npos) {
        r.error = "chunk size line incomplete";
        return r;
      }
      // The size is hexadecimal and conversion stops at a chunk extension: "1a;x=1" gives 26.
      size_t size = strtoul(text.substr(pos, e - pos).c_str(), nullptr, 16);
      pos = e + 2;
      if (size == 0) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
          r.error = "trailer incomplete";
          return r;
        }
        pos = end + 2;
        break;
      }
      // The 2 is for the CRLF after the data. In "5\r\nhello\r\n" the data starts at 3, so 3 + 5 +
      // 2 = 10 bytes must be there.
      if (text.size() < pos + size + 2) {
        r.error = "chunk incomplete";
        return r;
      }
      r.body.append(text, pos, size);
      if (text.compare(pos + size, 2, "\r\n") != 0) {
        r.error = "chunk not followed by CRLF";
        return r;
      }
      pos += size + 2;
    }
    r.consumed = pos;
    r.ok = true;
    return r;
  }
  std::string cl = r.header("Content-Length");
  if (!cl.empty()) {
    // stoul alone would accept a sign or leading space and turn "-1" into a huge number.
    if (cl.find_first_not_of("0123456789") != std::string::npos) {
      r.error = "bad Content-Length";
      return r;
    }
    size_t n = std::stoul(cl);
    if (text.size() < pos + n) {
      r.error = "body shorter than Content-Length";
      return r;
    }
    r.body = text.substr(pos, n);
    r.consumed = pos + n;
    r.ok = true;
    return r;
  }
  // Close-delimited: the rest of the text.
  r.body = text.substr(pos);
  r.consumed = text.size();
  r.ok = true;
  // Set together with ok, so a caller can tell that the end was assumed and not stated by the
  // response.
  r.error = "close-delimited";
  return r;
}

HttpResponse getThrough(int port, const std::string& url, const std::vector<std::string>& headers) {
  std::string host = url.substr(url.find("://") + 3);
  host = host.substr(0, host.find('/'));
  std::string text = "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const std::string& h : headers) text += h + "\r\n";
  // Asks the server to close afterwards, so that a reply without a length ends without waiting for
  // the timeout.
  text += "Connection: close\r\n\r\n";
  RawClient c(port);
  c.send(text);
  return parseResponse(c.readResponse(8000));
}

}  // namespace qeltest
