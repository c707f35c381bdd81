// Forward-confirmed host names.
#include "server/utils/host_confirm.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <string>

namespace {

// A host name counts for name templates only when it resolves back to the
// client's address, so a reverse record alone cannot claim a domain.
// The last answer of the thread is kept for a short while: one request
// tests several templates against the same client.
constexpr int kConfirmSeconds = 30;

struct Confirmation {
  std::string host;
  std::string address;
  bool confirmed = false;
  time_t at = 0;
};

thread_local Confirmation t_confirmation;

}  // namespace

bool HTAA_hostConfirmed(const char* host, const char* address) {
  if (!host || !*host || !address || !*address) return false;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  Confirmation& c = t_confirmation;
  if (c.at && now.tv_sec - c.at < kConfirmSeconds && c.host == host && c.address == address) return c.confirmed;
  bool confirmed = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) == 0) {
    for (addrinfo* a = list; a && !confirmed; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {0};
      const void* raw = a->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (inet_ntop(a->ai_family, raw, text, sizeof text) && strcmp(text, address) == 0) confirmed = true;
    }
    freeaddrinfo(list);
  }
  c.host = host;
  c.address = address;
  c.confirmed = confirmed;
  c.at = now.tv_sec ? now.tv_sec : 1;
  return confirmed;
}
