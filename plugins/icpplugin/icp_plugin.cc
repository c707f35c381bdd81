// icpplugin.so: asks ICP peer caches about a request's URL before the proxy
// fetches it (the request step icpClient: on a HIT the request is fetched
// through that peer), and answers other caches' ICP queries from the local
// cache (the server-init step icpServer starts the server threads).
//
//   ServerInit  /path/to/icpplugin.so:icpServer
//   PostAuth    /path/to/icpplugin.so:icpClient
//
// The _debug forms of both turn the verbose messages on. The settings come
// from the ICP_ directives of the server's configuration file.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "httpdapi.h"
#include "lib/icpwire/include/icpwire.h"
#include "lib/icpwire/ptshim/ptshim.h"
#include "plugins/icpplugin/icp_config.h"

#define ICP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Guards the one-time initialisation and the verbose flag.
ptshim_mutex_t g_lock = PTSHIM_MUTEX_INITIALIZER;
std::atomic<bool> g_verbose{false};
// Set once the configuration has been read; the settings and the peer
// array are fixed from then on.
std::atomic<bool> g_initialised{false};
IcpSettings g_settings;
int g_serverSocket = -1;  // set before the server threads start

void errorLog(void* h, const char* text, unsigned long length) {
  long rc = 0;
  HTTPD_error_log(static_cast<HTTPD_HANDLE>(h), text, &length, &rc);
}

IcpLog logOf(HTTPD_HANDLE h) { return IcpLog{errorLog, h, g_verbose.load(std::memory_order_relaxed)}; }

std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

void settingLines(const IcpLog& log, bool verbose) {
  const IcpSettings& s = g_settings;
  icpMessage(log, verbose, "icpPort = %d\n", s.port);
  icpMessage(log, verbose, "icpTimeout = %d\n", s.timeout);
  icpMessage(log, verbose, "icpMaxThreads = %d\n", s.maxThreads);
  icpMessage(log, verbose, "icpAddress = %ud\n", s.address);
  icpMessage(log, verbose, "nPeers = %d\n", s.count);
}

// Reads the configuration once; a failed read leaves the plug-in not
// initialised, so that the next step tries again.
bool icpInitOnce(HTTPD_HANDLE h) {
  IcpLog log = logOf(h);
  {
    ptshim_mutex_lock(&g_lock);
    if (g_initialised.load(std::memory_order_acquire)) {
      ptshim_mutex_unlock(&g_lock);
      return true;
    }
    long occurrence = 1;
    const char* path = HTTPD_get_variable(h, "RULE_FILE_PATH", &occurrence);
    std::string file = path ? path : "";
    if (!icpReadConfigFile(path ? file.c_str() : nullptr, &g_settings, log)) {
      icpMessage(log, true, "Looks like the config parsing failed\n");
      ptshim_mutex_unlock(&g_lock);
      return false;
    }
    icpApplyDefaults(&g_settings);
    icpLibInit(g_settings.peers, g_settings.count);
    settingLines(log, true);
    g_initialised.store(true, std::memory_order_release);
    ptshim_mutex_unlock(&g_lock);
  }
  for (int i = 0; i < g_settings.count; ++i) {
    icpMessage(log, true, "hostname = %s, icp_port = %d\n", g_settings.peers[i].hostname, g_settings.peers[i].icpPort);
  }
  icpMessage(log, false, "ICP starting ........\n");
  settingLines(log, false);
  return true;
}

void setVerbose() {
  ptshim_mutex_lock(&g_lock);
  g_verbose.store(true, std::memory_order_relaxed);
  ptshim_mutex_unlock(&g_lock);
}

// The HTTP port of the first peer at the address, -1 when none is.
int httpPortOf(uint32_t address) {
  for (int i = 0; i < g_settings.count; ++i) {
    if (g_settings.peers[i].address.sin_addr.s_addr == address) return g_settings.peers[i].httpPort;
  }
  return -1;
}

