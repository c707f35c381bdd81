// The scriptable origin server.
#include "origin_server.h"

#include "qel_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace qeltest {

namespace {

// A buffered reader over one connection.
struct Reader {
  // Borrowed: serve() closes it, not the reader.
  int fd;
  // Bytes received but not yet consumed; they may already belong to the next request.
  std::string buf;
  // Does one poll and one recv. The time-out covers this wait alone, and false stands for
  // time-out, error and end of stream alike.
  bool fill(int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[16384];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool line(std::string* out, int timeoutMs) {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        *out = buf.substr(0, nl);
        if (!out->empty() && out->back() == '\r') out->pop_back();
        buf.erase(0, nl + 1);
        return true;
      }
      if (!fill(timeoutMs)) return false;
    }
  }
  // Appends to out, so the chunks of a body add up in one string; what lies beyond n stays in buf.
  bool bytes(size_t n, std::string* out, int timeoutMs) {
    while (buf.size() < n) {
      if (!fill(timeoutMs)) return false;
    }
    out->append(buf, 0, n);
    buf.erase(0, n);
    return true;
  }
};

constexpr int kReadMs = 10000;

// Parses one request from the connection; false means it ended, stalled or had no space in its
// request line, and serve() then drops the connection.
bool readRequest(Reader& r, OriginRequest* req) {
  std::string line;
  // Empty lines before the request line are skipped and left out of head.
  do {
    if (!r.line(&line, kReadMs)) return false;
  } while (line.empty());
  req->head = line + "\r\n";
  size_t a = line.find(' ');
  size_t b = line.find(' ', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos) return false;
  req->method = line.substr(0, a);
  // For "GET /a HTTP/1.1", a is 3 and b is 6, so the target is the 2 characters from index 4.
  // Without a second space the target takes the rest and the version is empty.
  req->target = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  req->version = b == std::string::npos ? "" : line.substr(b + 1);
  for (;;) {
    if (!r.line(&line, kReadMs)) return false;
    if (line.empty()) break;
    req->head += line + "\r\n";
    size_t colon = line.find(':');
    // A line without a colon is kept as a name with an empty value.
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    req->headers.emplace_back(name, value);
  }
  std::string te = req->header("Transfer-Encoding");
  // Chunked coding is tested first, so a Content-Length beside it is ignored.
  if (strcasestr(te.c_str(), "chunked")) {
    for (;;) {
      if (!r.line(&line, kReadMs)) return false;
      // Parsing stops at the first non-hex character: "1a;x=y" gives 26. A line without a number
      // gives 0 and ends the body.
      size_t size = strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer lines are read up to the empty line and dropped, which leaves the reader at the
        // next request.
        do {
          if (!r.line(&line, kReadMs)) return false;
        } while (!line.empty());
        break;
      }
      if (!r.bytes(size, &req->body, kReadMs)) return false;
      // Consumes the line end that follows the chunk data.
      if (!r.line(&line, kReadMs)) return false;
    }
  } else if (req->has("Content-Length")) {
    size_t n = strtoul(req->header("Content-Length").c_str(), nullptr, 10);
    if (!r.bytes(n, &req->body, kReadMs)) return false;
  }
  return true;
}

}  // namespace

std::string OriginRequest::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return "";
}

