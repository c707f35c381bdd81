// Connections, requests and the read loop of the cache agent.
#include "server/cacheagent/agent_net.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/socket.h"
#include "corvlib/url.h"
#include "server/cacheagent/agent_config.h"
#include "server/cacheagent/agent_log.h"
#include "server/cacheagent/agent_url.h"
#include "server/cacheagent/response_parser.h"

namespace {

// Fetches one URL at a time over a TCP connection that stays open between fetches. A fetch drops a
// connection that has gone unused too long, connects if none is left, builds and writes the
// request, then feeds the incoming bytes to the parser until the parser is done, the peer closes,
// or a wait or read fails. A null socket means not connected. Socket and request text are kept in
// the object without a lock, so one object serves one thread at a time.
constexpr int kReadSize = 4096;

// The request target as one word of the request line: a remote page
// cannot end the line or add header lines to it.
std::string onTheLine(const std::string& target) {
  // Room for the case where each byte becomes a three-character escape such as "%20", plus a
  // terminator: a 10-byte target gets 31 bytes. The resize then cuts the string to the length
  // really written.
  std::string out(target.size() * 3 + 1, '\0');
  out.resize(HTUrl_encodeTarget(target.c_str(), out.data()));
  return out;
}

bool fitsAHeader(const std::string& value) {
  // Unsigned matters here: as signed values, bytes from 0x80 up would be negative, compare below
  // the blank and be refused.
  for (unsigned char c : value) {
    if (c < ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

CANet::CANet(const char* text) : addressText(text ? text : ""), lthd(HTThreadCtx_current()) {
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  // Set before the text is parsed, so that a port named in the text replaces it.
  address.sin_port = htons(static_cast<uint16_t>(caConfig().port));
  // A bad address is only remembered here; connect() reports it with -1 on each call.
  addressValid_ = HTParseInet(&address, addressText.c_str()) >= 0;
}

CANet::~CANet() { close(); }

void CANet::close() {
  // Makes repeated calls harmless, which the destructor and the failure paths rely on.
  if (!socket) return;
  HTSocket_close(socket, __FILE__, __LINE__, lthd);
  socket = nullptr;
}

int CANet::connect() {
  if (!addressValid_) {
    CATrace("Net......... address is not valid:  %s\n", addressText.c_str());
    return -1;
  }
  // A kept connection that the proxy has closed in the meantime (its own
  // keep-alive limit) would take the request and lose the response: it
  // is readable while no request is outstanding, so it is dropped here.
  if (socket && HTSocket_waitReadable(socket, 0, lthd) != 0) close();
  if (socket) return 0;
  socket = HTSocket_create(AF_INET, SOCK_STREAM, IPPROTO_TCP, "QTRWCANE " __FILE__, __LINE__, lthd);
  if (!socket) {
    CATrace("Net......... could not create a new socket.\n");
    return -1;
  }
  const int on = 1;
  HTSocket_setOption(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on, lthd);
  if (HTSocket_connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address, lthd) < 0) {
    // Saved first, because close() may change errno before the trace line prints it.
    const int error = errno;
    close();
    CATrace("Net......... could not connect to partner; errno=%d.\n", error);
    return -1;
  }
  return 0;
}

int CANet::buildRequest(CAURL* url) {
  const CAConfig& c = caConfig();
  std::string target;
  // Only the path goes into the request line here; the host then travels in the Host header alone.
  if (c.transparentProxy) {
    target = url->pathText();
  } else if (!c.servicePrefix.empty()) {
    // One "/" between the prefix and the URL.
    const std::string text = url->text();
    const bool prefixSlash = c.servicePrefix.back() == '/';
    const bool textSlash = !text.empty() && text[0] == '/';
    target = c.servicePrefix + (prefixSlash && textSlash     ? text.substr(1)
                                : !prefixSlash && !textSlash ? "/" + text
                                                             : text);
  } else {
    target = url->text();
  }
  // The URL's own host comes first, then the configured proxy name, then this machine's name, so a
  // URL that is only a path still gets a Host header.
  const std::string host = !url->host.empty() ? url->host : !c.proxyName.empty() ? c.proxyName : HTHostName();
  if (!fitsAHeader(host)) {
    CATrace("Request..... not built: the host \"%s\" holds a control character.\n", url->host.c_str());
    // Keeps requestText() from returning the request of the previous URL.
    request.clear();
    return -1;
  }
  request = "GET " + onTheLine(target) + " " + c.httpVersion + "\r\n";
  request += "Accept: text/html, */*; q=0.10\r\n";
  request += "User-Agent: Mozilla/4.0 (emulation; ZPW BUG)\r\n";
  request += "Host: " + host + "\r\n";
  static const char* const kStress[] = {
      nullptr,
      "Cache-Control: min-fresh=90\r\n",
      "Cache-Control: max-stale=360\r\n",
      "",
      "",
      "Cache-Control: max-age=0\r\n",
      "Cache-Control: max-age=0\r\n",
      "Cache-Control: only-if-cached\r\n",
      "Cache-Control: ZPW-BUG\r\n",
  };
  // The index runs from 1 to 8 and so passes over the null entry at 0, which must not be appended
  // to a string. The two empty entries send no Cache-Control line, and max-age=0 is listed twice,
  // which doubles its share.
  request += c.stressMode ? kStress[rand() % 8 + 1] : "Cache-Control: max-age=0\r\n";
  request += "Connection: Keep-alive\r\n\r\n";
  CATrace("Request..... built: %s\n", request.c_str());
  return static_cast<int>(request.size());
}

long CANet::send(int length) {
  long n = HTSocket_writeAll(socket, request.data(), static_cast<size_t>(length));
  if (n >= 0) return n;
  // The socket must be dropped first, since connect() returns at once while it holds a usable one.
  // The single retry sends the whole request again from its first byte.
  close();
  CATrace("Net......... Unable to write, retrying. . .\n");
  if (connect() < 0) return -1;
  n = HTSocket_writeAll(socket, request.data(), static_cast<size_t>(length));
  if (n < 0) {
    CATrace("Net......... could not send request; errno=%d.\n", errno);
    close();
  }
  return n;
}

int CANet::readResponse(CAParser* parser) {
  int done = 0, closeIt = 0;
  // Milliseconds, from a setting in seconds: 30 becomes 30000. The limit starts anew with each
  // wait, so a long response may take longer in total.
  const int waitMs = caConfig().readTimeout * 1000;
  char buffer[kReadSize + 1];
  for (;;) {
    // Only 0 counts as a timeout. Any other result goes on to the read, which tells data, end and
    // error apart.
    if (HTSocket_waitReadable(socket, waitMs, lthd) == 0) {
      CATrace("Net.. Cache agent time out!\n");
      // The rest of a response cut short must not be read as the next one.
      closeIt = 1;
      break;
    }
    const long n = HTSocket_read(socket, buffer, kReadSize);
    if (n == 0) {
      closeIt = 1;  // the peer closed: the connection cannot be reused
      break;
    }
    if (n < 0) {
      CATrace("Net.. cache agent error reading from socket; errno=%d, status=%ld.\n", errno, n);
      // Non-zero makes fetch() close the socket, just as closeIt does.
      return 1;
    }
    CATrace("Cache Agent read %ld bytes from socket %d.\n", n, socket->fd);
    // The parser works on this buffer in place and must copy what it needs later, because the next
    // read overwrites it.
    parser->consume(buffer, static_cast<int>(n), &done, &closeIt);
    if (done) {
      CATrace("Net.. stop reading the socket.\n");
      break;
    }
  }
  if (closeIt) CATrace("Net.. the socket will be closed.\n");
  return closeIt;
}

int CANet::fetch(CAURL* url, CAParser* parser) {
  const int64_t now = HTTime_now();
  // 0 stands for no fetch so far; the first call then counts as no idle time.
  if (lastUse == 0) lastUse = now;
  // Measured from the start of the previous fetch, not its end. With a limit of 10, a fetch begun
  // 10 later keeps the connection and one begun 11 later reconnects.
  if (now - lastUse > caConfig().persistTimeout) close();
  lastUse = now;
  if (connect() < 0) return -1;
  const int length = buildRequest(url);
  // Nothing was written yet, so the connection stays open for the next URL.
  if (length < 0) return -1;
  const std::string text = url->text();
  CATrace("Net......... requesting \"%s\".\n", text.c_str());
  if (caConfig().debugGetUrl) fprintf(stderr, "Net......... requesting \"%s\".\n", text.c_str());
  if (send(length) != length) return -1;
  if (readResponse(parser)) {
    close();
    CATrace("Net......... cache agent closed the socket.\n");
  }
  return 0;
}