bool fromPeerAddress(const sockaddr_in& from) {
  for (int i = 0; i < g_settings.count; ++i) {
    if (g_settings.peers[i].address.sin_addr.s_addr == from.sin_addr.s_addr) return true;
  }
  return false;
}

struct Copy {
  char* text = nullptr;
  ~Copy() { free(text); }
};

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// A QUERY worth an answer: at least a header, version 2, a length field
// that is the datagram's, a NUL after the URL, and a sender at the address
// of a configured peer (anyone else could probe what this cache holds, or
// use the server to send datagrams elsewhere).
bool answerable(const char* packet, ssize_t n, const sockaddr_in& from) {
  if (n < ICP_QUERY_HEADER_SIZE + 1) return false;
  if (packet[0] != ICP_OP_QUERY || packet[1] != ICP_VERSION) return false;
  uint16_t field;
  memcpy(&field, packet + 2, sizeof field);
  if (ntohs(field) != n) return false;
  if (!memchr(packet + ICP_QUERY_HEADER_SIZE, 0, static_cast<size_t>(n - ICP_QUERY_HEADER_SIZE))) return false;
  return g_initialised.load(std::memory_order_acquire) && fromPeerAddress(from);
}

void* icpServerThread(void* handle) {
  HTTPD_HANDLE h = handle;
  // One byte stays 0 after any datagram: the URL always ends in the buffer.
  std::unique_ptr<char[]> buffer(new char[ICP_PACKET_SIZE]);
  char* packet = buffer.get();
  for (;;) {
    memset(packet, 0, ICP_PACKET_SIZE);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n =
        recvfrom(g_serverSocket, packet, ICP_PACKET_SIZE - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    IcpLog log = logOf(h);
    if (n < 0) {
      icpMessage(log, true, "Recvfrom returned with error\n");
      struct timespec pause = {0, 1000000L};
      nanosleep(&pause, nullptr);
      continue;
    }
    icpMessage(log, true, "Query from %s for URL = %s\n", dotted(from.sin_addr.s_addr).c_str(),
               packet + ICP_QUERY_HEADER_SIZE);
    if (!answerable(packet, n, from)) continue;
    // The answer: the URL moves to offset 20 (no requester field), every
    // other header field stays as received.
    memmove(packet + ICP_HEADER_SIZE, packet + ICP_QUERY_HEADER_SIZE, static_cast<size_t>(n - ICP_QUERY_HEADER_SIZE));
    int length = static_cast<int>(n) - (ICP_QUERY_HEADER_SIZE - ICP_HEADER_SIZE);
    memset(packet + length, 0, ICP_QUERY_HEADER_SIZE - ICP_HEADER_SIZE);
    if (length > ICP_URL_END_MAX) {
      length = ICP_URL_END_MAX;
      packet[length - 1] = '\0';
    }
    uint16_t field = htons(static_cast<uint16_t>(length));
    memcpy(packet + 2, &field, sizeof field);
    const char* url = packet + ICP_HEADER_SIZE;
    unsigned long urlLength = strlen(url) + 1;
    long cached = 0, rc = 0;
    HTTPD_cache_lookup(url, &urlLength, &cached, &rc);
    packet[0] = rc == HTTPD_SUCCESS && cached ? ICP_OP_HIT : ICP_OP_MISS;
    icpSendPacket(packet, length, g_serverSocket, &from);
  }
  return nullptr;
}

}  // namespace