// Tells a header with an empty value from an absent one, which header() cannot.
bool OriginRequest::has(const std::string& name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

OriginStep send(std::string data) { return OriginStep{OriginStep::kSend, std::move(data), 0, 1}; }
OriginStep repeat(std::string data, size_t times) { return OriginStep{OriginStep::kSend, std::move(data), 0, times}; }
OriginStep pause(int ms) { return OriginStep{OriginStep::kSleep, "", ms, 1}; }
OriginStep closeConnection() { return OriginStep{OriginStep::kClose, "", 0, 1}; }
OriginStep resetConnection() { return OriginStep{OriginStep::kReset, "", 0, 1}; }

std::string httpDate(time_t t) {
  char buf[64];
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The reason phrase is the fixed word "Status". The body goes out as given, so a caller naming
// Transfer-Encoding must pass it already coded.
std::string httpResponse(int status, const std::vector<std::string>& headers, const std::string& body, bool length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  bool framed = false;
  for (const std::string& h : headers) {
    if (strncasecmp(h.c_str(), "Content-Length:", 15) == 0 || strncasecmp(h.c_str(), "Transfer-Encoding:", 18) == 0) {
      framed = true;
    }
    out += h + "\r\n";
  }
  if (length && !framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  return out + body;
}

// For "abcdef" and pieces {2, 3} the chunks are "ab", "cde" and the remaining "f", then the zero
// chunk.
std::string chunked(const std::string& body, const std::vector<size_t>& pieces) {
  std::string out;
  size_t pos = 0;
  auto piece = [&](size_t n) {
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, pos, n);
    out += "\r\n";
    pos += n;
  };
  for (size_t n : pieces) {
    // A piece larger than what is left ends the list, and the rest becomes one chunk.
    if (pos + n > body.size()) break;
    // A zero size is skipped because it would mark the end of the body.
    if (n) piece(n);
  }
  if (pos < body.size()) piece(body.size() - pos);
  out += "0\r\n\r\n";
  return out;
}

// at may equal the text's length, but beyond it substr throws std::out_of_range.
OriginScript splitAt(const std::string& text, size_t at, int ms) {
  return {send(text.substr(0, at)), pause(ms), send(text.substr(at))};
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // The global qualifier is needed because this namespace has its own send(). MSG_NOSIGNAL turns
    // a write to a closed peer into a false return instead of a SIGPIPE.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads byte by byte so that nothing after the newline is taken from the socket. The time-out
// applies to each byte, and on false the line may hold a partial text.
bool readLine(int fd, std::string* line, int timeoutMs) {
  line->clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return false;
    if (c == '\n') {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    line->push_back(c);
  }
}

OriginServer::OriginServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = loopbackSocket(&port_, 128);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

OriginServer::OriginServer(RawHandler handler, bool) : OriginServer(Handler{}) { raw_ = std::move(handler); }

OriginServer::~OriginServer() {
  stop();
  // With the acceptor ended, no further worker can be added to workers_.
  acceptor_.join();
  // Closed only once the acceptor has ended: a number closed under it could
  // be reused by another socket of the test, which it would then accept on.
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The threads are moved out so that they are joined without lock_, which serve() takes before
    // it ends; holding it here would deadlock.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

std::string OriginServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int OriginServer::requestCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(requests_.size());
}

std::vector<OriginRequest> OriginServer::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

OriginRequest OriginServer::last() const {
  std::lock_guard<std::mutex> g(lock_);
  // Before the first request this gives an empty one, with connection 0.
  return requests_.empty() ? OriginRequest{} : requests_.back();
}

void OriginServer::stop() {
  // Only the first call acts, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) return;
  // The shutdown ends a blocked accept and refuses new connections.
  shutdown(listenFd_, SHUT_RDWR);
  std::lock_guard<std::mutex> g(lock_);
  // Shutting down wakes workers blocked on the socket, while closing remains theirs. A worker in a
  // pause step finishes that pause first.
  for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
}

void OriginServer::acceptLoop() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // These errors concern a single call or connection, so the listener goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    // Sends small steps at once instead of letting the kernel merge them, which split responses
    // depend on.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int number = ++connections_;
    std::lock_guard<std::mutex> g(lock_);
    // stop() sets the flag before taking lock_, so either it is seen here or stop() finds the
    // socket in openFds_; no connection slips between.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void OriginServer::serve(int fd, int number) {
  if (raw_) {
    raw_(fd, number);
  } else {
    // One reader serves the whole connection, so bytes buffered past one request are still there
    // for the next.
    Reader r{fd, {}};
    bool open = true;
    while (open && !stopping_) {
      OriginRequest req;
      req.connection = number;
      if (!readRequest(r, &req)) break;
      {
        std::lock_guard<std::mutex> g(lock_);
        // Recorded before the handler runs, so a client that has its answer finds the request in
        // requests(). The handler itself runs without lock_, possibly on several connection
        // threads at once.
        requests_.push_back(req);
      }
      for (const OriginStep& step : handler_(req)) {
        if (step.kind == OriginStep::kSend) {
          for (size_t i = 0; open && i < step.times; ++i) {
            if (!writeAll(fd, step.data)) open = false;
          }
        } else if (step.kind == OriginStep::kSleep) {
          std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
        } else if (step.kind == OriginStep::kClose) {
          open = false;
        } else {
          // Lingering with a zero time makes the close at the end send a reset and discard unsent
          // data.
          linger l{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          open = false;
        }
        if (!open) break;
      }
    }
  }
  // Removal and close share one lock hold, so stop() cannot shut down a descriptor number that has
  // been closed and reused.
  std::lock_guard<std::mutex> g(lock_);
  for (size_t i = 0; i < openFds_.size(); ++i) {
    if (openFds_[i] == fd) {
      openFds_.erase(openFds_.begin() + static_cast<long>(i));
      break;
    }
  }
  ::close(fd);
}

}  // namespace qeltest
