// The ICP directive reader. Directive words are matched without regard to
// case as prefixes ("ICP_Portable" is ICP_Port); other lines are not ours.
#include "plugins/icpplugin/icp_config.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kLineMax = 511;
constexpr uint32_t kPortMax = 65535;

bool blank(char c) { return c == ' ' || c == '\t'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

const char* skipBlanks(const char* p) {
  while (blank(*p)) ++p;
  return p;
}

// Decimal digits up to the first non-digit; none give 0. Values that do not
// fit stop growing at the limit.
uint32_t leadingNumber(const char* p, uint32_t limit) {
  uint64_t v = 0;
  for (; digit(*p); ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > limit) v = static_cast<uint64_t>(limit) + 1;
  }
  return static_cast<uint32_t>(v);
}

// A text of digits only (at least one) that is a port number.
bool portNumber(const std::string& text, uint16_t* port) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!digit(c)) return false;
  }
  uint32_t v = leadingNumber(text.c_str(), kPortMax);
  if (v > kPortMax) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// A dotted quad: the first 15 characters split at "." into exactly four
// non-empty runs of digits, each a byte.
bool dottedQuad(const char* text, uint32_t* address) {
  std::string head(text, strnlen(text, 15));
  uint32_t bytes[4];
  int runs = 0;
  size_t at = 0;
  for (;;) {
    size_t dot = head.find('.', at);
    std::string run = head.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (run.empty() || runs == 4) return false;
    for (char c : run) {
      if (!digit(c)) return false;
    }
    uint32_t v = leadingNumber(run.c_str(), 255);
    if (v > 255) return false;
    bytes[runs++] = v;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (runs != 4) return false;
  if (address) *address = htonl(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]);
  return true;
}

// The first IPv4 address of a host name, network order; 0 when it has none.
uint32_t firstAddress(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return 0;
  uint32_t a = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return a;
}

uint32_t ownAddress() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return 0;
  return firstAddress(name);
}

std::vector<std::string> words(const char* p) {
  std::vector<std::string> out;
  while (*(p = skipBlanks(p))) {
    const char* start = p;
    while (*p && !blank(*p)) ++p;
    out.emplace_back(start, static_cast<size_t>(p - start));
  }
  return out;
}

// ---- Handlers: line is the whole line, value what follows the word ----

bool addPort(IcpSettings* s, const char* line, const char*, const IcpLog&) {
  // The value is found from the start of the line: past its first run of
  // non-blanks and the blanks after it (an indented line yields 0).
  const char* p = line;
  while (*p && !blank(*p)) ++p;
  p = skipBlanks(p);
  uint32_t v = leadingNumber(p, kPortMax);
  s->port = static_cast<uint16_t>(v > kPortMax ? ICP_DEFAULT_PORT : v);
  return true;
}

bool addTimeout(IcpSettings* s, const char*, const char* value, const IcpLog&) {
  uint32_t v = leadingNumber(value, INT32_MAX);
  s->timeout = static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v);
  return true;
}

bool addMaxThreads(IcpSettings* s, const char*, const char* value, const IcpLog&) {
  for (const char* p = value; *p; ++p) {
    if (!digit(*p) && !blank(*p)) return true;
  }
  uint32_t v = leadingNumber(skipBlanks(value), INT16_MAX);
  s->maxThreads = static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : v);
  return true;
}

bool addAddress(IcpSettings* s, const char*, const char* value, const IcpLog& log) {
  // Blanks after the address are no part of it.
  std::string text = value;
  while (!text.empty() && blank(text.back())) text.pop_back();
  uint32_t a = 0;
  if (!dottedQuad(text.c_str(), &a)) return false;
  s->address = a;
  icpMessage(log, true, "ICP using address %s\n", text.c_str());
  return true;
}

