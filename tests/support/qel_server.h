// Test harness: the real qelproxy server program in a temporary server root
// on a free loopback port, and small raw-socket helpers.
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace qeltest {

// A free TCP port on 127.0.0.1 (bound and released).
int freePort();
// A free UDP port on every address (bound and released).
int freeUdpPort();
// The whole content of a file, "" when it cannot be read.
std::string readFile(const std::string& path);
// Replaces every `from` in s by `to`.
void replaceAll(std::string& s, const std::string& from, const std::string& to);
// The lines of a text, without their line ends.
std::vector<std::string> splitLines(const std::string& text);
// True when a TCP connection to 127.0.0.1:port is accepted.
bool canConnect(int port);
// A TCP socket bound to a free port of 127.0.0.1, listening with the given
// backlog when it is above 0; the port goes to *port. -1 when none could be made.
int loopbackSocket(int* port, int backlog);
// A socket bound to a free port of 127.0.0.1 that does not listen (and
// does not share its port): while it is open no other socket of any process
// can take the port, so a connection to it is refused. -1 when none could
// be made.
int reservedPort(int* port);
// Ends a child program of the test: sends sig and waits up to graceMs for it
// to exit, then kills it. A daemon can miss a stop signal that arrives just
// before it first waits for events, and a test must not hang on it. The
// wait status (as waitpid gives it), -1 when pid is not a child.
int endChild(pid_t pid, int sig, int graceMs = 5000);
// Waits up to timeoutMs for a child program to end by itself; one still
// running then is killed, so that a program that hangs fails its test
// instead of stopping the whole run. The wait status (a killed child's
// shows SIGKILL), -1 when pid is not a child.
int waitChild(pid_t pid, int timeoutMs = 120000);

// Asks `done` every 20 ms until it holds or `ms` milliseconds have passed;
// its last answer.
template <typename Fn>
bool waitFor(Fn done, int ms = 10000) {
  for (int i = 0; i < ms / 20; ++i) {
    if (done()) return true;
    usleep(20000);
  }
  return done();
}

// A temporary directory removed (with its contents) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory (creating parent directories).
  std::string write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// The lines every test server's configuration starts with: the server root
// ("@ROOT@", filled in by QelServer), the loopback host name and listener
// (HostName 127.0.0.1, BindSpecific on), the worker count (20), the error
// log (var/log/error.log), the other logs (none) and the cache switch
// (off). A test changes what it needs and appends its own lines (rules,
// settings) after text(); an empty value leaves its line out.
class BaseConfig {
 public:
  // The server root alone: every other line left to the defaults.
  static BaseConfig rootOnly();
  BaseConfig& hostName(const std::string& v) {
    hostName_ = v;
    return *this;
  }
  BaseConfig& bindSpecific(const std::string& v) {
    bindSpecific_ = v;
    return *this;
  }
  BaseConfig& maxActiveThreads(int n) {
    maxActiveThreads_ = n;
    return *this;
  }  // 0: no line
  BaseConfig& errorLog(const std::string& v) {
    errorLog_ = v;
    return *this;
  }
  BaseConfig& eventLog(const std::string& v) {
    eventLog_ = v;
    return *this;
  }
  BaseConfig& accessLog(const std::string& v) {
    accessLog_ = v;
    return *this;
  }
  BaseConfig& caching(const std::string& v) {
    caching_ = v;
    return *this;
  }
  std::string text() const;

 private:
  std::string hostName_ = "127.0.0.1";
  std::string bindSpecific_ = "on";
  int maxActiveThreads_ = 20;
  std::string errorLog_ = "var/log/error.log";
  std::string eventLog_;
  std::string accessLog_;
  std::string caching_ = "off";
};

// The rules of a forward proxy for loopback clients: every http: URL is
// proxied, for clients at 127.* only.
std::string loopbackForwardProxy();

struct ServerOptions {
  ServerOptions(std::string text = "") : config(std::move(text)) {}
  std::string config;                  // configuration text (server root and port filled in)
  std::vector<std::string> extraArgs;  // further command-line words
  bool passPort = true;                // give -p <port> on the command line
  bool waitReady = true;               // wait until the port accepts connections
  int readyTimeoutMs = 15000;
  std::vector<std::string> env;  // NAME=value pairs added to the environment
  std::string program;           // the server program (default: build/bin/qelproxy)
  int port = 0;                  // the port to listen on (0: a free one is chosen)
  // With "Caching on" and an EventLog in the configuration, ready also
  // waits (within readyTimeoutMs) until the event log says the cache is
  // ready, so that the first requests already find the cache online.
  bool waitCache = true;
};

// One running qelproxy. The configuration text may contain "@ROOT@" and
// "@PORT@", replaced by the server root and the chosen port.
class QelServer {
 public:
  explicit QelServer(const ServerOptions& options);
  ~QelServer();
  QelServer(const QelServer&) = delete;
  QelServer& operator=(const QelServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& root() const { return dir_.path(); }
  const TempDir& dir() const { return dir_; }
  // The prefix of the shared-memory names of this server's performance
  // counters (QELPROXY_SHM_PREFIX), so that no two servers share them.
  const std::string& shmPrefix() const { return shmPrefix_; }
  bool ready() const { return ready_; }
  // Sends a signal; stop() sends SIGTERM and waits for the exit status.
  void signal(int sig) const;
  int stop(int timeoutMs = 10000);
  // Waits for the process to end by itself; its exit status (or -1 on time-out).
  int waitExit(int timeoutMs);
  bool running();
  // Everything the process wrote to standard error and standard output.
  std::string stderrText() const;
  std::string stdoutText() const;
  // The text of a log the server writes, named as in its configuration
  // relative to the server root ("var/log/error.log"): the file of that
  // name and those with a date extension after it, in name order.
  std::string logText(const std::string& name) const;
  // The window messages the server program received ("number wParam lParam text").
  std::vector<std::string> messages() const;
  // Waits until a message with this number arrived; false on time-out.
  bool waitMessage(int number, int timeoutMs);

 private:
  // Whether an event log file under the server root holds the text.
  bool eventLogSays(const std::string& text) const;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
  int exitStatus_ = -1;
  std::string shmPrefix_;
};

// Path of a program in the build tree (build/bin/<name>).
std::string buildProgram(const std::string& name);

// Raw-socket client: connects to 127.0.0.1:port, sends, reads.
class RawClient {
 public:
  explicit RawClient(int port, int timeoutMs = 5000);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& data);
  // Reads until the peer closes or the time-out passes.
  std::string readAll(int timeoutMs = 5000);
  // Reads one complete HTTP response (headers, then Content-Length bytes or
  // chunks, or until close); empty on time-out.
  std::string readResponse(int timeoutMs = 5000);
  // Reads the head of one response (up to its empty line): the reply to a
  // HEAD request, which no body follows. Empty on time-out.
  std::string readHead(int timeoutMs = 5000);
  // True when the peer has closed the connection (reads EOF within the time).
  bool closedByPeer(int timeoutMs = 2000);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// A strict HTTP/1.1 response parser: one response from the start of a text.
struct HttpResponse {
  bool ok = false;    // parsed completely and strictly
  std::string error;  // why not
  std::string version;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t consumed = 0;                                // bytes of the text this response used
  std::string header(const std::string& name) const;  // first value, "" when absent
  int count(const std::string& name) const;
};
// Parses a response; `headRequest` means no body follows whatever the headers say.
HttpResponse parseResponse(const std::string& text, bool headRequest = false);
// A GET of an absolute URL through the proxy on `port` on a connection the
// request closes: the Host line from the URL, then `headers` (one line
// each, without CR LF); the parsed reply, read within 8 seconds.
HttpResponse getThrough(int port, const std::string& url, const std::vector<std::string>& headers = {});

}  // namespace qeltest
