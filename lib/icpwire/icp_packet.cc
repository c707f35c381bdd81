// ICP packets: building, sending and receiving one datagram.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "lib/icpwire/icp_time.h"
#include "lib/icpwire/include/icpwire.h"
#include "lib/icpwire/ptshim/ptshim.h"

namespace {

// The request numbers of every packet this process builds.
ptshim_mutex_t g_numberLock = PTSHIM_MUTEX_INITIALIZER;
// Read and advanced only under g_numberLock, so concurrent builders get distinct numbers until the
// 32-bit counter wraps to 0. A packet whose URL does not fit uses up a number too.
uint32_t g_nextNumber = 0;

// Copied bytewise because p need not be aligned for a 16-bit access.
void put16(char* p, uint16_t v) {
  uint16_t n = htons(v);
  memcpy(p, &n, sizeof n);
}

void put32(char* p, uint32_t v) {
  uint32_t n = htonl(v);
  memcpy(p, &n, sizeof n);
}

int64_t monotonicMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

int icpGetTime(icpTime* t) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  t->seconds = static_cast<int32_t>(now.tv_sec);
  t->microseconds = static_cast<int32_t>(now.tv_nsec / 1000);
  return 0;
}

int icpTimeDiff(const icpTime* a, const icpTime* b, icpTime* out) {
  // A deadline missed within the same second comes out negative, which icpNextPacket turns into -1
  // at once. One missed across a second boundary comes out {0, 0}, which still polls once without
  // waiting.
  if (a->seconds == b->seconds) {
    *out = {0, a->microseconds - b->microseconds};
  } else if (a->seconds < b->seconds) {
    *out = {0, 0};
  } else {
    int32_t seconds = a->seconds - b->seconds;
    int32_t micro = a->microseconds - b->microseconds;
    // Example: {5, 200000} - {3, 900000} gives 2 and -700000, and the borrow makes it {1, 300000}.
    if (micro < 0) {
      micro += 1000000;
      seconds -= 1;
    }
    *out = {seconds, micro};
  }
  return 0;
}

extern "C" {

ICPWIRE_API int icpCreatePacket(int opcode, uint32_t options, const char* url, char* buffer, int* length) {
  if (length) *length = 0;
  if (!url || !buffer || !length) return 1;
  const size_t header = opcode == ICP_OP_QUERY ? ICP_QUERY_HEADER_SIZE : ICP_HEADER_SIZE;
  const size_t urlLength = strlen(url);
  // For a QUERY the URL may have 16364 - 24 = 16340 bytes; with its NUL the total is at most
  // 16365, within both the buffer and the 16-bit length field.
  const bool fits = urlLength <= ICP_URL_END_MAX - header;
  const size_t total = fits ? header + urlLength + 1 : 0;
  buffer[0] = static_cast<char>(opcode);
  buffer[1] = ICP_VERSION;
  put16(buffer + 2, static_cast<uint16_t>(total));
  ptshim_mutex_lock(&g_numberLock);
  put32(buffer + 4, g_nextNumber++);
  ptshim_mutex_unlock(&g_numberLock);
  put32(buffer + 8, options);
  put32(buffer + 12, 0);
  put32(buffer + 16, 0);
  // Clears to the end of the buffer, so the caller must supply all ICP_PACKET_SIZE bytes even for
  // a short URL. This also zeroes a QUERY's requester address.
  memset(buffer + ICP_HEADER_SIZE, 0, ICP_PACKET_SIZE - ICP_HEADER_SIZE);
  if (!fits) return 1;
  memcpy(buffer + header, url, urlLength + 1);
  *length = static_cast<int>(total);
  return 0;
}

ICPWIRE_API int icpSendPacket(char* packet, int length, int socket, const struct sockaddr_in* to) {
  if (!packet || !to || length <= 0 || length > ICP_PACKET_SIZE) return 1;
  // Writes bytes 8 to 11 of the caller's buffer whatever length says.
  put32(packet + 8, 0);
  ssize_t n = sendto(socket, packet, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
  return n <= 0 ? 1 : 0;
}

ICPWIRE_API int icpNextPacket(int socket, struct sockaddr_in* from, int* length, char* buffer, const icpTime* timeout) {
  if (!from || !length || !buffer || !timeout) return -1;
  *length = 0;
  if (timeout->seconds < 0 || timeout->microseconds < 0) return -1;
  // Whole milliseconds, rounded up so that a short remainder still waits.
  const int64_t waitMs = static_cast<int64_t>(timeout->seconds) * 1000 + (timeout->microseconds + 999) / 1000;
  // Fixed once, so waits restarted after a signal do not extend the time-out.
  const int64_t end = monotonicMs() + waitMs;
  struct pollfd p = {socket, POLLIN, 0};
  int ready;
  for (;;) {
    int64_t left = end - monotonicMs();
    // A negative time-out would make poll wait forever.
    if (left < 0) left = 0;
    ready = poll(&p, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready <= 0) return -1;
  // Woken by an error condition alone: from stays as the caller set it.
  if (!(p.revents & POLLIN)) return 0;
  memset(from, 0, sizeof *from);
  socklen_t fromLength = sizeof *from;
  ssize_t n = recvfrom(socket, buffer, ICP_PACKET_SIZE, 0, reinterpret_cast<sockaddr*>(from), &fromLength);
  // An empty datagram is no failure: it gives 0 with length 0, but from is filled in.
  if (n < 0) return 1;
  *length = static_cast<int>(n);
  return 0;
}

ICPWIRE_API void icpPrintPacket(void) {}

}  // extern "C"