bool addPeer(IcpSettings* s, const char*, const char* value, const IcpLog& log) {
  std::vector<std::string> w = words(value);
  std::string host = w.size() > 0 ? w[0] : "";
  std::string http = w.size() > 1 ? w[1] : "";
  std::string icp = w.size() > 2 ? w[2] : "";
  uint16_t httpPort = 0, icpPort = 0;
  if (!portNumber(http, &httpPort)) {
    icpMessage(log, true, "Error reading http port %s\n", http.c_str());
    return false;
  }
  if (!portNumber(icp, &icpPort)) {
    icpMessage(log, true, "Error reading icp port %s\n", icp.c_str());
    return false;
  }
  // A name longer than a record holds cannot be a host's: kept, never resolved.
  const bool nameFits = host.size() < ICP_HOSTNAME_SIZE;
  if (!nameFits) host.resize(ICP_HOSTNAME_SIZE - 1);
  uint32_t quad = 0;
  const bool isQuad = dottedQuad(host.c_str(), &quad);
  uint32_t address = nameFits ? firstAddress(host.c_str()) : 0;
  // This server itself is no peer of its own.
  if (isQuad ? quad == s->address : (address != 0 && address == ownAddress())) return true;
  for (int i = 0; i < s->count; ++i) {
    if (host == s->peers[i].hostname && s->peers[i].icpPort == icpPort) {
      icpMessage(log, true, "Ignoring duplicate peer %s\n", host.c_str());
      return true;
    }
  }
  auto* grown = static_cast<icpPeer*>(malloc(sizeof(icpPeer) * static_cast<size_t>(s->count + 1)));
  if (!grown) {
    icpMessage(log, true, "Malloc returned NULL, %d\n", errno);
    return false;
  }
  if (s->count > 0) memcpy(grown, s->peers, sizeof(icpPeer) * static_cast<size_t>(s->count));
  icpPeer& p = grown[s->count];
  memset(&p, 0, sizeof p);
  snprintf(p.hostname, sizeof p.hostname, "%s", host.c_str());
  p.address.sin_family = AF_INET;
  p.address.sin_port = htons(icpPort);
  p.address.sin_addr.s_addr = address;
  p.httpPort = httpPort;
  p.icpPort = icpPort;
  p.down = 0;
  free(s->peers);
  s->peers = grown;
  s->count += 1;
  return true;
}

struct Directive {
  const char* name;
  size_t length;       // the prefix that identifies it
  const char* adding;  // the verbose line before the handler
  bool (*handler)(IcpSettings*, const char* line, const char* value, const IcpLog&);
};

const Directive kDirectives[] = {
    {"ICP_Port", 8, "Adding ICP_Port %s\n", addPort}, {"ICP_Timeout", 11, "Adding ICP_Timeout %s\n", addTimeout},
    {"ICP_Peer", 8, "Adding ICP_Peer %s\n", addPeer}, {"ICP_Address", 11, "Adding ICP_Address %s\n", addAddress},
    {"ICP_MaxThreads", 14, nullptr, addMaxThreads},
};

// One directive line; false when its handler fails.
bool addLine(IcpSettings* s, char* line, const IcpLog& log) {
  line[strcspn(line, "\r\n")] = '\0';
  const char* start = skipBlanks(line);
  const char* end = start;
  while (*end && !blank(*end)) ++end;
  std::string word(start, static_cast<size_t>(end - start));
  for (const Directive& d : kDirectives) {
    if (strncasecmp(word.c_str(), d.name, d.length) != 0) continue;
    if (d.adding) {
      icpMessage(log, true, d.adding, word.c_str());
    } else {
      icpMessage(log, true, "Calling addMaxThreads\n");
    }
    return d.handler(s, line, skipBlanks(end), log);
  }
  return true;
}

}  // namespace

void icpMessage(const IcpLog& log, bool verbose, const char* format, ...) {
  if ((verbose && !log.verbose) || !log.write) return;
  char text[kLineMax + 1];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  log.write(log.context, text, strlen(text) + 1);
}

bool icpReadConfigFile(const char* path, IcpSettings* s, const IcpLog& log) {
  icpMessage(log, true, "Using config file %s\n", path ? path : "");
  FILE* file = path ? fopen(path, "re") : nullptr;
  if (!file) {
    icpMessage(log, false, "ERROR: Opening ICP config file %s\n", path ? path : "");
    return false;
  }
  char line[kLineMax + 1];
  bool ok = true;
  while (ok && fgets(line, sizeof line, file)) {
    const char* first = skipBlanks(line);
    if (*first == '#' || *first == '\0' || *first == '\n' || *first == '\r') continue;
    if (!addLine(s, line, log)) {
      icpMessage(log, true, "ICP addLine failed\n");
      ok = false;
    }
  }
  fclose(file);
  return ok;
}

void icpApplyDefaults(IcpSettings* s) {
  if (s->port == 0) s->port = ICP_DEFAULT_PORT;
  if (s->timeout == 0) s->timeout = ICP_DEFAULT_TIMEOUT;
  if (s->maxThreads == 0) s->maxThreads = ICP_DEFAULT_MAX_THREADS;
}
