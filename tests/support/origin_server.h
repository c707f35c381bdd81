// A scriptable origin server for proxy tests: it listens on a free loopback
// port, reads each request of a connection (head and body, by length or
// chunked), and answers with the steps its handler gives: bytes to send,
// pauses, a close or a reset. The steps make crafted responses possible:
// wrong framing, a head cut short, a body sent byte by byte.
//
// A raw handler (for gopher, FTP and other line protocols) instead gets the
// connection itself.
#pragma once

#include <time.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qeltest {

struct OriginRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string head;                                   // the request line and headers as received
  int connection = 0;                                 // number of the connection it came on, from 1
  std::string header(const std::string& name) const;  // first value, "" when absent
  bool has(const std::string& name) const;
};

struct OriginStep {
  enum Kind { kSend, kSleep, kClose, kReset };
  Kind kind = kSend;
  std::string data;
  int ms = 0;
  size_t times = 1;  // kSend: the data is sent this many times
};

using OriginScript = std::vector<OriginStep>;

// Step builders.
OriginStep send(std::string data);
// The data sent `times` times in a row (large bodies without holding them).
OriginStep repeat(std::string data, size_t times);
OriginStep pause(int ms);
OriginStep closeConnection();
OriginStep resetConnection();
// The HTTP date of a time ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string httpDate(time_t t);
// A whole response: status line, the headers given (each "Name: value"),
// Content-Length of the body unless a framing header is among them or
// `length` is false, then the body.
std::string httpResponse(int status, const std::vector<std::string>& headers, const std::string& body,
                         bool length = true);
// The chunked coding of a body in pieces of the given sizes (the rest as
// the last piece), with the last chunk and the empty line.
std::string chunked(const std::string& body, const std::vector<size_t>& pieces = {});
// Sends `text` in pieces: the first `at` bytes, a pause, then the rest.
OriginScript splitAt(const std::string& text, size_t at, int ms = 5);

class OriginServer {
 public:
  using Handler = std::function<OriginScript(const OriginRequest&)>;
  // A connection handler for line protocols: gets the connected socket and
  // its number; the server closes it afterwards.
  using RawHandler = std::function<void(int fd, int connection)>;

  explicit OriginServer(Handler handler);
  explicit OriginServer(RawHandler handler, bool raw);
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  int connections() const { return connections_.load(); }
  int requestCount() const;
  std::vector<OriginRequest> requests() const;
  OriginRequest last() const;
  // Stops accepting (the port then refuses connections) and ends every
  // connection.
  void stop();

 private:
  void acceptLoop();
  void serve(int fd, int number);

  Handler handler_;
  RawHandler raw_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  std::vector<OriginRequest> requests_;
};

// Reads one CR LF (or LF) ended line from a socket, without the line end;
// false at the end or after the time-out.
bool readLine(int fd, std::string* line, int timeoutMs = 5000);
// Writes all of a text to a socket.
bool writeAll(int fd, const std::string& text);

}  // namespace qeltest
