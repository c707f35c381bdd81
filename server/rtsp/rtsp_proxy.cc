// The RTSP redirector: its set-up and state, the popularity table, the
// message framing and request fields, and the replies.
#include "server/rtsp/rtsp_proxy.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "corvlib/socket.h"
#include "corvlib/trace.h"
#include "server/auth/connect_target.h"

namespace {

// RT_answer takes one framed message apart and answers a DESCRIBE with a redirect, an OPTIONS with
// bytes fetched from the URL's host, and other methods with an error status. The redirect target
// comes from RT_lookupURL, which counts the URL in a fixed hash table and, at the threshold, ties
// its entry to a server from g_servers. Set-up moves g_state from none to ready to running, and
// the setters work only in the middle state. Two mutexes guard the table and the server list;
// where both are needed, the table lock is taken first.
constexpr HTTraceComponent kTrace = HT_TRACE_RTSP;

constexpr int kStateNone = 0;
constexpr int kStateReady = 5;
constexpr int kStateRunning = 17;

constexpr int kMaxServers = 64;
constexpr int kMaxAliases = 10;
constexpr int kTableSize = 8192;
// Must stay kTableSize - 1, that is 8191, so that a masked hash is a valid index into RT_URLTable.
constexpr uint32_t kBucketMask = 0x1fff;
constexpr int kDefaultPort = 554;
// The relayed answer is one block of at most this many bytes.
constexpr size_t kRelayBlock = 1023;

constexpr const char* kProtocol = "RTSP/1.0";
constexpr const char* kServerText = "Talvex Quillon Components Larkspan RTSP Redirector 0.1";

// Allocated with calloc and released by freeServer, so it has to stay a plain struct. It owns host
// and each alias as separate malloc blocks.
struct RT_ProxyServer {
  int port;
  time_t lastAssigned;
  char* host;
  char* aliases[kMaxAliases];
};

// Entry flags.
constexpr uint16_t kNeverUsed = 1;
constexpr uint16_t kInUse = 2;
// The server field of an entry means something only while this flag is set.
constexpr uint16_t kAssigned = 4;
constexpr uint16_t kTakenOver = 16;

// One slot per bucket with no chaining: URLs that fall into the same bucket share the entry, and
// key tells which of them used it last.
struct RT_URLEntry {
  uint32_t key;
  uint8_t count;  // counts modulo 256
  uint8_t server;
  uint16_t flags;
};

std::atomic<int> g_state{kStateNone};
// Never take g_tableLock while holding this one: RT_lookupURL nests them the other way round, and
// the opposite order could deadlock.
std::mutex g_serverLock;  // servers, count, round robin, threshold
std::mutex g_tableLock;   // the URL table and its size
// The first g_serverCount slots are filled, and the array owns the records in them.
RT_ProxyServer* g_servers[kMaxServers];
int g_serverCount = 0;
int g_nextServer = 0;
int g_threshold = 0;
int g_tableSize = kTableSize;
RT_URLEntry RT_URLTable[kTableSize];

// The reason phrases the redirector knows, indexed by status code.
struct StatusTable {
  // Codes without a row stay null, which RT_statusReason passes on as "unknown".
  const char* reason[600] = {};
  StatusTable() {
    static const struct {
      int code;
      const char* reason;
    } kRows[] = {
        {100, "Continue"},
        {200, "OK"},
        {201, "Created"},
        {250, "Low on Storage Space"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Moved Temporarily"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Time-out"},
        {409, "Unknown Error"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Large"},
        {415, "Unsupported Media Type"},
        {451, "Parameter Not Understood"},
        {452, "Conference Not Found"},
        {453, "Not Enough Bandwidth"},
        {454, "Session Not Found"},
        {455, "Method Not Valid in this State"},
        {456, "Header Field Not Valid For Resource"},
        {457, "Invalid Range"},
        {458, "Parameter Is Read-Only"},
        {459, "Aggregate Option Not Allowed"},
        {460, "Only Aggregate Option Allowed"},
        {461, "Unsupported Transport"},
        {462, "Destination Unreachable"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Time-out"},
        {505, "RTSP Version not supported"},
        {551, "Option Not Supported"},
    };
    // The index is not checked here, so each code in kRows must be below 600.
    for (const auto& row : kRows) reason[row.code] = row.reason;
  }
};
const StatusTable RT_StatusTable;

char* copyText(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

// Takes a half-built record too: calloc left the unset pointers null, and free ignores null.
void freeServer(RT_ProxyServer* s) {
  if (!s) return;
  free(s->host);
  for (char* alias : s->aliases) free(alias);
  free(s);
}

// Gate for the set-up calls: true, with a trace, in any state but ready, so the caller gives up
// before touching shared data.
bool wrongTime(const char* what) {
  if (g_state.load() == kStateReady) return false;
  HTTRACE(kTrace, "RTSP.......%s WRONG TIME\n", what);
  return true;
}

// Scrambles the three words in place. Each step uses the results of the one before and relies on
// unsigned wrap-around, so neither the order nor the types can change without changing the hashes.
void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b, a -= c, a ^= c >> 13;
  b -= c, b -= a, b ^= a << 8;
  c -= a, c -= b, c ^= b >> 13;
  a -= b, a -= c, a ^= c >> 12;
  b -= c, b -= a, b ^= a << 16;
  c -= a, c -= b, c ^= b >> 5;
  a -= b, a -= c, a ^= c >> 3;
  b -= c, b -= a, b ^= a << 10;
  c -= a, c -= b, c ^= b >> 15;
}

// The next server in round-robin order; the caller holds the table lock,
// this takes the server lock inside it.
int nextServer() {
  std::lock_guard<std::mutex> g(g_serverLock);
  // Besides reporting an empty list, this keeps the modulo below from dividing by zero. With three
  // servers the calls return 0, 1, 2, 0 and so on.
  if (g_serverCount == 0) return -1;
  int index = g_nextServer;
  g_nextServer = (index + 1) % g_serverCount;
  g_servers[index]->lastAssigned = time(nullptr);
  return index;
}

// A control character (or DEL) anywhere in the text; a CSeq may hold tabs.
bool hasControl(std::string_view text, bool tabs) {
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and pass for
  // control characters.
  for (unsigned char c : text) {
    if ((c < 0x20 && !(tabs && c == '\t')) || c == 0x7f) return true;
  }
  return false;
}

// Case-insensitive search.
size_t findNoCase(std::string_view text, std::string_view what, size_t from = 0) {
  if (what.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + what.size() <= text.size(); ++i) {
    // The loop bound leaves at least what.size() bytes from i, so the comparison stays inside
    // text, which need not be NUL-terminated.
    if (strncasecmp(text.data() + i, what.data(), what.size()) == 0) return i;
  }
  return std::string_view::npos;
}

// The Content-Length of a message head, 0 without one, -1 when it is not a
// number.
long contentLength(std::string_view head) {
  size_t at = 0;
  // The leading line feed ties the match to the start of a line, so "X-Content-Length" is not
  // taken for this header.
  while ((at = findNoCase(head, "\nContent-Length", at)) != std::string_view::npos) {
    at += 15;
    size_t p = at;
    while (p < head.size() && (head[p] == ' ' || head[p] == '\t')) ++p;
    // Another header that merely begins with the same letters, such as "Content-Length-Hint:",
    // ends up here and the search goes on behind it.
    if (p >= head.size() || head[p] != ':') continue;
    ++p;
    while (p < head.size() && (head[p] == ' ' || head[p] == '\t')) ++p;
    long n = 0;
    size_t digits = 0;
    while (p < head.size() && head[p] >= '0' && head[p] <= '9') {
      // Stops before n can overflow. For "99999" n is 9999 when the fifth digit is reached, so
      // 4097 is returned, which RT_nextMessage rejects as too long.
      if (n > RT_MESSAGE_MAX) return RT_MESSAGE_MAX + 1;
      n = n * 10 + (head[p++] - '0');
      ++digits;
    }
    return digits ? n : -1;
  }
  return 0;
}

// asctime_r ends its text with a line feed, which is stripped because the replies add their own CR
// LF. On failure the text is empty and the Date header goes out without a value.
std::string localDate() {
  time_t now = time(nullptr);
  struct tm t;
  char text[64];
  if (!localtime_r(&now, &t) || !asctime_r(&t, text)) return "";
  std::string date(text);
  while (!date.empty() && (date.back() == '\n' || date.back() == '\r')) date.pop_back();
  return date;
}

// Folds the byte count into 0 or -1; a short write counts as failure.
int writeReply(HTSocket* client, const char* text, int length) {
  if (!client || length <= 0) return -1;
  return HTSocket_writeAll(client, text, static_cast<size_t>(length)) == length ? 0 : -1;
}

// Waits until the descriptor is ready for the events: 1 ready, 0 time-out,
// -1 error.
int waitFor(int fd, short events, int timeoutMs) {
  // A negative time-out makes poll wait without limit. An error or hang-up on the descriptor also
  // counts as ready, so callers learn the real outcome from SO_ERROR or recv.
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? 1 : r;
  }
}

// A connect bounded by the time-out; 0 connected, -1 failure.
int connectBounded(HTSocket* s, const sockaddr_storage* address, int timeoutMs) {
  const socklen_t length = address->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int flags = fcntl(s->fd, F_GETFL);
  // Non-blocking mode makes connect return at once with EINPROGRESS, so that the wait happens in
  // poll, where it can be bounded.
  fcntl(s->fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(s->fd, reinterpret_cast<const sockaddr*>(address), length);
  int e = rc == 0 ? 0 : errno;
  // A connect interrupted by a signal carries on in the background, so EINTR is waited for just
  // like EINPROGRESS.
  if (e == EINPROGRESS || e == EINTR) {
    if (waitFor(s->fd, POLLOUT, timeoutMs) <= 0) {
      e = ETIMEDOUT;
    } else {
      // A writable socket only says that the attempt has ended. SO_ERROR tells how, and sets e to
      // 0 when the connection stands.
      socklen_t len = sizeof e;
      if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    }
  }
  // The old flags come back on success and failure alike, since the caller goes on to write and
  // read with the socket in its original mode.
  fcntl(s->fd, F_SETFL, flags);
  return e == 0 ? 0 : -1;
}

// Splits a relay target "host[:port]" (a bracketed IPv6 literal allowed);
// without a port the port is 554.
bool splitTarget(std::string_view target, std::string* host, unsigned* port) {
  *port = kDefaultPort;
  std::string_view portText;
  // "[::1]:8554" gives the host "::1" and port 8554. After the bracket only a colon with a port
  // may follow.
  if (!target.empty() && target.front() == '[') {
    size_t close = target.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(target.substr(1, close - 1));
    std::string_view rest = target.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
  } else {
    // The last colon separates the port, so "cam:8554" splits into "cam" and 8554. An IPv6 literal
    // therefore needs its brackets here.
    size_t colon = target.rfind(':');
    *host = std::string(target.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = target.substr(colon + 1);
      if (portText.empty()) return false;
    }
  }
  if (host->empty()) return false;
  if (!portText.empty()) {
    unsigned n = 0;
    for (char c : portText) {
      // Checking n before the multiplication keeps it at 655359 or less, so a long run of digits
      // cannot wrap round to a valid port.
      if (c < '0' || c > '9' || n > 65535) return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return false;
    *port = n;
  }
  return true;
}

// RT_lookupURL counts the request as a side effect, so it must be called just once per DESCRIBE.
// The path is kept whichever host is chosen.
void describe(HTSocket* client, const char* url, const char* cseq, LTHD* lthd) {
  const char* path = RT_relativePart(url);
  const char* server = RT_lookupURL(url);
  std::string host;
  if (server) {
    host = server;
  } else {
    size_t length = 0;
    const char* h = RT_hostOf(url, &length);
    // The host text runs on into the rest of the URL, so it is copied by length.
    host.assign(h, length);
  }
  ReplyToReq(client, cseq, host.c_str(), path, lthd);
}

void relayOptions(HTSocket* client, const char* message, size_t length, const char* url, const char* cseq,
                  int timeoutMs, LTHD* lthd) {
  size_t targetLength = 0;
  const char* targetText = RT_hostOf(url, &targetLength);
  const std::string target(targetText, targetLength);
  std::string host;
  unsigned port = 0;
  sockaddr_storage address{};
  // A target that cannot be split and a name that cannot be resolved get the same 462 answer.
  if (!splitTarget(target, &host, &port) || HTTunnel_resolve(host.c_str(), port, &address) != 0) {
    HTTRACE(kTrace, "HTParseInet failed\n");
    RT_replyStatus(client, 462, cseq, lthd);
    return;
  }
  // The relay reaches no address a CONNECT tunnel may not reach.
  if (HTTunnel_isForbidden(&address)) {
    HTTRACE(kTrace, "RTSP....... relay to %s refused.\n", target.c_str());
    RT_replyStatus(client, 403, cseq, lthd);
    return;
  }
  HTSocket* origin = HTSocket_create(address.ss_family, SOCK_STREAM, IPPROTO_TCP, __FILE__, __LINE__, lthd);
  if (!origin) {
    HTTRACE(kTrace, "Socket creation failed\n");
    return;
  }
  bool failed = false;
  // Connects to the very address that passed the check above. Resolving the name again here could
  // yield a different, unchecked one.
  if (connectBounded(origin, &address, timeoutMs) != 0) {
    HTTRACE(kTrace, "Couldnt connect to origin server %s\n", target.c_str());
    failed = true;
  } else if (HTSocket_writeAll(origin, message, length) != static_cast<long>(length)) {
    HTTRACE(kTrace, "Couldnt write to origin server %s\n", target.c_str());
    failed = true;
  }
  // Both failures share this exit, which answers the client and then releases the socket.
  if (failed) {
    RT_replyStatus(client, 462, cseq, lthd);
    HTSocket_shutdown(origin, SHUT_RDWR);
    HTSocket_close(origin, __FILE__, __LINE__, lthd);
    return;
  }
  char block[kRelayBlock];
  // One recv, so only what has arrived by then is passed on. A time-out gives 0, and then nothing
  // is written to the client.
  long got = waitFor(origin->fd, POLLIN, timeoutMs) > 0 ? recv(origin->fd, block, sizeof block, 0) : 0;
  HTSocket_close(origin, __FILE__, __LINE__, lthd);
  if (got <= 0 || writeReply(client, block, static_cast<int>(got)) != 0) {
    HTTRACE(kTrace, "Could not write to the client\n");
  }
}

}  // namespace

extern "C" int RT_ProxyInit(void) {
  if (g_state.load() != kStateNone) {
    HTTRACE(kTrace, "RTSP.......RT_ProxyInit WRONG TIME\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(g_tableLock);
    // Setting kNeverUsed lets RT_lookupURL claim the entry on first use instead of comparing
    // against a key of 0.
    for (RT_URLEntry& e : RT_URLTable) e = RT_URLEntry{0, 0, 0, kNeverUsed};
    g_tableSize = kTableSize;
  }
  {
    std::lock_guard<std::mutex> g(g_serverLock);
    for (RT_ProxyServer*& s : g_servers) s = nullptr;
    g_serverCount = 0;
    g_nextServer = 0;
    g_threshold = 0;
  }
  // Stored last, so a thread that sees the ready state also sees the cleared tables.
  g_state.store(kStateReady);
  return 0;
}

// The record is built without the lock and published under it. From then on g_servers owns it; on
// failure it is freed here.
extern "C" int RT_AddProxy(const char* host, int port, const char** aliases) {
  if (wrongTime("RT_AddProxy") || !host) return -1;
  auto* s = static_cast<RT_ProxyServer*>(calloc(1, sizeof(RT_ProxyServer)));
  if (!s || !(s->host = copyText(host))) {
    freeServer(s);
    return -1;
  }
  s->port = port;
  // The list must end with a null pointer even when it holds ten names, because the end is looked
  // for before the limit is tested.
  for (int i = 0; aliases && aliases[i] && i < kMaxAliases; ++i) s->aliases[i] = copyText(aliases[i]);
  std::lock_guard<std::mutex> g(g_serverLock);
  if (g_serverCount >= kMaxServers) {
    HTTRACE(kTrace, "RTSP.......RT_AddProxy Max-ed out!\n");
    freeServer(s);
    return -1;
  }
  g_servers[g_serverCount++] = s;
  return 0;
}

extern "C" int RT_ProxySetThreshold(int threshold) {
  if (wrongTime("RT_ProxySetThreshold")) return -1;
  // Entry counts are 8 bits wide, so a threshold above 255 could never be reached.
  if (threshold < 0 || threshold > 255) {
    HTTRACE(kTrace, "RTSP.......RT_ProxySetThreshold Bad value\n");
    return -1;
  }
  std::lock_guard<std::mutex> g(g_serverLock);
  g_threshold = threshold;
  return 0;
}

extern "C" int RT_ProxySetURLTableSize(int size) {
  if (wrongTime("RT_ProxySetURLTableSize")) return -1;
  // The table and kBucketMask are fixed at compile time, so no other size could be honoured.
  if (size != kTableSize) {
    HTTRACE(kTrace, "RTSP.......RT_ProxySetURLTableSize Bad Value\n");
    return -1;
  }
  std::lock_guard<std::mutex> g(g_tableLock);
  g_tableSize = size;
  return 0;
}

extern "C" int RT_ProxyRun(void) {
  int state = g_state.load();
  // Starting twice is harmless and reports success.
  if (state == kStateRunning) return 0;
  if (state != kStateReady) {
    HTTRACE(kTrace, "RTSP.......RT_ProxyRun WRONG-TIME!\n");
    return -1;
  }
  std::lock_guard<std::mutex> g(g_serverLock);
  // The state stays ready, so a server can still be added and the call repeated.
  if (g_serverCount == 0) return -1;
  g_state.store(kStateRunning);
  return 0;
}

int RT_isRunning(void) { return g_state.load() == kStateRunning ? 1 : 0; }

uint32_t RT_hashString(const char* text, uint32_t start) {
  uint32_t w[3] = {0x9e3779b9u, 0x9e3779b9u, start};
  int filled = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p) {
    // A full block is mixed only when another byte follows. A text of 12 bytes or fewer, even an
    // empty one, thus gets just the final mix.
    if (filled == 12) {
      mix(w[0], w[1], w[2]);
      filled = 0;
    }
    // Packs bytes low end first: the fifth byte, with filled at 4, goes into the lowest bits of
    // w[1].
    w[filled / 4] += static_cast<uint32_t>(*p) << (8 * (filled % 4));
    ++filled;
  }
  mix(w[0], w[1], w[2]);
  return w[2];
}

const char* RT_lookupURL(const char* url) {
  if (!url || g_state.load() != kStateRunning) return nullptr;
  const uint32_t length = static_cast<uint32_t>(strlen(url));
  const char* colon = strchr(url, ':');
  const uint32_t bucket = RT_hashString(url, length) & kBucketMask;
  const uint32_t key = RT_hashString(colon ? colon + 1 : url, length);
  std::lock_guard<std::mutex> g(g_tableLock);
  RT_URLEntry& e = RT_URLTable[bucket];
  if (e.flags & kNeverUsed) {
    e.count = 0;
    e.key = key;
    e.flags = kInUse;
  }
  if (e.key != key) {
    e.flags |= kTakenOver;
    e.key = key;
  }
  e.count = static_cast<uint8_t>(e.count + 1);
  int threshold;
  {
    // The inner scope releases the lock before nextServer takes it again; std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> s(g_serverLock);
    threshold = g_threshold;
  }
  // With a threshold of 3 the first two requests return null and the third binds a server. A
  // threshold of 0 binds on the first.
  if (e.count < threshold) return nullptr;
  if (!(e.flags & kAssigned)) {
    int index = nextServer();
    if (index < 0) return nullptr;
    e.server = static_cast<uint8_t>(index);
    e.flags |= kAssigned;
  }
  // Servers are only added before the redirector runs, so the record stays.
  return g_servers[e.server] ? g_servers[e.server]->host : nullptr;
}

const char* RT_statusReason(int code) {
  if (code < 0 || code >= static_cast<int>(sizeof RT_StatusTable.reason / sizeof RT_StatusTable.reason[0])) {
    return nullptr;
  }
  return RT_StatusTable.reason[code];
}

int RT_nextMessage(const char* data, size_t length, size_t* messageLength, size_t* headLength) {
  *messageLength = *headLength = 0;
  std::string_view view(data, length);
  size_t end = view.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > RT_MESSAGE_MAX) {
    // A head ending past the limit implies at least that many bytes are buffered, so it is
    // reported as too long as well.
    return length >= RT_MESSAGE_MAX ? RT_FRAME_TOOLONG : RT_FRAME_MORE;
  }
  const size_t head = end + 4;
  long body = contentLength(view.substr(0, head));
  // The negative case comes first, since a cast of -1 to size_t would become a huge number.
  if (body < 0 || head + static_cast<size_t>(body) > RT_MESSAGE_MAX) return RT_FRAME_TOOLONG;
  *headLength = head;
  // With a head of 100 bytes, a body of 20 and 110 buffered, the head length is already set but
  // more is asked for. From 120 on the message is whole, and bytes behind it belong to the next
  // one.
  if (length < head + static_cast<size_t>(body)) return RT_FRAME_MORE;
  *messageLength = head + static_cast<size_t>(body);
  return RT_FRAME_WHOLE;
}

int RTSP_ReadReq(const char* message, size_t length, char* url, char* cseq) {
  // Both results start empty and are filled only after all the checks, so a failed call leaves no
  // partial values.
  url[0] = cseq[0] = '\0';
  const std::string_view text(message, length);
  size_t start = text.find("rtsp:");
  if (start == std::string_view::npos || start == 0) start = text.find("RTSP:");
  size_t end = std::string_view::npos;
  if (start != std::string_view::npos) {
    size_t lower = text.find(" rtsp/", start), upper = text.find(" RTSP/", start);
    // npos is the largest size_t, so the smaller value is the match that exists, or the earlier of
    // two.
    end = lower < upper ? lower : upper;
  }
  if (start == std::string_view::npos || end == std::string_view::npos) {
    HTTRACE(kTrace, "RTSP_ReadReq: Could not figure out URL location!\n");
    return -1;
  }
  const std::string_view u = text.substr(start, end - start);
  if (u.size() > RT_FIELD_MAX) {
    HTTRACE(kTrace, "RTSP_ReadReq: %d bytes too long for URL\n", static_cast<int>(u.size() - RT_FIELD_MAX));
    return -1;
  }
  // The search starts behind the URL, so a "CSeq" inside the URL is not mistaken for the header.
  size_t name = text.find("CSeq", end);
  if (name == std::string_view::npos) {
    HTTRACE(kTrace, "Could not find header %s\n", "CSeq");
    return -1;
  }
  size_t colon = text.find(':', name);
  if (colon == std::string_view::npos) {
    HTTRACE(kTrace, "Could not find value for header %s\n", "CSeq");
    return -1;
  }
  size_t valueEnd = text.find('\r', colon);
  if (valueEnd == std::string_view::npos) valueEnd = text.find('\n', colon);
  if (valueEnd == std::string_view::npos) {
    HTTRACE(kTrace, "RTSP_ReadReq: Could not figure out CSeq location!\n");
    return -1;
  }
  // The blank after the colon stays in the value, and the replies print "CSeq:" without one: " 7"
  // comes back as "CSeq: 7".
  const std::string_view c = text.substr(colon + 1, valueEnd - colon - 1);
  if (c.size() > RT_FIELD_MAX) {
    HTTRACE(kTrace, "RTSP_ReadReq: %d bytes too long for CSeq\n", static_cast<int>(c.size() - RT_FIELD_MAX));
    return -1;
  }
  // The fields are written into the reply as they came: a line end or
  // other control character in them makes the request malformed.
  if (hasControl(u, false) || hasControl(c, true)) {
    HTTRACE(kTrace, "RTSP_ReadReq: control characters in the URL or CSeq\n");
    return -1;
  }
  memcpy(url, u.data(), u.size());
  url[u.size()] = '\0';
  memcpy(cseq, c.data(), c.size());
  cseq[c.size()] = '\0';
  return 0;
}

const char* RT_relativePart(const char* url) {
  const char* host = strstr(url, "rtsp://");
  if (!host) host = strstr(url, "RTSP://");
  const char* slash = host ? strchr(host + 7, '/') : nullptr;
  if (!slash) {
    HTTRACE(kTrace, "RTSP: could not find relative part in:%s\n", url);
    return "/";
  }
  return slash;
}

const char* RT_hostOf(const char* url, size_t* hostLength) {
  const size_t length = strlen(url);
  // A URL shorter than the scheme prefix yields an empty host at its terminator instead of a
  // pointer past it.
  const char* host = url + (length < 7 ? length : 7);
  size_t n = strcspn(host, "/\r\n");
  *hostLength = n;
  return host;
}

int ReplyToReq(HTSocket* client, const char* cseq, const char* host, const char* path, LTHD*) {
  char reply[RT_MESSAGE_MAX];
  const std::string date = localDate();
  int n = snprintf(reply, sizeof reply, "%s %s %s\r\n%s:%s\r\n%s: rtsp://%s%s\r\n%s: %s\r\n%s: %s\r\n\r\n", kProtocol,
                   "305", RT_statusReason(305), "CSeq", cseq, "Location", host, path, "Date", date.c_str(), "Server",
                   kServerText);
  // snprintf returns the length it needed. A reply that was cut would lack its closing empty line,
  // so it is not sent at all.
  if (n < 0 || n >= static_cast<int>(sizeof reply)) {
    HTTRACE(kTrace, "RTSP....... reply to %s%s does not fit.\n", host, path);
    return -1;
  }
  return writeReply(client, reply, n);
}

int RT_replyStatus(HTSocket* client, int code, const char* cseq, LTHD*) {
  char reply[RT_MESSAGE_MAX];
  const char* reason = RT_statusReason(code);
  const std::string date = localDate();
  int n = snprintf(reply, sizeof reply, "%s %d %s\r\n%s:%s\r\n%s: %s\r\n%s: %s\r\n\r\n", kProtocol, code,
                   reason ? reason : "", "CSeq", cseq, "Date", date.c_str(), "Server", kServerText);
  if (n < 0 || n >= static_cast<int>(sizeof reply)) return -1;
  return writeReply(client, reply, n);
}

void RT_answer(HTSocket* client, const char* message, size_t length, int timeoutMs, LTHD* lthd) {
  char url[RT_FIELD_MAX + 1], cseq[RT_FIELD_MAX + 1];
  const char first = length > 0 ? message[0] : '\0';
  // Without a usable CSeq no reply could be matched to the request, so nothing is sent.
  if (RTSP_ReadReq(message, length, url, cseq) != 0) return;
  // The first letter is enough to tell the standard methods apart: only DESCRIBE starts with D and
  // only OPTIONS with O.
  if (first == 'D' || first == 'd') {
    describe(client, url, cseq, lthd);
  } else if (first == 'O' || first == 'o') {
    relayOptions(client, message, length, url, cseq, timeoutMs, lthd);
  } else {
    // Measures the method name for the trace, at most 32 bytes, as the message is not
    // NUL-terminated.
    size_t method = 0;
    while (method < length && method < 32 && message[method] > ' ') ++method;
    HTTRACE(kTrace, "RTSP....... %.*s is not implemented.\n", static_cast<int>(method), message);
    RT_replyStatus(client, 501, cseq, lthd);
  }
}