ICP_EXPORT void icpClient(HTTPD_HANDLE h, long* rc) {
  if (rc) *rc = 0;
  IcpLog log = logOf(h);
  if (!g_initialised.load(std::memory_order_acquire) && !icpInitOnce(h)) {
    icpMessage(log, true, "ICP Initialization failure\n");
    return;
  }
  if (g_settings.count == 0) {
    icpMessage(log, true, "ICP: No peer list\n");
    return;
  }
  long occurrence = 1;
  const char* methodValue = HTTPD_get_variable(h, "REQUEST_METHOD", &occurrence);
  occurrence = 1;
  const char* urlValue = HTTPD_get_variable(h, "URL", &occurrence);
  if (!methodValue || !urlValue) return;
  Copy method, url;
  method.text = strdup(methodValue);
  url.text = strdup(urlValue);
  if (!method.text || !url.text) {
    icpMessage(log, true, "ICP out of memory\n");
    return;
  }
  if (url.text[0] != '/') {
    long cacheable = 0;
    HTTPD_request_cacheable(h, url.text, method.text, &cacheable);
    if (cacheable != HTTPD_SUCCESS) {
      icpMessage(log, true, "ICP Request, %s, does not seem to be cacheable\n", url.text);
      return;
    }
  }
  icpMessage(log, true, "ICP: URL = %s\n", url.text);
  unsigned long length = strlen(url.text);
  long cached = 0, lookup = 0;
  HTTPD_cache_lookup(url.text, &length, &cached, &lookup);
  if (lookup == HTTPD_SUCCESS && cached) {
    icpMessage(log, true, "LOCAL_HIT: %s\n", url.text);
    return;
  }
  icpMessage(log, true, "LOCAL_MISS: %s\n", url.text);

  Socket s;
  s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    icpMessage(log, true, "Could not bind socket: errno = %d\n", errno);
    return;
  }
  uint32_t address = 0;
  int result = icpQuery(s.fd, g_settings.peers, g_settings.count, url.text, g_settings.timeout, &address);
  if (result == ICP_QUERY_HIT) {
    std::string host = dotted(address);
    icpMessage(log, true, "HIT: %s, HOST = %s\n", url.text, host.c_str());
    int port = httpPortOf(address);
    if (port < 0) return;
    char value[64];
    snprintf(value, sizeof value, "http://%s:%d", host.c_str(), port);
    icpMessage(log, true, "USE_PROXY = %s\n", value);
    long mode = 1;
    HTTPD_set_variable(h, "USE_PROXY", value, &mode);
  } else if (result == ICP_QUERY_NO_HIT) {
    icpMessage(log, true, "MISS: %s, HOST = %s\n", url.text, dotted(0).c_str());
  } else {
    icpMessage(log, true, "ICP: Query error or timed out %d\n", result);
  }
}

ICP_EXPORT void icpClient_debug(HTTPD_HANDLE h, long* rc) {
  setVerbose();
  icpClient(h, rc);
}

ICP_EXPORT void icpServer(HTTPD_HANDLE h, long* major, long* minor, long* rc) {
  (void)major, (void)minor, (void)rc;
  if (!g_initialised.load(std::memory_order_acquire)) icpInitOnce(h);
  IcpLog log = logOf(h);
  ptshim_mutex_lock(&g_lock);
  // The server role runs once per process.
  if (g_serverSocket >= 0) {
    ptshim_mutex_unlock(&g_lock);
    return;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(g_settings.port);
  local.sin_addr.s_addr = g_settings.address;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int e = errno;
    if (fd >= 0) close(fd);
    ptshim_mutex_unlock(&g_lock);
    // The client role goes on without the server.
    icpMessage(log, false, "ERROR: ICP server cannot use address %s port %d: errno = %d\n",
               dotted(g_settings.address).c_str(), g_settings.port, e);
    return;
  }
  g_serverSocket = fd;
  ptshim_mutex_unlock(&g_lock);
  for (int i = 0; i < g_settings.maxThreads; ++i) {
    ptshim_t thread;
    ptshim_create(&thread, nullptr, icpServerThread, h);
  }
}

ICP_EXPORT void icpServer_debug(HTTPD_HANDLE h, long* major, long* minor, long* rc) {
  setVerbose();
  icpServer(h, major, minor, rc);
  if (rc) *rc = 0;
}
